"""Shared test helpers that are not references (those are in references.py):
dtypes, tolerances and assertions."""

import torch

import tessarn  # noqa: F401  (registers torch.ops.tessarn_imaging_core)

ops = torch.ops.tessarn_imaging_core

DTYPES = [torch.float64, torch.float32, torch.float16, torch.bfloat16]

# CPU implementations against a float32 reference: one rounding to the dtype
# (float64 keeps float32 values), half a unit of the dtype relative (2^-24,
# 2^-11, 2^-8), with margin for the reference's own libm roundings.
STORE_TOL = {
    torch.float64: dict(rtol=1e-6, atol=1e-6),
    torch.float32: dict(rtol=1e-6, atol=1e-6),
    torch.float16: dict(rtol=1e-3, atol=1e-3),
    torch.bfloat16: dict(rtol=8e-3, atol=8e-3),
}


# ------------------------------------------------------------- assertions

def assert_rounded_once(actual, exact, bound):
    """`actual` holds float32 values within `bound` of `exact`, each rounded
    once to actual.dtype (float64 keeps them as they are)."""
    exact = torch.as_tensor(exact, dtype=torch.float64)
    bound = torch.as_tensor(bound, dtype=torch.float64).expand_as(exact)
    assert actual.shape == exact.shape, (actual.shape, exact.shape)
    got = actual.to(torch.float64)
    finite = torch.isfinite(exact)
    # Rounding to float32 and then to the dtype is monotonic: a float32 value
    # in [exact - bound, exact + bound] rounds into [lo, hi].
    lo = torch.where(finite, exact - bound, exact).to(torch.float32).to(actual.dtype).double()
    hi = torch.where(finite, exact + bound, exact).to(torch.float32).to(actual.dtype).double()
    ok = ((lo <= got) & (got <= hi)) | (torch.isnan(exact) & torch.isnan(got))
    if actual.dtype == torch.float64:
        ok &= (got.float().double() == got) | torch.isnan(got)
    if not bool(ok.all()):
        bad = (~ok).nonzero()[:5].tolist()
        rows = [f"  at {tuple(i)}: got {got[tuple(i)].item()!r}, allowed "
                f"[{lo[tuple(i)].item()!r}, {hi[tuple(i)].item()!r}] around "
                f"{exact[tuple(i)].item()!r} +- {bound[tuple(i)].item():.3g}" for i in bad]
        raise AssertionError(f"{int((~ok).sum())} of {ok.numel()} values outside the rounded "
                             f"model interval ({actual.dtype}):\n" + "\n".join(rows))


def assert_bitwise_equal(actual, expected):
    assert actual.dtype == expected.dtype
    assert actual.shape == expected.shape
    if actual.dtype in (torch.float16, torch.bfloat16):
        actual, expected = actual.view(torch.int16), expected.view(torch.int16)
    torch.testing.assert_close(actual, expected, rtol=0, atol=0, equal_nan=True)


# --------------------------------------------------- the micro-virtual FFN

# Between an FFN entry point on its fused path (the SiLU stage computed in
# float32 and rounded once, on the device model) and on its composed path
# (ATen operators in the dtype: SiLU rounded, then the product rounded), both
# followed by the same matrix products, with unit-scale inputs and outputs.
# - float16 and bfloat16: the composed path rounds each hidden activation once
#   more than the fused one, up to one unit roundoff u of the dtype relative
#   (2^-11 and 2^-8); the down projection sums H such errors with random signs
#   and weights of size 1/sqrt(H), so the output moves by a few u. The bounds
#   are 20 u (float16, 1e-2) and 15 u (bfloat16, 6e-2).
# - float32: the device model's SiLU error (3.5 ulp, 4e-7 relative) and the
#   composed path's float32 roundings, carried through two products: far
#   below 1e-5.
# - float64: the fused stage is float32 while the composed path is float64:
#   the difference is the float32 rounding of the hidden activations (6e-8
#   relative) plus the device model's error, through the down projection:
#   1e-5 as for float32.
FUSED_VS_COMPOSED_TOL = {
    torch.float64: dict(rtol=1e-5, atol=1e-5),
    torch.float32: dict(rtol=1e-5, atol=1e-5),
    torch.float16: dict(rtol=1e-2, atol=1e-2),
    torch.bfloat16: dict(rtol=6e-2, atol=6e-2),
}


