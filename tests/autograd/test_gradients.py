"""Gradients through every operator: the layout moves against autograd of
their plain-PyTorch peers (bit for bit) and gradcheck, the constant sin-cos
table, bolt_full_fused off the device (bolt_full's graph) and on its fused
route on the stand-in, and the FFN passes, whose two doors give the same bits
and gradients. No operator may leave a gradient silently behind."""

import math
import warnings

import pytest
import torch
from torch.autograd import gradcheck, gradgradcheck
from torch.utils._python_dispatch import TorchDispatchMode

from helpers.builders import pass_calls
from helpers.references import (add_sincos_peer, bolt_order_bound, bolt_reference,
                                bolt_stored_content_reference, patchify_reference, scan_peer,
                                state_aware_reference, unpatchify_reference,
                                virtual_reference)
from helpers.support import (DTYPES, STATE_COMPOSED_TOL, assert_bitwise_equal,
                             assert_rounded_once, bolt_grad_bound, ops)
from tessarn import _corelib


def leaf(shape, dtype, seed=0, noncontiguous=False):
    g = torch.Generator().manual_seed(seed)
    if noncontiguous:  # every other element of the last dimension
        t = torch.randn(*shape[:-1], 2 * shape[-1], generator=g, dtype=torch.float64)[..., ::2]
    else:
        t = torch.randn(*shape, generator=g, dtype=torch.float64)
    return t.to(dtype).requires_grad_()


# name -> (input shape, the operator's other arguments, the peer): images
# and grids of several rows and columns, scans of every kind both ways, odd
# phases (reversed scans) and a negative one.
MOVES = {
    "patchify_layout": [((2, 3, 8, 12), (4,), patchify_reference),
                        ((1, 1, 6, 6), (2,), patchify_reference),
                        ((3, 5, 4, 4), (1,), patchify_reference)],
    "unpatchify": [((2, 6, 48), (2, 3, 4, 3), unpatchify_reference),
                   ((1, 9, 4), (3, 3, 2, 1), unpatchify_reference),
                   ((2, 2, 50), (1, 2, 5, 2), unpatchify_reference)],
    "scan_reorder": [((2, 12, 5), (3, 4, k, phase, inverse), scan_peer)
                     for k in range(4) for phase, inverse in ((0, False), (1, True), (-3, False),
                                                             (2, True))],
    "add_sincos2d": [((2, 6, 8), (2, 3), add_sincos_peer), ((3, 4, 5), (4, 1), add_sincos_peer)],
}
MOVE_CASES = [pytest.param(name, shape, rest, peer, id=f"{name}-{i}")
              for name, table in MOVES.items() for i, (shape, rest, peer) in enumerate(table)]


