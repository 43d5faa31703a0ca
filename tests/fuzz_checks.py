"""The fuzz suite's worker: makes each generated call and judges it.

Run as a script (by fuzz_harness.Worker), it reads one case per line on stdin
(JSON, see fuzz_cases.py) and answers one outcome per line. For every call it
first decides, from the arguments alone and with exact (unbounded) integer
arithmetic, what the entry point must do:

- "valid": return a result, of a shape, dtype and device known in advance,
  whose values match an independent reference: the layout operators bit for
  bit, the rest within the tolerances and models of tests/support.py (on the
  stand-in, the model of the device's arithmetic);
- "refuse": raise (wrong argument types or counts, sizes that do not match or
  whose products do not fit 64 bits, tensors on different devices, ...);
- "either": raise, or return a result that passes the checks that can be
  made (meta tensors, dtypes outside the documented four, host functions
  called outside their front function's domain).

Then it makes the call and checks, whatever the verdict, that an exception is
a RuntimeError, NotImplementedError, TypeError or IndexError with a message,
that no input tensor changed (its storage compared byte for byte), and that
no result shares memory with an input. Some stand-in calls run again in other
thread orders and must give the same bits. A crash or hang of this process is
the harness's to report.

The modules are imported by name: PYTHONPATH decides which build is tested
(the sanitizer pass puts build/standin-asan first, as scripts/test.sh does).
"""

import ast
import importlib
import json
import math
import os
import sys
import traceback

import numpy as np
import torch
import torch.nn.functional as F

import tessarn
from tessarn import _corelib

import fuzz_cases
from fuzz_cases import INT64_MAX, INT64_MIN, NO_DEFAULT, Param
from support import (BOLT_FUSED_TOL, BOLT_TOL, STATE_COMPOSED_TOL, STATE_FUSED_VS_COMPOSED_TOL,
                     STORE_TOL, add_sincos_model, assert_rounded_once, condition_silu_model,
                     read_mix_model, residual_gate_model, rms_norm_model, silu_mul_model,
                     sincos_table_model, sincos_table_reference, state_mix_model,
                     transition_delta_model)

try:
    import tessarn_standin
except ImportError:  # the stand-in is optional: without it its functions are not fuzzed
    tessarn_standin = None

ALLOWED_ERRORS = (RuntimeError, NotImplementedError, TypeError, IndexError)
FLOATS = (torch.float64, torch.float32, torch.float16, torch.bfloat16)
FLOAT8 = (torch.float8_e4m3fn, torch.float8_e5m2)
# A valid call whose result would be larger than this is not made: the
# generator avoids them, and a result this large would only test the allocator.
RESULT_BYTES = 1 << 25
# Calls that may go ahead are not made with inputs of more elements than this.
HUGE_INPUT = 1 << 20
# The worker's heap is limited to this (when no sanitizer manages it), so that
# a call allocating without bound fails instead of exhausting the machine.
HEAP_LIMIT = 6 << 30
# Stand-in functions that are not CUDA host functions or entry points.
STANDIN_EXCLUDED = ("selftest_", "set_thread_order", "thread_order", "device_math")
# One stand-in call in this many (by case) runs again in other thread orders.
ORDER_SAMPLE = 6
OTHER_ORDERS = (("reverse", 0), ("shuffle", 3))


# ---------------------------------------------------------------- targets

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


# ---------------------------------------------------------------- verdicts

class Verdict:
    """What a call must do: "valid", "refuse", "either", or "skip" (not made).
    `check(result)` returns a problem description or None."""

    def __init__(self, kind, reason, check=None):
        self.kind, self.reason, self.check = kind, reason, check


def refuse(reason, empty_is_harmless=False):
    """A call that must raise. `empty_is_harmless`: a host function that
    returns an empty result at once (nothing to read or write) is fine too,
    as for a dtype its kernels do not take."""
    verdict = Verdict("refuse", reason)
    verdict.empty_is_harmless = empty_is_harmless
    return verdict


def either(reason, check=None):
    return Verdict("either", reason, check)


def skip(reason):
    return Verdict("skip", reason)


def valid(reason, check):
    return Verdict("valid", reason, check)


def fits(dims):
    """Whether a contiguous tensor of these exact sizes exists: every size, its
    element count (counted as torch does, in order) and its strides fit in
    int64."""
    if any(d < 0 or d > INT64_MAX for d in dims) or fuzz_cases.count_overflows(list(dims)):
        return False
    stride = 1
    for d in reversed(dims[1:]):
        stride *= d
        if stride > INT64_MAX:
            return False
    return fuzz_cases.prod(dims) <= INT64_MAX


class Context:
    """Where a call goes: `family` ("ops", "corelib", "standin", ...), the
    entry point's `name`, whether it is a CUDA host function called directly
    (`host`), whether its arithmetic is the device's (`device_math`: every
    stand-in function), and the device of its tensors."""

    def __init__(self, family, name, tensors):
        self.family, self.name = family, name
        self.host = family == "standin" and name.endswith("_cuda")
        self.device_math = family == "standin"
        devices = {t.device.type for t in tensors}
        self.devices = devices
        self.meta = devices == {"meta"}
        self.dense = all(t.is_contiguous() and not t.is_neg() and not t.is_conj()
                         for t in tensors)


def struct(shape, dtype=None, device=None):
    """A check of a single tensor result's shape, dtype and device."""
    def check(result):
        if not isinstance(result, torch.Tensor):
            return f"returned {type(result).__name__}, expected a tensor"
        if tuple(result.shape) != tuple(shape):
            return f"returned shape {tuple(result.shape)}, expected {tuple(shape)}"
        if dtype is not None and result.dtype != dtype:
            return f"returned dtype {result.dtype}, expected {dtype}"
        if device is not None and result.device.type != device:
            return f"returned a tensor on {result.device}, expected {device}"
        return None
    return check


def struct_many(expected_parts, device=None):
    """A check of a list (or tuple) of results: [(shape, dtype), ...]."""
    def check(result):
        if not isinstance(result, (list, tuple)) or len(result) != len(expected_parts):
            return f"returned {type(result).__name__}, expected {len(expected_parts)} tensors"
        for i, (item, (shape, dtype)) in enumerate(zip(result, expected_parts)):
            problem = struct(shape, dtype, device)(item)
            if problem:
                return f"result {i}: {problem}"
        return None
    return check


def both(*checks):
    def check(result):
        for c in checks:
            problem = c(result)
            if problem:
                return problem
        return None
    return check


def empty_but_sized(dims):
    """Sizes of an empty tensor that torch can hold (an input may have them:
    as_strided makes one) although a contiguous one could not have its
    strides: an operator may return it or refuse."""
    return 0 in dims and all(0 <= d <= INT64_MAX for d in dims)


def result_verdict(ctx, dims, dtype, values, element_size=None, reason="valid call",
                   optional=False):
    """The verdict of a call that is valid as far as sizes go: its result has
    exactly `dims` (must fit in int64, else the call must refuse) of `dtype`;
    `values(result)` compares the values (None: not compared). `optional`:
    the call may also be refused."""
    if not fits(dims):
        if empty_but_sized(dims):
            return either("an empty result whose contiguous strides overflow",
                          struct(dims, dtype, "meta" if ctx.meta else "cpu"))
        return refuse(f"result shape {dims} does not fit in int64")
    size = element_size or torch.empty((), dtype=dtype).element_size()
    if fuzz_cases.prod(dims) * size > RESULT_BYTES:
        return skip("result too large to make")
    if ctx.meta:
        return either("meta tensors", struct(dims, dtype, "meta"))
    check = struct(dims, dtype, "cpu")
    if values is None:
        return either(reason, check)
    if fuzz_cases.prod(dims) == 0:
        return (either if optional else valid)(reason, check)  # no values to compare
    return (either if optional else valid)(reason, both(check, values))


# ------------------------------------------------------------ comparisons

_INT_VIEW = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}


