"""The entry points the imported modules offer, with their parameters: the
operators of every tessarn library, the functions of _corelib, and every
function of the stand-in; the self-test's faulty ones on request."""

import ast
import os

import torch

import tessarn
from tessarn import _corelib

from .faults import SELFTEST

try:
    import tessarn_standin
except ImportError:  # the stand-in is optional: without it its functions are not fuzzed
    tessarn_standin = None

# Stand-in functions that are not CUDA host functions or entry points.
STANDIN_EXCLUDED = ("selftest_", "set_thread_order", "thread_order", "device_math")


def _kind_of_schema_type(text):
    text = text.strip()
    if text in ("Tensor",):
        return "tensor"
    if text in ("int", "SymInt"):
        return "int"
    if text == "float":
        return "float"
    if text == "bool":
        return "bool"
    if text in ("Tensor[]", "List[Tensor]"):
        return "tensors"
    return "other"


def _kind_of_python_type(text):
    text = text.strip()
    if text == "torch.Tensor":
        return "tensor"
    if "Tensor" in text and ("list" in text or "Sequence" in text):
        return "tensors"
    if text == "int" or text == "typing.SupportsInt | typing.SupportsIndex":
        return "int"
    if text == "float" or "SupportsFloat" in text:
        return "float"
    if text == "bool":
        return "bool"
    return "other"


def _split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current)
    return parts


def pybind_params(fn):
    """Parameters from a pybind11 signature line `name(a: type, b: type = default) -> ...`."""
    line = (fn.__doc__ or "").strip().splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    params = []
    for part in _split_top_level(inner):
        name, _, rest = part.partition(":")
        typ, eq, default = rest.partition("=")
        p = {"name": name.strip(), "kind": _kind_of_python_type(typ)}
        if eq:
            try:
                p["default"] = ast.literal_eval(default.strip())
            except (ValueError, SyntaxError):
                p["default"] = None
        params.append(p)
    return params


def schema_params(op):
    params = []
    for arg in op.default._schema.arguments:
        p = {"name": arg.name, "kind": _kind_of_schema_type(str(arg.type))}
        if arg.has_default_value():
            p["default"] = arg.default_value
        params.append(p)
    return params


def _op_namespaces():
    names = {}
    for full in torch._C._dispatch_get_all_op_names():
        ns, _, name = full.partition("::")
        if ns.startswith("tessarn") and "." not in name:
            names.setdefault(ns, set()).add(name)
    return names


def discover():
    """{target: (callable, params)} of every entry point the imported modules offer."""
    targets = {}
    for ns, names in sorted(_op_namespaces().items()):
        family = "ops" if ns == "tessarn_imaging_core" else f"torch.ops.{ns}"
        for name in sorted(names):
            op = getattr(getattr(torch.ops, ns), name)
            targets[f"{family}.{name}"] = (op, schema_params(op))
    for name in sorted(dir(_corelib)):
        if not name.startswith("_") and callable(getattr(_corelib, name)):
            fn = getattr(_corelib, name)
            targets[f"corelib.{name}"] = (fn, pybind_params(fn))
    if tessarn_standin is not None:
        for name in sorted(dir(tessarn_standin)):
            fn = getattr(tessarn_standin, name)
            if name.startswith("_") or name.startswith(STANDIN_EXCLUDED) or not callable(fn):
                continue
            targets[f"standin.{name}"] = (fn, pybind_params(fn))
    if os.environ.get("TESSARN_FUZZ_SELFTEST") == "1":
        for name, (fn, params) in SELFTEST.items():
            targets[f"selftest.{name}"] = (fn, params)
    return targets


def module_files():
    files = {"torch": torch.__file__, "tessarn._imaging_core": tessarn._imaging_core.__file__,
             "tessarn._corelib": _corelib.__file__}
    if tessarn_standin is not None:
        files["tessarn_standin"] = tessarn_standin.__file__
    return files
