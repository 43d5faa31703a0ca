"""What a case of the fuzz suite is, and how it is written down.

A case is plain data (JSON): the entry point ("ops.sincos2d",
"corelib.micro_virtual_forward_packed", "standin.silu_mul_cuda"), a Python
expression for every tensor, and the positional and keyword arguments, in
which tensors appear by name. The worker process (worker.py) evaluates
exactly these expressions and makes exactly this call, and a failure is
reported with `reproducer(case)`, the same code as a script, so what is
reported is what ran. Tensors stay small: a huge shape is always a broadcast
view (stride 0) of one element, or an empty one, never an allocation of its
size. Nothing here needs torch.
"""

import json
import math
import random

INT64_MAX = 2 ** 63 - 1
INT64_MIN = -(2 ** 63)

FLOAT_DTYPES = ("float64", "float32", "float16", "bfloat16")
FLOAT8_DTYPES = ("float8_e4m3fn", "float8_e5m2")
INT_DTYPES = ("int8", "uint8", "int16", "int32", "int64")
COMPLEX_DTYPES = ("complex64", "complex128")
OTHER_DTYPES = FLOAT8_DTYPES + INT_DTYPES + ("bool",) + COMPLEX_DTYPES
ALL_DTYPES = FLOAT_DTYPES + OTHER_DTYPES

# Memory layouts of tensor arguments. "neg_view" and "conj_imag" are the
# nearest torch has to negative strides: views whose memory holds the negated
# values, with the negation applied lazily (is_neg()). "overlapping" views
# address some elements more than once; "broadcast" is a stride-0 view of one
# element, used for shapes too large to allocate.
LAYOUTS = ("contiguous", "transposed", "permuted", "expanded", "channels_last", "sliced",
           "offset", "neg_view", "conj_imag", "overlapping")

# Integer arguments a careless caller, or an attacker, might pass: the edges
# of 32 and 64 bits, and values whose products wrap around 2^64 (three times
# 6148914691236517207 is 2^64 + 5). The last three do not fit in int64.
EXTREME_INTS = (INT64_MIN, -(2 ** 62), -(2 ** 31), -7, -1, 0, 1, 2, 3, 2 ** 31 - 1, 2 ** 31,
                2 ** 32, 2 ** 32 + 1, 2 ** 40, 2 ** 62, INT64_MAX, 6148914691236517207,
                2 ** 63, 2 ** 64 + 5, INT64_MIN - 1)
EXTREME_FLOATS = (float("nan"), float("inf"), float("-inf"), -1.0, 0.0, 5e-324, 1e300, -0.0,
                  2.0 ** 70)

# Values stored into tensors of the "specials" class.
SPECIAL_VALUES = (float("nan"), float("inf"), float("-inf"), 0.0, -0.0)

# At most this many elements are ever allocated for one tensor argument: a
# larger shape becomes a broadcast view.
BASE_ELEMENTS = 1 << 15


def prod(values):
    out = 1
    for v in values:
        out *= v
    return out

# ------------------------------------------------------------------ tensors

class TensorSpec:
    """What a tensor argument should be; `expression()` writes it as code.

    shape: the logical shape; dtype and device by name; layout one of
    LAYOUTS; values "randn" (times scale, plus shift), "specials" (randn with
    some NaN, infinities and signed zeros) or "zeros"; seed makes the values
    and the layout's choices (which dimensions are swapped, ...)."""

    def __init__(self, shape, dtype="float32", device="cpu", layout="contiguous",
                 values="randn", scale=1.0, shift=0.0, seed=0):
        self.shape = tuple(int(s) for s in shape)
        self.dtype, self.device, self.layout = dtype, device, layout
        self.values, self.scale, self.shift, self.seed = values, scale, shift, seed

    def copy(self, **changes):
        tspec = TensorSpec(self.shape, self.dtype, self.device, self.layout, self.values,
                          self.scale, self.shift, self.seed)
        for key, value in changes.items():
            setattr(tspec, key, value)
        return tspec

    def expression(self):
        writer = _TensorWriter(self)
        text = writer.expression()
        self.written_layout = writer.layout
        return text

    def classes(self):
        """The input classes this tensor belongs to (after expression())."""
        out = {f"dtype {self.dtype}", f"device {self.device}", f"rank {len(self.shape)}",
               f"layout {getattr(self, 'written_layout', self.layout)}"}
        if self.values == "specials":
            out.add("NaN and infinities")
        for d in self.shape:
            out.add("size 0" if d == 0 else "size 1" if d == 1 else
                    "size >= 2^31" if d >= 2 ** 31 else "size > 1")
        return out


