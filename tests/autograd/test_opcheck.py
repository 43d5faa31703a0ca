"""torch.library.opcheck over every operator of both libraries: the schema
(no hidden mutation or aliasing), the fake/meta kernel against the real result
(shape, dtype, strides, device), the trace with dynamic shapes, and where an
operator is differentiable, its autograd registration and its backward."""

import pytest
import torch
from torch.library import opcheck
from torch.testing import make_tensor

import tessarn
from tessarn.ffn import STATE_PACK, VIRTUAL_PACK, pack_shapes
from helpers.builders import EXPLICIT_CASES, IMPLICIT_CASES, case_params
from helpers.support import DTYPES, ops

ALL_CHECKS = ("test_schema", "test_faketensor", "test_aot_dispatch_dynamic",
              "test_autograd_registration")

LAYOUTS = ["contiguous", "sliced", "transposed"]


def tensor(shape, dtype, layout, requires_grad=False, high=2.0):
    """Random values in [-high, high] of `shape`: contiguous, a strided slice
    of a larger tensor, or a transpose of the first two dimensions' storage."""
    if layout == "transposed" and len(shape) >= 2:
        t = make_tensor((shape[1], shape[0], *shape[2:]), dtype=dtype, device="cpu",
                        low=-high, high=high).transpose(0, 1)
    else:
        t = make_tensor(shape, dtype=dtype, device="cpu", low=-high, high=high,
                        noncontiguous=layout == "sliced")
    return t.requires_grad_(requires_grad)


@pytest.mark.parametrize("requires_grad", [False, True])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,shapes,rest", case_params(EXPLICIT_CASES))
def test_explicit_operators(name, shapes, rest, dtype, layout, requires_grad):
    args = [tensor(s, dtype, layout, requires_grad) for s in shapes] + list(rest)
    opcheck(getattr(ops, name), tuple(args), test_utils=ALL_CHECKS)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,shapes,rest", case_params(IMPLICIT_CASES))
def test_implicit_operators_with_gradients(name, shapes, rest, dtype, layout):
    args = [tensor(s, dtype, layout, requires_grad=True) for s in shapes] + list(rest)
    opcheck(getattr(ops, name), tuple(args), test_utils=ALL_CHECKS)


# The operators that train bolt_full_fused's fused route (their CPU kernels).
@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_bolt_training_operators(dtype, causal):
    grad_ops = torch.ops.tessarn_imaging_grad
    q, u, g = (tensor((2, 5, 8), dtype, "contiguous") for _ in range(3))
    opcheck(grad_ops.bolt_fused_forward, (q, u, g, 2, 4, 4, 1e-6, causal), test_utils=ALL_CHECKS)
    out, stats = grad_ops.bolt_fused_forward(q, u, g, 2, 4, 4, 1e-6, causal)
    opcheck(grad_ops.bolt_fused_backward,
            (tensor((2, 5, 8), dtype, "transposed"), q, u, g, out, stats, 2, 4, 4, 1e-6, causal),
            test_utils=ALL_CHECKS)


# ------------------------------------------------------------ FFN operators

ffn_ops = getattr(torch.ops, tessarn.ffn.LIBRARY)
D, S, E, O, H, R = 16, 12, 8, 10, 20, 3


def state_pack(dtype):
    shapes = pack_shapes(STATE_PACK, D=D, S=S, E=E, O=O)
    shapes[14] = ()  # a one-element factor without dimensions
    return [tensor(s, dtype, "contiguous", high=0.25) for s in shapes]


def virtual_pack(dtype):
    shapes = pack_shapes(VIRTUAL_PACK, D=D, S=S, E=E, H=H, R=R)
    return [tensor(s, dtype, "contiguous", high=0.25) for s in shapes]


def state_inputs(lead, dtype, layout):
    return [tensor((*lead, D), dtype, layout), tensor((*lead, E), dtype, layout),
            tensor((*lead, E), dtype, layout), tensor((*lead, S), dtype, layout)]


FFN_CASES = {
    "micro_virtual_forward_packed": lambda dtype, layout: (
        tensor((3, 4, D), dtype, layout), tensor((2 * H, D), dtype, layout),
        tensor((D, H), dtype, layout), False),
    "micro_virtual_refine_packed": lambda dtype, layout: (
        tensor((5, D), dtype, layout), tensor((R, 2 * H, D), dtype, layout, high=0.5),
        tensor((R, D, H), dtype, layout, high=0.5), 2, True),
    "state_aware_forward_packed": lambda dtype, layout: (
        *state_inputs((2, 3), dtype, layout), state_pack(dtype), True),
    "virtual_state_aware_forward_packed": lambda dtype, layout: (
        *state_inputs((4, 2), dtype, layout), state_pack(dtype), virtual_pack(dtype), R, 1e-6,
        True),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", sorted(FFN_CASES))
def test_ffn_operators(name, dtype, layout):
    if name not in tessarn.ffn.registered:
        pytest.skip(f"this build of _corelib has no {name}")
    opcheck(getattr(ffn_ops, name), FFN_CASES[name](dtype, layout), test_utils=ALL_CHECKS)


@pytest.mark.parametrize("name", sorted(FFN_CASES))
def test_ffn_operators_with_gradients(name):
    args = [[t.requires_grad_() for t in a] if isinstance(a, list)
            else a.requires_grad_() if isinstance(a, torch.Tensor) else a
            for a in FFN_CASES[name](torch.float32, "contiguous")]
    opcheck(getattr(ffn_ops, name), tuple(args), test_utils=ALL_CHECKS)


def test_every_pass_of_the_module_is_registered():
    from tessarn import _corelib
    passes = sorted(n for n in dir(_corelib) if n.endswith("_packed"))
    assert sorted(tessarn.ffn.registered) == passes
    for name in passes:
        schema = getattr(ffn_ops, name).default._schema
        assert schema.name == f"{tessarn.ffn.LIBRARY}::{name}"
        assert not any(a.alias_info for a in schema.arguments)  # nothing mutated