@pytest.mark.parametrize("noncontiguous", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name, shape, rest, peer", MOVE_CASES)
def test_move_gradients_equal_the_peers_bit_for_bit(name, shape, rest, peer, dtype,
                                                    noncontiguous):
    x = leaf(shape, dtype, noncontiguous=noncontiguous)
    out = getattr(ops, name)(x, *rest)
    upstream = torch.randn(out.shape, generator=torch.Generator().manual_seed(1),
                           dtype=torch.float64).to(dtype)
    (grad,) = torch.autograd.grad(out, x, upstream)
    (expected,) = torch.autograd.grad(peer(x, *rest), x, upstream)
    assert grad.shape == x.shape and grad.is_contiguous()
    assert_bitwise_equal(grad, expected)


@pytest.mark.parametrize("name, shape, rest, peer", MOVE_CASES)
def test_moves_pass_gradcheck_and_gradgradcheck(name, shape, rest, peer):
    x = leaf(shape, torch.float64)
    fn = lambda t: getattr(ops, name)(t, *rest)  # noqa: E731
    assert gradcheck(fn, (x,))
    assert gradgradcheck(fn, (x,))


@pytest.mark.parametrize("shape", [(0, 3, 4, 4), (1, 0, 4, 4), (1, 3, 0, 4), (2, 3, 4, 0)])
def test_images_without_elements_have_empty_gradients(shape):
    # The forward takes them; so must the backward, also building a graph.
    x = leaf(shape, torch.float64)
    tokens = ops.patchify_layout(x, 2)
    want = patchify_reference(x, 2)
    assert tokens.shape == want.shape
    (grad,) = torch.autograd.grad(tokens, x, torch.ones_like(tokens), create_graph=True)
    assert grad.shape == x.shape and grad.dtype == x.dtype


def test_the_sincos_table_is_a_constant():
    reference = leaf((2, 6, 8), torch.float32)
    table = ops.sincos2d(reference, 2, 3)
    assert not table.requires_grad and table.grad_fn is None
    # Nothing flows back to the reference, whose values the table never read.
    y = (reference * 2 + table).sum()
    (grad,) = torch.autograd.grad(y, reference)
    assert torch.equal(grad, torch.full_like(reference, 2))


def test_no_gradient_is_recorded_when_none_is_needed():
    x = leaf((2, 12, 5), torch.float32)
    with torch.no_grad():
        assert ops.scan_reorder(x, 3, 4, 1, 0).grad_fn is None
    assert ops.scan_reorder(x.detach(), 3, 4, 1, 0).grad_fn is None


# ------------------------------------------------------------------ Bolt

def bolt_leaves(B, T, heads, latent_dim, dtype, seed=0):
    return [leaf((B, T, heads * latent_dim), dtype, seed + i) for i in range(3)]


def bolt_grads(fn, inputs, heads, latent_dim, causal, upstream, head_dim=None):
    out = fn(*inputs, heads, latent_dim, head_dim or latent_dim, 1e-6, causal)
    return out, torch.autograd.grad(out, inputs, upstream, allow_unused=True)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("causal", [False, True])
def test_bolt_full_fused_off_the_device_is_bolt_full_with_its_gradient(dtype, causal):
    inputs = bolt_leaves(2, 9, 2, 8, dtype)
    upstream = torch.randn(2, 9, 16, dtype=torch.float64).to(dtype)
    out, grads = bolt_grads(ops.bolt_full_fused, inputs, 2, 8, causal, upstream)
    expected_out, expected = bolt_grads(ops.bolt_full, inputs, 2, 8, causal, upstream)
    assert_bitwise_equal(out, expected_out)
    for grad, want in zip(grads, expected):
        assert_bitwise_equal(grad, want)


# (B, T, heads, latent_dim, head_dim): heads of 1, 33 and 64 features; one
# position; sequences and row counts no multiple of the 32 x 32 tiles, and
# longer than two tiles; an empty sequence and an empty batch; head_dim apart
# from latent_dim (the scale is 1/sqrt(head_dim) in both directions).
FUSED_SHAPES = [(2, 37, 2, 64, 64), (1, 70, 1, 33, 132), (3, 5, 3, 1, 4), (2, 1, 2, 16, 16),
                (2, 0, 2, 8, 8), (0, 4, 2, 8, 8)]


def reference_grads(inputs, heads, latent_dim, causal, upstream, head_dim=None):
    exact = [t.detach().double().requires_grad_() for t in inputs]
    ref = bolt_reference(*exact, heads, latent_dim, head_dim or latent_dim, 1e-6, causal)
    return torch.autograd.grad(ref, exact, upstream.double(), allow_unused=True)


def assert_fused_grads_close(grads, wanted, dtype, names="qug"):
    atol, rtol = bolt_grad_bound(wanted, dtype)
    for name, grad, want in zip(names, grads, wanted):
        want = torch.zeros_like(grad, dtype=torch.float64) if want is None else want
        torch.testing.assert_close(grad.double(), want, atol=atol, rtol=rtol, msg=name)


def assert_training_forward_close(out, inference, inputs, heads, latent_dim, head_dim, eps,
                                  causal):
    """The training forward's out against the inference kernel's: two float32
    evaluations of one function in other orders (bolt_order_bound), each
    rounded once to the dtype, so in 16-bit dtypes also up to one ulp
    apart."""
    assert out.dtype == inference.dtype and out.shape == inference.shape
    if not out.numel():
        return
    bound = bolt_order_bound(*inputs, heads, latent_dim, head_dim, eps, causal, inference)
    if out.dtype in (torch.float16, torch.bfloat16):
        bound = bound + torch.finfo(out.dtype).eps * inference.double().abs()
    diff = (out.double() - inference.double()).abs()
    assert bool((diff <= bound).all()), (
        f"{int((diff > bound).sum())} elements beyond the bound, worst "
        f"{float((diff / bound).max()):.2f} of it")


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("shape", FUSED_SHAPES, ids=str)
@pytest.mark.parametrize("dtype", DTYPES)
def test_fused_training_forward_agrees_with_the_inference_kernel(standin, dtype, shape, causal):
    """The forward that a call needing a gradient runs, in every thread
    order, against the one a call without runs: out within the order bound,
    the row statistic's values held by their own test."""
    B, T, heads, latent_dim, head_dim = shape
    inputs = [t.detach() for t in bolt_leaves(B, T, heads, latent_dim, dtype, seed=17)]
    out, stats = standin.bolt_fused_forward_cuda(*inputs, heads, latent_dim, head_dim, 1e-6,
                                                 causal)
    assert stats.shape == (B, T, heads) and stats.dtype == torch.float32
    inference = standin.bolt_full_fused_cuda(*inputs, heads, latent_dim, head_dim, 1e-6, causal)
    assert_training_forward_close(out, inference, inputs, heads, latent_dim, head_dim, 1e-6,
                                  causal)


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float16, torch.bfloat16])
def test_fused_training_forward_rounds_once(standin, dtype, causal):
    """The training forward computes in float32 and rounds out once: with a
    zero gate (c = u, exact in every dtype) and inputs the dtype holds, its
    float32 instance computes the same float32 values, so the dtype's out is
    those values rounded once, and the row statistics are the same bits."""
    B, T, heads, R, head_dim = 2, 37, 2, 33, 48
    q, u = (t.detach() for t in bolt_leaves(B, T, heads, R, dtype, seed=19)[:2])
    g = torch.zeros_like(q)
    out, stats = standin.bolt_fused_forward_cuda(q, u, g, heads, R, head_dim, 1e-6, causal)
    out32, stats32 = standin.bolt_fused_forward_cuda(q.float(), u.float(), g.float(), heads, R,
                                                     head_dim, 1e-6, causal)
    assert_bitwise_equal(out, out32.to(dtype))
    assert_bitwise_equal(stats, stats32)


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("shape", FUSED_SHAPES, ids=str)
@pytest.mark.parametrize("dtype", DTYPES)
def test_fused_route_backward_on_the_standin(standin, dtype, shape, causal):
    """The stand-in's router sends its tensors to the fused kernels, forward
    and backward. In every thread order: the `standin` fixture runs the whole
    forward and backward once per order and compares the results bit for
    bit."""
    B, T, heads, latent_dim, head_dim = shape
    inputs = bolt_leaves(B, T, heads, latent_dim, dtype, seed=3)
    upstream = torch.randn(B, T, heads * latent_dim, dtype=torch.float64).to(dtype)

    def forward_and_backward(*inputs):
        out, grads = bolt_grads(standin.raw.bolt_full_fused, inputs, heads, latent_dim, causal,
                                upstream, head_dim)
        return [out.detach(), *grads]

    out, *grads = standin.call(forward_and_backward, *inputs)
    # The tiled forward's out is the inference kernel's up to the order of
    # its float32 sums.
    with torch.no_grad():
        assert_training_forward_close(out, standin.raw.bolt_full_fused(
            *inputs, heads, latent_dim, head_dim, 1e-6, causal), inputs, heads, latent_dim,
            head_dim, 1e-6, causal)
    for grad in grads:
        assert grad.dtype == dtype and grad.shape == inputs[0].shape
    assert_fused_grads_close(grads, reference_grads(inputs, heads, latent_dim, causal, upstream,
                                                    head_dim), dtype)


