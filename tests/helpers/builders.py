"""Inputs the tests share: random tensors, the FFN passes' parameter packs and
inputs, micro-FFN weights, the operator calls that opcheck and the compile
tests make, and a tensor on a device that is neither CPU, CUDA nor meta.

The packs take their shapes from the pass's own tables (tessarn.ffn), so a
change of a pack shows here at once."""

import pytest
import torch

from tessarn.ffn import STATE_PACK, VIRTUAL_PACK, pack_shapes


def generator(seed):
    return torch.Generator().manual_seed(seed)


def randn(g, *shape, scale=1.0, dtype=torch.float64):
    """N(0, scale^2) values drawn in float64, then rounded to `dtype`."""
    return (torch.randn(*shape, generator=g, dtype=torch.float64) * scale).to(dtype)


def cast(tensors, dtype):
    return [t.to(dtype) for t in tensors]


# --------------------------------------------------------- FFN packs

FAN_IN = "fan-in"
# The scale of each pack entry's N(0, 1) values, by name: matrices by the
# root of their fan-in and biases small, so that every pre-activation is of
# unit size; logits of unit size, so that every gate is somewhere in its
# range. norm_w lies around 1; each builder makes the delta scales positive
# and chooses the one-element factors in its own way.
SCALES = {
    "x_weight": FAN_IN, "x_bias": 0.1, "state_weight": FAN_IN, "esa_candidate_w": FAN_IN,
    "esa_write_w": FAN_IN, "output_w": FAN_IN, "output_b": 0.1, "depth_candidate": 0.1,
    "depth_write": 0.1, "depth_value": 0.1, "retain_logit": 1.0, "read_logit": 1.0,
    "retain_delta_scale": 1.0, "read_delta_scale": 1.0,
    "norm_w": 0.1, "state_up_w": FAN_IN, "state_up_b": 0.1, "x_cond_w": FAN_IN,
    "esa_cond_w": FAN_IN, "down_w": FAN_IN, "down_b": 0.1, "pass_embedding": 0.5,
    "gate_logit": 1.0,
}
DELTA_SCALES = ("retain_delta_scale", "read_delta_scale")


def scale_of(name, shape):
    scale = SCALES[name]
    return shape[-1] ** -0.5 if scale == FAN_IN else scale


def state_pack(D, S, E, O, seed=0):
    """The 17 tensors, float64, scaled so that every pre-activation is of
    unit size and every gate is somewhere in its range. Of the one-element
    factors, the first has no dimensions and the others shape (1,): the
    passes take any one-element shape."""
    g = generator(seed)
    factors = {"candidate_transition": torch.tensor(0.5, dtype=torch.float64),
               "write_transition": torch.tensor([-0.25], dtype=torch.float64),
               "delta_scale": torch.tensor([2.0], dtype=torch.float64)}
    pack = []
    for entry, shape in zip(STATE_PACK, pack_shapes(STATE_PACK, D=D, S=S, E=E, O=O)):
        if entry.name in factors:
            pack.append(factors[entry.name])
            continue
        t = randn(g, *shape, scale=scale_of(entry.name, shape))
        pack.append(t.abs() if entry.name in DELTA_SCALES else t)
    return pack


def virtual_pack(D, S, E, H, R, seed=1):
    """The 9 tensors of the refinement loop, float64, scaled as state_pack."""
    g = generator(seed)
    pack = []
    for entry, shape in zip(VIRTUAL_PACK, pack_shapes(VIRTUAL_PACK, D=D, S=S, E=E, H=H, R=R)):
        t = randn(g, *shape, scale=scale_of(entry.name, shape))
        pack.append(1 + t if entry.name == "norm_w" else t)
    return pack


def state_inputs(lead, D, S, E, seed=2):
    """x, esa_update, previous_esa, previous_state."""
    g = generator(seed)
    esa = randn(g, *lead, E)
    return [randn(g, *lead, D), esa, esa + randn(g, *lead, E, scale=0.3),
            torch.tanh(randn(g, *lead, S))]


def micro_weights(D, H, R=None, dtype=torch.float32):
    """(gate_up_w, down_w) of one micro-FFN block, or of R stacked blocks,
    scaled to keep unit-sized activations (torch's global generator)."""
    lead = () if R is None else (R,)
    gate_up = torch.randn(*lead, 2 * H, D) / D ** 0.5
    down = torch.randn(*lead, D, H) / H ** 0.5
    return gate_up.to(dtype), down.to(dtype)