def bits_problem(actual, expected):
    """None if `actual` holds exactly the bits of `expected`, else where not."""
    if actual.dtype != expected.dtype or actual.shape != expected.shape:
        return f"{actual.dtype} {tuple(actual.shape)} vs {expected.dtype} {tuple(expected.shape)}"
    a, e = actual.resolve_neg().resolve_conj(), expected.resolve_neg().resolve_conj()
    if a.dtype != torch.bool:
        size = a.element_size()
        if a.is_complex():
            a, e, size = torch.view_as_real(a), torch.view_as_real(e), size // 2
        a, e = a.contiguous().view(_INT_VIEW[size]), e.contiguous().view(_INT_VIEW[size])
    same = a == e
    if bool(same.all()):
        return None
    bad = (~same).nonzero()
    i = tuple(bad[0].tolist())
    return (f"{bad.shape[0]} of {same.numel()} elements differ from the reference, the first "
            f"at {list(i)}: {actual[i].item()!r}, expected {expected[i].item()!r}")


def close_problem(actual, exact, bound, what="the reference", nan_ok=False):
    """None if `actual` is within `bound` of `exact` wherever `exact` is
    finite (NaN and infinite reference values leave the result free); with
    `nan_ok`, a NaN is accepted anywhere."""
    a = actual.detach().double()
    e = torch.as_tensor(exact, dtype=torch.float64)
    b = torch.as_tensor(bound, dtype=torch.float64).expand_as(e)
    if a.shape != e.shape:
        return f"shape {tuple(a.shape)} vs {what} {tuple(e.shape)}"
    b = torch.where(torch.isnan(b), torch.full_like(b, math.inf), b)
    ok = ~torch.isfinite(e) | torch.isinf(b) | ((a - e).abs() <= b)
    if nan_ok:
        ok |= torch.isnan(a)
    if bool(ok.all()):
        return None
    bad = (~ok).nonzero()[:3].tolist()
    rows = "; ".join(f"at {i}: {a[tuple(i)].item()!r}, {what} {e[tuple(i)].item()!r} "
                     f"+- {b[tuple(i)].item():.3g}" for i in bad)
    return f"{int((~ok).sum())} of {ok.numel()} values outside the tolerance ({rows})"


def rounded_problem(actual, exact, bound):
    """assert_rounded_once (the device model) where the exact value is finite."""
    exact = torch.as_tensor(exact, dtype=torch.float64)
    bound = torch.as_tensor(bound, dtype=torch.float64).expand_as(exact)
    if tuple(actual.shape) != tuple(exact.shape):
        return f"shape {tuple(actual.shape)} vs the model's {tuple(exact.shape)}"
    finite = torch.isfinite(exact)
    bound = torch.where(torch.isnan(bound), torch.full_like(bound, math.inf), bound)
    try:
        assert_rounded_once(actual.detach()[finite], exact[finite], bound[finite])
    except AssertionError as error:
        return f"outside the device model: {error}"
    return None


def tol_bound(exact, tol, factor=1.0):
    return factor * (tol["atol"] + tol["rtol"] * exact.abs())


def spacing(dtype):
    """The distance between a dtype's subnormal numbers: the absolute error
    one rounding may add near zero."""
    info = torch.finfo(dtype)
    return info.tiny * info.eps


def nan_may_spread(dtype, tensors):
    """Whether ATen's matrix products may put NaN into rows whose inputs are
    finite: its CPU bfloat16 kernels do so, in some rows next to a row with a
    NaN or an infinity (plain `a @ b.T` with one NaN in a shows it)."""
    return dtype == torch.bfloat16 and any(
        t.device.type == "cpu" and t.numel() and not bool(torch.isfinite(t.double()).all())
        for t in tensors)


def unit_roundoff(dtype):
    return {torch.float64: 2.0 ** -53, torch.float32: 2.0 ** -24, torch.float16: 2.0 ** -11,
            torch.bfloat16: 2.0 ** -8}[dtype]


def eps_is_plain(eps):
    """Whether an epsilon lies where the tolerances are stated: 0, or from
    the smallest normal float32 (statistics are float32: a smaller one is 0
    there, or loses digits) to 1."""
    return (isinstance(eps, (int, float)) and math.isfinite(eps)
            and (eps == 0 or 2.0 ** -126 <= eps <= 1.0))


# ------------------------------------------------------- vision references

def _vision_dtype(t, ctx):
    """None if the dtype is one the operator computes in; else a verdict."""
    if t.dtype in FLOATS:
        return None
    if t.dtype in FLOAT8:
        return "float8"
    return refuse(f"{t.dtype} is not floating point", empty_is_harmless=True)