def test_fused_route_backward_only_for_the_inputs_that_need_it(standin):
    q, u, g = bolt_leaves(2, 7, 2, 8, torch.float32)
    g = g.detach()  # a constant gate
    out = standin.raw.bolt_full_fused(q, u, g, 2, 8, 8, 1e-6, True)
    grads = torch.autograd.grad(out.sum(), (q, u))
    expected = reference_grads((q, u, g), 2, 8, True, torch.ones(2, 7, 16))
    assert_fused_grads_close(grads, expected[:2], torch.float32, "qu")
    with pytest.raises(RuntimeError, match="does not require grad"):
        torch.autograd.grad(standin.raw.bolt_full_fused(q, u, g, 2, 8, 8, 1e-6, True).sum(), g)


@pytest.mark.parametrize("create_graph", [False, True])
@pytest.mark.parametrize("needs", ["q", "u", "g", "ug", "qg"])
def test_fused_route_differentiates_whichever_inputs_require_grad(standin, needs, create_graph):
    """Any input alone may carry the graph (content and gate learned, the
    queries constant), and the gradients land in the slots of the inputs that
    need them with constants between: the fused kernels' (in every thread
    order) against the fused route's bound, or under create_graph the
    recomputed composite's, against bolt_full's."""
    leaves = bolt_leaves(2, 9, 2, 8, torch.float64, seed=13)
    inputs = [t if k in needs else t.detach() for k, t in zip("qug", leaves)]
    wanted = [t for t in inputs if t.requires_grad]
    weights = torch.randn(2, 9, 16, dtype=torch.float64)

    def first(fn):
        out = fn(*inputs, 2, 8, 8, 1e-6, True)
        return torch.autograd.grad((out * weights).sum(), wanted, create_graph=create_graph)

    got = standin.call(first, standin.raw.bolt_full_fused)
    want = first(ops.bolt_full)
    if create_graph:
        atol, rtol = 1e-9 * max(float(w.detach().abs().max()) for w in want), 1e-9
    else:
        atol, rtol = bolt_grad_bound(reference_grads(inputs, 2, 8, True, weights), torch.float64)
    for k, g, w in zip(needs, got, want):
        torch.testing.assert_close(g, w, atol=atol, rtol=rtol, msg=lambda m, k=k: f"{k}: {m}")


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
def test_fused_backward_rounds_each_gradient_once(standin, dtype, causal):
    """With a zero gate the device's tanh is exact (c = u, gate 1): the
    backward kernels then compute the training operator's formulas but for
    float32 sums in another order and the exp's few ulp, and each gradient is
    that value rounded once to the dtype, given the same output and row
    statistics."""
    B, T, heads, R = 2, 37, 2, 16
    q, u, _ = (t.detach() for t in bolt_leaves(B, T, heads, R, dtype, seed=5))
    g = torch.zeros_like(q)
    upstream = torch.randn(B, T, heads * R, generator=torch.Generator().manual_seed(6),
                           dtype=torch.float64).to(dtype)
    out, stats = standin.bolt_fused_forward_cuda(q, u, g, heads, R, R, 1e-6, causal)
    grads = standin.bolt_fused_backward_cuda(upstream, q, u, g, out, stats, heads, R, R, 1e-6,
                                             causal)
    exact = torch.ops.tessarn_imaging_grad.bolt_fused_backward(
        *(t.double() for t in (upstream, q, u, g, out)), stats, heads, R, R, 1e-6, causal)
    for grad, want in zip(grads, exact):
        # The float32 arithmetic of kernels and operator differ by < 1e-6 of
        # the largest gradient (measured 8.5e-7); a second rounding moves
        # values by up to an ulp of the dtype.
        assert_rounded_once(grad, want, 2e-5 * float(want.abs().max()))


