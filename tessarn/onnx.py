"""ONNX translations of the operators, for ``torch.onnx.export(..., dynamo=True)``.

One line exports a model made of tessarn's operators::

    torch.onnx.export(model, (x,), dynamo=True,
                      custom_translation_table=tessarn.onnx.translation_table())

The table maps each of the twelve operators (``torch.ops.tessarn_imaging_core``
and ``torch.ops.tessarn_corelib``) to a function written with onnxscript
that builds what the operator computes on the CPU:

- ``patchify_layout``, ``unpatchify``: Reshape and Transpose, exact;
- ``scan_reorder``: a Gather whose indices, a constant, are the operator's
  own order (the operator run once at export on the token numbers), exact;
- ``sincos2d``: the table the operator computes, as a constant of the
  reference's dtype; ``add_sincos2d``: ``x`` plus that constant, rounded as
  the CPU rounds it;
- ``bolt_full``, ``bolt_full_fused``, ``perspective_norm`` and the four FFN
  passes: their CPU compositions of ATen operators, step by step, with
  Bolt's scores and softmax and the normalisations' statistics in float32.

In float16 and bfloat16 every arithmetic step is computed in float32 and
rounded to the dtype, which is what the CPU kernels of PyTorch do for each
operator of a composition (ONNX Runtime's CPU provider has few 16-bit
kernels; this way only Cast, Reshape, Transpose and Gather see 16-bit data).

The integer arguments (grid sizes, patch, heads, scan kind and phase,
refinements) and the float ones (``eps``) become constants of the graph,
fixed at export; the batch, and every leading dimension the operator does
not fix, stays dynamic (pass ``dynamic_shapes`` to ``torch.onnx.export``).
What the graph cannot represent raises ``UnsupportedExport`` naming the
operator and the argument.

This module needs ``onnxscript`` (and ``onnx`` to check or run a model); the
package itself does not, so ``import tessarn`` does not load them.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any

import torch

try:
    import onnx_ir as ir
    from onnxscript import opset18
except ImportError as error:  # the package itself does not depend on them
    raise ImportError("tessarn.onnx needs onnxscript: pip install onnx onnxscript onnxruntime "
                      "(or tessarn[onnx])") from error

from . import _corelib, _imaging_core  # noqa: F401  (define the operators)

__all__ = ["UnsupportedExport", "translation_table"]


class UnsupportedExport(ValueError):
    """An operator call that the ONNX graph cannot represent."""


_DTYPES = {
    ir.DataType.DOUBLE: torch.float64,
    ir.DataType.FLOAT: torch.float32,
    ir.DataType.FLOAT16: torch.float16,
    ir.DataType.BFLOAT16: torch.bfloat16,
}
_HALVES = (ir.DataType.FLOAT16, ir.DataType.BFLOAT16)
F32 = ir.DataType.FLOAT

Value = Any  # a tensor of the graph being built (onnxscript's traced values)
# The opset's typed signatures expect onnxscript's static types, which traced
# values do not carry.
op: Any = opset18


# ------------------------------------------------------------- arguments

def _fixed(name: str, argument: str, value: Any) -> Any:
    """A number fixed at export. A symbolic size passed as an argument (one
    computed from a dynamic dimension) cannot become a constant."""
    if not isinstance(value, (bool, int, float)):
        raise UnsupportedExport(
            f"{name}: the argument `{argument}` must be a number fixed at export, got "
            f"{value!r} (a value computed from the inputs' dynamic sizes cannot become "
            f"a constant of the ONNX graph)")
    return value


def _dtype_name(dtype: ir.DataType) -> str:
    return str(_DTYPES[dtype]).removeprefix("torch.") if dtype in _DTYPES else dtype.name


def _ir_dtype(dtype: torch.dtype) -> ir.DataType:
    return next(k for k, v in _DTYPES.items() if v == dtype)


def _dtype(name: str, argument: str, value: Value) -> ir.DataType:
    dtype: ir.DataType = value.dtype
    if dtype not in _DTYPES:
        raise UnsupportedExport(
            f"{name}: the argument `{argument}` has dtype {_dtype_name(dtype)}; the operator "
            f"computes in float64, float32, float16 and bfloat16 only")
    return dtype


def _same_dtype(name: str, first: str, dtype: ir.DataType, **tensors: Value) -> None:
    """Every tensor of `tensors` in the dtype of the argument `first`."""
    for argument, value in tensors.items():
        if value.dtype != dtype:
            raise UnsupportedExport(
                f"{name}: the argument `{argument}` has dtype {_dtype_name(value.dtype)}, not "
                f"the dtype of {first} ({_dtype_name(dtype)}); the translation takes every "
                f"tensor of a call in one dtype")


def _static_size(name: str, argument: str, value: Value, dim: int) -> int:
    size = value.shape[dim] if value.shape is not None else None
    if not isinstance(size, int):
        raise UnsupportedExport(
            f"{name}: size {dim} of the argument `{argument}` must be fixed at export, got "
            f"{size!r}")
    return size


# ------------------------------------------------------------- constants

def _constant(t: torch.Tensor) -> Value:
    return op.Constant(value=ir.tensor(t.detach().cpu().contiguous()))


def _ints(*values: int) -> Value:
    return _constant(torch.tensor(values, dtype=torch.int64))


def _scalar(value: float, dtype: ir.DataType) -> Value:
    return _constant(torch.tensor(value, dtype=_DTYPES[dtype]))


def _scalar_int(value: int) -> Value:
    return _constant(torch.tensor(value, dtype=torch.int64))


# ---------------------------------------------- arithmetic in a dtype
# PyTorch's CPU kernels compute each 16-bit operator in float32 and round its
# result once; the helpers below do the same, and work in the dtype itself
# for float32 and float64.

def _wide(v: Value, dtype: ir.DataType) -> Value:
    return op.Cast(v, to=F32) if dtype in _HALVES else v


def _narrow(v: Value, dtype: ir.DataType) -> Value:
    return op.Cast(v, to=dtype) if dtype in _HALVES else v


def _in(dtype: ir.DataType, fn: Callable[..., Value], *args: Value) -> Value:
    """fn of args, computed as PyTorch's CPU computes it in `dtype`."""
    return _narrow(fn(*(_wide(a, dtype) for a in args)), dtype)