def sem_sincos2d(a, ctx):
    ref, h, w = a["reference"], a["height"], a["width"]
    if ref.dim() < 1:
        return refuse("reference without dimensions")
    dtype_verdict = _vision_dtype(ref, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict
    D = ref.shape[-1]
    # The host functions run the operator's checks too.
    if h < 1 or w < 1 or D < 1:
        return refuse("grid or width not positive")
    if dtype_verdict == "float8":
        return result_verdict(ctx, (h * w, D), ref.dtype, None, reason="float8")

    def values(out):
        if ctx.device_math:
            return rounded_problem(out, *sincos_table_model(h, w, D))
        exact = sincos_table_reference(h, w, D).double()
        return close_problem(out, exact, tol_bound(exact, STORE_TOL[ref.dtype]))
    return result_verdict(ctx, (h * w, D), ref.dtype, values)


def _token_grid(a, ctx):
    """Checks shared by add_sincos2d and scan_reorder: a verdict, or None."""
    x, h, w = a["x"], a["height"], a["width"]
    if x.dim() != 3:
        return refuse("x must have three dimensions")
    if h < 1 or w < 1:
        return refuse("grid not positive")
    if x.shape[1] != h * w:
        return refuse(f"{x.shape[1]} tokens, but height*width = {h * w}")
    return None


def sem_add_sincos2d(a, ctx):
    x, h, w = a["x"], a["height"], a["width"]
    verdict = _token_grid(a, ctx)
    if verdict:
        return verdict
    dtype_verdict = _vision_dtype(x, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict
    if dtype_verdict == "float8":
        return result_verdict(ctx, tuple(x.shape), x.dtype, None, reason="float8")
    D = x.shape[2]

    def values(out):
        if ctx.device_math:
            return rounded_problem(out, *add_sincos_model(x, h, w))
        table = sincos_table_reference(h, w, D).double()
        exact = x.double() + table
        u = unit_roundoff(x.dtype)
        # The table (good to STORE_TOL) rounded to the dtype, then the sum rounded.
        bound = (tol_bound(table, STORE_TOL[torch.float32]) + 2 * u * table.abs()
                 + 2 * u * exact.abs() + 1e-30)
        return close_problem(out, exact, bound)
    return result_verdict(ctx, tuple(x.shape), x.dtype, values)


def scan_order(h, w, kind, phase):
    """Row-major grid index of every position of the scan, written with lists."""
    def snake(vertical):
        if vertical:
            cols = [[r * w + c for r in range(h)] for c in range(w)]
            return [i for c, col in enumerate(cols) for i in (col[::-1] if c % 2 else col)]
        rows = [[r * w + c for c in range(w)] for r in range(h)]
        return [i for r, row in enumerate(rows) for i in (row[::-1] if r % 2 else row)]

    if kind == 0:
        k = phase % 4
        order = snake(k >= 2)
        return order[::-1] if k % 2 else order
    order = list(range(h * w)) if kind == 3 else snake(kind == 2)
    return order[::-1] if phase % 2 else order


def sem_scan_reorder(a, ctx):
    x, h, w, kind, phase = a["x"], a["height"], a["width"], a["scan_kind"], a["phase"]
    inverse = a.get("inverse", False)
    verdict = _token_grid(a, ctx)
    if verdict:
        return verdict
    if not 0 <= kind <= 3:
        return refuse(f"scan_kind {kind}")
    dtype_verdict = _vision_dtype(x, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict

    def values(out):
        order = torch.tensor(scan_order(h, w, kind, phase), dtype=torch.long)
        src = x.resolve_neg()
        if inverse:
            expected = torch.empty_like(src, memory_format=torch.contiguous_format)
            expected[:, order] = src
        else:
            expected = src[:, order]
        return bits_problem(out, expected)
    return result_verdict(ctx, tuple(x.shape), x.dtype, values, optional=dtype_verdict == "float8")


def sem_unpatchify(a, ctx):
    x, gh, gw, p, c = a["patches"], a["gh"], a["gw"], a["patch"], a["channels"]
    if x.dim() != 3:
        return refuse("patches must have three dimensions")
    if min(gh, gw, p, c) < 1:
        return refuse("grid, patch or channels not positive")
    if x.shape[1] != gh * gw:
        return refuse(f"{x.shape[1]} patches, grid of {gh * gw}")
    if x.shape[2] != p * p * c:
        return refuse(f"{x.shape[2]} features, patch*patch*channels = {p * p * c}")
    dtype_verdict = _vision_dtype(x, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict
    B = x.shape[0]
    dims = (B, c, gh * p, gw * p)

    def values(out):
        if out.numel() == 0:
            return None
        src = x.resolve_neg()
        expected = (src.reshape(B, gh, gw, p, p, c).permute(0, 5, 1, 3, 2, 4)
                    .reshape(dims))
        return bits_problem(out, expected)
    return result_verdict(ctx, dims, x.dtype, values, optional=dtype_verdict == "float8")


def sem_patchify_layout(a, ctx):
    image, p = a["image"], a["patch"]
    if image.dim() != 4:
        return refuse("image must have four dimensions")
    if p < 1:
        return refuse("patch not positive")
    B, C, H, W = image.shape
    cropped = H % p or W % p
    if cropped and not ctx.host:
        return refuse("image size not divisible by patch")
    dtype_verdict = _vision_dtype(image, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict
    gh, gw = H // p, W // p
    dims = (B, gh * gw, p * p * C)
    # Without channels there are no features, but patch*patch alone may not
    # fit 64 bits: an implementation computing it first may refuse.
    optional_for_zero = C == 0 and p * p > INT64_MAX

    def values(out):
        if out.numel() == 0:
            return None
        # The host function takes the whole patches of a larger image.
        src = image.resolve_neg()[:, :, :gh * p, :gw * p]
        expected = (src.reshape(B, C, gh, p, gw, p).permute(0, 2, 4, 3, 5, 1).reshape(dims))
        return bits_problem(out, expected)
    return result_verdict(ctx, dims, image.dtype, values,
                          reason="image cropped to whole patches" if cropped else "valid call",
                          optional=dtype_verdict == "float8" or optional_for_zero)


def bolt_reference(q, u, g, heads, latent_dim, head_dim, eps, causal):
    """Bolt in float64 from its definition: softmax attention whose keys are
    the gated content scaled by its inverse RMS, and whose values are the
    content. Written out (no fused attention, which would give a row whose
    every score is -inf zeros instead of NaN)."""
    B, T, _ = q.shape

    def by_head(t):
        return t.double().reshape(B, T, heads, latent_dim).transpose(1, 2)

    c = by_head(u) * (1 + torch.tanh(by_head(g)))
    rho = torch.rsqrt(c.square().mean(-1, keepdim=True) + eps)
    scores = (by_head(q) @ (c * rho).transpose(-2, -1)) / math.sqrt(head_dim)
    if causal:
        later = torch.ones(T, T, dtype=torch.bool).triu(1)
        scores = scores.masked_fill(later, -math.inf)
    y = torch.softmax(scores, -1) @ c
    return y.transpose(1, 2).reshape(B, T, heads * latent_dim)


def bolt_device_bound(q, u, g, heads, latent_dim, head_dim, eps, causal, exact):
    """A first-order bound, from the data, of what the device's approximate
    tanh moves in the fused path's output. tanh.approx is good to 2^-11 of
    |tanh|, so each gated feature c = u (1 + tanh g) moves by at most
    dc = 2^-11 |u tanh g|. That reaches the output directly (a weighted mean
    of the c: at most the largest dc) and through every score s = scale *
    rho * (q . c), which the changed c and their changed rho move by ds; a
    weight then moves by p (ds - mean ds), which the values carry at most
    2 max|ds| max|c - y| far. The float32 exp's few ulp per weight add their
    share the same way. Unit-scale data stays within the stated tolerances;
    wide keys, small eps and large scores need this."""
    B, T, _ = q.shape
    R = latent_dim

    def by_head(t):
        return t.double().reshape(B, T, heads, R).transpose(1, 2)  # [B, H, T, R]

    qh, uh, gh = by_head(q), by_head(u), by_head(g)
    tanh = torch.tanh(gh)
    c = uh * (1 + tanh)
    dc = 2.0 ** -11 * (uh * tanh).abs()
    rho = torch.rsqrt(c.square().mean(-1) + eps)                       # [B, H, T]
    drho = rho ** 3 * (c.abs() * dc).sum(-1) / R
    scale = 1.0 / math.sqrt(head_dim)
    dots = qh @ c.transpose(-2, -1)                                    # [B, H, Tq, Tk]
    ds = scale * (rho.unsqueeze(-2) * (qh.abs() @ dc.transpose(-2, -1))
                  + dots.abs() * drho.unsqueeze(-2))
    scores = scale * rho.unsqueeze(-2) * dots
    if causal:
        later = torch.ones(T, T, dtype=torch.bool).triu(1)
        ds = ds.masked_fill(later, 0.0)
        scores = scores.masked_fill(later, 0.0)
    # ex2.approx of the float product: (2 + floor(1.173 |x|)) ulp per weight.
    exp_rel = (2 + 1.173 * 2 * scores.abs().amax(-1)) * 2.0 ** -23     # [B, H, Tq]
    y = exact.double().reshape(B, T, heads, R).transpose(1, 2)
    spread = c.abs().amax(-2, keepdim=True) + y.abs()                  # >= |c_j - y_i|
    bound = (dc.amax(-2, keepdim=True)
             + 2 * (ds.amax(-1) + exp_rel).unsqueeze(-1) * spread)
    return bound.transpose(1, 2).reshape(B, T, heads * R)


def sem_bolt(a, ctx):
    q, u, g = a["q"], a["u"], a["g"]
    heads, R, head_dim, eps, causal = (a["heads"], a["latent_dim"], a["head_dim"], a["eps"],
                                       a["causal"])
    # On the stand-in, CPU tensors are device tensors: the router sends them
    # to the fused path (refusing wide heads before anything else), and the
    # host function is that path.
    router = ctx.family == "standin" and ctx.name == "bolt_full_fused"
    fused = ctx.host or (router and not ctx.meta)
    if router and not ctx.meta and R > 64:
        return refuse("fused Bolt: latent_dim > 64")
    if ctx.host and "meta" in ctx.devices:
        return refuse("fused Bolt needs device tensors")
    if q.dim() != 3 or u.dim() != 3 or g.dim() != 3:
        return refuse("q/u/g must have three dimensions")
    if u.shape != q.shape or g.shape != q.shape:
        return refuse("q/u/g shapes differ")
    if min(heads, R, head_dim) < 1:
        return refuse("invalid Bolt dimensions")
    if q.shape[2] != heads * R:
        return refuse(f"width {q.shape[2]} is not heads*latent_dim = {heads * R}")
    if u.dtype != q.dtype or g.dtype != q.dtype:
        return refuse("q/u/g dtypes differ")
    B, T = q.shape[0], q.shape[1]
    if fused:
        if R > 64:
            return refuse("fused Bolt: latent_dim > 64")
        if B * T * heads > 2 ** 31 - 1:
            return refuse("fused Bolt: rows beyond the grid")
        if q.dtype not in FLOATS:
            return refuse(f"fused Bolt in {q.dtype}", empty_is_harmless=True)
    if q.dtype not in FLOATS:
        return result_verdict(ctx, tuple(q.shape), None, None, element_size=16,
                              reason=f"Bolt in {q.dtype}")
    if not eps_is_plain(eps):
        return result_verdict(ctx, tuple(q.shape), q.dtype, None, reason="eps outside [0, 1]")

    def values(out):
        exact = bolt_reference(q, u, g, heads, R, head_dim, eps, causal)
        tol = dict(BOLT_TOL[q.dtype])
        if fused:
            tol = {k: tol[k] + BOLT_FUSED_TOL[q.dtype][k] for k in tol}
        # The tolerances hold for heads of at most 64 features and head_dim >=
        # latent_dim: wider heads and smaller scales give larger scores.
        factor = max(1.0, math.sqrt(R / head_dim)) * max(1.0, R / 64)
        bound = tol_bound(exact, tol, factor)
        if fused:
            # Beyond unit-scale data, the device term as the data gives it
            # (with a margin for what a first-order bound leaves out).
            device = bolt_device_bound(q, u, g, heads, R, head_dim, eps, causal, exact)
            bound = torch.maximum(bound, tol_bound(exact, BOLT_TOL[q.dtype], factor)
                                  + 1.25 * device)
        return close_problem(out, exact, bound,
                             nan_ok=not fused and nan_may_spread(q.dtype, (q, u, g)))
    return result_verdict(ctx, tuple(q.shape), q.dtype, values)


def sem_perspective_norm(a, ctx):
    x, weight, bias, groups, eps = a["x"], a["weight"], a["bias"], a["groups"], a["eps"]
    if x.dim() < 2:
        return refuse("x of rank below 2")
    C = x.shape[-1]
    if groups < 1 or C % groups:
        return refuse("invalid groups")
    gd = C // groups
    if weight.dim() != 2 or tuple(weight.shape) != (groups, gd):
        return refuse("weight shape")
    if bias.shape != weight.shape:
        return refuse("bias shape")
    if not all(t.dtype in FLOATS for t in (x, weight, bias)):
        return result_verdict(ctx, tuple(x.shape), None, None, element_size=16,
                              reason="dtypes outside the four floating ones")
    dtype = torch.promote_types(torch.promote_types(x.dtype, weight.dtype), bias.dtype)
    if not eps_is_plain(eps):
        return result_verdict(ctx, tuple(x.shape), dtype, None, reason="eps outside [0, 1]")

    def values(out):
        if out.numel() == 0:
            return None
        exact, bound = perspective_norm_model(x, weight, bias, groups, eps, dtype)
        return close_problem(out, exact, bound)
    return result_verdict(ctx, tuple(x.shape), dtype, values)


def perspective_norm_model(x, weight, bias, groups, eps, dtype):
    """(exact, bound): the normalisation in float64, and what float32
    statistics (sums of gd rounded terms, the input rounded to float32), the
    rounding of the normalised value to x's dtype and the affine's two
    roundings may move it, per element."""
    C = x.shape[-1]
    gd = C // groups
    shape = tuple(x.shape[:-1]) + (groups, gd)
    x64 = x.double().reshape(shape)
    mean = x64.mean(-1, keepdim=True)
    centred = x64 - mean
    var = centred.square().mean(-1, keepdim=True)
    scale = torch.rsqrt(var + eps)
    norm = centred * scale
    u32 = 2.0 ** -24
    big = x64.abs().amax(-1, keepdim=True)
    e_centred = (2 * gd + 2) * u32 * big                      # mean and rounding of x
    e_var = (gd + 3) * u32 * var + 2 * centred.abs().mean(-1, keepdim=True) * e_centred
    e_scale = scale * (0.5 * e_var * scale.square() + 3 * u32)  # rsqrt's own error too
    e_norm = e_centred * scale + centred.abs() * e_scale + u32 * norm.abs()
    w = weight.double().reshape(groups, gd)
    b = bias.double().reshape(groups, gd)
    exact = norm * w + b
    u_x, u_out = unit_roundoff(x.dtype), unit_roundoff(dtype)
    bound = (w.abs() * (e_norm + 2 * u_x * norm.abs() + spacing(x.dtype))
             + u_out * (norm * w).abs() + u_out * exact.abs() + 2 * spacing(dtype))
    return exact.reshape(x.shape), (1.5 * bound + 1e-300).reshape(x.shape)


# ---------------------------------------------------------- FFN references

def _same_float_dtype(tensors):
    dtypes = {t.dtype for t in tensors}
    return len(dtypes) == 1 and next(iter(dtypes)) in FLOATS


class Bounded:
    """A float64 value with a bound on the error a dtype's arithmetic may have
    added: the references of the FFN passes carry both through each step."""

    def __init__(self, value, error):
        self.value, self.error = value, error


def ffn_block(x, gate_up, down, u, hidden_u, tiny):
    """One SiLU-gated block on Bounded x: [N, D] -> [N, D]. u is the unit
    roundoff of the dtype's products, hidden_u that of the gating step, tiny
    the absolute error of a rounding near zero."""
    D = gate_up.shape[1]
    H = down.shape[1]
    G, Dw = gate_up.double(), down.double()
    h = x.value @ G.T
    e_h = (x.error @ G.abs().T + (D + 2) * u * (x.value.abs() @ G.abs().T)
           + (D + 2) * tiny)
    gate, value = h[:, :H], h[:, H:]
    e_gate, e_value = e_h[:, :H], e_h[:, H:]
    s = F.silu(gate)
    e_s = 1.1 * e_gate + 4 * hidden_u * s.abs() + tiny
    hid = s * value
    e_hid = (s.abs() * e_value + value.abs() * e_s + e_s * e_value + 2 * hidden_u * hid.abs()
             + 2 * tiny)
    out = hid @ Dw.T
    e_out = e_hid @ Dw.abs().T + (H + 2) * u * (hid.abs() @ Dw.abs().T) + (H + 2) * tiny
    result = Bounded(out, e_out)
    # The largest value the block's arithmetic may reach (its partial sums
    # included): beyond the dtype's range, it may overflow to infinity.
    result.peak = max(_peak(x.value.abs() @ G.abs().T + e_h), _peak(hid.abs() + e_hid),
                      _peak(hid.abs() @ Dw.abs().T + e_out), getattr(x, "peak", 0.0))
    return result


def _peak(t):
    # Over finite values: where an input is NaN or infinite, the reference is
    # too, and the result is left free there anyway.
    finite = t[torch.isfinite(t)]
    return float(finite.max()) if finite.numel() else 0.0


def may_overflow(y, dtype):
    """Whether a Bounded result's arithmetic may have left the dtype's finite
    range: the result is then free (an infinity, or NaN from inf - inf, is as
    right as any finite value)."""
    return not getattr(y, "peak", 0.0) < torch.finfo(dtype).max


def _ffn_units(dtype, fused):
    u = unit_roundoff(dtype) * (2 if dtype == torch.bfloat16 else 1)
    # The fused gating computes in float32 with the device's SiLU (3.5 ulp).
    hidden_u = max(u, 4 * 2.0 ** -24) if fused else u
    return u, hidden_u


def sem_micro_forward(a, ctx):
    x, gate_up, down = a["x"], a["gate_up_w"], a["down_w"]
    if x.dim() < 1:
        return refuse("x without dimensions")
    if down.dim() != 2 or gate_up.dim() != 2:
        return refuse("weights must be matrices")
    D, H = x.shape[-1], down.shape[1]
    if H < 1:
        return refuse("hidden_dim not positive")
    if tuple(gate_up.shape) != (2 * H, D):
        return refuse("packed gate/up shape")
    if down.shape[0] != D:
        return refuse("down projection width")
    if not _same_float_dtype((x, gate_up, down)):
        return result_verdict(ctx, tuple(x.shape), None, None, element_size=16,
                              reason="mixed or other dtypes")

    def values(out):
        u, hidden_u = _ffn_units(x.dtype, ctx.device_math)
        x2 = x.double().reshape(-1, D)
        y = ffn_block(Bounded(x2, torch.zeros_like(x2)), gate_up, down, u, hidden_u,
                      spacing(x.dtype))
        if may_overflow(y, x.dtype):
            return None
        return close_problem(out, y.value.reshape(x.shape),
                             (3 * y.error + u * y.value.abs() + 1e-300).reshape(x.shape),
                             nan_ok=nan_may_spread(x.dtype, (x, gate_up, down)))
    return result_verdict(ctx, tuple(x.shape), x.dtype, values)


def sem_micro_refine(a, ctx):
    x, gate_up, down, refinements = a["x"], a["gate_up_w"], a["down_w"], a["refinements"]
    if refinements < 1:
        return refuse("refinements not positive")
    if gate_up.dim() != 3 or down.dim() != 3:
        return refuse("weights must be [R, ...]")
    if gate_up.shape[0] < refinements or down.shape[0] < refinements:
        return refuse("fewer blocks than refinements")
    if x.dim() < 1:
        return refuse("x without dimensions")
    D, H = x.shape[-1], down.shape[2]
    if H < 1:
        return refuse("hidden_dim not positive")
    if tuple(gate_up.shape[1:]) != (2 * H, D) or down.shape[1] != D:
        return refuse("block shapes")
    if not _same_float_dtype((x, gate_up, down)):
        return result_verdict(ctx, tuple(x.shape), None, None, element_size=16,
                              reason="mixed or other dtypes")

    def values(out):
        u, hidden_u = _ffn_units(x.dtype, ctx.device_math)
        x2 = x.double().reshape(-1, D)
        y = Bounded(x2, torch.zeros_like(x2))
        for i in range(refinements):
            step = ffn_block(y, gate_up[i], down[i], u, hidden_u, spacing(x.dtype))
            value = y.value + step.value
            # The residual is the matrix product's accumulator (addmm): each
            # of its partial sums, of up to |y| + the product's magnitude, is
            # rounded (the magnitude's share is in step.error already).
            peak = max(step.peak, _peak(y.value.abs() + step.value.abs() + step.error))
            y = Bounded(value, y.error + step.error + (H + 2) * u * y.value.abs()
                        + (H + 2) * spacing(x.dtype))
            y.peak = peak
        if may_overflow(y, x.dtype):
            return None
        return close_problem(out, y.value.reshape(x.shape),
                             (3 * y.error + u * y.value.abs() + 1e-300).reshape(x.shape),
                             nan_ok=nan_may_spread(x.dtype, (x, gate_up, down)))
    return result_verdict(ctx, tuple(x.shape), x.dtype, values)


# ---------------------------------------------------- state-aware references

STATE_PACK = 17
VIRTUAL_PACK = 9


def state_update_reference(x, esa, prev_esa, prev_state, p):
    """(next_state, scaled_delta, value_pre) from the formulas, in float64
    except the ESA change's magnitude, which is float32 by definition."""
    (x_w, x_b, s_w, esa_c_w, esa_w_w, _, _, depth_c, depth_w, depth_v, retain_logit, _,
     retain_scale, _, a, b, c) = p
    S = prev_state.shape[-1]
    x_proj = x @ x_w.T + x_b
    s_proj = prev_state @ s_w.T
    delta = esa - prev_esa
    magnitude = torch.sqrt((delta.float() ** 2).mean(-1, keepdim=True) + 1e-6).to(esa.dtype)
    scaled_delta = c * magnitude
    candidate_pre = (x_proj[..., :S] + (esa + a * delta) @ esa_c_w.T + s_proj[..., :S]
                     + depth_c)
    write_pre = (x_proj[..., S:2 * S] + (esa + b * delta) @ esa_w_w.T + s_proj[..., S:]
                 + depth_w)
    value_pre = x_proj[..., 2 * S:] + depth_v
    w = torch.sigmoid(write_pre)
    retain = torch.sigmoid(retain_logit - scaled_delta * retain_scale)
    next_state = (1 - w) * (retain * prev_state) + w * torch.tanh(candidate_pre)
    return next_state, scaled_delta, value_pre


def read_reference(next_state, scaled_delta, value_pre, p):
    read_gate = torch.sigmoid(p[11] + scaled_delta * p[13])
    return (next_state * F.silu(value_pre) * read_gate) @ p[5].T + p[6]


def virtual_reference(x, esa, prev_esa, prev_state, p, vp, refinements, rms_eps):
    norm_w, up_w, up_b, x_cond_w, esa_cond_w, down_w, down_b, pass_embedding, gate_logit = vp
    state, scaled_delta, value_pre = state_update_reference(x, esa, prev_esa, prev_state, p)
    condition = x @ x_cond_w.T + esa @ esa_cond_w.T
    for i in range(refinements):
        s32 = state.float()
        normed = (s32 * torch.rsqrt((s32 ** 2).mean(-1, keepdim=True) + rms_eps)).double()
        hidden = F.silu((normed * norm_w) @ up_w.T + up_b + condition + pass_embedding[i])
        state = state + torch.sigmoid(gate_logit[i]) * (hidden @ down_w.T + down_b)
    return [read_reference(state, scaled_delta, value_pre, p), state]


def _canonical_state(x, esa, prev_esa, prev_state, p):
    """(D, S, E, O) when every tensor has the shape of its role, else None."""
    if min(x.dim(), esa.dim(), prev_state.dim()) < 1:
        return None
    lead = tuple(x.shape[:-1])
    D, E, S = x.shape[-1], esa.shape[-1], prev_state.shape[-1]
    if (tuple(esa.shape[:-1]) != lead or prev_esa.shape != esa.shape
            or tuple(prev_state.shape[:-1]) != lead or min(D, E, S) < 1 or p[5].dim() != 2):
        return None
    O = p[5].shape[0]
    expected = [(3 * S, D), (3 * S,), (2 * S, S), (S, E), (S, E), (O, S), (O,), (S,), (S,),
                (S,), (S,), (S,), (S,), (S,)]
    if [tuple(t.shape) for t in p[:14]] != expected:
        return None
    if any(tuple(t.shape) not in ((), (1,)) for t in p[14:]):
        return None
    return D, S, E, O


def _canonical_virtual(vp, D, S, E, refinements):
    if vp[1].dim() != 2 or vp[7].dim() != 2:
        return False
    H, R = vp[1].shape[0], vp[7].shape[0]
    expected = [(S,), (H, S), (H,), (H, D), (H, E), (S, H), (S,), (R, H), (R, S)]
    return [tuple(t.shape) for t in vp] == expected and H >= 1 and R >= refinements


def _state_tol(dtype, fused):
    tol = dict(STATE_COMPOSED_TOL[dtype])
    if fused:
        tol = {k: tol[k] + STATE_FUSED_VS_COMPOSED_TOL[dtype][k] for k in tol}
    return tol


def _pair_values(expected_fn, dtype, fused, tensors):
    def values(out):
        expected = expected_fn()
        tol = _state_tol(dtype, fused)
        for i, (o, e) in enumerate(zip(out, expected)):
            problem = close_problem(o, e, tol_bound(e, tol),
                                    nan_ok=nan_may_spread(dtype, tensors))
            if problem:
                return f"result {i}: {problem}"
        return None
    return values


def _state_verdict(ctx, dims, dtype, values):
    if not all(fits(d) for d in dims):
        if all(fits(d) or empty_but_sized(d) for d in dims):
            return either("an empty result whose contiguous strides overflow",
                          struct_many([(d, dtype) for d in dims],
                                      "meta" if ctx.meta else "cpu"))
        return refuse("result shape does not fit in int64")
    if sum(fuzz_cases.prod(d) for d in dims) * 8 > RESULT_BYTES:
        return skip("result too large to make")
    if ctx.meta:
        return either("meta tensors", struct_many([(d, dtype) for d in dims], "meta"))
    check = struct_many([(d, dtype) for d in dims], "cpu")
    return valid("valid call", both(check, values)) if values else either("", check)


def sem_state_aware(a, ctx):
    x, esa, prev_esa, prev_state = (a["x"], a["esa_update"], a["previous_esa"],
                                    a["previous_state"])
    p = list(a["params"])
    if len(p) != STATE_PACK:
        return refuse(f"pack of {len(p)} tensors")
    if prev_state.dim() < 1 or prev_state.shape[-1] < 1:
        return refuse("state width not positive")
    shapes = _canonical_state(x, esa, prev_esa, prev_state, p)
    tensors = [x, esa, prev_esa, prev_state] + p
    if shapes is None or not _same_float_dtype(tensors):
        return either("shapes or dtypes outside the pass's roles")
    D, S, E, O = shapes
    lead = tuple(x.shape[:-1])

    def expected():
        w = [t.double() for t in (x, esa, prev_esa, prev_state)]
        ns, sd, vp_ = state_update_reference(*w, [t.double() for t in p])
        return [read_reference(ns, sd, vp_, [t.double() for t in p]), ns]
    return _state_verdict(ctx, [lead + (O,), lead + (S,)], x.dtype,
                          _pair_values(expected, x.dtype, ctx.device_math, tensors))


def sem_virtual_state_aware(a, ctx):
    x, esa, prev_esa, prev_state = (a["x"], a["esa_update"], a["previous_esa"],
                                    a["previous_state"])
    p, vp, refinements = list(a["params"]), list(a["virtual_params"]), a["refinements"]
    rms_eps = a.get("rms_eps", 1e-6)
    if len(vp) != VIRTUAL_PACK:
        return refuse(f"virtual pack of {len(vp)} tensors")
    if refinements < 1:
        return refuse("refinements not positive")
    if len(p) != STATE_PACK:
        return refuse(f"pack of {len(p)} tensors")
    if prev_state.dim() < 1 or prev_state.shape[-1] < 1:
        return refuse("state width not positive")
    if min(vp[7].dim(), vp[8].dim()) >= 1 and min(vp[7].shape[0], vp[8].shape[0]) < refinements:
        return refuse("fewer per-step rows than refinements")
    shapes = _canonical_state(x, esa, prev_esa, prev_state, p)
    tensors = [x, esa, prev_esa, prev_state] + p + vp
    if (shapes is None or not _same_float_dtype(tensors)
            or not _canonical_virtual(vp, *shapes[:3], refinements)):
        return either("shapes or dtypes outside the pass's roles")
    D, S, E, O = shapes
    lead = tuple(x.shape[:-1])
    if not eps_is_plain(rms_eps):
        return _state_verdict(ctx, [lead + (O,), lead + (S,)], x.dtype, None)

    def expected():
        w = [t.double() for t in (x, esa, prev_esa, prev_state)]
        return virtual_reference(*w, [t.double() for t in p], [t.double() for t in vp],
                                 refinements, rms_eps)
    return _state_verdict(ctx, [lead + (O,), lead + (S,)], x.dtype,
                          _pair_values(expected, x.dtype, ctx.device_math, tensors))


# ----------------------------------------------- fused FFN host functions
# The fused operations take dense tensors of one floating dtype on the
# device; anything else they must refuse (non-dense ones they may also
# handle, as long as the values are right).

def _host_dtype(tensors):
    if not _same_float_dtype(tensors):
        return refuse("dtypes differ or are not floating point", empty_is_harmless=True)
    return None


def _host_result(ctx, shapes, dtype, values):
    if ctx.meta or "meta" in ctx.devices:
        return refuse("the fused operations need device tensors")
    if len(shapes) == 1:
        verdict = result_verdict(ctx, shapes[0], dtype, values)
    else:
        verdict = _state_verdict(ctx, shapes, dtype, values)
    if verdict.kind == "valid" and not ctx.dense:
        return either("non-dense operands", verdict.check)
    return verdict


def _width(t):
    return t.shape[-1] if t.dim() >= 1 else None


def sem_silu_mul(a, ctx):
    gate, value = a["gate"], a["value"]
    if gate.shape != value.shape:
        return refuse("gate/value shapes differ")
    verdict = _host_dtype((gate, value))
    return verdict or _host_result(ctx, [tuple(gate.shape)], gate.dtype,
                                   lambda out: rounded_problem(out, *silu_mul_model(gate, value)))


def sem_silu_mul_packed(a, ctx):
    packed, H = a["packed"], a["hidden_dim"]
    if H < 1 or _width(packed) is None or packed.shape[-1] != 2 * H:
        return refuse("packed width is not 2 * hidden_dim")
    verdict = _host_dtype((packed,))
    return verdict or _host_result(
        ctx, [tuple(packed.shape[:-1]) + (H,)], packed.dtype,
        lambda out: rounded_problem(out, *silu_mul_model(packed[..., :H], packed[..., H:])))


def sem_condition_silu(a, ctx):
    sh, xc, ec, pe = a["state_hidden"], a["x_condition"], a["esa_condition"], a["pass_embedding"]
    if xc.shape != sh.shape or ec.shape != sh.shape:
        return refuse("condition shapes differ")
    if _width(sh) is None or pe.numel() != sh.shape[-1]:
        return refuse("pass embedding width")
    verdict = _host_dtype((sh, xc, ec, pe))
    return verdict or _host_result(
        ctx, [tuple(sh.shape)], sh.dtype,
        lambda out: rounded_problem(out, *condition_silu_model(sh, xc, ec, pe)))


def sem_rms_norm(a, ctx):
    state, norm_w, eps = a["state"], a["norm_w"], a["rms_eps"]
    if _width(state) is None or state.shape[-1] < 1 or norm_w.numel() != state.shape[-1]:
        return refuse("RMS norm width")
    verdict = _host_dtype((state, norm_w))
    values = (lambda out: rounded_problem(out, *rms_norm_model(state, norm_w, eps))) \
        if eps_is_plain(eps) else None
    return verdict or _host_result(ctx, [tuple(state.shape)], state.dtype, values)


def sem_transition_delta(a, ctx):
    eu, pe = a["esa_update"], a["previous_esa"]
    factors = (a["candidate_transition"], a["write_transition"], a["delta_scale"])
    if pe.shape != eu.shape:
        return refuse("ESA shapes differ")
    if any(f.numel() != 1 for f in factors):
        return refuse("transition factors must hold one value")
    if _width(eu) is None or eu.shape[-1] < 1:
        return refuse("ESA width not positive")
    verdict = _host_dtype((eu, pe) + factors)
    shape = tuple(eu.shape)

    def values(out):
        for i, (o, (exact, bound)) in enumerate(zip(out, transition_delta_model(eu, pe, *factors,
                                                                              ))):
            problem = rounded_problem(o, exact, bound)
            if problem:
                return f"result {i}: {problem}"
        return None
    return verdict or _host_result(ctx, [shape, shape, shape[:-1] + (1,)], eu.dtype, values)


def _per_row_and_column(main, row, cols, n_name):
    width = _width(main)
    if width is None:
        return refuse("operands without dimensions")
    if width > 0:
        if row.numel() != main.numel() // width:
            return refuse("scaled_delta must hold one value per row")
        if any(c.numel() != width for c in cols):
            return refuse(f"{n_name} width")
    return None


def sem_state_mix(a, ctx):
    cp, wp, ps, sd, rl, rds = (a["candidate_pre"], a["write_pre"], a["previous_state"],
                               a["scaled_delta"], a["retain_logit"], a["retain_delta_scale"])
    if wp.shape != cp.shape or ps.shape != cp.shape:
        return refuse("state shapes differ")
    verdict = _per_row_and_column(cp, sd, (rl, rds), "retain parameter") or \
        _host_dtype((cp, wp, ps, sd, rl, rds))
    if verdict:
        return verdict
    values = (lambda out: rounded_problem(out, *state_mix_model(cp, wp, ps, sd, rl, rds))) \
        if cp.shape[-1] > 0 else None
    return _host_result(ctx, [tuple(cp.shape)], cp.dtype, values)


def sem_read_mix(a, ctx):
    vp, ns, sd, rl, rds = (a["value_pre"], a["next_state"], a["scaled_delta"], a["read_logit"],
                           a["read_delta_scale"])
    if ns.shape != vp.shape:
        return refuse("read shapes differ")
    verdict = _per_row_and_column(vp, sd, (rl, rds), "read parameter") or \
        _host_dtype((vp, ns, sd, rl, rds))
    if verdict:
        return verdict
    values = (lambda out: rounded_problem(out, *read_mix_model(vp, ns, sd, rl, rds))) \
        if vp.shape[-1] > 0 else None
    return _host_result(ctx, [tuple(vp.shape)], vp.dtype, values)


def sem_residual_gate(a, ctx):
    state, update, gl = a["state"], a["update"], a["gate_logit"]
    if update.shape != state.shape:
        return refuse("state/update shapes differ")
    if _width(state) is None or gl.numel() != state.shape[-1]:
        return refuse("gate_logit width")
    verdict = _host_dtype((state, update, gl))
    return verdict or _host_result(
        ctx, [tuple(state.shape)], state.dtype,
        lambda out: rounded_problem(out, *residual_gate_model(state, update, gl)))


SEMANTICS = {
    "sincos2d": sem_sincos2d, "sincos2d_cuda": sem_sincos2d,
    "add_sincos2d": sem_add_sincos2d, "add_sincos2d_cuda": sem_add_sincos2d,
    "scan_reorder": sem_scan_reorder, "scan_reorder_cuda": sem_scan_reorder,
    "unpatchify": sem_unpatchify, "unpatchify_cuda": sem_unpatchify,
    "patchify_layout": sem_patchify_layout, "patchify_layout_cuda": sem_patchify_layout,
    "bolt_full": sem_bolt, "bolt_full_fused": sem_bolt, "bolt_full_fused_cuda": sem_bolt,
    "perspective_norm": sem_perspective_norm,
    "micro_virtual_forward_packed": sem_micro_forward,
    "micro_virtual_refine_packed": sem_micro_refine,
    "state_aware_forward_packed": sem_state_aware,
    "virtual_state_aware_forward_packed": sem_virtual_state_aware,
    "silu_mul_cuda": sem_silu_mul, "silu_mul_packed_cuda": sem_silu_mul_packed,
    "condition_silu_cuda": sem_condition_silu, "rms_norm_cuda": sem_rms_norm,
    "transition_delta_cuda": sem_transition_delta, "state_mix_cuda": sem_state_mix,
    "read_mix_cuda": sem_read_mix, "residual_gate_cuda": sem_residual_gate,
}


# ----------------------------------------------------------------- binding

def _type_status(kind, value):
    """"ok", "bad" (must be refused) or "odd" (a conversion may or may not accept it)."""
    if kind == "tensor":
        return "ok" if isinstance(value, torch.Tensor) else "bad"
    if kind == "tensors":
        if isinstance(value, (list, tuple)):
            return "ok" if all(isinstance(t, torch.Tensor) for t in value) else "bad"
        return "odd" if isinstance(value, torch.Tensor) else "bad"
    if kind == "int":
        if isinstance(value, bool) or isinstance(value, torch.Tensor):
            return "odd"
        if isinstance(value, int):
            return "ok" if INT64_MIN <= value <= INT64_MAX else "bad"
        return "bad"
    if kind == "float":
        if isinstance(value, bool) or isinstance(value, torch.Tensor):
            return "odd"
        if isinstance(value, int):
            return "ok" if abs(value) < 2 ** 53 else "odd"
        return "ok" if isinstance(value, float) else "bad"
    if kind == "bool":
        return "ok" if isinstance(value, bool) else "odd"
    return "odd"


def bind(params, args, kwargs):
    """(bound arguments, None) or (None, verdict) for a call that cannot bind."""
    if len(args) > len(params):
        return None, refuse("too many positional arguments")
    bound = {p.name: v for p, v in zip(params, args)}
    names = {p.name for p in params}
    for key, value in kwargs.items():
        if key not in names:
            return None, refuse(f"unknown keyword {key!r}")
        if key in bound:
            return None, refuse(f"{key!r} given twice")
        bound[key] = value
    odd = None
    for p in params:
        if p.name not in bound:
            if not p.has_default:
                return None, refuse(f"{p.name!r} missing")
            bound[p.name] = p.default
            continue
        status = _type_status(p.kind, bound[p.name])
        if status == "bad":
            return None, refuse(f"{p.name!r} of type {type(bound[p.name]).__name__}")
        if status == "odd":
            odd = odd or f"{p.name!r} of type {type(bound[p.name]).__name__}"
    if odd:
        return None, either(odd)
    return bound, None


def tensors_of(values):
    out = []
    for v in values:
        if isinstance(v, torch.Tensor):
            out.append(v)
        elif isinstance(v, (list, tuple)):
            out.extend(t for t in v if isinstance(t, torch.Tensor))
    return out


def classify(target, params, args, kwargs):
    """The verdict of one call, from its arguments."""
    bound, verdict = bind(params, args, kwargs)
    if verdict:
        return verdict
    family, name = target.rsplit(".", 1)
    tensors = tensors_of(bound.values())
    ctx = Context(family, name, tensors)
    if len(ctx.devices) > 1:
        return refuse(f"tensors on {sorted(ctx.devices)}")
    semantics = SEMANTICS.get(name)
    if family == "selftest":
        semantics = SELFTEST_SEMANTICS.get(name)
    if semantics is None:
        return either("an entry point without a reference")
    verdict = semantics(bound, ctx)
    if verdict.kind == "refuse" and ctx.family == "standin" and (
            getattr(verdict, "empty_is_harmless", False)
            or (tensors and all(t.numel() == 0 for t in tensors))):
        # A host function may return at once when there is nothing to read
        # or write: then an empty result is harmless.
        return either(f"{verdict.reason}; an empty result is harmless", empty_results)
    return verdict


def empty_results(result):
    results = list(result) if isinstance(result, (list, tuple)) else [result]
    for r in results:
        if not isinstance(r, torch.Tensor) or r.numel() != 0:
            return f"returned {_summary(result)} for an invalid call with empty inputs"
    return None


# ----------------------------------------------------------------- running

def _storage_span(t):
    s = t.untyped_storage()
    return s.data_ptr(), s.nbytes()


def snapshot(tensors):
    """What the call must leave as it is: every input's metadata, and the
    bytes of every storage behind them (a broadcast view's storage is small)."""
    meta = [(t.shape, t.stride(), t.storage_offset(), t.dtype, t.is_neg(), t.is_conj())
            for t in tensors]
    storages = {}
    for t in tensors:
        if t.device.type == "cpu":
            ptr, nbytes = _storage_span(t)
            if nbytes and ptr not in storages:
                raw = torch.empty(0, dtype=torch.uint8).set_(t.untyped_storage())
                storages[ptr] = raw.clone()
    return meta, storages


def changed_inputs(tensors, before):
    meta, storages = before
    for i, (t, m) in enumerate(zip(tensors, meta)):
        now = (t.shape, t.stride(), t.storage_offset(), t.dtype, t.is_neg(), t.is_conj())
        if now != m:
            return f"input tensor {i} changed its metadata: {m} -> {now}"
    for t in tensors:
        if t.device.type != "cpu":
            continue
        ptr, nbytes = _storage_span(t)
        if ptr in storages:
            raw = torch.empty(0, dtype=torch.uint8).set_(t.untyped_storage())
            if raw.shape != storages[ptr].shape or not torch.equal(raw, storages[ptr]):
                return "an input tensor's memory changed"
    return None


def aliased(results, tensors):
    spans = [_storage_span(t) for t in tensors if t.device.type == "cpu"]
    for i, r in enumerate(results):
        if r.device.type != "cpu":
            continue
        ptr, nbytes = _storage_span(r)
        if not nbytes:
            continue
        for p, n in spans:
            if n and ptr < p + n and p < ptr + nbytes:
                return f"result {i} shares memory with an input"
    return None


def outcome_of(call):
    """(result, error): one call made, its exception caught."""
    try:
        return call(), None
    except Exception as error:
        return None, error


def describe_error(error):
    return f"{type(error).__name__}: {str(error).strip()[:300]}"


def same_outcome(first, second):
    """None if two outcomes of one call are the same bits or the same error."""
    (r1, e1), (r2, e2) = first, second
    if e1 is not None or e2 is not None:
        if e1 is not None and e2 is not None and type(e1) is type(e2) and str(e1) == str(e2):
            return None
        return (f"{describe_error(e1) if e1 else 'a result'} vs "
                f"{describe_error(e2) if e2 else 'a result'}")
    l1 = list(r1) if isinstance(r1, (list, tuple)) else [r1]
    l2 = list(r2) if isinstance(r2, (list, tuple)) else [r2]
    if len(l1) != len(l2):
        return "different numbers of results"
    for a, b in zip(l1, l2):
        if not (isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor)):
            if a != b:
                return f"{a!r} vs {b!r}"
            continue
        if a.device.type == "meta" or b.device.type == "meta":
            if (a.shape, a.dtype, a.device) != (b.shape, b.dtype, b.device):
                return "different meta results"
            continue
        problem = bits_problem(a, b) if a.dtype == b.dtype and a.shape == b.shape else \
            f"{a.dtype} {tuple(a.shape)} vs {b.dtype} {tuple(b.shape)}"
        if problem:
            return problem
    return None


def is_out_of_memory(error):
    """A valid call may still need more memory than there is, or than torch
    can describe (an empty batch of a huge table, say): the allocator's
    refusal is a clear error, not a fault of the operator."""
    return isinstance(error, RuntimeError) and any(
        text in str(error) for text in ("can't allocate memory",
                                        "Storage size calculation overflowed"))


def run_case(case, targets):
    """The outcome of one case: {"status": "result" | "refused" | "skipped" |
    "problem", "verdict": ..., "detail": ...}."""
    target = case["target"]
    if target not in targets:
        return {"status": "problem", "verdict": "-", "detail": f"no entry point {target}"}
    fn, params = targets[target]
    namespace = {"torch": torch}
    for name, expression in case["tensors"].items():
        namespace[name] = eval(expression, namespace)  # noqa: S307  (our own generator's code)
    args = [fuzz_cases.decode(v, namespace) for v in case["args"]]
    kwargs = {k: fuzz_cases.decode(v, namespace) for k, v in case["kwargs"].items()}
    params = [p if isinstance(p, Param) else Param.from_json(p) for p in params]
    verdict = classify(target, params, args, kwargs)
    report = {"verdict": verdict.kind, "reason": verdict.reason}
    inputs = tensors_of(args) + tensors_of(kwargs.values())
    if verdict.kind != "refuse" and any(t.numel() > HUGE_INPUT for t in inputs):
        # A call that may go ahead with an input this large (a broadcast view)
        # would compute, and allocate, in proportion to it.
        verdict = skip("an input too large to compute with")
    if verdict.kind == "skip":
        return dict(report, status="skipped", detail=verdict.reason)
    before = snapshot(inputs)
    result, error = outcome_of(lambda: fn(*args, **kwargs))
    problems = []
    changed = changed_inputs(inputs, before)
    if changed:
        problems.append(changed)
    if error is not None:
        status = "refused"
        if not isinstance(error, ALLOWED_ERRORS):
            problems.append(f"raised {describe_error(error)}; only RuntimeError, "
                            f"NotImplementedError, TypeError and IndexError are allowed")
        elif not str(error).strip():
            problems.append(f"raised {type(error).__name__} without a message")
        elif verdict.kind == "valid" and not is_out_of_memory(error):
            problems.append(f"refused a valid call ({verdict.reason}): {describe_error(error)}")
        detail = describe_error(error)
    else:
        status = "result"
        results = list(result) if isinstance(result, (list, tuple)) else [result]
        tensors = [r for r in results if isinstance(r, torch.Tensor)]
        if verdict.kind == "refuse":
            problems.append(f"returned a result where it must refuse ({verdict.reason}): "
                            f"{_summary(result)}")
        else:
            alias = aliased(tensors, inputs)
            if alias:
                problems.append(alias)
            if verdict.check is not None:
                try:
                    problem = verdict.check(result)
                except Exception as check_error:
                    problem = (f"result could not be checked: {describe_error(check_error)}"
                               f"\n{traceback.format_exc(limit=3)}")
                if problem:
                    problems.append(problem)
        detail = _summary(result)
    if case["target"].startswith("standin.") and not problems and _order_sample(case):
        problem = _thread_orders(fn, args, kwargs, (result, error))
        if problem:
            problems.append(problem)
        report["orders"] = True
    if problems:
        return dict(report, status="problem", detail="; ".join(problems), outcome=status)
    return dict(report, status=status, detail=detail,
                checked=verdict.check is not None and status == "result" and
                verdict.kind == "valid")


def _summary(result):
    if isinstance(result, torch.Tensor):
        return f"{result.dtype} {tuple(result.shape)} on {result.device}"
    if isinstance(result, (list, tuple)):
        return "[" + ", ".join(_summary(r) for r in result) + "]"
    return type(result).__name__


def _order_sample(case):
    return sum(map(ord, case["id"])) % ORDER_SAMPLE == 0


def _thread_orders(fn, args, kwargs, first):
    """The call again in other thread orders of the stand-in: the same outcome."""
    try:
        for order in OTHER_ORDERS:
            tessarn_standin.set_thread_order(*order)
            again = outcome_of(lambda: fn(*args, **kwargs))
            difference = same_outcome(first, again)
            if difference:
                return (f"thread order {order} gives another outcome than index order: "
                        f"{difference}")
    finally:
        tessarn_standin.set_thread_order("index", 0)
    return None


# --------------------------------------------------------------- self-test
# Faulty entry points that only exist with TESSARN_FUZZ_SELFTEST=1: the
# harness's own tests use them to show that each kind of fault is caught.

def _selftest_crash(x):
    os.abort()


_POISONED = []


def _selftest_poison(x):
    """Spoils the process for a later call, as a write out of bounds spoils the heap."""
    _POISONED.append(True)
    return x.clone()


def _selftest_crash_if_poisoned(x):
    if _POISONED:
        os.abort()
    return x.clone()


def _selftest_hang(x):
    import time
    time.sleep(3600)


def _selftest_modify(x):
    x.add_(1)
    return x.clone()


def _selftest_alias(x):
    return x.view(-1)


def _selftest_value_error(x):
    raise ValueError("not one of the allowed exception types")


def _selftest_silent(x):
    raise RuntimeError("   ")


def _selftest_sanitizer_report(x):
    """Returns a right result, but a sanitizer that carries on (UBSan) said something."""
    os.write(2, b"ops.cpp:12:34: runtime error: signed integer overflow: "
                b"4611686018427387904 * 4 cannot be represented in type 'long int'\n")
    return x.clone()


def _selftest_scan_off_by_one(x, height, width, scan_kind, phase, inverse=False):
    """scan_reorder whose last token is read one token too far."""
    order = scan_order(height, width, scan_kind, phase)
    if x.shape[1] > 1:
        order[-1] = (order[-1] + 1) % x.shape[1]
    return x[:, order].clone()


def _selftest_sincos_wrapping(reference, height, width):
    """sincos2d whose token count wraps around 64 bits, as the issue reports."""
    n = (height * width) % 2 ** 64
    n = n - 2 ** 64 if n > INT64_MAX else n
    return torch.zeros(max(n, 0), reference.shape[-1], dtype=reference.dtype)


_X = [{"name": "x", "kind": "tensor"}]
SELFTEST = {
    "crash": (_selftest_crash, _X), "hang": (_selftest_hang, _X),
    "poison": (_selftest_poison, _X), "crash_if_poisoned": (_selftest_crash_if_poisoned, _X),
    "modify": (_selftest_modify, _X), "alias": (_selftest_alias, _X),
    "value_error": (_selftest_value_error, _X), "silent": (_selftest_silent, _X),
    "sanitizer_report": (_selftest_sanitizer_report, _X),
    "scan_off_by_one": (_selftest_scan_off_by_one, [
        {"name": "x", "kind": "tensor"}, {"name": "height", "kind": "int"},
        {"name": "width", "kind": "int"}, {"name": "scan_kind", "kind": "int"},
        {"name": "phase", "kind": "int"}, {"name": "inverse", "kind": "bool", "default": False}]),
    "sincos_wrapping": (_selftest_sincos_wrapping, [
        {"name": "reference", "kind": "tensor"}, {"name": "height", "kind": "int"},
        {"name": "width", "kind": "int"}]),
}
# The same functions as attributes, for reproducers: fuzz_checks.selftest.crash(t0).
selftest = type("SelfTest", (), {name: staticmethod(fn) for name, (fn, _) in SELFTEST.items()})

SELFTEST_SEMANTICS = {
    "crash": lambda a, ctx: either("anything"), "hang": lambda a, ctx: either("anything"),
    "poison": lambda a, ctx: either("anything"),
    "crash_if_poisoned": lambda a, ctx: either("anything"),
    "modify": lambda a, ctx: either("anything"), "alias": lambda a, ctx: either("anything"),
    "value_error": lambda a, ctx: either("anything"), "silent": lambda a, ctx: either("anything"),
    "sanitizer_report": lambda a, ctx: either("anything"),
    "scan_off_by_one": sem_scan_reorder, "sincos_wrapping": sem_sincos2d,
}


# ------------------------------------------------------------------ worker

def limit_memory():
    """Heap limit without a sanitizer; with one, its allocator's own limits
    (the harness sets allocator_may_return_null and max_allocation_size_mb)."""
    if "asan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("ASAN_OPTIONS"):
        return
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
    if hard == resource.RLIM_INFINITY or hard > HEAP_LIMIT:
        resource.setrlimit(resource.RLIMIT_DATA, (HEAP_LIMIT, hard))


def main():
    limit_memory()
    # The protocol has fd 1 to itself; anything else written there (C++
    # code, warnings) goes to stderr, which the harness keeps in a log.
    protocol = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    targets = discover()
    signatures = {t: params for t, (fn, params) in targets.items()}
    # The first computation on meta tensors imports torch's Python meta
    # kernels, and the first call of an operator defined in Python imports
    # torch._dynamo (seconds each): done here, before the harness's clock.
    torch.ones(2, 2, device="meta") @ torch.ones(2, 2, device="meta")
    importlib.import_module("torch._dynamo")
    protocol.write(json.dumps({"targets": signatures, "modules": module_files(),
                               "pid": os.getpid()}, default=str) + "\n")
    for line in sys.stdin:
        case = json.loads(line)
        print(f"case {case['id']} {case['target']}", file=sys.stderr, flush=True)
        try:
            outcome = run_case(case, targets)
        except Exception:
            outcome = {"status": "problem", "verdict": "-",
                       "detail": "the harness failed on this case:\n" + traceback.format_exc()}
        protocol.write(json.dumps(outcome) + "\n")


if __name__ == "__main__":
    main()