def pass_calls(lib, dtype=torch.float64, sizes=(6, 5, 4, 7, 8, 2), lead=(3,)):
    """A valid call of each FFN pass through `lib` (the _corelib module,
    torch.ops.tessarn_corelib or the stand-in): name -> (x, the other tensors
    as a flat list, a function of (x, list) that makes the call). `sizes` are
    (D, S, E, O, H, R)."""
    D, S, E, O, H, R = sizes
    x, esa, prev_esa, prev_state = cast(state_inputs(lead, D, S, E), dtype)
    p, vp = cast(state_pack(D, S, E, O), dtype), cast(virtual_pack(D, S, E, H, R), dtype)
    g = generator(3)
    gate_up, down = randn(g, 2 * H, D, scale=D ** -0.5), randn(g, D, H, scale=H ** -0.5)
    stacked = cast([gate_up.expand(R, -1, -1).clone(), down.expand(R, -1, -1).clone()], dtype)
    return {
        "micro_virtual_forward_packed": (
            x, cast([gate_up, down], dtype), lambda x, t: lib.micro_virtual_forward_packed(x, *t)),
        "micro_virtual_refine_packed": (
            x, stacked, lambda x, t: lib.micro_virtual_refine_packed(x, *t, R)),
        "state_aware_forward_packed": (
            x, [esa, prev_esa, prev_state, *p],
            lambda x, t: lib.state_aware_forward_packed(x, *t[:3], t[3:])),
        "virtual_state_aware_forward_packed": (
            x, [esa, prev_esa, prev_state, *p, *vp],
            lambda x, t: lib.virtual_state_aware_forward_packed(
                x, *t[:3], t[3:20], t[20:], R)),
    }


# ------------------------------------------------- vision operator calls

# name: [(tensor shapes, other arguments)]: valid calls of every vision
# operator, the tensors first as in every schema.
EXPLICIT_CASES = {
    "sincos2d": [([(3, 8)], (2, 3)), ([(7,)], (1, 4)), ([(2, 1)], (3, 3))],
    "add_sincos2d": [([(2, 6, 8)], (2, 3)), ([(3, 4, 5)], (4, 1))],
    "scan_reorder": [([(2, 12, 5)], (3, 4, 0, 2, False)), ([(2, 12, 5)], (4, 3, 1, 1, True)),
                     ([(3, 6, 2)], (2, 3, 2, -1, False)), ([(1, 9, 4)], (3, 3, 3, 3, True))],
    "patchify_layout": [([(2, 3, 8, 12)], (4,)), ([(3, 1, 6, 6)], (3,))],
    "unpatchify": [([(2, 6, 48)], (2, 3, 4, 3)), ([(3, 4, 9)], (2, 2, 3, 1))],
    "bolt_full_fused": [([(2, 5, 8)] * 3, (2, 4, 4, 1e-6, False)),
                        ([(3, 4, 6)] * 3, (1, 6, 3, 1e-5, True))],
}
IMPLICIT_CASES = {
    "bolt_full": [([(2, 5, 8)] * 3, (2, 4, 4, 1e-6, False)),
                  ([(3, 4, 6)] * 3, (1, 6, 3, 1e-5, True))],
    "perspective_norm": [([(2, 5, 12), (3, 4), (3, 4)], (3, 1e-5)),
                         ([(4, 6), (1, 6), (1, 6)], (1, 1e-6))],
}


def case_params(cases):
    """The calls of a case table as pytest parameters (name, shapes, rest)."""
    return [pytest.param(name, shapes, rest, id=f"{name}-{i}")
            for name, table in cases.items() for i, (shapes, rest) in enumerate(table)]


class Elsewhere(torch.Tensor):
    """A tensor on a device that is neither CPU, CUDA nor meta, holding no
    data: its operators skip this class's dispatch and go straight to the
    device's kernels."""

    @staticmethod
    def __new__(cls, *size, device="xla"):
        return torch.Tensor._make_wrapper_subclass(cls, size, dtype=torch.float32, device=device)

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        with torch._C._DisableTorchDispatch():
            return func(*args, **(kwargs or {}))