def _add(a: Value, b: Value, dtype: ir.DataType) -> Value:
    return _in(dtype, op.Add, a, b)


def _sub(a: Value, b: Value, dtype: ir.DataType) -> Value:
    return _in(dtype, op.Sub, a, b)


def _mul(a: Value, b: Value, dtype: ir.DataType) -> Value:
    return _in(dtype, op.Mul, a, b)


def _matmul(a: Value, b: Value, dtype: ir.DataType) -> Value:
    # 16-bit products accumulate in float32 and round once, as on the CPU.
    return _in(dtype, op.MatMul, a, b)


def _silu(x: Value, dtype: ir.DataType) -> Value:
    return _in(dtype, lambda v: op.Mul(v, op.Sigmoid(v)), x)


def _t(w: Value) -> Value:
    return op.Transpose(w, perm=[1, 0])


def _addmm(bias: Value, a: Value, b: Value, dtype: ir.DataType) -> Value:
    """bias + a @ b as one step: PyTorch's addmm (and linear with a bias,
    which it becomes) rounds a 16-bit result once."""
    return _in(dtype, lambda c, x, y: op.Add(c, op.MatMul(x, y)), bias, a, b)


def _linear(x: Value, w: Value, b: Value | None, dtype: ir.DataType) -> Value:
    return _matmul(x, _t(w), dtype) if b is None else _addmm(b, x, _t(w), dtype)


def _mean_last(v: Value) -> Value:
    return op.ReduceMean(v, _ints(-1), keepdims=1)


def _rsqrt(v: Value) -> Value:
    return op.Reciprocal(op.Sqrt(v))


# ------------------------------------------------------- the layouts

