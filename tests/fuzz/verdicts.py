"""The verdict language of the fuzz suite: what a call must do, from its
arguments alone and with exact (unbounded) integer arithmetic, and the checks
of its result.

- "valid": return a result, of a shape, dtype and device known in advance,
  whose values match an independent reference: the layout operators bit for
  bit, the rest within the tolerances and models of support.py and
  references.py (on the stand-in, the model of the device's arithmetic);
- "refuse": raise (wrong argument types or counts, sizes that do not match or
  whose products do not fit 64 bits, tensors on different devices, ...);
- "either": raise, or return a result that passes the checks that can be
  made (meta tensors, dtypes outside the documented four, host functions
  called outside their front function's domain);
- "skip": not made (a result or an input too large to compute with).
"""

import math

import torch

from helpers.support import assert_rounded_once

from .cases import INT64_MAX, count_overflows, prod

FLOATS = (torch.float64, torch.float32, torch.float16, torch.bfloat16)
FLOAT8 = (torch.float8_e4m3fn, torch.float8_e5m2)
# A valid call whose result would be larger than this is not made: the
# generator avoids them, and a result this large would only test the allocator.
RESULT_BYTES = 1 << 25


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
    if any(d < 0 or d > INT64_MAX for d in dims) or count_overflows(list(dims)):
        return False
    stride = 1
    for d in reversed(dims[1:]):
        stride *= d
        if stride > INT64_MAX:
            return False
    return prod(dims) <= INT64_MAX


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
    if prod(dims) * size > RESULT_BYTES:
        return skip("result too large to make")
    if ctx.meta:
        return either("meta tensors", struct(dims, dtype, "meta"))
    check = struct(dims, dtype, "cpu")
    if values is None:
        return either(reason, check)
    if prod(dims) == 0:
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


def nan_may_spread(dtype, tensors):
    """Whether ATen's matrix products may put NaN into rows whose inputs are
    finite: its CPU bfloat16 kernels do so, in some rows next to a row with a
    NaN or an infinity (plain `a @ b.T` with one NaN in a shows it)."""
    return dtype == torch.bfloat16 and any(
        t.device.type == "cpu" and t.numel() and not bool(torch.isfinite(t.double()).all())
        for t in tensors)


def eps_is_plain(eps):
    """Whether an epsilon lies where the tolerances are stated: 0, or from
    the smallest normal float32 (statistics are float32: a smaller one is 0
    there, or loses digits) to 1."""
    return (isinstance(eps, (int, float)) and math.isfinite(eps)
            and (eps == 0 or 2.0 ** -126 <= eps <= 1.0))


def same_float_dtype(tensors):
    dtypes = {t.dtype for t in tensors}
    return len(dtypes) == 1 and next(iter(dtypes)) in FLOATS


def empty_results(result):
    """The check of a call that may return at once for want of anything to
    read or write: nothing but empty tensors."""
    results = list(result) if isinstance(result, (list, tuple)) else [result]
    for r in results:
        if not isinstance(r, torch.Tensor) or r.numel() != 0:
            return f"returned {summary(result)} for an invalid call with empty inputs"
    return None


# --------------------------------------------------------------- outcomes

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


def summary(result):
    if isinstance(result, torch.Tensor):
        return f"{result.dtype} {tuple(result.shape)} on {result.device}"
    if isinstance(result, (list, tuple)):
        return "[" + ", ".join(summary(r) for r in result) + "]"
    return type(result).__name__
