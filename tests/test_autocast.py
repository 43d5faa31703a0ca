"""Mixed precision: under torch.autocast every operator that computes gives
the bits, and the gradients, of the same operator called on explicitly cast
inputs (bolt_full, bolt_full_fused and the FFN passes: every tensor in the
autocast dtype; perspective_norm: weight and bias in x's dtype), through both
FFN doors and the stand-in's fused route; the moves are never cast; outside
autocast nothing changes. The CUDA autocast kernels trace as the CPU ones do
(fake CUDA tensors: there is no GPU here); opcheck, torch.compile and a
training run of the digits model work under autocast."""

import os
import sys
from pathlib import Path

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.fx.experimental.proxy_tensor import make_fx
from torch.library import opcheck

from builders import EXPLICIT_CASES, IMPLICIT_CASES, pass_calls
from references import perspective_norm_reference
from support import PERSPECTIVE_NORM_TOL, assert_bitwise_equal, ops
from tessarn import _corelib, ffn

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import digits  # noqa: E402

# The dtypes the CPU autocast takes.
AUTOCAST_DTYPES = [torch.bfloat16, torch.float16]
FFN_PASSES = ["micro_virtual_forward_packed", "micro_virtual_refine_packed",
              "state_aware_forward_packed", "virtual_state_aware_forward_packed"]
COMPUTING = ["bolt_full", "bolt_full_fused", "perspective_norm", *FFN_PASSES]
MOVES = ["scan_reorder", "add_sincos2d", "sincos2d", "unpatchify", "patchify_layout"]
# A small digits model: every operator, one block.
SMALL = digits.Config(dim=16, depth=1, heads=2, hidden=32, groups=2)


def randn(*shape, dtype=torch.float32):
    return torch.randn(*shape, dtype=torch.float64).to(dtype)


def to_autocast_dtype(tensors, dtype):
    return [t.to(dtype) for t in tensors]


def to_dtype_of_x(tensors, dtype):
    x, weight, bias = tensors
    return [x, weight.to(x.dtype), bias.to(x.dtype)]


def bolt_case(name):
    # q as an autocast Linear gives it, u and g float32.
    return (lambda dtype: [randn(2, 9, 8, dtype=dtype), randn(2, 9, 8), randn(2, 9, 8)],
            lambda t: getattr(ops, name)(*t, 2, 4, 4, 1e-6, True), to_autocast_dtype)


def ffn_case(name, lib):
    x, others, call = pass_calls(lib, torch.float32)[name]
    return lambda dtype: [x, *others], lambda t: call(t[0], t[1:]), to_autocast_dtype


# name -> (the call's tensors for an autocast dtype, the call of a list of
# them, the policy: the tensors explicitly cast for that dtype).
CASES = {
    "bolt_full": bolt_case("bolt_full"),
    "bolt_full_fused": bolt_case("bolt_full_fused"),
    "perspective_norm": (
        lambda dtype: [randn(2, 5, 12, dtype=dtype), 1 + randn(3, 4), randn(3, 4)],
        lambda t: ops.perspective_norm(*t, 3, 1e-5), to_dtype_of_x),
    # A float32 x (an input before any autocast operator): float32 out.
    "perspective_norm-float32-x": (
        lambda dtype: [randn(2, 5, 12), 1 + randn(3, 4), randn(3, 4)],
        lambda t: ops.perspective_norm(*t, 3, 1e-5), to_dtype_of_x),
    **{f"{name}-{door}": ffn_case(name, lib) for name in FFN_PASSES
       for door, lib in (("corelib", _corelib), ("operator", torch.ops.tessarn_corelib))},
}


