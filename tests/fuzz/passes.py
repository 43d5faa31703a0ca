"""What the FFN passes must do with a call: the micro-virtual forward and
refinement, and the two state-aware passes."""

import torch

from tessarn.ffn import STATE_PACK, VIRTUAL_PACK, pack_shapes

from helpers.references import (Bounded, ffn_block, may_overflow, peak, spacing, state_aware_reference,
                        unit_roundoff, virtual_reference)
from helpers.support import STATE_COMPOSED_TOL, STATE_FUSED_VS_COMPOSED_TOL

from .cases import prod
from .verdicts import (RESULT_BYTES, both, close_problem, either, empty_but_sized, eps_is_plain,
                       fits, nan_may_spread, refuse, result_verdict, same_float_dtype, skip,
                       struct_many, tol_bound, valid)


# ------------------------------------------------------------- micro FFN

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
    if not same_float_dtype((x, gate_up, down)):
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
    if not same_float_dtype((x, gate_up, down)):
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
            top = max(step.peak, peak(y.value.abs() + step.value.abs() + step.error))
            y = Bounded(value, y.error + step.error + (H + 2) * u * y.value.abs()
                        + (H + 2) * spacing(x.dtype))
            y.peak = top
        if may_overflow(y, x.dtype):
            return None
        return close_problem(out, y.value.reshape(x.shape),
                             (3 * y.error + u * y.value.abs() + 1e-300).reshape(x.shape),
                             nan_ok=nan_may_spread(x.dtype, (x, gate_up, down)))
    return result_verdict(ctx, tuple(x.shape), x.dtype, values)


# -------------------------------------------------------- state-aware passes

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
    for t, entry, shape in zip(p, STATE_PACK, pack_shapes(STATE_PACK, D=D, S=S, E=E, O=O)):
        # A one-element factor may have no dimensions, as the plans make some.
        if tuple(t.shape) not in ((shape, ()) if entry.shape == ("1",) else (shape,)):
            return None
    return D, S, E, O


def _canonical_virtual(vp, D, S, E, refinements):
    if vp[1].dim() != 2 or vp[7].dim() != 2:
        return False
    H, R = vp[1].shape[0], vp[7].shape[0]
    expected = pack_shapes(VIRTUAL_PACK, D=D, S=S, E=E, H=H, R=R)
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


def state_verdict(ctx, dims, dtype, values):
    if not all(fits(d) for d in dims):
        if all(fits(d) or empty_but_sized(d) for d in dims):
            return either("an empty result whose contiguous strides overflow",
                          struct_many([(d, dtype) for d in dims],
                                      "meta" if ctx.meta else "cpu"))
        return refuse("result shape does not fit in int64")
    if sum(prod(d) for d in dims) * 8 > RESULT_BYTES:
        return skip("result too large to make")
    if ctx.meta:
        return either("meta tensors", struct_many([(d, dtype) for d in dims], "meta"))
    check = struct_many([(d, dtype) for d in dims], "cpu")
    return valid("valid call", both(check, values)) if values else either("", check)


def sem_state_aware(a, ctx):
    x, esa, prev_esa, prev_state = (a["x"], a["esa_update"], a["previous_esa"],
                                    a["previous_state"])
    p = list(a["params"])
    if len(p) != len(STATE_PACK):
        return refuse(f"pack of {len(p)} tensors")
    if prev_state.dim() < 1 or prev_state.shape[-1] < 1:
        return refuse("state width not positive")
    shapes = _canonical_state(x, esa, prev_esa, prev_state, p)
    tensors = [x, esa, prev_esa, prev_state] + p
    if shapes is None or not same_float_dtype(tensors):
        return either("shapes or dtypes outside the pass's roles")
    D, S, E, O = shapes
    lead = tuple(x.shape[:-1])

    def expected():
        w = [t.double() for t in (x, esa, prev_esa, prev_state)]
        return state_aware_reference(*w, [t.double() for t in p])
    return state_verdict(ctx, [lead + (O,), lead + (S,)], x.dtype,
                          _pair_values(expected, x.dtype, ctx.device_math, tensors))


def sem_virtual_state_aware(a, ctx):
    x, esa, prev_esa, prev_state = (a["x"], a["esa_update"], a["previous_esa"],
                                    a["previous_state"])
    p, vp, refinements = list(a["params"]), list(a["virtual_params"]), a["refinements"]
    rms_eps = a.get("rms_eps", 1e-6)
    if len(vp) != len(VIRTUAL_PACK):
        return refuse(f"virtual pack of {len(vp)} tensors")
    if refinements < 1:
        return refuse("refinements not positive")
    if len(p) != len(STATE_PACK):
        return refuse(f"pack of {len(p)} tensors")
    if prev_state.dim() < 1 or prev_state.shape[-1] < 1:
        return refuse("state width not positive")
    if min(vp[7].dim(), vp[8].dim()) >= 1 and min(vp[7].shape[0], vp[8].shape[0]) < refinements:
        return refuse("fewer per-step rows than refinements")
    shapes = _canonical_state(x, esa, prev_esa, prev_state, p)
    tensors = [x, esa, prev_esa, prev_state] + p + vp
    if (shapes is None or not same_float_dtype(tensors)
            or not _canonical_virtual(vp, *shapes[:3], refinements)):
        return either("shapes or dtypes outside the pass's roles")
    D, S, E, O = shapes
    lead = tuple(x.shape[:-1])
    if not eps_is_plain(rms_eps):
        return state_verdict(ctx, [lead + (O,), lead + (S,)], x.dtype, None)

    def expected():
        w = [t.double() for t in (x, esa, prev_esa, prev_state)]
        return virtual_reference(*w, [t.double() for t in p], [t.double() for t in vp],
                                 refinements, rms_eps)
    return state_verdict(ctx, [lead + (O,), lead + (S,)], x.dtype,
                          _pair_values(expected, x.dtype, ctx.device_math, tensors))