def created_sizes(fn):
    """The element counts of every tensor the ATen operators make while fn runs."""
    sizes = []

    class Record(TorchDispatchMode):
        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            result = func(*args, **(kwargs or {}))
            for t in torch.utils._pytree.tree_leaves(result):
                if isinstance(t, torch.Tensor):
                    sizes.append(t.numel())
            return result

    with Record():
        fn()
    return sizes


@pytest.mark.parametrize("causal", [False, True])
def test_fused_route_forms_no_t_by_t_tensor(standin, causal):
    """Forward and backward of a long sequence with one small head: every
    tensor they make is O(B T heads R), far below T x T, while the
    composite's backward makes T x T weights."""
    B, T, heads, latent_dim = 1, 300, 1, 4
    inputs = bolt_leaves(B, T, heads, latent_dim, torch.float32)

    def train(fn):
        return lambda: torch.autograd.grad(
            fn(*inputs, heads, latent_dim, latent_dim, 1e-6, causal).sum(), inputs)

    fused = created_sizes(train(standin.raw.bolt_full_fused))
    assert fused and max(fused) <= B * T * heads * latent_dim
    assert max(created_sizes(train(ops.bolt_full))) >= T * T


def reference_row_statistics(q, u, heads, latent_dim, head_dim, eps, causal):
    """log sum_j exp(s_ij) of every row, [B, T, heads], in float64, for a zero
    gate (c = u)."""
    B, T, _ = q.shape
    qh, c = (t.double().view(B, T, heads, latent_dim).transpose(1, 2) for t in (q, u))
    rho = torch.rsqrt(c.square().mean(-1) + eps)
    scores = (qh @ c.transpose(-2, -1)) * rho.unsqueeze(-2) / math.sqrt(head_dim)
    if causal:
        scores = scores.masked_fill(torch.ones(T, T, dtype=torch.bool).triu(1), -math.inf)
    return torch.logsumexp(scores, -1).transpose(1, 2)


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_fused_forward_row_statistics_are_float32_values(standin, dtype, causal):
    """The statistic the backward reads is computed and kept in float32 in
    every dtype. With a zero gate the device's tanh is exact and c = u; what
    is left are float32 sums and the device's exp and log: each weight's exp
    good to (2 + 1.173 |x|) ulp, 14 ulp for score differences below 10, the
    normaliser's sum T 2^-24 more, log's 2^-21.4 absolute or 3 ulp, and the
    scores' own float32 dot products: about 2e-6 of (1 + |L|), held to 2e-5.
    A 16-bit statistic is 2^-9 (float16) or 2^-6 (bfloat16) of |L| away."""
    B, T, heads, R, head_dim = 2, 70, 2, 33, 48
    q, u, _ = (t.detach() for t in bolt_leaves(B, T, heads, R, dtype, seed=7))
    g = torch.zeros_like(q)
    _, stats = standin.bolt_fused_forward_cuda(q, u, g, heads, R, head_dim, 1e-6, causal)
    assert stats.dtype == torch.float32 and stats.shape == (B, T, heads)
    want = reference_row_statistics(q, u, heads, R, head_dim, 1e-6, causal)
    torch.testing.assert_close(stats.double(), want, rtol=2e-5, atol=2e-5)


# (argument of the backward, its replacement, message): the backward's own
# checks of the forward's results and the upstream gradient, which a kernel
# would otherwise read with the wrong element size or past their end.
BACKWARD_CHECKS = [
    ("stats", lambda t: t[..., :1], "row statistics must be float32 of shape"),
    ("stats", lambda t: t.double(), "row statistics must be float32 of shape"),
    ("grad_out", lambda t: t.double(), "grad_out and out must have the dtype of q"),
    ("out", lambda t: t.half(), "grad_out and out must have the dtype of q"),
    ("grad_out", lambda t: t[:, :4], "grad_out and out must have the shape of q"),
    ("out", lambda t: t[..., :4], "grad_out and out must have the shape of q"),
]


