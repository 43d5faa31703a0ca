"""The Bolt mixer: bolt_full (the composite) against an independent float64
reference, and the fused path (the router bolt_full_fused and its CUDA host
function with both kernels, run on the stand-in) against bolt_full and, step
for step, against a float32 model of the kernels."""

import hashlib
import json
from pathlib import Path

import pytest
import torch

from helpers.references import bolt_kernels_model, bolt_reference
from helpers.support import BOLT_FUSED_TOL, BOLT_TOL, DTYPES, assert_bitwise_equal, ops


def bolt_inputs(B, T, H, R, dtype, seed=0, q_scale=1.0):
    gen = torch.Generator().manual_seed(seed)
    q, u, g = (torch.randn(B, T, H * R, generator=gen, dtype=torch.float64) for _ in range(3))
    return (q * q_scale).to(dtype), u.to(dtype), g.to(dtype)


# (B, T, heads, latent_dim, head_dim): several heads, a row count that is no
# multiple of the attention kernel's four rows per block, heads of one, 33 and
# 64 features, sequences longer than a warp, head_dim apart from latent_dim.
SHAPES = [
    (2, 37, 3, 64, 64),
    (1, 21, 1, 33, 33),
    (3, 5, 1, 1, 1),
    (1, 70, 2, 16, 64),
    (2, 9, 5, 7, 7),
]


# ------------------------------------------------------------------ bolt_full

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("causal", [False, True])
def test_bolt_full_matches_reference(dtype, shape, causal):
    B, T, H, R, hd = shape
    q, u, g = bolt_inputs(B, T, H, R, dtype)
    out = ops.bolt_full(q, u, g, H, R, hd, 1e-6, causal)
    assert out.dtype == dtype and out.shape == (B, T, H * R) and out.is_contiguous()
    torch.testing.assert_close(out.double(), bolt_reference(q, u, g, H, R, hd, 1e-6, causal),
                               **BOLT_TOL[dtype])


def test_causal_mask_hides_later_positions_only():
    q, u, g = bolt_inputs(1, 8, 2, 4, torch.float32)
    causal = ops.bolt_full(q, u, g, 2, 4, 4, 1e-6, True)
    full = ops.bolt_full(q, u, g, 2, 4, 4, 1e-6, False)
    # The last position sees every position either way; the first only itself.
    torch.testing.assert_close(causal[:, -1], full[:, -1], **BOLT_TOL[torch.float32])
    assert (causal[:, 0] - full[:, 0]).abs().max() > 0.1
    # Changing later tokens leaves a causal position unchanged.
    u2 = u.clone()
    u2[:, 5:] += 1
    assert torch.equal(ops.bolt_full(q, u2, g, 2, 4, 4, 1e-6, True)[:, :5], causal[:, :5])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("causal", [False, True])
def test_empty_sequence(dtype, causal):
    q, u, g = bolt_inputs(3, 0, 2, 4, dtype)
    out = ops.bolt_full(q, u, g, 2, 4, 4, 1e-6, causal)
    assert out.shape == (3, 0, 8) and out.dtype == dtype


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("causal", [False, True])
def test_single_position_returns_its_gated_content(dtype, causal):
    q, u, g = bolt_inputs(4, 1, 3, 5, dtype)
    out = ops.bolt_full(q, u, g, 3, 5, 5, 1e-6, causal)
    # One key: its weight is exactly 1.
    assert_bitwise_equal(out, u * (torch.tanh(g) + 1))