# ------------------------------------------------------------------ Bolt
# Both tables hold for unit-scale inputs (q, u, g drawn from N(0, 1), so |u| and
# |q| stay below about 4.5 and |c| = |u (1 + tanh g)| below 9), at most 64
# features per head and head_dim >= latent_dim, so that the scores stay within
# a few units. The errors scale with the data, not with the output: an output
# row is a weighted mean of content rows and may be near 0 by cancellation, so
# each table is mostly absolute.

# bolt_full against an exact (float64) evaluation of its definition.
# - float64 and float32: the scores, rho and the softmax are float32 (relative
#   error a few 2^-24 per weight, times |c| <= 9: about 1e-6).
# - float16 (unit roundoff u = 2^-11): the composite rounds tanh(g), 1 + tanh,
#   c, the score products (|q . c| up to about 40, so 40u before the scale
#   rho / sqrt(head_dim) ~ 1/8), the weights and the output to the dtype. The
#   score error moves each weight by up to twice itself in relative terms,
#   spread over |c| <= 9: in all about 20u = 1e-2.
# - bfloat16 (u = 2^-9): the same, but the CPU's bfloat16 matrix products are
#   good to one ulp (2u), not half an ulp: 40u = 8e-2.
BOLT_TOL = {
    torch.float64: dict(rtol=1e-5, atol=2e-5),
    torch.float32: dict(rtol=1e-5, atol=2e-5),
    torch.float16: dict(rtol=1e-2, atol=1e-2),
    torch.bfloat16: dict(rtol=8e-2, atol=8e-2),
}

# The fused kernels against bolt_full: the device arithmetic plus what the
# composite rounds and the kernels do not.
# - Device arithmetic (every dtype). tanh.approx is good to 2^-11 relative, so
#   each c moves by up to 2^-11 |u| <= 2.2e-3; that enters the output directly
#   (a weighted mean of the c) and once more through the scores (rho . q . c
#   over up to 64 features, scaled by 1/sqrt(head_dim)): together at most
#   4e-3 absolute, and 2^-11 ~ 5e-4 relative. exp is ex2.approx of the float
#   product x log2(e), (2 + floor(1.173 |x|)) ulp: 13 ulp (1.5e-6 relative)
#   per weight for score differences |x| < 10; division and reciprocal 2 ulp;
#   rsqrt 2^-22.9: all far below the tanh term. Subnormals are flushed, which
#   unit-scale data never reaches; the 1e-20 clamp never binds (the largest
#   key contributes exp(0) = 1 to the normaliser).
# - float64 and float32: the kernels work in float32 like the composite's
#   attention; rho from unrounded products, the float32 dot products, the
#   single-precision scale and unrounded weights differ by float32 roundings
#   only (about 1e-6). Total: the device term.
# - float16 and bfloat16: the composite's own roundings to the dtype (BOLT_TOL),
#   which the kernels skip, plus the device term: 1e-2 + 4e-3 and 8e-2 + 4e-3,
#   with the device term's relative part.
BOLT_FUSED_TOL = {
    torch.float64: dict(rtol=5e-4, atol=4e-3),
    torch.float32: dict(rtol=5e-4, atol=4e-3),
    torch.float16: dict(rtol=1.05e-2, atol=1.4e-2),
    torch.bfloat16: dict(rtol=8.05e-2, atol=8.4e-2),
}