@pytest.mark.parametrize("target", ["standin", "cpu"])
@pytest.mark.parametrize("arg, bad, message", BACKWARD_CHECKS,
                         ids=[f"{c[0]}-{c[2][:24]}" for c in BACKWARD_CHECKS])
def test_fused_backward_checks_what_it_is_given(standin, target, arg, bad, message):
    """The stand-in's host function and the training operator's CPU kernel
    run the same checks."""
    q, u, g = (t.detach() for t in bolt_leaves(2, 5, 2, 4, torch.float32))
    out, stats = standin.raw.bolt_fused_forward_cuda(q, u, g, 2, 4, 4, 1e-6, False)
    backward = (standin.raw.bolt_fused_backward_cuda if target == "standin"
                else torch.ops.tessarn_imaging_grad.bolt_fused_backward)
    args = dict(grad_out=torch.ones_like(out), out=out, stats=stats)
    args[arg] = bad(args[arg])
    with pytest.raises(RuntimeError, match=message):
        backward(args["grad_out"], q, u, g, args["out"], args["stats"], 2, 4, 4, 1e-6, False)


def test_fused_route_checks_its_row_statistics(standin):
    q, u, g = (t.detach() for t in bolt_leaves(2, 5, 2, 4, torch.float32))
    out, stats = standin.raw.bolt_fused_forward_cuda(q, u, g, 2, 4, 4, 1e-6, False)
    assert stats.shape == (2, 5, 2) and stats.dtype == torch.float32
    backward = standin.raw.bolt_fused_backward_cuda
    with pytest.raises(RuntimeError, match="requires CUDA tensors"):
        backward(out, q, u, g, out, torch.empty(2, 5, 2, device="meta"), 2, 4, 4, 1e-6, False)
    # Two faults at once: q's own checks come first.
    with pytest.raises(RuntimeError, match="q last dimension mismatch"):
        backward(out, q, u, g, out, stats[..., :1], 3, 4, 4, 1e-6, False)


# The training operators' CPU kernels: the backward's formulas in ATen (the
# kernels' formulas), float32 arithmetic, against float64 autograd.
@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("shape", [(2, 37, 2, 16, 16), (1, 5, 3, 33, 132), (2, 1, 1, 1, 1)],
                         ids=str)
def test_training_operators_on_cpu_match_autograd(shape, causal):
    B, T, heads, latent_dim, head_dim = shape
    inputs = [t.detach() for t in bolt_leaves(B, T, heads, latent_dim, torch.float32)]
    upstream = torch.randn(B, T, heads * latent_dim)
    grad_ops = torch.ops.tessarn_imaging_grad
    out, stats = grad_ops.bolt_fused_forward(*inputs, heads, latent_dim, head_dim, 1e-6, causal)
    assert_bitwise_equal(out, ops.bolt_full(*inputs, heads, latent_dim, head_dim, 1e-6, causal))
    grads = grad_ops.bolt_fused_backward(upstream, *inputs, out, stats, heads, latent_dim,
                                         head_dim, 1e-6, causal)
    for name, grad, want in zip("qug", grads, reference_grads(inputs, heads, latent_dim, causal,
                                                               upstream, head_dim)):
        torch.testing.assert_close(grad.double(), want, rtol=1e-4, atol=1e-4, msg=name)


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_training_operators_on_cpu_take_the_content_as_stored(dtype, causal):
    """The CPU backward in 16-bit dtypes: its keys and values are c rounded
    to the dtype, as the kernels store it, against float64 autograd of the
    same definition (given that definition's output, rounded to the dtype,
    and its row statistics). What remains is the gradient's rounding (u of
    itself, u the unit roundoff) and the rounded output the backward is
    given, which moves D_i = dO_i . out_i by u |dO_i| |out_i| and through
    ds = p (dp - D) every gradient: within 1.5 u of the largest (measured
    1.2 u in float16, 0.4 u in bfloat16). Queries of three units make the
    scores, and so the weights, sensitive to the keys: unrounded keys are
    3 u to 5 u off."""
    B, T, heads, R = 2, 37, 2, 16
    q, u, g = (t.detach() for t in bolt_leaves(B, T, heads, R, dtype, seed=9))
    q = (3 * q.double()).to(dtype)
    upstream = torch.randn(B, T, heads * R, dtype=torch.float64).to(dtype)
    exact = [t.double().requires_grad_() for t in (q, u, g)]
    out, stats = bolt_stored_content_reference(q, u, g, heads, R, R, 1e-6, causal)
    want = torch.autograd.grad(
        bolt_stored_content_reference(*exact, heads, R, R, 1e-6, causal)[0], exact,
        upstream.double())
    got = torch.ops.tessarn_imaging_grad.bolt_fused_backward(
        upstream, q, u, g, out.detach().to(dtype), stats.float(), heads, R, R, 1e-6, causal)
    unit = torch.finfo(dtype).eps / 2
    scale = max(float(w.abs().max()) for w in want)
    for name, grad, w in zip("qug", got, want):
        assert grad.dtype == dtype
        torch.testing.assert_close(grad.double(), w, atol=1.5 * unit * scale, rtol=unit,
                                   msg=lambda m, name=name: f"{name}: {m}")


