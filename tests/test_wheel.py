"""The package as users install it: the extension libraries' recorded torch
libraries, and (slow) a wheel built without build isolation, installed into a
fresh virtual environment that holds only torch, where every operator and FFN
pass is called once."""

import fcntl
import json
import os
import subprocess
import sys
import time
import zipfile
from importlib.metadata import version
from pathlib import Path

import pytest

import tessarn
from tessarn import _corelib, _imaging_core
from test_package import assert_package_metadata, readme_wheel_mib

ROOT = Path(__file__).resolve().parent.parent
PYTHON = Path(sys.executable).parent / "python"
UV = Path(sys.executable).parent / "uv"
# What every product library must record as needed, whether it calls into
# each or not: loading one loads the whole torch runtime it was built with.
TORCH_LIBRARIES = {"libtorch.so", "libtorch_cpu.so", "libtorch_cuda.so", "libtorch_python.so",
                   "libc10.so"}


def needed(library):
    out = subprocess.run(["readelf", "--dynamic", str(library)], capture_output=True, text=True,
                         check=True).stdout
    return {line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}


@pytest.mark.parametrize("module", [_imaging_core, _corelib], ids=lambda m: m.__name__)
def test_libraries_record_every_torch_library(module):
    assert TORCH_LIBRARIES <= needed(module.__file__)


def test_the_standin_keeps_its_own_link_line():
    standin = pytest.importorskip("tessarn_standin")
    assert "libtorch_cuda.so" not in needed(standin.__file__)


# ---------------------------------------------------------------- the wheel