def test_head_dim_sets_only_the_scale():
    q, u, g = bolt_inputs(2, 12, 2, 16, torch.float64, q_scale=4.0)
    out = ops.bolt_full(q, u, g, 2, 16, 64, 1e-6, False)
    torch.testing.assert_close(out, bolt_reference(q, u, g, 2, 16, 64, 1e-6, False),
                               **BOLT_TOL[torch.float64])
    # 1/8, not the 1/4 that latent_dim would give.
    assert (out - bolt_reference(q, u, g, 2, 16, 16, 1e-6, False)).abs().max() > 0.05


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
@pytest.mark.parametrize("causal", [False, True])
def test_scaling_the_content_scales_only_the_output(dtype, causal):
    # With eps = 0, alpha * u gives alpha * c and rho / alpha: the scores and
    # weights stay, the output scales.
    q, u, g = bolt_inputs(2, 15, 2, 8, dtype, q_scale=3.0)
    alpha = 3.7
    out = ops.bolt_full(q, u, g, 2, 8, 8, 0.0, causal)
    scaled = ops.bolt_full(q, u * alpha, g, 2, 8, 8, 0.0, causal)
    torch.testing.assert_close(scaled, out * alpha, **BOLT_TOL[dtype])
    # A large eps breaks the invariance: the test can see the difference.
    eps_out = ops.bolt_full(q, u * alpha, g, 2, 8, 8, 1.0, causal)
    assert (eps_out - out * alpha).abs().max() > 0.05


@pytest.mark.parametrize("dtype", DTYPES)
def test_eps_is_added_to_the_mean_square(dtype):
    # An eps of the size of the mean square itself: rsqrt(m + eps), not
    # rsqrt(m) + eps, moves every score visibly.
    q, u, g = bolt_inputs(2, 15, 2, 8, dtype)
    torch.testing.assert_close(ops.bolt_full(q, u, g, 2, 8, 8, 0.5, True).double(),
                               bolt_reference(q, u, g, 2, 8, 8, 0.5, True), **BOLT_TOL[dtype])


@pytest.mark.parametrize("causal", [False, True])
def test_float16_content_whose_squares_exceed_the_dtype(causal):
    # |c| in the hundreds: c^2 passes float16's largest value (65504), so
    # rho's mean square must be taken in float32. The errors scale with the
    # data, and so does the tolerance.
    scale = 256
    q, u, g = bolt_inputs(2, 15, 2, 8, torch.float16)
    u = u * scale
    assert (u.float() * (1 + torch.tanh(g.float()))).abs().max() > 256
    tol = BOLT_TOL[torch.float16]
    torch.testing.assert_close(ops.bolt_full(q, u, g, 2, 8, 8, 1e-6, causal).double(),
                               bolt_reference(q, u, g, 2, 8, 8, 1e-6, causal),
                               rtol=tol["rtol"], atol=tol["atol"] * scale)


def test_float64_output_has_float32_attention_precision():
    q, u, g = bolt_inputs(2, 40, 2, 32, torch.float64, q_scale=2.0)
    out = ops.bolt_full(q, u, g, 2, 32, 32, 1e-6, False)
    assert out.dtype == torch.float64
    err = (out - bolt_reference(q, u, g, 2, 32, 32, 1e-6, False)).abs().max().item()
    assert 1e-12 < err < BOLT_TOL[torch.float64]["atol"]


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
@pytest.mark.parametrize("causal", [False, True])
def test_gradients_match_reference(dtype, causal):
    B, T, H, R = 2, 11, 2, 8
    inputs = [t.requires_grad_() for t in bolt_inputs(B, T, H, R, dtype, q_scale=2.0)]
    weights = torch.randn(B, T, H * R, generator=torch.Generator().manual_seed(1)).to(dtype)
    grads = torch.autograd.grad((ops.bolt_full(*inputs, H, R, R, 1e-6, causal) * weights).sum(),
                                inputs)
    ref_inputs = [t.detach().double().requires_grad_() for t in inputs]
    ref_grads = torch.autograd.grad(
        (bolt_reference(*ref_inputs, H, R, R, 1e-6, causal) * weights.double()).sum(), ref_inputs)
    for name, grad, ref in zip("qug", grads, ref_grads):
        assert grad.dtype == dtype, name
        # Gradients pass through float32 scores and weights, as the values do.
        torch.testing.assert_close(grad.double(), ref, rtol=1e-4, atol=1e-4, msg=name)


def test_inputs_are_not_modified_and_layout_does_not_matter():
    q, u, g = bolt_inputs(2, 6, 2, 4, torch.float32)
    before = [t.clone() for t in (q, u, g)]
    out = ops.bolt_full(q, u, g, 2, 4, 4, 1e-6, True)
    for t, b in zip((q, u, g), before):
        assert torch.equal(t, b)
    # The same values laid out feature-major.
    strided = [t.transpose(1, 2).contiguous().transpose(1, 2) for t in (q, u, g)]
    assert not strided[0].is_contiguous()
    torch.testing.assert_close(ops.bolt_full(*strided, 2, 4, 4, 1e-6, True), out, rtol=0,
                               atol=1e-6)