def outputs(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def outputs_and_gradients(call, tensors, leaves):
    """The call's outputs and the gradients of `leaves` of a weighted sum of them."""
    outs = outputs(call(tensors))
    g = torch.Generator().manual_seed(7)
    loss = sum((o.double() * torch.randn(o.shape, generator=g, dtype=torch.float64)).sum()
               for o in outs)
    return [o.detach() for o in outs], torch.autograd.grad(loss, leaves)


@pytest.mark.parametrize("dtype", AUTOCAST_DTYPES)
@pytest.mark.parametrize("name", CASES)
def test_an_autocast_call_is_the_call_on_explicitly_cast_inputs(name, dtype):
    make, call, policy = CASES[name]
    values = make(dtype)
    leaves = [t.clone().requires_grad_() for t in values]
    with torch.autocast("cpu", dtype=dtype):
        outs, grads = outputs_and_gradients(call, leaves, leaves)
    explicit = [t.clone().requires_grad_() for t in values]
    want_outs, want_grads = outputs_and_gradients(call, policy(explicit, dtype), explicit)
    for got, want in zip(outs, want_outs):
        assert_bitwise_equal(got, want)
    expected_dtype = values[0].dtype if name.startswith("perspective_norm") else dtype
    assert all(o.dtype == expected_dtype for o in outs), [o.dtype for o in outs]
    # The casts are differentiable: each tensor gets a gradient of its own dtype.
    for leaf, got, want in zip(leaves, grads, want_grads):
        assert got.dtype == leaf.dtype
        assert_bitwise_equal(got, want)


@pytest.mark.parametrize("name", FFN_PASSES)
def test_the_fused_route_runs_under_autocast(name, standin):
    """With float32 weights and a bfloat16 autocast, every tensor reaches the
    stand-in's fused stages in one dtype: they run, as on the explicitly cast
    call, and not the composed path (its own roundings in bfloat16)."""
    x, others, call = pass_calls(standin, torch.float32)[name]
    with torch.autocast("cpu", dtype=torch.bfloat16):
        fused = outputs(call(x, others))
    cast = to_autocast_dtype([x, *others], torch.bfloat16)
    for got, want in zip(fused, outputs(call(cast[0], cast[1:]))):
        assert_bitwise_equal(got, want)
    composed = outputs(pass_calls(_corelib)[name][2](cast[0], cast[1:]))
    assert any(not torch.equal(f, c) for f, c in zip(fused, composed))


def move_call(name):
    shapes, rest = EXPLICIT_CASES[name][0]
    return [randn(*s) for s in shapes], lambda t: getattr(ops, name)(*t, *rest)


@pytest.mark.parametrize("name", MOVES)
def test_the_moves_are_never_cast(name):
    tensors, call = move_call(name)
    for dtype in (torch.float32, torch.float64):
        t = [x.to(dtype) for x in tensors]
        with torch.autocast("cpu", dtype=torch.bfloat16):
            got = call(t)
        assert_bitwise_equal(got, call(t))


def outcome(call):
    try:
        return [o.clone() for o in outputs(call())]
    except RuntimeError as error:
        return str(error)


def same_outcome(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return all(x.dtype == y.dtype and torch.equal(x, y) for x, y in zip(a, b))


def test_outside_autocast_nothing_changes():
    """Mixed dtypes outside autocast: Bolt refuses them, perspective_norm
    promotes, the FFN passes fail in their first product as ATen's linear
    does; the same with the CPU autocast disabled and with only the CUDA
    autocast on (CPU tensors)."""
    q, u = randn(2, 5, 8, dtype=torch.bfloat16), randn(2, 5, 8)
    w, b = 1 + randn(2, 4), randn(2, 4)
    x, others, _ = pass_calls(_corelib, torch.float32)["state_aware_forward_packed"]
    xb = x.to(torch.bfloat16)
    calls = {
        "bolt_full": lambda: ops.bolt_full(q, u, u, 2, 4, 4, 1e-6, False),
        "bolt_full_fused": lambda: ops.bolt_full_fused(q, u, u, 2, 4, 4, 1e-6, False),
        "perspective_norm": lambda: ops.perspective_norm(q, w, b, 2, 1e-5),
        "state_aware_forward_packed": lambda: _corelib.state_aware_forward_packed(
            xb, *others[:3], others[3:]),
        "state_aware_forward_packed-operator": lambda: ffn.state_aware_forward_packed(
            xb, *others[:3], others[3:]),
        "linear": lambda: torch.nn.functional.linear(xb, others[3], others[4]),
    }
    plain = {name: outcome(call) for name, call in calls.items()}
    assert plain["bolt_full"] == plain["bolt_full_fused"] == "q/u/g dtypes must match"
    assert isinstance(plain["linear"], str)
    assert plain["state_aware_forward_packed"] == plain["linear"]
    assert plain["state_aware_forward_packed-operator"] == plain["linear"]
    (normed,) = plain["perspective_norm"]
    assert normed.dtype == torch.float32
    torch.testing.assert_close(normed, perspective_norm_reference(q, w, b, 2, 1e-5),
                               **PERSPECTIVE_NORM_TOL[torch.bfloat16])

    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=False):
        assert all(same_outcome(outcome(call), plain[name]) for name, call in calls.items())
    cuda_was = torch.is_autocast_enabled("cuda")
    torch.set_autocast_enabled("cuda", True)
    try:
        assert all(same_outcome(outcome(call), plain[name]) for name, call in calls.items())
    finally:
        torch.set_autocast_enabled("cuda", cuda_was)


# ------------------------------------------------------ the CUDA kernels

def autocast_graph(device, name):
    """The ops, constant arguments and result dtypes of a call of `name`
    traced on fake tensors of `device` under that device's bfloat16 autocast."""
    make, call, _ = CASES[name if name in CASES else f"{name}-operator"]
    values = make(torch.bfloat16)

    def under_autocast(*tensors):
        enabled, dtype = torch.is_autocast_enabled(device), torch.get_autocast_dtype(device)
        torch.set_autocast_enabled(device, True)
        torch.set_autocast_dtype(device, torch.bfloat16)
        try:
            return call(list(tensors))
        finally:
            torch.set_autocast_enabled(device, enabled)
            torch.set_autocast_dtype(device, dtype)

    with FakeTensorMode():
        tensors = [torch.empty(t.shape, dtype=t.dtype, device=device) for t in values]
        gm = make_fx(under_autocast)(*tensors)
    return [(str(n.target), [a for a in n.args if not isinstance(a, (torch.fx.Node, list))],
             n.meta["val"].dtype if isinstance(n.meta.get("val"), torch.Tensor) else None)
            for n in gm.graph.nodes if n.op == "call_function"]


@pytest.mark.parametrize("name", COMPUTING)
def test_the_cuda_autocast_kernels_are_the_cpu_ones(name):
    """Each computing operator has a kernel for both autocast keys and no
    move has one; traced on (fake) CUDA tensors under CUDA's autocast, a call
    gives the casts and the operator the CPU's autocast gives."""
    library = "tessarn_corelib" if name in FFN_PASSES else "tessarn_imaging_core"
    for key in ("AutocastCPU", "AutocastCUDA"):
        assert torch._C._dispatch_has_kernel_for_dispatch_key(f"{library}::{name}", key)
        for move in MOVES:
            assert not torch._C._dispatch_has_kernel_for_dispatch_key(
                f"tessarn_imaging_core::{move}", key)
    cpu = autocast_graph("cpu", name)
    assert cpu == autocast_graph("cuda", name)
    assert ("aten._to_copy.default", [], torch.bfloat16) in cpu
    assert cpu[-1][2] == torch.bfloat16


# ---------------------------------------------- opcheck and torch.compile

def opcheck_calls():
    """(operator, float32 arguments requiring gradients) of every operator."""
    calls = []
    for name, table in {**EXPLICIT_CASES, **IMPLICIT_CASES}.items():
        shapes, rest = table[0]
        calls.append(pytest.param(getattr(ops, name),
                                  [randn(*s).requires_grad_() for s in shapes] + list(rest),
                                  id=name))
    for name in FFN_PASSES:
        x, t, _ = pass_calls(_corelib, torch.float32)[name]
        x, t = x.requires_grad_(), [o.requires_grad_() for o in t]
        args = {"micro_virtual_forward_packed": (x, *t, True),
                "micro_virtual_refine_packed": (x, *t, 2, True),
                "state_aware_forward_packed": (x, *t[:3], t[3:], True),
                "virtual_state_aware_forward_packed": (x, *t[:3], t[3:20], t[20:], 2, 1e-6,
                                                       True)}[name]
        calls.append(pytest.param(getattr(torch.ops.tessarn_corelib, name), list(args), id=name))
    return calls


@pytest.mark.parametrize("op, args", opcheck_calls())
def test_opcheck_under_autocast(op, args):
    with torch.autocast("cpu", dtype=torch.bfloat16):
        opcheck(op, tuple(args), test_utils=("test_schema", "test_faketensor",
                                            "test_aot_dispatch_dynamic",
                                            "test_autograd_registration"))


@pytest.mark.parametrize("name", ["bolt_full", "bolt_full_fused", "perspective_norm",
                                  *(f"{n}-operator" for n in FFN_PASSES)])
def test_compiled_under_autocast_gives_the_eager_bits(name):
    """torch.compile(fullgraph=True) of a call inside an autocast region: the
    casts and the operator are traced (here run by aot_autograd's graphs as
    they are), with the eager outputs and gradients."""
    torch._dynamo.reset()
    make, call, _ = CASES[name]
    values = make(torch.bfloat16)

    def under_autocast(tensors):
        with torch.autocast("cpu", dtype=torch.bfloat16):
            return call(tensors)

    compiled = torch.compile(under_autocast, fullgraph=True, backend="aot_eager")
    results = []
    for fn in (under_autocast, compiled):
        leaves = [t.clone().requires_grad_() for t in values]
        results.append(outputs_and_gradients(fn, leaves, leaves))
    (outs, grads), (compiled_outs, compiled_grads) = results
    for got, want in zip([*compiled_outs, *compiled_grads], [*outs, *grads]):
        assert_bitwise_equal(got, want)


# ------------------------------------------------------- training under it

def test_the_digits_model_trains_under_autocast():
    """Float32 parameters, a bfloat16 autocast: every operator of the model
    runs in bfloat16, the loss falls over a few steps on one batch, and every
    parameter gets a float32 gradient, close to the float32 model's."""
    model = digits.build(SMALL)
    images, labels = digits.load_data()[:2]
    images, labels = images[:32], labels[:32]
    float32_grads = digits.step_gradients(model, images, labels)
    optimizer = torch.optim.AdamW(model.parameters(), lr=3e-3)
    losses = []
    for step in range(6):
        with torch.autocast("cpu", dtype=torch.bfloat16):
            logits = model(images)
            loss = torch.nn.functional.cross_entropy(logits, labels)
        assert logits.dtype == torch.bfloat16
        optimizer.zero_grad()
        loss.backward()
        if step == 0:
            for name, p in model.named_parameters():
                assert p.dtype == p.grad.dtype == torch.float32, name
                scale = float32_grads[name].abs().max()
                assert scale > 0 and p.grad.count_nonzero() > 0, name
                # bfloat16 activations and products (unit roundoff 2^-9)
                # through one block and back: measured up to 1.5% of each
                # gradient's largest element over four seeds.
                torch.testing.assert_close(p.grad, float32_grads[name], rtol=0,
                                           atol=0.05 * float(scale), msg=name)
        optimizer.step()
        losses.append(loss.item())
    assert all(later < earlier for earlier, later in zip(losses, losses[1:])), losses
    assert losses[-1] < 0.9 * losses[0], losses


def autocast_loss(model, images, labels, total, world=1):
    with torch.autocast("cpu", dtype=torch.bfloat16):
        return digits.loss_of(model, images, labels, total, world)


# inductor's C++ compiler would run under the host-code sanitizer pass's
# preloaded runtime, on code that is not ours.
INDUCTOR = pytest.param("inductor", marks=[
    pytest.mark.slow, pytest.mark.skipif(os.environ.get("TESSARN_SANITIZED_PRODUCT") == "1",
                                         reason="inductor under the preloaded sanitizers")])


@pytest.mark.parametrize("backend", ["aot_eager", INDUCTOR])
def test_the_compiled_training_step_under_autocast(backend):
    """The digits model's training step compiled with fullgraph=True around
    its autocast region: the eager gradients, bit for bit where the traced
    graphs run as they are; inductor rounds its fused bfloat16 element-wise
    work once (measured 0.9% of a gradient's largest element)."""
    torch._dynamo.reset()
    model = digits.build(SMALL)
    images, labels = (t[:16] for t in digits.load_data()[:2])
    expected = digits.step_gradients(model, images, labels, loss=autocast_loss)
    compiled = torch.compile(autocast_loss, fullgraph=True, backend=backend)
    actual = digits.step_gradients(model, images, labels, loss=compiled)
    for name, want in expected.items():
        if backend == "aot_eager":
            assert_bitwise_equal(actual[name], want)
        else:
            torch.testing.assert_close(actual[name], want, rtol=0,
                                       atol=0.05 * float(want.abs().max()), msg=name)
