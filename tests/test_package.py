"""The package's metadata, as the wheel carries it (checked on the wheel by
test_wheel.py) and as the development .venv records it (scripts/build.sh
writes the dist-info of the editable tree there)."""

import email
import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import tessarn

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"


def readme_wheel_mib():
    """The wheel's size the README gives, in MiB."""
    match = re.search(r"linux_x86_64\.whl`, (\d+\.\d) MiB", README.read_text())
    assert match, "the README gives no wheel size"
    return float(match[1])


def assert_package_metadata(text):
    """METADATA's text says what the package is, under which license, for
    which platform, with the README as its description."""
    fields = email.message_from_string(text)
    assert fields["Name"] == "tessarn" and fields["Version"] == tessarn.__version__
    assert "Bolt mixer" in fields["Summary"]
    assert fields["Author"] and fields["License-Expression"] == "BSD-3-Clause"
    assert fields["License-File"] == "LICENSE"
    assert fields["Requires-Python"] == "==3.13.*"
    classifiers = fields.get_all("Classifier")
    assert "Programming Language :: Python :: 3.13" in classifiers
    assert "Operating System :: POSIX :: Linux" in classifiers
    assert fields["Description-Content-Type"] == "text/markdown"
    assert fields.get_payload().strip() == README.read_text().strip(), (
        "the description is not the README (scripts/build.sh rewrites the dev metadata)")
    # ONNX export is an extra: the package needs only torch.
    requires = fields.get_all("Requires-Dist")
    assert [r for r in requires if "extra" not in r] == [f"torch=={metadata.version('torch')}"]
    assert {r.split(">=")[0] for r in requires if 'extra == "onnx"' in r} == {
        "onnx", "onnxscript", "onnxruntime"}


def test_the_development_environment_has_the_package_metadata():
    assert metadata.version("tessarn") == tessarn.__version__
    dist = metadata.distribution("tessarn")
    assert_package_metadata(dist.read_text("METADATA"))
    # pip sees it as an editable install of this tree.
    shown = subprocess.run([sys.executable, "-m", "pip", "show", "tessarn"], check=True,
                           capture_output=True, text=True).stdout
    assert f"Version: {tessarn.__version__}" in shown.splitlines()
    assert f"Editable project location: {ROOT}" in shown.splitlines()


def test_the_package_loads_without_the_onnx_packages():
    # They are an extra: `import tessarn` does not load them, and tessarn.onnx
    # without them says what to install.
    program = ("import sys\n"
               "import tessarn\n"
               "assert not {'onnx', 'onnxscript', 'onnxruntime'} & set(sys.modules)\n"
               "sys.modules['onnxscript'] = None\n"
               "import tessarn.onnx\n")
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert run.returncode == 1
    assert "ImportError: tessarn.onnx needs onnxscript: pip install onnx" in run.stderr