class _TensorWriter:
    """Writes a TensorSpec as one expression over `torch`."""

    def __init__(self, tspec):
        self.tspec = tspec
        self.r = random.Random(f"layout:{tspec.seed}")
        self.layout = tspec.layout

    def expression(self):
        s = self.tspec
        shape = list(s.shape)
        # torch counts elements in int64, multiplying the sizes in order: no
        # running product before the first 0 may pass int64.
        while count_overflows(shape):
            big = shape.index(max(shape))
            shape[big] = max(1, shape[big] // 2)
        numel = prod(shape)
        if numel > BASE_ELEMENTS or (numel == 0 and any(d > 4096 for d in shape)):
            self.layout = "broadcast"
            return self.broadcast(shape)
        layout = self.layout = self.applicable(s.layout, shape)
        if layout == "transposed":
            i, j = sorted(self.r.sample(range(len(shape)), 2))
            base = list(shape)
            base[i], base[j] = base[j], base[i]
            return f"{self.values(base)}.transpose({i}, {j})"
        if layout == "permuted":
            perm = list(range(len(shape)))
            while perm == sorted(perm):
                self.r.shuffle(perm)
            base = [0] * len(shape)
            for k, p in enumerate(perm):
                base[p] = shape[k]
            return f"{self.values(base)}.permute({tuple(perm)})"
        if layout == "expanded":
            dims = [d for d in range(len(shape)) if shape[d] != 1] or list(range(len(shape)))
            chosen = self.r.sample(dims, self.r.randint(1, len(dims)))
            base = [1 if d in chosen else shape[d] for d in range(len(shape))]
            return f"{self.values(base)}.expand({tuple(shape)})"
        if layout == "channels_last":
            fmt = "channels_last" if len(shape) == 4 else "channels_last_3d"
            return f"{self.values(shape)}.contiguous(memory_format=torch.{fmt})"
        if layout == "sliced":
            d = self.r.randrange(len(shape))
            step, start = self.r.choice((2, 3)), self.r.randint(0, 1)
            base = list(shape)
            base[d] = start + shape[d] * step
            index = ", ".join([":"] * d + [f"{start}::{step}"])
            return f"{self.values(base)}[{index}]"
        if layout == "offset":
            start = self.r.randint(1, 5)
            return f"{self.values([numel + start])}[{start}:].view({tuple(shape)})"
        if layout == "neg_view":
            return f"torch._neg_view(-{self.values(shape)})"
        if layout == "conj_imag":
            # The imaginary part of a conjugate view: the memory holds -v.
            v = self.values(shape)
            return (f"torch.view_as_complex(torch.stack([torch.zeros_like({v}), -{v}], -1))"
                    f".conj().imag")
        if layout == "overlapping":
            strides = _contiguous_strides(shape)
            dims = [d for d in range(len(shape) - 1) if shape[d] > 1 and strides[d] > 1]
            d = self.r.choice(dims)
            strides[d] = max(1, strides[d] // self.r.choice((2, 3)))
            length = 1 + sum((n - 1) * st for n, st in zip(shape, strides))
            return f"{self.values([length])}.as_strided({tuple(shape)}, {tuple(strides)})"
        return self.values(shape)

    def applicable(self, layout, shape):
        """The layout itself, or "contiguous" where it cannot apply."""
        s = self.tspec
        rank, numel = len(shape), prod(shape)
        if layout in ("transposed", "permuted") and rank < 2:
            return "contiguous"
        if layout == "expanded" and rank == 0:
            return "contiguous"
        if layout == "channels_last" and rank not in (4, 5):
            return "transposed" if rank >= 2 else "contiguous"
        if layout == "sliced" and rank == 0:
            return "contiguous"
        if layout == "neg_view" and (s.dtype in ("bool",) + FLOAT8_DTYPES or s.device == "meta"):
            return "contiguous"
        if layout == "conj_imag" and (s.dtype not in ("float32", "float64") or s.device == "meta"):
            return self.applicable("neg_view", shape)
        if layout == "overlapping":
            strides = _contiguous_strides(shape)
            if numel == 0 or not any(shape[d] > 1 and strides[d] > 1 for d in range(rank - 1)):
                return "contiguous"
        return layout

    def values(self, shape):
        """A contiguous tensor of `shape` with the tspec's values and dtype."""
        s = self.tspec
        dtype = f"torch.{s.dtype}"
        shape = list(shape)
        if s.device != "cpu":
            return f"torch.empty({shape}, dtype={dtype}, device={s.device!r})"
        gen = f"generator=torch.Generator().manual_seed({s.seed})"
        if s.dtype in COMPLEX_DTYPES:
            return f"torch.randn({shape}, {gen}, dtype={dtype})"
        if s.values == "zeros":
            base = f"torch.zeros({shape}, dtype=torch.float64)"
        else:
            base = f"torch.randn({shape}, {gen}, dtype=torch.float64)"
            if s.scale != 1.0:
                base = f"{base}.mul({s.scale!r})"
            if s.shift != 0.0:
                base = f"{base}.add({s.shift!r})"
        numel = prod(shape)
        if s.values == "specials" and numel > 0 and s.dtype not in INT_DTYPES:
            r = random.Random(f"specials:{s.seed}")
            count = r.randint(1, max(1, min(4, numel // 3)))
            index = sorted(r.sample(range(numel), count))
            values = ", ".join(float_code(r.choice(SPECIAL_VALUES)) for _ in index)
            base = (f"{base}.flatten().index_put((torch.tensor({index}),), "
                    f"torch.tensor([{values}], dtype=torch.float64)).view({shape})")
        if s.dtype == "bool":
            return f"({base} > 0)"
        if s.dtype in INT_DTYPES:
            low = 0 if s.dtype == "uint8" else -100
            return f"{base}.mul(8).round().clamp({low}, 100).to({dtype})"
        if s.dtype == "float64":
            return base
        return f"{base}.to({dtype})"

    def broadcast(self, shape):
        """A shape too large to allocate: an empty view, or one element broadcast."""
        s = self.tspec
        dtype = f"torch.{s.dtype}"
        if prod(shape) == 0:
            return (f"torch.empty(0, dtype={dtype}, device={s.device!r})"
                    f".as_strided({tuple(shape)}, {(0,) * len(shape)})")
        one = self.values([1] * len(shape))
        return f"{one}.expand({tuple(shape)})"


def count_overflows(shape):
    product = 1
    for d in shape:
        product *= d
        if product == 0:
            return False
        if product > INT64_MAX:
            return True
    return False


def _contiguous_strides(shape):
    strides, step = [], 1
    for n in reversed(shape):
        strides.append(step)
        step *= max(n, 1)
    return strides[::-1]


def float_code(value):
    """A float as Python source (NaN and infinities included)."""
    if math.isnan(value):
        return "float('nan')"
    if math.isinf(value):
        return "float('inf')" if value > 0 else "-float('inf')"
    return repr(value)


# ------------------------------------------------------------- case values
# Arguments are encoded for JSON: a tensor as {"$t": name}, a float as
# {"$f": repr} (NaN and infinities survive), a tuple as {"$tuple": [...]};
# ints, bools, None, strings and lists as themselves.

def encode(value, tensors, classes=None):
    if isinstance(value, TensorSpec):
        name = f"t{len(tensors)}"
        tensors[name] = value.expression()
        if classes is not None:
            classes.update(value.classes())
        return {"$t": name}
    if isinstance(value, bool) or value is None or isinstance(value, (int, str)):
        return value
    if isinstance(value, float):
        return {"$f": float_code(value)}
    if isinstance(value, list):
        return [encode(v, tensors, classes) for v in value]
    if isinstance(value, tuple):
        return {"$tuple": [encode(v, tensors, classes) for v in value]}
    if isinstance(value, Raw):
        return {"$code": value.code}
    raise TypeError(f"cannot encode {value!r}")


def decode(value, namespace):
    """The Python value of an encoded argument; tensors looked up in namespace."""
    if isinstance(value, dict):
        if "$t" in value:
            return namespace[value["$t"]]
        if "$f" in value:
            return eval(value["$f"])  # noqa: S307  (our own float_code)
        if "$tuple" in value:
            return tuple(decode(v, namespace) for v in value["$tuple"])
        if "$code" in value:
            return eval(value["$code"], dict(namespace))  # noqa: S307
    if isinstance(value, list):
        return [decode(v, namespace) for v in value]
    return value


def source(value):
    """An encoded argument as Python source."""
    if isinstance(value, dict):
        if "$t" in value:
            return value["$t"]
        if "$f" in value:
            return value["$f"]
        if "$tuple" in value:
            items = [source(v) for v in value["$tuple"]]
            return "(" + ", ".join(items) + ("," if len(items) == 1 else "") + ")"
        if "$code" in value:
            return value["$code"]
    if isinstance(value, list):
        return "[" + ", ".join(source(v) for v in value) + "]"
    return repr(value)


class Raw:
    """An argument given as code (a tensor of the wrong kind where a scalar goes)."""

    def __init__(self, code):
        self.code = code


_PREFIX = {
    "ops": ("ops", "ops = torch.ops.tessarn_imaging_core"),
    "corelib": ("_corelib", "from tessarn import _corelib"),
    "standin": ("tessarn_standin", "import tessarn_standin"),
    "selftest": ("faults", "from fuzz import faults  # in tests/"),
}


def _holder(family):
    """(the expression that holds a family's functions, the import it needs)."""
    if family in _PREFIX:
        return _PREFIX[family]
    return family, None  # torch.ops.<namespace>


def call_source(case):
    family, name = case["target"].rsplit(".", 1)
    holder = _holder(family)[0]
    parts = [source(v) for v in case["args"]]
    parts += [f"{k}={source(v)}" for k, v in case["kwargs"].items()]
    return f"{holder}.{name}({', '.join(parts)})"


def reproducer(case):
    """The case as a script: run from tests/ with the project's .venv."""
    family = case["target"].rsplit(".", 1)[0]
    lines = ["import torch", "import tessarn  # registers torch.ops.tessarn_imaging_core"]
    if _holder(family)[1]:
        lines.append(_holder(family)[1])
    if family == "standin":
        lines.append("# in thread order " + repr(case.get("order", ["index", 0])))
        lines.append(f"tessarn_standin.set_thread_order(*{tuple(case.get('order', ['index', 0]))!r})")
    for name, expr in case["tensors"].items():
        lines.append(f"{name} = {expr}")
    lines.append(f"result = {call_source(case)}")
    return "\n".join(lines)


def dumps(case):
    return json.dumps(case, allow_nan=True)


# ------------------------------------------------------------- parameters

NO_DEFAULT = object()


class Param:
    """One parameter of an entry point: name, kind ("tensor", "int",
    "float", "bool", "tensors" or "other") and default value if any."""

    def __init__(self, name, kind, default=NO_DEFAULT):
        self.name, self.kind, self.default = name, kind, default

    @property
    def has_default(self):
        return self.default is not NO_DEFAULT

    @classmethod
    def from_json(cls, d):
        return cls(d["name"], d["kind"], d["default"] if "default" in d else NO_DEFAULT)


def random_seed(r):
    """A seed for a tensor's values, drawn from the case's generator."""
    return r.randrange(1 << 30)
