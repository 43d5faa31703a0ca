import sys
from pathlib import Path

if not __package__:
    # Run as `python benchmarks/gpu_model`: the package's folder is on the
    # path, not the folder that holds it.
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from gpu_model.report import main  # noqa: E402

main()
