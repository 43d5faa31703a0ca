"""A valid call of every entry point the fuzz suite knows, drawn with small
random sizes, dtypes and values, and arguments for the ones it does not know
from their signature alone."""

from tessarn.ffn import STATE_PACK, VIRTUAL_PACK, pack_shapes

from helpers.builders import DELTA_SCALES, scale_of

from .cases import (EXTREME_FLOATS, EXTREME_INTS, INT64_MAX, INT64_MIN, LAYOUTS, TensorSpec,
                    random_seed)
from .mutations import mutate_dim, mutate_dtype_all, mutate_huge_dim, mutate_meta_one


# Each builder fills a plan with a valid call of its entry point; the names
# are those of the parameters (shared by the operator, the stand-in's host
# function and, where one exists, its stand-in twin).

def _float_dtype(r):
    return r.choice(("float32", "float32", "float64", "float16", "bfloat16"))


def _lead(r, max_rank=2, allow_zero=True):
    rank = r.randint(0, max_rank)
    return tuple(r.choice((0, 1, 2, 3, 4) if allow_zero and r.random() < 0.2 else (1, 2, 3, 4))
                 for _ in range(rank))


def _spec(r, shape, dtype, **kw):
    return TensorSpec(shape, dtype, seed=random_seed(r), **kw)


def needs(*names):
    def mark(fn):
        fn.needs = names
        return fn
    return mark


@needs("reference", "height", "width")
def build_sincos2d(plan, r):
    h, w, D = r.randint(1, 7), r.randint(1, 7), r.choice((1, 2, 3, 5, 8, 16, 33))
    lead = _lead(r, 3)
    plan.values.update(reference=_spec(r, lead + (D,), _float_dtype(r)), height=h, width=w)
    plan.wraps.append((("height", "width"), r.randint(0, 12)))


@needs("x", "height", "width")
def build_add_sincos2d(plan, r):
    h, w, D, B = r.randint(1, 6), r.randint(1, 6), r.choice((1, 2, 3, 6, 8, 17)), r.randint(0, 3)
    plan.values.update(x=_spec(r, (B, h * w, D), _float_dtype(r), scale=4.0), height=h, width=w)
    plan.wraps.append((("height", "width"), h * w))


@needs("x", "height", "width", "scan_kind", "phase")
def build_scan_reorder(plan, r):
    h, w, D, B = r.randint(1, 6), r.randint(1, 6), r.choice((0, 1, 2, 3, 5)), r.randint(0, 3)
    phase = r.choice((0, 1, 2, 3, -1, -6, 5, 2 ** 40 + 3, -(2 ** 62) - 1, INT64_MAX, INT64_MIN))
    plan.values.update(x=_spec(r, (B, h * w, D), _float_dtype(r), values=r.choice(
        ("randn", "randn", "specials"))), height=h, width=w, scan_kind=r.randint(0, 3),
        phase=phase, inverse=r.random() < 0.5)
    plan.wraps.append((("height", "width"), h * w))


@needs("patches", "gh", "gw", "patch", "channels")
def build_unpatchify(plan, r):
    gh, gw, p, c, B = r.randint(1, 3), r.randint(1, 3), r.randint(1, 4), r.randint(1, 3), \
        r.randint(0, 2)
    if r.random() < 0.1:
        # An empty batch: sizes too large for any image are fine as long as
        # the result's shape exists.
        B, gh, gw, p, c = 0, r.choice((1, 2 ** 10, 2 ** 20)), r.choice((1, 3, 2 ** 10)), \
            r.choice((1, 2, 2 ** 10, 2 ** 20)), r.choice((1, 2, 3))
        plan.notes.append("empty batch, large grid")
    plan.values.update(patches=_spec(r, (B, gh * gw, p * p * c), _float_dtype(r)), gh=gh, gw=gw,
                       patch=p, channels=c)
    plan.wraps += [(("gh", "gw"), gh * gw), (("patch", "patch", "channels"), p * p * c)]


@needs("image", "patch")
def build_patchify_layout(plan, r):
    p, C, B = r.randint(1, 4), r.randint(1, 3), r.randint(0, 2)
    H, W = p * r.randint(0 if r.random() < 0.1 else 1, 3), p * r.randint(1, 3)
    if r.random() < 0.1:
        # The example: an empty image and a huge patch.
        H = W = 0
        p = r.choice((2 ** 31, 2 ** 32 + 1, 3037000500, 2 ** 62, r.randrange(1, 2 ** 40)))
        plan.notes.append(f"empty image, patch {p}")
    plan.values.update(image=_spec(r, (B, C, H, W), _float_dtype(r)), patch=p)


