"""The sanitizer build of the product modules is only worth running if it
instruments their CPU code and fails on a bad CPU loop."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.sanitize_only

ROOT = Path(__file__).resolve().parents[2]
SANITIZE = ROOT / "build" / "sanitize"


def _gcc_file(name):
    return subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True,
                          check=True).stdout.strip()


def _sanitized_python(script, tmp_path):
    env = dict(os.environ, LD_PRELOAD=f"{_gcc_file('libasan.so')} {_gcc_file('libstdc++.so')}",
               ASAN_OPTIONS=f"detect_leaks=0:log_path={tmp_path}/asan",
               UBSAN_OPTIONS=f"halt_on_error=1:log_path={tmp_path}/asan",
               PYTHONPATH=str(SANITIZE))
    out = subprocess.run([sys.executable, "-P", "-c", script], env=env, capture_output=True,
                         text=True, timeout=600)
    reports = "".join(p.read_text() for p in tmp_path.glob("asan*"))
    return out, reports


@pytest.fixture(scope="module")
def sanitize_build():
    if not list(SANITIZE.glob("tessarn/_imaging_core*.so")):
        pytest.skip("the sanitizer build of the product modules is not built")
    return SANITIZE


@pytest.mark.parametrize("module", ["_imaging_core", "_corelib"])
def test_product_modules_are_instrumented(sanitize_build, module):
    library = next(sanitize_build.glob(f"tessarn/{module}*.so"))
    symbols = subprocess.run(["nm", "-D", "--undefined-only", str(library)], capture_output=True,
                             text=True, check=True).stdout
    assert "__asan_report_load8" in symbols and "__ubsan_handle_" in symbols


def test_sanitized_package_is_the_one_imported(sanitize_build, tmp_path):
    script = ("import torch, tessarn; print(tessarn._imaging_core.__file__); "
              "print(torch.ops.tessarn_imaging_core.sincos2d(torch.zeros(4), 3, 3).shape)")
    out, reports = _sanitized_python(script, tmp_path)
    assert out.returncode == 0, out.stderr + reports
    assert str(sanitize_build) in out.stdout and "torch.Size([9, 4])" in out.stdout


def test_a_cpu_loop_reading_past_its_input_fails(sanitize_build, tmp_path):
    script = ("import torch, tessarn_sanitizer_selftest as s; "
              "s.shifted_copy(torch.zeros(10))")
    out, reports = _sanitized_python(script, tmp_path)
    assert out.returncode != 0
    assert "heap-buffer-overflow" in reports and "shifted_copy" in reports