def _patchify_layout(image: Value, patch: int) -> Value:
    name = "patchify_layout"
    _dtype(name, "image", image)
    P = _fixed(name, "patch", patch)
    C, H, W = (_static_size(name, "image", image, d) for d in (1, 2, 3))
    gh, gw = H // P, W // P
    # Reshape's 0 keeps the batch of the input, so it stays dynamic.
    grid = op.Reshape(image, _ints(0, C, gh, P, gw, P))
    tokens = op.Transpose(grid, perm=[0, 2, 4, 3, 5, 1])
    return op.Reshape(tokens, _ints(0, gh * gw, P * P * C))


def _unpatchify(patches: Value, gh: int, gw: int, patch: int, channels: int) -> Value:
    name = "unpatchify"
    _dtype(name, "patches", patches)
    gh, gw = _fixed(name, "gh", gh), _fixed(name, "gw", gw)
    P, C = _fixed(name, "patch", patch), _fixed(name, "channels", channels)
    grid = op.Reshape(patches, _ints(0, gh, gw, P, P, C))
    image = op.Transpose(grid, perm=[0, 5, 1, 3, 2, 4])
    return op.Reshape(image, _ints(0, C, gh * P, gw * P))


def _scan_reorder(x: Value, height: int, width: int, scan_kind: int, phase: int,
                  inverse: bool = False) -> Value:
    name = "scan_reorder"
    _dtype(name, "x", x)
    h, w = _fixed(name, "height", height), _fixed(name, "width", width)
    kind, phase = _fixed(name, "scan_kind", scan_kind), _fixed(name, "phase", phase)
    inverse = _fixed(name, "inverse", inverse)
    # The operator's own order: token t of its result is the token at
    # position order[t] of its input (float64 holds the indices exactly).
    positions = torch.arange(h * w, dtype=torch.float64).reshape(1, h * w, 1)
    order = torch.ops.tessarn_imaging_core.scan_reorder(positions, h, w, kind, phase, inverse)
    return op.Gather(x, _constant(order.reshape(-1).to(torch.int64)), axis=1)


def _table(name: str, dtype: ir.DataType, height: int, width: int, D: int) -> Value:
    h, w = _fixed(name, "height", height), _fixed(name, "width", width)
    # The operator's own table in the dtype, as the CPU computes it.
    reference = torch.empty(D, dtype=_DTYPES[dtype])
    return _constant(torch.ops.tessarn_imaging_core.sincos2d(reference, h, w))


def _sincos2d(reference: Value, height: int, width: int) -> Value:
    name = "sincos2d"
    dtype = _dtype(name, "reference", reference)
    D = _static_size(name, "reference", reference, -1)
    return _table(name, dtype, height, width, D)


def _add_sincos2d(x: Value, height: int, width: int) -> Value:
    name = "add_sincos2d"
    dtype = _dtype(name, "x", x)
    D = _static_size(name, "x", x, 2)
    return _add(x, _table(name, dtype, height, width, D), dtype)


# ------------------------------------------------------------------ Bolt

def _bolt(name: str, q: Value, u: Value, g: Value, heads: int, latent_dim: int, head_dim: int,
          eps: float, causal: bool) -> Value:
    dtype = _dtype(name, "q", q)
    _same_dtype(name, "q", dtype, u=u, g=g)
    H, R = _fixed(name, "heads", heads), _fixed(name, "latent_dim", latent_dim)
    head_dim, eps = _fixed(name, "head_dim", head_dim), _fixed(name, "eps", eps)
    causal = _fixed(name, "causal", causal)
    one = _scalar(1.0, dtype)
    c_flat = _mul(_add(_in(dtype, op.Tanh, g), one, dtype), u, dtype)

    def by_head(t: Value) -> Value:          # [B, T, H*R] -> [B, H, T, R]
        return op.Transpose(op.Reshape(t, _ints(0, 0, H, R)), perm=[0, 2, 1, 3])

    qh, c = by_head(q), by_head(c_flat)
    c32 = op.Cast(c, to=F32)
    rho = _rsqrt(op.Add(op.ReduceMean(op.Mul(c32, c32), _ints(-1), keepdims=0),
                        _scalar(eps, F32)))
    products = _matmul(qh, op.Transpose(c, perm=[0, 1, 3, 2]), dtype)
    scores = op.Mul(op.Cast(products, to=F32), op.Unsqueeze(rho, _ints(-2)))
    scores = op.Mul(scores, _scalar(1.0 / math.sqrt(head_dim), F32))
    if causal:
        # Key j > query i is masked; T stays dynamic.
        T = op.Squeeze(op.Shape(q, start=1, end=2), _ints(0))
        index = op.Range(_scalar_int(0), T, _scalar_int(1))
        later = op.Greater(op.Unsqueeze(index, _ints(0)), op.Unsqueeze(index, _ints(1)))
        scores = op.Where(later, _scalar(-math.inf, F32), scores)
    weights = op.Softmax(scores, axis=-1)
    y = _matmul(op.Cast(weights, to=dtype), c, dtype)
    return op.Reshape(op.Transpose(y, perm=[0, 2, 1, 3]), _ints(0, 0, H * R))


