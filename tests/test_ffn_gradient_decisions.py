"""Whether an FFN call needs a gradient is decided from every tensor of the
call: each one alone requiring a gradient makes the call recorded through
every door (_corelib's function, the operator and the stand-in's fused
route), with the gradient of the plain-PyTorch reference, in float64 and
under autocast (which casts every tensor first and so must keep each
tensor's say in the decision)."""

import pytest
import torch

from builders import pass_calls
from references import micro_ffn_reference, state_aware_reference, virtual_reference
from support import STATE_COMPOSED_TOL, assert_bitwise_equal
from tessarn import _corelib
from tessarn.ffn import STATE_PACK, VIRTUAL_PACK

R = 2  # the refinement steps of builders.pass_calls


def refine_reference(x, gate_up_w, down_w, refinements):
    for i in range(refinements):
        x = x + micro_ffn_reference(x, gate_up_w[i], down_w[i])
    return x


# name -> (the names of x and the other tensors, in pass_calls' order; the
# reference as a function of (x, the other tensors)).
PASSES = {
    "micro_virtual_forward_packed": (
        ["x", "gate_up_w", "down_w"], lambda x, t: micro_ffn_reference(x, *t)),
    "micro_virtual_refine_packed": (
        ["x", "gate_up_w", "down_w"], lambda x, t: refine_reference(x, *t, R)),
    "state_aware_forward_packed": (
        ["x", "esa_update", "previous_esa", "previous_state",
         *(f"params.{e.name}" for e in STATE_PACK)],
        lambda x, t: state_aware_reference(x, *t[:3], t[3:])),
    "virtual_state_aware_forward_packed": (
        ["x", "esa_update", "previous_esa", "previous_state",
         *(f"params.{e.name}" for e in STATE_PACK),
         *(f"virtual_params.{e.name}" for e in VIRTUAL_PACK)],
        lambda x, t: virtual_reference(x, *t[:3], t[3:20], t[20:], R)),
}
CASES = [pytest.param(name, index, id=f"{name}-{tensor}")
         for name, (tensors, _) in PASSES.items() for index, tensor in enumerate(tensors)]


def outputs(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def recorded_call(call, tensors, index):
    """The call with tensor `index` alone requiring a gradient: its outputs,
    which of them require a gradient, and that tensor's gradient of a
    weighted sum of them."""
    tensors = [t.detach().clone() for t in tensors]
    leaf = tensors[index].requires_grad_()
    outs = outputs(call(tensors[0], tensors[1:]))
    recorded = [o.requires_grad for o in outs]
    assert any(recorded), "the call was not recorded"
    g = torch.Generator().manual_seed(5)
    loss = sum((o * torch.randn(o.shape, generator=g, dtype=torch.float64).to(o.dtype)).sum()
               for o in outs if o.requires_grad)
    (grad,) = torch.autograd.grad(loss, [leaf])
    return [o.detach() for o in outs], recorded, grad


@pytest.mark.parametrize("autocast", [False, True], ids=["plain", "autocast"])
@pytest.mark.parametrize("name, index", CASES)
def test_each_tensor_alone_makes_every_door_record_the_call(name, index, autocast, standin):
    dtype = torch.float32 if autocast else torch.float64
    doors = {"_corelib": _corelib, "operator": torch.ops.tessarn_corelib,
             "stand-in": standin.raw}
    results = {}
    for door, lib in doors.items():
        x, others, call = pass_calls(lib, dtype)[name]
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=autocast):
            results[door] = recorded_call(call, [x, *others], index)
    x, others, _ = pass_calls(_corelib, torch.float64)[name]
    want_outs, want_recorded, want_grad = recorded_call(PASSES[name][1], [x, *others], index)
    outs, _, grad = results["_corelib"]
    for door, (door_outs, recorded, door_grad) in results.items():
        # The outputs that depend on the tensor, and only those, are recorded.
        assert recorded == want_recorded, door
        for got, want in zip(door_outs, outs):
            assert_bitwise_equal(got, want)
        assert_bitwise_equal(door_grad, grad)
    # Through the cast a float32 tensor gets a float32 gradient.
    assert grad.dtype == dtype
    if autocast:
        assert all(o.dtype == torch.bfloat16 for o in outs)
    else:
        for got, want in zip([*outs, grad], [*want_outs, want_grad]):
            torch.testing.assert_close(got, want, **STATE_COMPOSED_TOL[dtype])
