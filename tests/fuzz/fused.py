"""What the FFN's fused operations must do with a call, as their CUDA host
functions reached directly on the stand-in."""

from helpers.references import (condition_silu_model, read_mix_model, residual_gate_model,
                        rms_norm_model, silu_mul_model, state_mix_model, transition_delta_model)

from .passes import state_verdict
from .verdicts import (either, eps_is_plain, refuse, result_verdict, rounded_problem,
                       same_float_dtype)

# The fused operations take dense tensors of one floating dtype on the
# device; anything else they must refuse (non-dense ones they may also
# handle, as long as the values are right).


def _host_dtype(tensors):
    if not same_float_dtype(tensors):
        return refuse("dtypes differ or are not floating point", empty_is_harmless=True)
    return None


def _host_result(ctx, shapes, dtype, values):
    if ctx.meta or "meta" in ctx.devices:
        return refuse("the fused operations need device tensors")
    if len(shapes) == 1:
        verdict = result_verdict(ctx, shapes[0], dtype, values)
    else:
        verdict = state_verdict(ctx, shapes, dtype, values)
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