def test_training_operators_refuse_a_gradient_of_their_own():
    q, u, g = bolt_leaves(1, 3, 1, 4, torch.float32)
    out, _ = torch.ops.tessarn_imaging_grad.bolt_fused_forward(q, u, g, 1, 4, 4, 1e-6, False)
    with pytest.raises(RuntimeError, match="not implemented"):
        out.sum().backward()


def test_fused_route_gradient_is_differentiable_in_turn(standin):
    """create_graph: the recomputed graph hangs off the inputs, so a second
    derivative is bolt_full's too and does not silently vanish."""
    q, u, g = bolt_leaves(1, 5, 1, 4, torch.float64)
    weights = torch.randn(1, 5, 4, dtype=torch.float64)

    def second(fn):
        # Linear in the output, whose fused bits differ from bolt_full's.
        (gq,) = torch.autograd.grad((fn(q, u, g, 1, 4, 4, 1e-6, False) * weights).sum(), q,
                                    create_graph=True)
        return torch.autograd.grad(gq.sum(), (q, u, g))

    for got, want in zip(second(standin.raw.bolt_full_fused), second(ops.bolt_full)):
        assert_bitwise_equal(got, want)


# Inputs that depend on one another, as self-attention passes them: (name,
# a function of three independent leaves giving (q, u, g), the leaves it
# uses). Each slot must get its own share of the gradient, in every order of
# derivative.
ALIASED_BOLT_INPUTS = [
    ("distinct", lambda q, u, g: (q, u, g), "qug"),
    ("q=u", lambda q, u, g: (q, q, g), "qg"),
    ("u=g", lambda q, u, g: (q, u, u), "qu"),
    ("q=g", lambda q, u, g: (q, u, q), "qu"),
    ("q=u=g", lambda q, u, g: (q, q, q), "q"),
    ("u a view of q", lambda q, u, g: (q, q.view_as(q), g), "qg"),
    ("u=2q, g=-u", lambda q, u, g: (q, 2 * q, -(2 * q)), "q"),
]


@pytest.mark.parametrize("create_graph", [False, True])
@pytest.mark.parametrize("name, qug, used", ALIASED_BOLT_INPUTS,
                         ids=[case[0] for case in ALIASED_BOLT_INPUTS])
def test_fused_route_gives_each_slot_its_own_gradient(standin, name, qug, used, create_graph):
    """The first derivative (by the fused backward kernels, or under
    create_graph by the recomputed composite) and, under create_graph, the
    second derivative of every leaf are bolt_full's."""
    leaves = dict(zip("qug", bolt_leaves(2, 9, 2, 8, torch.float64, seed=11)))
    wanted = [leaves[k] for k in used]
    weights = torch.randn(2, 9, 16, dtype=torch.float64)

    def derivatives(fn):
        out = fn(*qug(*leaves.values()), 2, 8, 8, 1e-6, False)
        first = torch.autograd.grad((out * weights).sum(), wanted, create_graph=create_graph)
        if not create_graph:
            return [first]
        # A weighted sum of the first derivatives, so that no slot's share
        # can cancel against another's.
        second = torch.autograd.grad(sum((f * f).sum() for f in first), wanted)
        return [first, second]

    # Forward and backward in every thread order.
    got = standin.call(derivatives, standin.raw.bolt_full_fused)
    want = derivatives(ops.bolt_full)
    if create_graph:
        # The composite differentiated again: float64 sums in another order.
        for got_order, want_order in zip(got, want):
            for g, w in zip(got_order, want_order):
                torch.testing.assert_close(g, w, rtol=1e-9,
                                           atol=1e-9 * float(w.detach().abs().max()))
    else:
        # A leaf's gradient sums its slots' gradients times their factors (at
        # most 1 + 2 + 2 here), each slot's within the fused route's bound,
        # which scales with the slots' own gradients.
        per_slot = reference_grads(qug(*leaves.values()), 2, 8, False, weights)
        atol, rtol = bolt_grad_bound(per_slot, torch.float64)
        for k, g, w in zip(used, got[0], want[0]):
            torch.testing.assert_close(g, w, atol=5 * atol, rtol=rtol, msg=lambda m, k=k: f"{k}: {m}")


# ------------------------------------------------------------ FFN passes

FFN_PASSES = ["micro_virtual_forward_packed", "micro_virtual_refine_packed",
              "state_aware_forward_packed", "virtual_state_aware_forward_packed"]