@needs("q", "u", "g", "heads", "latent_dim", "head_dim", "eps", "causal")
def build_bolt_full(plan, r):
    B, T, heads = r.randint(0 if r.random() < 0.1 else 1, 3), r.randint(0, 9), r.randint(1, 3)
    R = r.choice((1, 2, 4, 7, 8, 16)) if r.random() < 0.9 else r.choice((33, 64, 65, 70))
    head_dim = R if r.random() < 0.6 else r.choice((1, 4, 16, 64, 2 ** 62))
    dtype = _float_dtype(r)
    shape = (B, T, heads * R)
    plan.values.update(q=_spec(r, shape, dtype), u=_spec(r, shape, dtype),
                       g=_spec(r, shape, dtype), heads=heads, latent_dim=R, head_dim=head_dim,
                       eps=r.choice((1e-6, 1e-5, 1e-3, 0.0, 1.0)), causal=r.random() < 0.5)
    plan.wraps.append((("heads", "latent_dim"), heads * R))


@needs("x", "weight", "bias", "groups", "eps")
def build_perspective_norm(plan, r):
    groups, gd = r.randint(1, 5), r.choice((0, 1, 2, 3, 4, 8)) if r.random() < 0.1 else \
        r.choice((1, 2, 3, 4, 8))
    lead = tuple(r.randint(0 if r.random() < 0.1 else 1, 4) for _ in range(r.randint(1, 4)))
    dtype = _float_dtype(r)
    pdtype = dtype if r.random() < 0.8 else _float_dtype(r)
    plan.values.update(x=_spec(r, lead + (groups * gd,), dtype, scale=3.0, shift=1.0),
                       weight=_spec(r, (groups, gd), pdtype), bias=_spec(r, (groups, gd), pdtype),
                       groups=groups, eps=r.choice((1e-5, 1e-6, 1e-3, 0.5)))
    plan.wraps.append((("groups",), groups))


@needs("x", "gate_up_w", "down_w")
def build_micro_virtual_forward_packed(plan, r):
    D, H = r.randint(1, 16), r.randint(1, 16)
    dtype = _float_dtype(r)
    lead = _lead(r, 3)
    plan.values.update(x=_spec(r, lead + (D,), dtype),
                       gate_up_w=_spec(r, (2 * H, D), dtype, scale=D ** -0.5),
                       down_w=_spec(r, (D, H), dtype, scale=H ** -0.5),
                       fused_cuda=r.random() < 0.7)


@needs("x", "gate_up_w", "down_w", "refinements")
def build_micro_virtual_refine_packed(plan, r):
    D, H, R = r.randint(1, 12), r.randint(1, 12), r.randint(1, 4)
    dtype = _float_dtype(r)
    lead = _lead(r, 2)
    plan.values.update(x=_spec(r, lead + (D,), dtype),
                       gate_up_w=_spec(r, (R, 2 * H, D), dtype, scale=D ** -0.5),
                       down_w=_spec(r, (R, D, H), dtype, scale=0.5 * H ** -0.5),
                       refinements=r.randint(1, R), fused_cuda=r.random() < 0.7)


def state_pack_specs(r, D, S, E, O, dtype):
    """The 17 tensors of the state-aware pack, scaled as in training
    (builders.SCALES); the delta scales around 1, and the one-element factors
    of either one-element shape."""
    tensors = []
    for entry, shape in zip(STATE_PACK, pack_shapes(STATE_PACK, D=D, S=S, E=E, O=O)):
        if entry.shape == ("1",):
            shape = r.choice(((), (1,)))
            scale = dict(scale=0.5, shift=1.0) if entry.name == "delta_scale" else dict(scale=0.3)
        elif entry.name in DELTA_SCALES:
            scale = dict(scale=0.5, shift=1.0)
        else:
            scale = dict(scale=scale_of(entry.name, shape))
        tensors.append(_spec(r, shape, dtype, **scale))
    return tensors


def virtual_pack_specs(r, D, S, E, H, R, dtype):
    return [_spec(r, shape, dtype, scale=scale_of(entry.name, shape),
                  shift=1.0 if entry.name == "norm_w" else 0.0)
            for entry, shape in zip(VIRTUAL_PACK,
                                    pack_shapes(VIRTUAL_PACK, D=D, S=S, E=E, H=H, R=R))]