F32 = torch.empty(2, 3, 8)
F16 = torch.empty(2, 3, 8, dtype=torch.float16)
META = torch.empty(2, 3, 8, device="meta")
EMPTY_WIDTH = torch.empty(2, 3, 0)
# (q, u, g, heads, latent_dim, head_dim, message): each check, and which one
# wins when two fail at once.
BOLT_FULL_CHECKS = [
    (torch.empty(3, 8), F32, F32, 2, 4, 4, "q/u/g must have shape [B,T,H*R]"),
    (F32, F32, torch.empty(1, 2, 3, 8), 2, 4, 4, "q/u/g must have shape [B,T,H*R]"),
    (F32, torch.empty(2, 3, 4), F16, 2, 4, 4, "q/u/g shapes must match"),
    (F32, F32, torch.empty(2, 4, 8), 2, 4, 4, "q/u/g shapes must match"),
    (F32, F32, F32, 0, 4, 4, "invalid Bolt dimensions"),  # before the width check
    (F32, F32, F32, 2, 0, 4, "invalid Bolt dimensions"),
    (F32, F32, F32, 2, 4, 0, "invalid Bolt dimensions"),
    (F32, F32, F32, -2, -4, 4, "invalid Bolt dimensions"),
    (F32, F32, F32, 2, 3, 4, "last dimension must equal heads*latent_dim"),
    (EMPTY_WIDTH, EMPTY_WIDTH, EMPTY_WIDTH, 2**32, 2**32, 4,
     "last dimension must equal heads*latent_dim"),  # the product wraps to 0 in 64 bits
    (F32, META, F16, 2, 3, 4, "last dimension must equal heads*latent_dim"),
    (F32, META, F16, 2, 4, 4, "q/u/g devices must match"),
    (F32, F32, META, 2, 4, 4, "q/u/g devices must match"),
    (F32, F16, F32, 2, 4, 4, "q/u/g dtypes must match"),
    (F32, F32, torch.empty(2, 3, 8, dtype=torch.float64), 2, 4, 4, "q/u/g dtypes must match"),
]


@pytest.mark.parametrize("op", ["bolt_full", "bolt_full_fused"])  # the router on CPU, too
@pytest.mark.parametrize("q,u,g,heads,latent_dim,head_dim,message", BOLT_FULL_CHECKS)
def test_bolt_full_checks_in_order(op, q, u, g, heads, latent_dim, head_dim, message):
    with pytest.raises(RuntimeError) as info:
        getattr(ops, op)(q, u, g, heads, latent_dim, head_dim, 1e-6, False)
    assert str(info.value) == message


# ---------------------------------------------------------- the router on CPU

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("latent_dim", [8, 65])
@pytest.mark.parametrize("causal", [False, True])
def test_router_sends_cpu_inputs_to_bolt_full(dtype, latent_dim, causal):
    # Also heads wider than the fused kernels support: they are only refused on CUDA.
    q, u, g = bolt_inputs(2, 7, 2, latent_dim, dtype)
    assert_bitwise_equal(ops.bolt_full_fused(q, u, g, 2, latent_dim, 16, 1e-6, causal),
                         ops.bolt_full(q, u, g, 2, latent_dim, 16, 1e-6, causal))


# ---------------------------------------------------------------- fused path