def outputs(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def ffn_grads(lib, name, dtype):
    """The pass through `lib` with every tensor requiring a gradient: its
    outputs and the gradient of every tensor."""
    x, others, call = pass_calls(lib, dtype)[name]
    leaves = [t.requires_grad_() for t in (x, *others)]
    outs = outputs(call(leaves[0], leaves[1:]))
    weights = [torch.randn(o.shape, generator=torch.Generator().manual_seed(5),
                           dtype=torch.float64).to(dtype) for o in outs]
    grads = torch.autograd.grad(sum((o * w).sum() for o, w in zip(outs, weights)), leaves,
                                allow_unused=True)
    return [o.detach() for o in outs], grads


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.bfloat16])
@pytest.mark.parametrize("name", FFN_PASSES)
def test_ffn_doors_give_the_same_bits_and_gradients(name, dtype, standin):
    """_corelib's function and the operator are one behaviour, with or
    without a gradient; and a call that needs a gradient takes the composed
    path on the device too (the stand-in's fused route), so it is
    differentiable there and gives the CPU's bits."""
    outs, grads = ffn_grads(_corelib, name, dtype)
    for lib in (torch.ops.tessarn_corelib, standin.raw):
        other_outs, other_grads = ffn_grads(lib, name, dtype)
        for got, want in zip(other_outs, outs):
            assert_bitwise_equal(got, want)
        for got, want in zip(other_grads, grads):
            assert got is not None
            assert_bitwise_equal(got, want)
    # Without a gradient the doors still agree with each other.
    x, others, call = pass_calls(_corelib, dtype)[name]
    _, _, op_call = pass_calls(torch.ops.tessarn_corelib, dtype)[name]
    for got, want in zip(outputs(op_call(x, others)), outputs(call(x, others))):
        assert_bitwise_equal(got, want)


@pytest.mark.parametrize("name", FFN_PASSES)
def test_ffn_gradient_of_the_other_tensors_alone(name, standin):
    """x needs no gradient, the other tensors (weights, state, packs) do: the
    call is still recorded, so the stand-in's fused route must not take it,
    and every tensor gets the composed path's gradient."""
    def grads(lib):
        x, others, call = pass_calls(lib, torch.float64)[name]
        leaves = [t.requires_grad_() for t in others]
        outs = outputs(call(x, leaves))
        return torch.autograd.grad(sum(o.sum() for o in outs), leaves, allow_unused=True)

    for got, want in zip(grads(standin.raw), grads(_corelib)):
        assert got is not None
        assert_bitwise_equal(got, want)


@pytest.mark.parametrize("name", FFN_PASSES)
def test_ffn_fused_route_serves_calls_that_need_no_gradient(name, standin):
    """The stand-in's fused kernels still run when no gradient is needed
    (their float32 arithmetic differs from the composed float64 path), and
    under no_grad even with weights that require one."""
    x, others, call = pass_calls(standin.raw, torch.float64)[name]
    fused = outputs(call(x, others))
    composed = outputs(pass_calls(_corelib, torch.float64)[name][2](x, others))
    assert any(not torch.equal(f, c) for f, c in zip(fused, composed))
    with torch.no_grad():
        again = outputs(call(x, [t.requires_grad_() for t in others]))
    for got, want in zip(again, fused):
        assert_bitwise_equal(got, want)


@pytest.mark.parametrize("name", ["state_aware_forward_packed",
                                  "virtual_state_aware_forward_packed"])
def test_ffn_inputs_that_depend_on_one_another(name, standin):
    """The previous ESA vector a function of the new one (both slots lead to
    one leaf): through every door, the first and second derivatives are those
    of the plain-PyTorch reference given the same tensors."""
    x, others, _ = pass_calls(_corelib, torch.float64)[name]
    esa = others[0].clone().requires_grad_()
    params = [t.clone().requires_grad_() for t in others[3:]]
    state = others[2].clone().requires_grad_()

    def derivatives(call):
        result = outputs(call(esa, 0.5 * esa, state, params))
        loss = sum((o * o).sum() for o in result)
        first = torch.autograd.grad(loss, [esa, state, params[0]], create_graph=True)
        second = torch.autograd.grad(sum(f.sum() for f in first), [esa, state, params[0]])
        return [*first, *second]

    if name == "state_aware_forward_packed":
        reference = lambda e, pe, s, p: state_aware_reference(x, e, pe, s, p)
        door = lambda lib: lambda e, pe, s, p: lib.state_aware_forward_packed(x, e, pe, s, p)
    else:
        reference = lambda e, pe, s, p: virtual_reference(x, e, pe, s, p[:17], p[17:], 2)
        door = lambda lib: lambda e, pe, s, p: lib.virtual_state_aware_forward_packed(
            x, e, pe, s, p[:17], p[17:], 2)
    want = derivatives(reference)
    for lib in (_corelib, torch.ops.tessarn_corelib, standin.raw):
        for got, expected in zip(derivatives(door(lib)), want):
            torch.testing.assert_close(got, expected, **STATE_COMPOSED_TOL[torch.float64])


# ------------------------------------------------------ nothing left behind

