"""FLOP counts (tessarn.flops) under torch.utils.flop_counter.FlopCounterMode:
each operator's forward and backward counts the matrix products of its
composition, written out here for the sizes of each case; a call that
reaches the operator (no gradient) and one that autograd records through
the composition count the same."""

import pytest
import torch
from torch.utils.flop_counter import FlopCounterMode

from tessarn import ffn, ops
from builders import micro_weights, state_inputs, state_pack, virtual_pack

grad_ops = torch.ops.tessarn_imaging_grad

B, T, HEADS, R = 2, 7, 3, 5          # Bolt: batch, tokens, heads, features per head
N, D, H = 6, 8, 10                   # the micro FFN: rows, width, hidden width
LEAD, SD, S, E, O, VH = (2, 3), 6, 5, 4, 7, 9   # the state passes (VH: refinement width)
REFINEMENTS = 2

# Two multiply-adds' FLOPs per product element and term: q c^T and p c.
BOLT = 2 * (2 * B * HEADS * T * T * R)
# Packed gate/up (2H x D) and down (D x H) per block.
MICRO = 2 * N * (2 * H) * D + 2 * N * D * H
ROWS = LEAD[0] * LEAD[1]
# x into 3S, the state into 2S, the candidate and write ESA vectors into S, the read-out into O.
STATE = 2 * ROWS * (SD * 3 * S + S * 2 * S + E * S + E * S + S * O)
# Plus x and the ESA vector into VH once, and each step's up (S into VH) and down.
VIRTUAL = STATE + 2 * ROWS * (SD * VH + E * VH) + REFINEMENTS * 2 * (2 * ROWS * S * VH)


def count(fn):
    with FlopCounterMode(display=False) as mode:
        result = fn()
    return mode.get_total_flops(), result


def bolt_inputs():
    return [torch.randn(B, T, HEADS * R, requires_grad=True) for _ in range(3)]


def micro_inputs(stacked):
    torch.manual_seed(1)
    gate_up, down = micro_weights(D, H, R=3 if stacked else None)
    return [torch.randn(N, D), gate_up, down]


def state_call(virtual):
    x, esa, prev_esa, prev_state = [t.float() for t in state_inputs(LEAD, SD, S, E)]
    p = [t.float() for t in state_pack(SD, S, E, O)]
    vp = [t.float() for t in virtual_pack(SD, S, E, VH, 3)]
    tensors = [x, esa, prev_esa, prev_state, *p, *vp]
    if virtual:
        return tensors, lambda t: ffn.virtual_state_aware_forward_packed(
            *t[:4], t[4:21], t[21:], REFINEMENTS)
    return tensors[:21], lambda t: ffn.state_aware_forward_packed(*t[:4], t[4:21])


def bolt_case(fn):
    return bolt_inputs, lambda t: fn(*t, HEADS, R, R, 1e-6, True)


# name: (the tensors of a call, the call, its forward FLOPs written out)
CASES = {
    "bolt_full": (*bolt_case(ops.bolt_full), BOLT),
    "bolt_full_fused": (*bolt_case(ops.bolt_full_fused), BOLT),
    "micro_virtual_forward_packed": (lambda: micro_inputs(False),
                                     lambda t: ffn.micro_virtual_forward_packed(*t), MICRO),
    "micro_virtual_refine_packed": (lambda: micro_inputs(True),
                                    lambda t: ffn.micro_virtual_refine_packed(*t, REFINEMENTS),
                                    REFINEMENTS * MICRO),
    "state_aware_forward_packed": (lambda: state_call(False)[0],
                                   lambda t: state_call(False)[1](t), STATE),
    "virtual_state_aware_forward_packed": (lambda: state_call(True)[0],
                                           lambda t: state_call(True)[1](t), VIRTUAL),
}


def outputs(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


@pytest.mark.parametrize("name", list(CASES))
def test_forward_counts_the_products_without_and_with_a_gradient(name):
    make, call, flops = CASES[name]
    with torch.no_grad():
        assert count(lambda: call(make()))[0] == flops
    tensors = [t.detach().requires_grad_() for t in make()]
    assert count(lambda: call(tensors))[0] == flops


@pytest.mark.parametrize("name", list(CASES))
def test_backward_counts_twice_the_forward(name):
    # Each product's backward is two products of its size (one per operand).
    make, call, flops = CASES[name]
    tensors = [t.detach().requires_grad_() for t in make()]
    result = outputs(call(tensors))
    loss = sum((r * torch.randn_like(r)).sum() for r in result)
    assert count(loss.backward)[0] == 2 * flops
    assert all(t.grad is not None for t in tensors)


def test_fused_bolt_passes_count_the_forward_and_the_recomputing_backward():
    # The fused backward recomputes the scores, then takes the four
    # gradient products: five products of the forward's size.
    q, u, g = [t.detach() for t in bolt_inputs()]
    flops, (out, stats) = count(lambda: grad_ops.bolt_fused_forward(q, u, g, HEADS, R, R,
                                                                     1e-6, False))
    assert flops == BOLT
    grad_out = torch.randn_like(out)
    flops, _ = count(lambda: grad_ops.bolt_fused_backward(grad_out, q, u, g, out, stats, HEADS,
                                                          R, R, 1e-6, False))
    assert flops == 5 * (2 * B * HEADS * T * T * R)