SMOKE = r'''
import json, sys
import torch
import tessarn
from tessarn import _corelib, _imaging_core, ffn, ops

result = {"file": tessarn.__file__, "version": tessarn.__version__,
          "has_cuda": _imaging_core.has_cuda(), "ops": {}, "ffn": {}}

def record(table, name, ok):
    table[name] = bool(ok)

x = torch.randn(2, 12, 6)
images = torch.randn(2, 3, 8, 12)
tokens = ops.patchify_layout(images, 4)
record(result["ops"], "patchify_layout", tokens.shape == (2, 6, 48))
record(result["ops"], "unpatchify", torch.equal(ops.unpatchify(tokens, 2, 3, 4, 3), images))
table = ops.sincos2d(x, 3, 4)
record(result["ops"], "sincos2d", table.shape == (12, 6) and table[0, 0] == 0)
record(result["ops"], "add_sincos2d", torch.allclose(ops.add_sincos2d(x, 3, 4), x + table))
scanned = ops.scan_reorder(x, 3, 4, ops.ScanKind.ROW_SNAKE, 0)
record(result["ops"], "scan_reorder",
       torch.equal(scanned[:, 4], x[:, 7]) and
       torch.equal(ops.scan_reorder(scanned, 3, 4, 1, 0, inverse=True), x))
q = torch.randn(2, 5, 8)
bolt = ops.bolt_full(q, q, q, 2, 4, 4, 1e-6, True)
record(result["ops"], "bolt_full", bolt.shape == q.shape and torch.isfinite(bolt).all())
record(result["ops"], "bolt_full_fused",
       torch.equal(ops.bolt_full_fused(q, q, q, 2, 4, 4, 1e-6, True), bolt))
normed = ops.perspective_norm(x, torch.ones(2, 3), torch.zeros(2, 3), 2, 1e-5)
record(result["ops"], "perspective_norm", normed.view(2, 12, 2, 3).mean(-1).abs().max() < 1e-5)
meta = ops.scan_reorder(torch.empty(2, 12, 6, device="meta"), 3, 4, 0, 0)
record(result["ops"], "meta", meta.device.type == "meta" and meta.shape == (2, 12, 6))

gate_up, down = torch.randn(3, 16, 6) / 3, torch.randn(3, 6, 8) / 3
S, E, O, D, H, R = 5, 4, 6, 6, 7, 2
shapes = ffn.pack_shapes(ffn.STATE_PACK, D=D, S=S, E=E, O=O)
shapes[14] = ()  # a one-element factor without dimensions
pack = [torch.randn(s) / 3 for s in shapes]
vpack = [torch.randn(s) / 3 for s in ffn.pack_shapes(ffn.VIRTUAL_PACK, D=D, S=S, E=E, H=H, R=R)]
esa, prev_esa, state = torch.randn(2, 12, E), torch.randn(2, 12, E), torch.randn(2, 12, S)
calls = {
    "micro_virtual_forward_packed": (x, gate_up[0], down[0]),
    "micro_virtual_refine_packed": (x, gate_up, down, 3),
    "state_aware_forward_packed": (x, esa, prev_esa, state, pack),
    "virtual_state_aware_forward_packed": (x, esa, prev_esa, state, pack, vpack, R),
}
for name, args in calls.items():
    if not hasattr(_corelib, name):
        continue
    plain = getattr(_corelib, name)(*args)
    registered = getattr(ffn, name)(*args)
    compiled = torch.compile(getattr(ffn, name), backend="eager", fullgraph=True)(*args)
    same = (torch.equal(plain, registered) and torch.equal(plain, compiled)
            if isinstance(plain, torch.Tensor) else
            all(torch.equal(a, b) and torch.equal(a, c)
                for a, b, c in zip(plain, registered, compiled)))
    record(result["ffn"], name, same)
print(json.dumps(result))
'''


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """Builds the wheel as `pip install --no-build-isolation .` would, holding
    the tree's build lock: it shares scripts/build.sh's object files, so only
    what changed since is compiled."""
    out = tmp_path_factory.mktemp("wheel")
    env = dict(os.environ, PATH=f"{PYTHON.parent}:{os.environ['PATH']}",
               CUDA_HOME=os.environ.get("CUDA_HOME", "/usr/local/cuda"),
               MAX_JOBS=os.environ.get("MAX_JOBS", "2"))
    (ROOT / "build").mkdir(exist_ok=True)
    with open(ROOT / "build" / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        build = subprocess.run([str(UV), "build", "--wheel", "--no-build-isolation", "--python",
                                str(PYTHON), "--out-dir", str(out), str(ROOT)],
                               cwd=ROOT, env=env, capture_output=True, text=True, timeout=3600)
    assert build.returncode == 0, build.stdout + build.stderr
    (path,) = out.glob("tessarn-*.whl")
    return path


@pytest.mark.slow
def test_wheel_contents_and_metadata(wheel, tmp_path):
    assert wheel.name == f"tessarn-{tessarn.__version__}-cp313-cp313-linux_x86_64.whl"
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        metadata = z.read(f"tessarn-{tessarn.__version__}.dist-info/METADATA").decode()
        for so in [n for n in names if n.endswith(".so")]:
            z.extract(so, tmp_path)
    package = {n.split("/", 1)[1] for n in names if n.startswith("tessarn/")}
    assert package == {"__init__.py", "_version.py", "ops.py", "ffn.py", "flops.py", "onnx.py",
                       "py.typed",
                       "_corelib.pyi", "_imaging_core.pyi",
                       "_corelib.cpython-313-x86_64-linux-gnu.so",
                       "_imaging_core.cpython-313-x86_64-linux-gnu.so"}
    # The torch release the modules were compiled against, exactly.
    assert f"Requires-Dist: torch=={version('torch')}" in metadata.splitlines()
    assert f"Version: {tessarn.__version__}" in metadata.splitlines()
    assert_package_metadata(metadata)
    assert f"tessarn-{tessarn.__version__}.dist-info/licenses/LICENSE" in names
    # The README's figure of the wheel's size: within 3% (a change of the
    # kernels that moves it further calls for a new figure).
    mib = wheel.stat().st_size / 2 ** 20
    assert abs(readme_wheel_mib() - mib) <= 0.03 * mib, f"the wheel has {mib:.2f} MiB"
    for so in (tmp_path / "tessarn").glob("*.so"):
        assert TORCH_LIBRARIES <= needed(so), so.name


@pytest.mark.slow
def test_wheel_installs_next_to_torch_alone_and_works(wheel, tmp_path):
    venv = tmp_path / "venv"
    python = venv / "bin" / "python"
    # uv's cache makes both installs quick; the pins of requirements.txt keep
    # torch and its dependencies at the versions the cache holds.
    uv = [str(UV), "pip", "install", "-q", "--python", str(python), "-c",
          str(ROOT / "requirements.txt")]
    subprocess.run([str(UV), "venv", "-q", str(venv), "--python", sys._base_executable],
                   check=True, timeout=300)
    subprocess.run([*uv, "torch"], check=True, timeout=1800)
    started = time.monotonic()
    subprocess.run([*uv, str(wheel)], check=True, timeout=600)
    install_seconds = time.monotonic() - started
    listed = subprocess.run([str(UV), "pip", "list", "--python", str(python), "--format", "json"],
                            check=True, capture_output=True, text=True).stdout
    installed = {p["name"] for p in json.loads(listed)}
    assert "tessarn" in installed and "pytest" not in installed and "numpy" not in installed

    # Outside the source tree, so that only the installed package can be found.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    run = subprocess.run([str(python), "-c", SMOKE], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=900)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout.splitlines()[-1])
    assert Path(result["file"]).is_relative_to(venv)
    assert result["version"] == tessarn.__version__ and result["has_cuda"] is True
    assert result["ops"] == dict.fromkeys(
        ["patchify_layout", "unpatchify", "sincos2d", "add_sincos2d", "scan_reorder",
         "bolt_full", "bolt_full_fused", "perspective_norm", "meta"], True)
    assert result["ffn"] == dict.fromkeys(tessarn.ffn.registered, True)
    print(f"\nwheel {wheel.name}: {wheel.stat().st_size / 2 ** 20:.1f} MiB, "
          f"installed in {install_seconds:.1f} s")