def every_operator_call(dtype=torch.float32):
    """(name, tensors requiring grad, call) of all twelve operators; the call
    takes those tensors."""
    calls = []
    for name, table in MOVES.items():
        shape, rest, _ = table[0]
        calls.append((name, [leaf(shape, dtype)],
                      lambda x, name=name, rest=rest: getattr(ops, name)(x, *rest)))
    for name in ("bolt_full", "bolt_full_fused"):
        calls.append((name, bolt_leaves(2, 5, 2, 4, dtype), lambda *qug, name=name: getattr(
            ops, name)(*qug, 2, 4, 4, 1e-6, True)))
    xwb = [leaf((2, 5, 12), dtype), leaf((3, 4), dtype, 1), leaf((3, 4), dtype, 2)]
    calls.append(("perspective_norm", xwb, lambda *xwb: ops.perspective_norm(*xwb, 3, 1e-5)))
    for name, (x, others, call) in pass_calls(torch.ops.tessarn_corelib, dtype).items():
        calls.append((name, [t.requires_grad_() for t in (x, *others)],
                      lambda *t, call=call: call(t[0], list(t[1:]))))
    return calls


def test_no_operator_drops_a_gradient():
    """Any warning (the dispatcher's "autograd kernel was not registered" in
    particular) is an error here, and every input that requires a gradient
    gets one. sincos2d's table is a constant, which is checked above."""
    calls = every_operator_call()
    assert len({name for name, _, _ in calls}) == 11  # all but sincos2d
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for name, leaves, call in calls:
            loss = sum(o.float().sum() for o in outputs(call(*leaves)))
            grads = torch.autograd.grad(loss, leaves, allow_unused=True)
            missing = [i for i, g in enumerate(grads) if g is None]
            assert not missing, f"{name}: no gradient for inputs {missing}"


# The operators built on custom autograd Functions, which have no
# forward-mode formula: a tangent makes them raise.
NO_FORWARD_MODE = {"patchify_layout", "unpatchify", "scan_reorder", "add_sincos2d"}


@pytest.mark.parametrize("grad_mode", [True, False], ids=["grad", "no_grad"])
def test_forward_mode_carries_every_tangent_or_raises(grad_mode):
    """A tangent must never be dropped on the way down to the kernels (in
    no-grad mode too, where forward-mode AD still runs): an operator either
    carries it, checked against reverse mode (<u, J v> = <J^T u, v>), or
    refuses it."""
    fw = torch.autograd.forward_ad
    for name, leaves, call in every_operator_call(torch.float64):
        g = torch.Generator().manual_seed(1)
        tangents = [torch.randn(t.shape, generator=g, dtype=t.dtype) for t in leaves]
        primals = [t.detach() for t in leaves]
        with fw.dual_level(), torch.set_grad_enabled(grad_mode):
            duals = [fw.make_dual(p, v) for p, v in zip(primals, tangents)]
            try:
                result = outputs(call(*duals))
            except RuntimeError as error:
                assert name in NO_FORWARD_MODE, f"{name}: {error}"
                assert "jvp is not implemented" in str(error)
                continue
            assert name not in NO_FORWARD_MODE, name
            jvps = [fw.unpack_dual(o).tangent for o in result]
        assert all(j is not None for j in jvps), name
        ups = [torch.randn(j.shape, generator=g, dtype=j.dtype) for j in jvps]
        vjps = torch.autograd.grad(outputs(call(*leaves)), leaves, ups, allow_unused=True)
        lhs = sum((u * j).sum() for u, j in zip(ups, jvps))
        rhs = sum((gr * v).sum() for gr, v in zip(vjps, tangents) if gr is not None)
        # float32 statistics inside some operators: agreement to their rounding.
        assert torch.allclose(lhs, rhs, rtol=1e-5, atol=1e-6), (name, lhs, rhs)


@pytest.mark.parametrize("name", FFN_PASSES)
def test_ffn_fused_route_leaves_a_tangent_to_the_composition(name, standin):
    """With a tangent the stand-in's passes take the composed path, as the
    product's do: the same outputs and tangents, not the fused kernels'
    outputs without one."""
    fw = torch.autograd.forward_ad

    def jvp(lib):
        x, others, call = pass_calls(lib, torch.float64)[name]
        with fw.dual_level():
            return [fw.unpack_dual(o) for o in outputs(
                call(fw.make_dual(x, torch.ones_like(x)), others))]

    for got, want in zip(jvp(standin.raw), jvp(_corelib)):
        assert got.tangent is not None
        assert_bitwise_equal(got.primal, want.primal)
        assert_bitwise_equal(got.tangent, want.tangent)


def test_fused_route_refuses_a_tangent_on_the_device(standin):
    q, u, g = (t.detach() for t in bolt_leaves(1, 5, 1, 4, torch.float64))
    with torch.autograd.forward_ad.dual_level():
        dual = torch.autograd.forward_ad.make_dual(q, torch.ones_like(q))
        with pytest.raises(RuntimeError, match="jvp is not implemented"):
            standin.raw.bolt_full_fused(dual, u, g, 1, 4, 4, 1e-6, False)