def _bolt_full(q: Value, u: Value, g: Value, heads: int, latent_dim: int, head_dim: int,
               eps: float, causal: bool) -> Value:
    return _bolt("bolt_full", q, u, g, heads, latent_dim, head_dim, eps, causal)


def _bolt_full_fused(q: Value, u: Value, g: Value, heads: int, latent_dim: int,
                     head_dim: int, eps: float, causal: bool) -> Value:
    # Off CUDA the operator is bolt_full, and ONNX Runtime's CPU runs it.
    return _bolt("bolt_full_fused", q, u, g, heads, latent_dim, head_dim, eps, causal)


def _perspective_norm(x: Value, weight: Value, bias: Value, groups: int, eps: float) -> Value:
    name = "perspective_norm"
    dtype = _dtype(name, "x", x)
    _dtype(name, "weight", weight)
    _dtype(name, "bias", bias)
    groups, eps = _fixed(name, "groups", groups), _fixed(name, "eps", eps)
    C = _static_size(name, "x", x, -1)
    gd = C // groups
    grouped = op.Reshape(x, op.Concat(op.Shape(x, end=-1), _ints(groups, gd), axis=0))
    y = op.Cast(grouped, to=F32)
    centred = op.Sub(y, _mean_last(y))
    var = _mean_last(op.Mul(centred, centred))
    norm = op.Cast(op.Mul(centred, _rsqrt(op.Add(var, _scalar(eps, F32)))), to=dtype)
    # The affine follows PyTorch's type promotion, as the operator's does.
    out_type = torch.promote_types(torch.promote_types(_DTYPES[dtype], _DTYPES[weight.dtype]),
                                   _DTYPES[bias.dtype])
    out_dtype = _ir_dtype(out_type)
    product_dtype = _ir_dtype(torch.promote_types(_DTYPES[dtype], _DTYPES[weight.dtype]))

    def to(v: Value, d: ir.DataType) -> Value:
        return v if v.dtype == d else op.Cast(v, to=d)

    scaled = _mul(to(norm, product_dtype), to(weight, product_dtype), product_dtype)
    out = _add(to(scaled, out_dtype), to(bias, out_dtype), out_dtype)
    return op.Reshape(out, op.Shape(x))


# ---------------------------------------------------------- the FFN passes

def _rows(x: Value) -> Value:
    """x as [N, D]: every leading dimension flattened, as the passes do."""
    return op.Reshape(x, op.Concat(_ints(-1), op.Shape(x, start=-1), axis=0))


def _ffn_dtype(name: str, x: Value, **tensors: Value) -> ir.DataType:
    dtype = _dtype(name, "x", x)
    _same_dtype(name, "x", dtype, **tensors)
    return dtype


def _hidden(x2d: Value, gate_up_w: Value, dtype: ir.DataType) -> Value:
    """silu(gate) * value of one block, the halves from one packed product."""
    gate, value = op.Split(_matmul(x2d, _t(gate_up_w), dtype), axis=-1, num_outputs=2)
    return _mul(_silu(gate, dtype), value, dtype)


def _micro_virtual_forward_packed(x: Value, gate_up_w: Value, down_w: Value,
                                  fused_cuda: bool = True) -> Value:
    dtype = _ffn_dtype("micro_virtual_forward_packed", x, gate_up_w=gate_up_w, down_w=down_w)
    out = _matmul(_hidden(_rows(x), gate_up_w, dtype), _t(down_w), dtype)
    return op.Reshape(out, op.Shape(x))