def _state_inputs(plan, r, dtype):
    D, S, E, O = r.randint(1, 8), r.randint(1, 8), r.randint(1, 8), r.randint(1, 6)
    lead = _lead(r, 2)
    plan.values.update(x=_spec(r, lead + (D,), dtype), esa_update=_spec(r, lead + (E,), dtype),
                       previous_esa=_spec(r, lead + (E,), dtype),
                       previous_state=_spec(r, lead + (S,), dtype, scale=0.7),
                       params=state_pack_specs(r, D, S, E, O, dtype),
                       fused_cuda=r.random() < 0.7)
    return D, S, E


@needs("x", "esa_update", "previous_esa", "previous_state", "params")
def build_state_aware_forward_packed(plan, r):
    _state_inputs(plan, r, _float_dtype(r))


@needs("x", "esa_update", "previous_esa", "previous_state", "params", "virtual_params",
       "refinements")
def build_virtual_state_aware_forward_packed(plan, r):
    dtype = _float_dtype(r)
    D, S, E = _state_inputs(plan, r, dtype)
    H, R = r.randint(1, 8), r.randint(1, 4)
    plan.values.update(virtual_params=virtual_pack_specs(r, D, S, E, H, R, dtype),
                       refinements=r.randint(1, R), rms_eps=r.choice((1e-6, 1e-5, 0.1)))


# The fused operations of the FFN, reached directly on the stand-in.

@needs("gate", "value")
def build_silu_mul_cuda(plan, r):
    shape, dtype = _lead(r, 3) + (r.randint(0, 40),), _float_dtype(r)
    plan.values.update(gate=_spec(r, shape, dtype, scale=4.0),
                       value=_spec(r, shape, dtype, scale=4.0))


@needs("packed", "hidden_dim")
def build_silu_mul_packed_cuda(plan, r):
    H = r.randint(1, 20)
    plan.values.update(packed=_spec(r, _lead(r, 2) + (2 * H,), _float_dtype(r), scale=3.0),
                       hidden_dim=H)
    plan.wraps.append((("hidden_dim", "hidden_dim"), 4 * H * H))


@needs("state_hidden", "x_condition", "esa_condition", "pass_embedding")
def build_condition_silu_cuda(plan, r):
    W, dtype = r.randint(1, 40), _float_dtype(r)
    shape = _lead(r, 2) + (W,)
    plan.values.update(state_hidden=_spec(r, shape, dtype), x_condition=_spec(r, shape, dtype),
                       esa_condition=_spec(r, shape, dtype),
                       pass_embedding=_spec(r, r.choice(((W,), (1, W))), dtype))


@needs("state", "norm_w", "rms_eps")
def build_rms_norm_cuda(plan, r):
    W, dtype = r.choice((1, 3, 17, 256, 300)), _float_dtype(r)
    plan.values.update(state=_spec(r, _lead(r, 2) + (W,), dtype, scale=3.0),
                       norm_w=_spec(r, r.choice(((W,), (1, W))), dtype, scale=2.0),
                       rms_eps=r.choice((1e-6, 0.25, 1e-3)))


@needs("esa_update", "previous_esa", "candidate_transition", "write_transition", "delta_scale")
def build_transition_delta_cuda(plan, r):
    E, dtype = r.choice((1, 5, 40, 260)), _float_dtype(r)
    shape = _lead(r, 2) + (E,)
    one = r.choice(((), (1,), (1, 1)))
    plan.values.update(esa_update=_spec(r, shape, dtype), previous_esa=_spec(r, shape, dtype),
                       candidate_transition=_spec(r, one, dtype),
                       write_transition=_spec(r, one, dtype), delta_scale=_spec(r, one, dtype))


@needs("candidate_pre", "write_pre", "previous_state", "scaled_delta", "retain_logit",
       "retain_delta_scale")
def build_state_mix_cuda(plan, r):
    S, dtype = r.randint(1, 30), _float_dtype(r)
    lead = _lead(r, 2)
    plan.values.update(candidate_pre=_spec(r, lead + (S,), dtype),
                       write_pre=_spec(r, lead + (S,), dtype),
                       previous_state=_spec(r, lead + (S,), dtype),
                       scaled_delta=_spec(r, lead + (1,), dtype),
                       retain_logit=_spec(r, (S,), dtype),
                       retain_delta_scale=_spec(r, (S,), dtype))