@pytest.fixture
def fused(device):
    """The fused host function (both kernels) of one execution target."""
    return device.bolt_full_fused_cuda


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("causal", [False, True])
def test_fused_matches_bolt_full(fused, dtype, shape, causal):
    B, T, H, R, hd = shape
    q, u, g = bolt_inputs(B, T, H, R, dtype, seed=3)
    out = fused(q, u, g, H, R, hd, 1e-6, causal)
    assert out.dtype == dtype and out.shape == (B, T, H * R) and out.is_contiguous()
    torch.testing.assert_close(out, ops.bolt_full(q, u, g, H, R, hd, 1e-6, causal),
                               **BOLT_FUSED_TOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
def test_fused_single_key_returns_gated_content(fused, dtype):
    # Causal t = 0, or T = 1: one key, weight e / z = 1 up to the exp and
    # reciprocal approximations.
    q, u, g = bolt_inputs(3, 1, 2, 40, dtype)
    expected = (u.double() * (1 + torch.tanh(g.double())))
    for causal in (False, True):
        torch.testing.assert_close(fused(q, u, g, 2, 40, 40, 1e-6, causal).double(), expected,
                                   **BOLT_FUSED_TOL[dtype])
    q, u, g = bolt_inputs(2, 9, 1, 40, dtype)
    first = fused(q, u, g, 1, 40, 40, 1e-6, True)[:, 0]
    torch.testing.assert_close(first.double(), u[:, 0].double() * (1 + torch.tanh(g[:, 0].double())),
                               **BOLT_FUSED_TOL[dtype])


# The same values in other layouts: batch-major storage, a lazily negated view
# (contiguous, with the negation only in a flag), and a broadcast over tokens.
LAYOUTS = {
    "transposed": lambda t: t.transpose(0, 1).contiguous().transpose(0, 1),
    "negated view": lambda t: torch._neg_view(-t),
    "broadcast": lambda t: t[:, :1].expand(t.shape),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_fused_inputs_of_any_layout(fused, dtype, layout):
    q, u, g = bolt_inputs(2, 13, 3, 20, dtype)
    if layout == "broadcast":
        q, u, g = (t[:, :1].expand(t.shape).contiguous() for t in (q, u, g))
    views = [LAYOUTS[layout](t) for t in (q, u, g)]
    assert torch.equal(views[0], q) and not (views[0].is_contiguous() and not views[0].is_neg())
    before = [t.clone() for t in views]
    out = fused(*views, 3, 20, 20, 1e-6, True)
    assert_bitwise_equal(out, fused(q, u, g, 3, 20, 20, 1e-6, True))
    for t, b in zip(views, before):
        assert torch.equal(t, b)


@pytest.mark.parametrize("B,T,H", [(0, 5, 2), (2, 0, 2)])
def test_fused_empty_input_returns_without_launch(fused, B, T, H):
    q, u, g = bolt_inputs(B, T, H, 8, torch.float32)
    out = fused(q, u, g, H, 8, 8, 1e-6, True)
    assert out.shape == (B, T, H * 8) and out.dtype == torch.float32


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("causal", [False, True])
def test_fused_kernels_step_by_step(standin, dtype, shape, causal):
    # Only the stand-in's device arithmetic is known exactly; with it the
    # kernels' result is determined to the last bit.
    B, T, H, R, hd = shape
    q, u, g = bolt_inputs(B, T, H, R, dtype, seed=5, q_scale=2.0)
    out = standin.bolt_full_fused_cuda(q, u, g, H, R, hd, 1e-3, causal)
    assert_bitwise_equal(out, bolt_kernels_model(q, u, g, H, R, hd, 1e-3, causal,
                                                  standin.device_math))


# The inference kernel's bits, recorded from the stand-in with fixed seeds
# before its key step was reworked: the rework may change how the loop is
# compiled, never a bit of what it computes. (B, T, heads, head_dim) fixed,
# every dtype, causal or not, heads of 1, 33 and 64 features.
INFERENCE_DIGESTS = Path(__file__).parent / "data" / "bolt_inference_digests.json"


def inference_digest_inputs(dtype, causal, R):
    gen = torch.Generator().manual_seed(R * 10 + causal)
    q, u, g = (torch.randn(2, 37, 3 * R, generator=gen, dtype=torch.float64) for _ in range(3))
    return (2 * q).to(dtype), u.to(dtype), g.to(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("R", [1, 33, 64])
def test_fused_inference_bits_are_the_recorded_ones(standin, dtype, causal, R):
    q, u, g = inference_digest_inputs(dtype, causal, R)
    out = standin.bolt_full_fused_cuda(q, u, g, 3, R, 48, 1e-3, causal)
    digest = hashlib.sha256(out.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest()
    name = str(dtype).removeprefix("torch.")
    assert digest == json.loads(INFERENCE_DIGESTS.read_text())[f"{name} causal={causal} R={R}"]


def meta(*shape, dtype=torch.float32):
    return torch.empty(*shape, dtype=dtype, device="meta")  # never a device tensor


# (q, u, g, heads, latent_dim, head_dim, message) of the fused host function:
# each check, and which one wins when two fail at once.
FUSED_CHECKS = [
    (meta(2, 3, 8), F32, F32, 2, 4, 4, "fused Bolt requires CUDA tensors"),
    (F32, meta(2, 3, 8), F32, 2, 4, 4, "fused Bolt requires CUDA tensors"),
    (F32, F32, meta(5, 5), 2, 4, 4, "fused Bolt requires CUDA tensors"),  # before the shapes
    (torch.empty(3, 8), torch.empty(3, 8), torch.empty(3, 8), 2, 4, 4,
     "q/u/g shapes must match [B,T,H*R]"),
    (F32, torch.empty(2, 3, 4), F32, 2, 4, 4, "q/u/g shapes must match [B,T,H*R]"),
    (F32, F32, torch.empty(2, 4, 8, dtype=torch.float16), 2, 4, 4,
     "q/u/g shapes must match [B,T,H*R]"),  # before the dtypes
    (F32, F16, F32, 2, 3, 4, "q/u/g dtypes must match"),  # before the width
    (F32, F32, F32, 2, 3, 4, "q last dimension mismatch"),
    (F32, F32, F32, -2, 4, 4, "q last dimension mismatch"),
    (F32, F32, F32, -2, -4, 4, "latent_dim must be in 1..64"),  # (-2) * (-4) is the width
    (EMPTY_WIDTH, EMPTY_WIDTH, EMPTY_WIDTH, 2**62, 4, 4,
     "q last dimension mismatch"),  # the product wraps to 0 in 64 bits
    (F32, F32, F32, 1, 65, 4, "q last dimension mismatch"),  # before the latent_dim range
    (F32, F32, F32, 2, 0, 4, "q last dimension mismatch"),
    (torch.empty(2, 3, 0), torch.empty(2, 3, 0), torch.empty(2, 3, 0), 2, 0, 4,
     "latent_dim must be in 1..64"),
    (torch.empty(1, 2, 130), torch.empty(1, 2, 130), torch.empty(1, 2, 130), 2, 65, 4,
     "latent_dim must be in 1..64"),
    (torch.empty(2, 3, 0), torch.empty(2, 3, 0), torch.empty(2, 3, 0), 0, 4, 4,
     "invalid Bolt dimensions"),
    (F32, F32, F32, 2, 4, 0, "invalid Bolt dimensions"),
    (F32, F32, F32, 2, 4, -16, "invalid Bolt dimensions"),
]


@pytest.mark.parametrize("q,u,g,heads,latent_dim,head_dim,message", FUSED_CHECKS)
def test_fused_checks_in_order(standin, q, u, g, heads, latent_dim, head_dim, message):
    # Checks raise before any launch. The module is called directly: the
    # fixture's cross-order check would copy the arguments, and meta tensors
    # have no values to copy.
    with pytest.raises(RuntimeError) as info:
        standin.raw.bolt_full_fused_cuda(q, u, g, heads, latent_dim, head_dim, 1e-6, False)
    assert str(info.value) == message


@pytest.mark.parametrize("B,T,heads,latent_dim", [
    (2**31 - 1, 1, 1, 1),        # exactly at the grid limit
    (2**31, 1, 1, 1),            # one row past it
    (2**20, 2**10, 2, 64),       # 2^31 rows of 64 features
    (1, 2**40, 2**20, 1),        # far beyond it
])
def test_fused_refuses_rows_beyond_the_grid(standin, B, T, heads, latent_dim):
    # Expanded views: the check must come before any copy or allocation (and
    # the module is called directly, as the cross-order check would copy them).
    # The backward first, with float64 statistics, which it refuses after the
    # row count: at the limit the statistics are what is refused, past it the
    # rows; a limit one row too wide fails here, before the forward would
    # start to copy gigabytes.
    rows = B * T * heads
    x = torch.zeros(1, 1, 1).expand(B, T, heads * latent_dim)
    stats = torch.zeros(1, 1, 1, dtype=torch.float64).expand(B, T, heads)
    too_many = f"fused Bolt supports at most 2147483647 rows (B*T*heads), got {rows}"
    with pytest.raises(RuntimeError) as info:
        standin.raw.bolt_fused_backward_cuda(x, x, x, x, x, stats, heads, latent_dim, 8, 1e-6,
                                             False)
    assert str(info.value) == (too_many if rows > 2**31 - 1 else
                               "row statistics must be float32 of shape [B,T,heads]")
    if rows > 2**31 - 1:
        with pytest.raises(RuntimeError) as info:
            standin.raw.bolt_full_fused_cuda(x, x, x, heads, latent_dim, 8, 1e-6, False)
        assert str(info.value) == too_many


@pytest.mark.parametrize("dtype,type_name", [(torch.int32, "Int"), (torch.int64, "Long"),
                                             (torch.float8_e4m3fn, "Float8_e4m3fn")])
@pytest.mark.parametrize("shape", [(2, 3, 8), (0, 3, 8), (2, 0, 8)])
def test_fused_other_dtypes_pass_checks_and_are_not_implemented(standin, dtype, type_name,
                                                                shape):
    # Inputs without rows too: the dtype is refused before the empty result.
    x = torch.zeros(*shape, dtype=dtype)
    with pytest.raises(NotImplementedError) as info:
        standin.bolt_full_fused_cuda(x, x, x, 2, 4, 4, 1e-6, False)
    assert str(info.value) == f"\"vision_bolt_full_fused_cuda\" not implemented for '{type_name}'"


# ------------------------------------------- the router with device tensors
# The stand-in's bolt_full_fused is the product's router with its CPU tensors
# in the part of CUDA tensors: they take the fused path, others bolt_full.

@pytest.mark.parametrize("grad", [False, True], ids=["no_grad", "grad"])
def test_router_refuses_wide_heads_on_the_device_before_any_check(standin, grad):
    # A call that records a gradient fails as the same call without one.
    q, u, g = bolt_inputs(1, 2, 1, 64, torch.float32)
    q.requires_grad_(grad)
    for args in [(q, u, g, 1, 65), (q, u[:, :1], torch.empty(3), 7, 65),
                 (q, meta(1, 2, 64), g.int(), 1, 2**40)]:
        with pytest.raises(RuntimeError) as info:
            standin.raw.bolt_full_fused(*args, 8, 1e-6, False)  # meta: no cross-order copy
        assert str(info.value) == "fused CUDA Bolt currently supports latent_dim <= 64"


def test_router_sends_device_tensors_to_the_fused_path(standin):
    q, u, g = bolt_inputs(2, 9, 2, 64, torch.float16)
    assert_bitwise_equal(standin.bolt_full_fused(q, u, g, 2, 64, 64, 1e-6, True),
                         standin.bolt_full_fused_cuda(q, u, g, 2, 64, 64, 1e-6, True))
    # latent_dim = 0 passes the router and fails in the host function.
    with pytest.raises(RuntimeError, match=r"^q last dimension mismatch$"):
        standin.bolt_full_fused(q, u, g, 2, 0, 64, 1e-6, True)


def test_router_sends_other_tensors_to_bolt_full(standin):
    # q off the device: bolt_full, whatever u and g are, wide heads included.
    # Meta tensors: the module itself, without the fixture's cross-order copies.
    out = standin.raw.bolt_full_fused(meta(2, 5, 130), meta(2, 5, 130), meta(2, 5, 130), 2, 65,
                                      65, 1e-6, True)
    assert out.device.type == "meta" and out.shape == (2, 5, 130)
    with pytest.raises(RuntimeError) as info:
        standin.raw.bolt_full_fused(meta(2, 5, 8), F32.new_empty(2, 5, 8), meta(2, 5, 8), 2, 4, 4,
                                1e-6, True)
    assert str(info.value) == "q/u/g devices must match"