def _micro_virtual_refine_packed(x: Value, gate_up_w: Value, down_w: Value, refinements: int,
                                 fused_cuda: bool = True) -> Value:
    name = "micro_virtual_refine_packed"
    dtype = _ffn_dtype(name, x, gate_up_w=gate_up_w, down_w=down_w)
    refinements = _fixed(name, "refinements", refinements)
    refined = _rows(x)
    for i in range(refinements):
        gate_up_i = op.Gather(gate_up_w, _scalar_int(i), axis=0)
        down_i = op.Gather(down_w, _scalar_int(i), axis=0)
        # addmm: the residual plus the down product, one step
        refined = _addmm(refined, _hidden(refined, gate_up_i, dtype), _t(down_i), dtype)
    return op.Reshape(refined, op.Shape(x))


def _pack(name: str, argument: str, pack: Sequence[Value], count: int, x: Value
          ) -> tuple[ir.DataType, list[Value]]:
    pack = list(pack)
    if len(pack) != count:
        raise UnsupportedExport(f"{name}: `{argument}` holds {len(pack)} tensors, not {count}")
    dtype = _dtype(name, "x", x)
    _same_dtype(name, "x", dtype, **{f"{argument}[{i}]": t for i, t in enumerate(pack)})
    return dtype, pack


def _state_update(name: str, x: Value, esa: Value, previous_esa: Value, previous_state: Value,
                  p: list[Value], dtype: ir.DataType) -> tuple[Value, Value, Value]:
    """(next_state, scaled_delta, value_pre), the composed state update."""
    (x_w, x_b, s_w, esa_c_w, esa_w_w, _, _, depth_c, depth_w, depth_v, retain_logit, _,
     retain_scale, _, candidate_transition, write_transition, delta_scale) = p
    _same_dtype(name, "x", dtype, esa_update=esa, previous_esa=previous_esa,
                previous_state=previous_state)
    x_c, x_wr, x_v = op.Split(_linear(x, x_w, x_b, dtype), axis=-1, num_outputs=3)
    value_pre = _add(x_v, depth_v, dtype)
    s_c, s_wr = op.Split(_linear(previous_state, s_w, None, dtype), axis=-1, num_outputs=2)
    delta = _sub(esa, previous_esa, dtype)
    # The ESA change's magnitude in float32 whatever the dtype, then back.
    d32 = op.Cast(delta, to=F32)
    magnitude = op.Cast(op.Sqrt(op.Add(_mean_last(op.Mul(d32, d32)), _scalar(1e-6, F32))),
                        to=dtype)
    scaled_delta = _mul(delta_scale, magnitude, dtype)
    candidate_esa = _add(esa, _mul(candidate_transition, delta, dtype), dtype)
    write_esa = _add(esa, _mul(write_transition, delta, dtype), dtype)
    candidate_pre = _add(_add(_add(x_c, _linear(candidate_esa, esa_c_w, None, dtype), dtype),
                              s_c, dtype), depth_c, dtype)
    write_pre = _add(_add(_add(x_wr, _linear(write_esa, esa_w_w, None, dtype), dtype),
                          s_wr, dtype), depth_w, dtype)
    candidate = _in(dtype, op.Tanh, candidate_pre)
    write_gate = _in(dtype, op.Sigmoid, write_pre)
    retain_gate = _in(dtype, op.Sigmoid,
                      _sub(retain_logit, _mul(scaled_delta, retain_scale, dtype), dtype))
    keep = _sub(_scalar(1.0, dtype), write_gate, dtype)
    next_state = _add(_mul(keep, _mul(retain_gate, previous_state, dtype), dtype),
                      _mul(write_gate, candidate, dtype), dtype)
    return next_state, scaled_delta, value_pre


def _read(state: Value, scaled_delta: Value, value_pre: Value, p: list[Value],
          dtype: ir.DataType) -> Value:
    output_w, output_b, read_logit, read_scale = p[5], p[6], p[11], p[13]
    value = _silu(value_pre, dtype)
    read_gate = _in(dtype, op.Sigmoid,
                    _add(read_logit, _mul(scaled_delta, read_scale, dtype), dtype))
    mixed = _mul(_mul(state, value, dtype), read_gate, dtype)
    return _linear(mixed, output_w, output_b, dtype)