# The fused route's gradients (the backward kernels on the device model)
# against float64 autograd of the definition, for the unit-scale data above.
# tanh.approx's 2^-11 relative error moves every c, which enters each
# gradient as a value, as a key (through the scores, hence the weights) and
# through rho, and moves the gate's factors 1 + tanh and 1 - tanh^2: four
# such terms, each at most 2^-11 of the gradient's scale. Half-precision
# content is stored rounded (u, the dtype's unit roundoff) and read back by
# the kernels in the same places, and each gradient is rounded once (u
# relative). exp, rsqrt and the float32 sums add a few 2^-24, far below.
def bolt_grad_bound(references, dtype):
    """(atol, rtol) for the fused route's gradients against their float64
    references, all three: the scale is the largest of them, since one
    gradient may cancel to zero (dq of a single key) while the errors that
    reach it are of the others' size."""
    u = torch.finfo(dtype).eps / 2 if dtype in (torch.float16, torch.bfloat16) else 2.0 ** -24
    scale = max((float(r.abs().max()) for r in references if r is not None and r.numel()),
                default=0.0)
    return 4 * (2.0 ** -11 + u) * scale + 1e-6, 2 * u


# perspective_norm against torch.nn.functional.group_norm applied in float32
# to the last dimension, followed by the same affine in the dtype. Both take
# float32 statistics, in different orders: the normalised values (|norm| up to
# about 4 here) differ by a few float32 ulps, which the affine (|weight| up to
# about 2) carries to outputs of up to 8: 1e-5 for float64 and float32. In
# float16 and bfloat16 such a difference can move the normalised value to the
# neighbouring representable one, an ulp of |norm * weight| <= 8, i.e. 16u
# absolute (u = 2^-11 and 2^-9), and the product and sum round again: 4u
# relative.
PERSPECTIVE_NORM_TOL = {
    torch.float64: dict(rtol=1e-5, atol=1e-5),
    torch.float32: dict(rtol=1e-5, atol=1e-5),
    torch.float16: dict(rtol=2e-3, atol=8e-3),
    torch.bfloat16: dict(rtol=8e-3, atol=3.2e-2),
}


# ------------------------------------------------------ the state-aware FFN
# The two state-aware passes, for the unit-scale data of builders.py (every
# pre-activation and output of size about 1; rows of up to 300 terms in the
# products; 4 refinement steps). Unit roundoff u: 2^-53, 2^-24, 2^-11
# (float16) and 2^-8 (bfloat16).
#
# Composed path (ATen in the dtype) against the references (references.py),
# which evaluate the same formulas in float64 on the same rounded inputs:
# - float64: the two differ by float64 roundings in a different grouping (the
#   products' fused bias, sums of up to 300 terms), about 1e-15; the float32
#   ESA magnitude and RMS normalisation are taken by both in the same
#   float32 steps. 1e-12.
# - float32: every operation rounds; a few dozen roundings and the products'
#   sums give about 2e-6 at most (measured). 1e-5.
# - float16 and bfloat16: each operation rounds to the dtype, and the virtual
#   pass carries the rounded state through 4 gated residual steps; measured
#   up to 11u (5.5e-3, float16) and 12u (4.5e-2, bfloat16) over 12 seeds.
#   20u: 1e-2 and 8e-2.
STATE_COMPOSED_TOL = {
    torch.float64: dict(rtol=1e-12, atol=1e-12),
    torch.float32: dict(rtol=1e-5, atol=1e-5),
    torch.float16: dict(rtol=1e-2, atol=1e-2),
    torch.bfloat16: dict(rtol=8e-2, atol=8e-2),
}
# Fused path (its element-wise stages in float32 on the device model, rounded
# once) against the composed path of the same dtype:
# - float64 and float32: float32 stages with sigma, tanh and rsqrt a few ulp
#   from exact, against float64 or float32 ATen: measured 5e-7. 1e-5.
# - float16 and bfloat16: the composed path's own roundings, as above, which
#   the fused stages skip: measured up to 8u (3.9e-3) and 10u (3.9e-2). 20u:
#   1e-2 and 8e-2.
STATE_FUSED_VS_COMPOSED_TOL = {
    torch.float64: dict(rtol=1e-5, atol=1e-5),
    torch.float32: dict(rtol=1e-5, atol=1e-5),
    torch.float16: dict(rtol=1e-2, atol=1e-2),
    torch.bfloat16: dict(rtol=8e-2, atol=8e-2),
}