@needs("value_pre", "next_state", "scaled_delta", "read_logit", "read_delta_scale")
def build_read_mix_cuda(plan, r):
    S, dtype = r.randint(1, 30), _float_dtype(r)
    lead = _lead(r, 2)
    plan.values.update(value_pre=_spec(r, lead + (S,), dtype),
                       next_state=_spec(r, lead + (S,), dtype),
                       scaled_delta=_spec(r, lead + (1,), dtype),
                       read_logit=_spec(r, (S,), dtype), read_delta_scale=_spec(r, (S,), dtype))


@needs("state", "update", "gate_logit")
def build_residual_gate_cuda(plan, r):
    S, dtype = r.randint(1, 30), _float_dtype(r)
    shape = _lead(r, 2) + (S,)
    plan.values.update(state=_spec(r, shape, dtype), update=_spec(r, shape, dtype),
                       gate_logit=_spec(r, (S,), dtype))


DENSE_OPERANDS = ("silu_mul_cuda", "silu_mul_packed_cuda", "condition_silu_cuda",
                  "rms_norm_cuda", "transition_delta_cuda", "state_mix_cuda", "read_mix_cuda",
                  "residual_gate_cuda")

BUILDERS = {
    "sincos2d": build_sincos2d, "sincos2d_cuda": build_sincos2d,
    "add_sincos2d": build_add_sincos2d, "add_sincos2d_cuda": build_add_sincos2d,
    "scan_reorder": build_scan_reorder, "scan_reorder_cuda": build_scan_reorder,
    "unpatchify": build_unpatchify, "unpatchify_cuda": build_unpatchify,
    "patchify_layout": build_patchify_layout, "patchify_layout_cuda": build_patchify_layout,
    "bolt_full": build_bolt_full, "bolt_full_fused": build_bolt_full,
    "bolt_full_fused_cuda": build_bolt_full,
    "perspective_norm": build_perspective_norm,
    "micro_virtual_forward_packed": build_micro_virtual_forward_packed,
    "micro_virtual_refine_packed": build_micro_virtual_refine_packed,
    "state_aware_forward_packed": build_state_aware_forward_packed,
    "virtual_state_aware_forward_packed": build_virtual_state_aware_forward_packed,
    "silu_mul_cuda": build_silu_mul_cuda, "silu_mul_packed_cuda": build_silu_mul_packed_cuda,
    "condition_silu_cuda": build_condition_silu_cuda, "rms_norm_cuda": build_rms_norm_cuda,
    "transition_delta_cuda": build_transition_delta_cuda,
    "state_mix_cuda": build_state_mix_cuda, "read_mix_cuda": build_read_mix_cuda,
    "residual_gate_cuda": build_residual_gate_cuda,
}


# ------------------------------------------------------ unknown entry points

def generic_plan(plan):
    """Arguments for an entry point without a plan of its own, from its
    signature alone: tensors of one small shape family, small and extreme
    integers. Its results are not compared with anything, but it is held to
    the rest: no crash, hang, modified input, alias or stray exception."""
    r = plan.r
    width = r.randint(1, 9)
    lead = _lead(r, 2)
    dtype = _float_dtype(r)
    for p in plan.params:
        if p.kind == "tensor":
            shape = r.choice((lead + (width,), (width,), lead + (1,), ()))
            plan.values[p.name] = _spec(r, shape, dtype, layout=r.choice(LAYOUTS))
        elif p.kind == "tensors":
            plan.values[p.name] = [_spec(r, r.choice(((width,), lead + (width,), ())), dtype)
                                   for _ in range(r.randint(0, 20))]
        elif p.kind == "int":
            plan.values[p.name] = r.choice((1, 2, width, 0, -1) + EXTREME_INTS)
        elif p.kind == "float":
            plan.values[p.name] = r.choice((1e-6, 0.5, 1.0) + EXTREME_FLOATS)
        elif p.kind == "bool":
            plan.values[p.name] = r.random() < 0.5
        elif p.has_default:
            plan.omit.add(p.name)
        else:
            plan.values[p.name] = None
    for _ in range(r.choice((0, 1, 2))):
        r.choice((mutate_meta_one, mutate_dtype_all, mutate_huge_dim, mutate_dim))(plan, r)