def _state_aware_forward_packed(x: Value, esa_update: Value, previous_esa: Value,
                                previous_state: Value, params: Sequence[Value],
                                fused_cuda: bool = True) -> tuple[Value, Value]:
    name = "state_aware_forward_packed"
    dtype, p = _pack(name, "params", params, 17, x)
    state, scaled_delta, value_pre = _state_update(name, x, esa_update, previous_esa,
                                                   previous_state, p, dtype)
    return _read(state, scaled_delta, value_pre, p, dtype), state


def _virtual_state_aware_forward_packed(x: Value, esa_update: Value, previous_esa: Value,
                                        previous_state: Value, params: Sequence[Value],
                                        virtual_params: Sequence[Value], refinements: int,
                                        rms_eps: float = 1e-6, fused_cuda: bool = True
                                        ) -> tuple[Value, Value]:
    name = "virtual_state_aware_forward_packed"
    dtype, p = _pack(name, "params", params, 17, x)
    _, vp = _pack(name, "virtual_params", virtual_params, 9, x)
    refinements = _fixed(name, "refinements", refinements)
    rms_eps = _fixed(name, "rms_eps", rms_eps)
    norm_w, up_w, up_b, x_cond_w, esa_cond_w, down_w, down_b, pass_embedding, gate_logit = vp
    state, scaled_delta, value_pre = _state_update(name, x, esa_update, previous_esa,
                                                   previous_state, p, dtype)
    x_condition = _linear(x, x_cond_w, None, dtype)
    esa_condition = _linear(esa_update, esa_cond_w, None, dtype)
    for i in range(refinements):
        s32 = op.Cast(state, to=F32)
        scale = _rsqrt(op.Add(_mean_last(op.Mul(s32, s32)), _scalar(rms_eps, F32)))
        normed = _mul(op.Cast(op.Mul(s32, scale), to=dtype), norm_w, dtype)
        state_hidden = _linear(normed, up_w, up_b, dtype)
        pre = _add(_add(_add(state_hidden, x_condition, dtype), esa_condition, dtype),
                   op.Gather(pass_embedding, _scalar_int(i), axis=0), dtype)
        delta = _linear(_silu(pre, dtype), down_w, down_b, dtype)
        gate = _in(dtype, op.Sigmoid, op.Gather(gate_logit, _scalar_int(i), axis=0))
        state = _add(state, _mul(gate, delta, dtype), dtype)
    return _read(state, scaled_delta, value_pre, p, dtype), state


# ----------------------------------------------------------------- table

_VISION = torch.ops.tessarn_imaging_core
_FFN = torch.ops.tessarn_corelib

_TRANSLATIONS: dict[Any, Callable[..., Any]] = {
    _VISION.patchify_layout.default: _patchify_layout,
    _VISION.unpatchify.default: _unpatchify,
    _VISION.scan_reorder.default: _scan_reorder,
    _VISION.sincos2d.default: _sincos2d,
    _VISION.add_sincos2d.default: _add_sincos2d,
    _VISION.bolt_full.default: _bolt_full,
    _VISION.bolt_full_fused.default: _bolt_full_fused,
    _VISION.perspective_norm.default: _perspective_norm,
    _FFN.micro_virtual_forward_packed.default: _micro_virtual_forward_packed,
    _FFN.micro_virtual_refine_packed.default: _micro_virtual_refine_packed,
    _FFN.state_aware_forward_packed.default: _state_aware_forward_packed,
    _FFN.virtual_state_aware_forward_packed.default: _virtual_state_aware_forward_packed,
}


def translation_table() -> dict[Any, Callable[..., Any]]:
    """The translations of the twelve operators, by operator overload: pass it
    as ``custom_translation_table`` to ``torch.onnx.export(..., dynamo=True)``
    (a new dict each call, so a caller may add translations of its own)."""
    return dict(_TRANSLATIONS)
