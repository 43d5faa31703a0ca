"""The package's types: `mypy --strict` over a usage example and the package,
misuses it must reject, and stubs that match the extension modules."""

import ast
import importlib.resources
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

from tessarn import _corelib, _imaging_core

# With pytest-xdist, mypy's runs share one cache directory: one worker runs them, one after another.
pytestmark = [pytest.mark.plain_only, pytest.mark.xdist_group("mypy")]

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parents[1]
# mypy's cache of its analysis of torch, kept between runs (the first run
# analyses torch, about a minute; later ones take seconds).
CACHE = ROOT / "build" / "mypy-cache"


def mypy(*paths):
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(CACHE),
                          "--no-error-summary", *map(str, paths)],
                         cwd=ROOT, capture_output=True, text=True, timeout=900)
    return out.returncode, out.stdout + out.stderr


def test_the_package_is_marked_typed():
    assert (importlib.resources.files("tessarn") / "py.typed").is_file()
    for stub in ["_corelib.pyi", "_imaging_core.pyi"]:
        assert (importlib.resources.files("tessarn") / stub).is_file()


@pytest.mark.slow
def test_mypy_strict_accepts_the_usage_example_and_the_package():
    status, output = mypy(TESTS / "typing_example.py", ROOT / "tessarn")
    assert (status, output) == (0, "")


# Each line a misuse and the error mypy must report for it.
MISUSES = [
    ("ops.scan_reorder(x, 2.5, 3, 0, 0)",
     'Argument 2 to "scan_reorder" has incompatible type "float"; expected "int"'),
    ("ops.sincos2d(x, height=2, widht=3)", 'Unexpected keyword argument "widht"'),
    ("n: int = ops.add_sincos2d(x, 2, 3)",
     'Incompatible types in assignment (expression has type "Tensor", variable has type "int")'),
    ("a, b, c = ffn.state_aware_forward_packed(x, x, x, x, [x])",
     "Need more than 2 values to unpack (3 expected)"),
    ("ffn.micro_virtual_refine_packed(x, x, x, refinements='2')",
     'Argument "refinements" to "micro_virtual_refine_packed" has incompatible type "str"'),
    ("s: str = _imaging_core.has_cuda()",
     'Incompatible types in assignment (expression has type "bool", variable has type "str")'),
    ("_corelib.micro_virtual_forward_packed(x, x)",
     'Missing positional argument "down_w" in call to "micro_virtual_forward_packed"'),
    ("ops.ScanKind.DIAGONAL", '"type[ScanKind]" has no attribute "DIAGONAL"'),
]


@pytest.mark.slow
def test_mypy_strict_rejects_misuses(tmp_path):
    lines = ["import torch", "from tessarn import _corelib, _imaging_core, ffn, ops",
             "x = torch.ones(2, 6, 4)"]
    first = len(lines) + 1
    lines += [code for code, _ in MISUSES]
    source = tmp_path / "misuse.py"
    source.write_text("\n".join(lines) + "\n")
    status, output = mypy(source)
    assert status == 1
    for i, (code, message) in enumerate(MISUSES):
        reported = [line for line in output.splitlines()
                    if f"misuse.py:{first + i}: error:" in line]
        assert any(message in line for line in reported), (code, reported, output)


def test_the_usage_example_runs():
    runpy.run_path(str(TESTS / "typing_example.py"))["main"]()


def stub_functions(module):
    """name -> [(parameter, default source or None)] from the module's stub."""
    tree = ast.parse((Path(module.__file__).parent / f"{module.__name__.split('.')[-1]}.pyi")
                     .read_text())
    functions = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + [
                ast.unparse(d) for d in node.args.defaults]
            functions[node.name] = [(a.arg, d) for a, d in zip(args, defaults)]
    return functions


def runtime_functions(module):
    """The same from the signatures pybind11 writes into the docstrings."""
    functions = {}
    for name in dir(module):
        doc = getattr(getattr(module, name), "__doc__", None) or ""
        m = re.match(rf"{name}\((.*)\) -> ", doc)
        if name.startswith("__") or not m:
            continue
        params = []
        for part in filter(None, re.split(r",\s*(?![^\[]*\])", m.group(1))):
            head, _, default = part.partition(" = ")
            params.append((head.split(":")[0].strip(), default or None))
        functions[name] = params
    return functions


@pytest.mark.parametrize("module", [_corelib, _imaging_core], ids=lambda m: m.__name__)
def test_stubs_name_every_function_and_parameter_of_the_modules(module):
    stub, runtime = stub_functions(module), runtime_functions(module)
    assert runtime, "no pybind11 signatures found"
    assert stub.keys() == runtime.keys()
    for name in runtime:
        assert [p for p, _ in stub[name]] == [p for p, _ in runtime[name]], name
        assert [d is None for _, d in stub[name]] == [d is None for _, d in runtime[name]], name
        for (p, s), (_, r) in zip(stub[name], runtime[name]):
            if s is not None:
                assert ast.literal_eval(s) == ast.literal_eval(r), (name, p)

