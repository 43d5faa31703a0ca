"""What the vision operators (and their CUDA host functions) must do with a
call: sincos2d, add_sincos2d, scan_reorder, unpatchify, patchify_layout,
Bolt and perspective_norm."""

import math

import torch

from helpers.references import (add_sincos_model, bolt_device_bound, bolt_reference,
                        patchify_reference, perspective_norm_model, scan_order,
                        sincos_table_model, sincos_table_reference, unit_roundoff,
                        unpatchify_reference)
from helpers.support import BOLT_FUSED_TOL, BOLT_TOL, STORE_TOL

from .cases import INT64_MAX
from .verdicts import (FLOAT8, FLOATS, Verdict, bits_problem, close_problem, eps_is_plain,
                       nan_may_spread, refuse, result_verdict, rounded_problem, tol_bound)


def _vision_dtype(t, ctx):
    """None if the dtype is one the operator computes in; else a verdict."""
    if t.dtype in FLOATS:
        return None
    if t.dtype in FLOAT8:
        return "float8"
    return refuse(f"{t.dtype} is not floating point", empty_is_harmless=True)


def sem_sincos2d(a, ctx):
    ref, h, w = a["reference"], a["height"], a["width"]
    if ref.dim() < 1:
        return refuse("reference without dimensions")
    dtype_verdict = _vision_dtype(ref, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict
    D = ref.shape[-1]
    # The host functions run the operator's checks too.
    if h < 1 or w < 1 or D < 1:
        return refuse("grid or width not positive")
    if dtype_verdict == "float8":
        return result_verdict(ctx, (h * w, D), ref.dtype, None, reason="float8")

    def values(out):
        if ctx.device_math:
            return rounded_problem(out, *sincos_table_model(h, w, D))
        exact = sincos_table_reference(h, w, D).double()
        return close_problem(out, exact, tol_bound(exact, STORE_TOL[ref.dtype]))
    return result_verdict(ctx, (h * w, D), ref.dtype, values)


def _token_grid(a, ctx):
    """Checks shared by add_sincos2d and scan_reorder: a verdict, or None."""
    x, h, w = a["x"], a["height"], a["width"]
    if x.dim() != 3:
        return refuse("x must have three dimensions")
    if h < 1 or w < 1:
        return refuse("grid not positive")
    if x.shape[1] != h * w:
        return refuse(f"{x.shape[1]} tokens, but height*width = {h * w}")
    return None


def sem_add_sincos2d(a, ctx):
    x, h, w = a["x"], a["height"], a["width"]
    verdict = _token_grid(a, ctx)
    if verdict:
        return verdict
    dtype_verdict = _vision_dtype(x, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict
    if dtype_verdict == "float8":
        return result_verdict(ctx, tuple(x.shape), x.dtype, None, reason="float8")
    D = x.shape[2]

    def values(out):
        if ctx.device_math:
            return rounded_problem(out, *add_sincos_model(x, h, w))
        table = sincos_table_reference(h, w, D).double()
        exact = x.double() + table
        u = unit_roundoff(x.dtype)
        # The table (good to STORE_TOL) rounded to the dtype, then the sum rounded.
        bound = (tol_bound(table, STORE_TOL[torch.float32]) + 2 * u * table.abs()
                 + 2 * u * exact.abs() + 1e-30)
        return close_problem(out, exact, bound)
    return result_verdict(ctx, tuple(x.shape), x.dtype, values)


def sem_scan_reorder(a, ctx):
    x, h, w, kind, phase = a["x"], a["height"], a["width"], a["scan_kind"], a["phase"]
    inverse = a.get("inverse", False)
    verdict = _token_grid(a, ctx)
    if verdict:
        return verdict
    if not 0 <= kind <= 3:
        return refuse(f"scan_kind {kind}")
    dtype_verdict = _vision_dtype(x, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict

    def values(out):
        order = torch.tensor(scan_order(h, w, kind, phase), dtype=torch.long)
        src = x.resolve_neg()
        if inverse:
            expected = torch.empty_like(src, memory_format=torch.contiguous_format)
            expected[:, order] = src
        else:
            expected = src[:, order]
        return bits_problem(out, expected)
    return result_verdict(ctx, tuple(x.shape), x.dtype, values, optional=dtype_verdict == "float8")


def sem_unpatchify(a, ctx):
    x, gh, gw, p, c = a["patches"], a["gh"], a["gw"], a["patch"], a["channels"]
    if x.dim() != 3:
        return refuse("patches must have three dimensions")
    if min(gh, gw, p, c) < 1:
        return refuse("grid, patch or channels not positive")
    if x.shape[1] != gh * gw:
        return refuse(f"{x.shape[1]} patches, grid of {gh * gw}")
    if x.shape[2] != p * p * c:
        return refuse(f"{x.shape[2]} features, patch*patch*channels = {p * p * c}")
    dtype_verdict = _vision_dtype(x, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict
    B = x.shape[0]
    dims = (B, c, gh * p, gw * p)

    def values(out):
        if out.numel() == 0:
            return None
        return bits_problem(out, unpatchify_reference(x.resolve_neg(), gh, gw, p, c))
    return result_verdict(ctx, dims, x.dtype, values, optional=dtype_verdict == "float8")


def sem_patchify_layout(a, ctx):
    image, p = a["image"], a["patch"]
    if image.dim() != 4:
        return refuse("image must have four dimensions")
    if p < 1:
        return refuse("patch not positive")
    B, C, H, W = image.shape
    cropped = H % p or W % p
    if cropped and not ctx.host:
        return refuse("image size not divisible by patch")
    dtype_verdict = _vision_dtype(image, ctx)
    if isinstance(dtype_verdict, Verdict):
        return dtype_verdict
    gh, gw = H // p, W // p
    dims = (B, gh * gw, p * p * C)
    # Without channels there are no features, but patch*patch alone may not
    # fit 64 bits: an implementation computing it first may refuse.
    optional_for_zero = C == 0 and p * p > INT64_MAX

    def values(out):
        if out.numel() == 0:
            return None
        # The host function takes the whole patches of a larger image.
        return bits_problem(out, patchify_reference(image.resolve_neg(), p))
    return result_verdict(ctx, dims, image.dtype, values,
                          reason="image cropped to whole patches" if cropped else "valid call",
                          optional=dtype_verdict == "float8" or optional_for_zero)


def sem_bolt(a, ctx):
    q, u, g = a["q"], a["u"], a["g"]
    heads, R, head_dim, eps, causal = (a["heads"], a["latent_dim"], a["head_dim"], a["eps"],
                                       a["causal"])
    # On the stand-in, CPU tensors are device tensors: the router sends them
    # to the fused path (refusing wide heads before anything else), and the
    # host function is that path.
    router = ctx.family == "standin" and ctx.name == "bolt_full_fused"
    fused = ctx.host or (router and not ctx.meta)
    if router and not ctx.meta and R > 64:
        return refuse("fused Bolt: latent_dim > 64")
    if ctx.host and "meta" in ctx.devices:
        return refuse("fused Bolt needs device tensors")
    if q.dim() != 3 or u.dim() != 3 or g.dim() != 3:
        return refuse("q/u/g must have three dimensions")
    if u.shape != q.shape or g.shape != q.shape:
        return refuse("q/u/g shapes differ")
    if min(heads, R, head_dim) < 1:
        return refuse("invalid Bolt dimensions")
    if q.shape[2] != heads * R:
        return refuse(f"width {q.shape[2]} is not heads*latent_dim = {heads * R}")
    if u.dtype != q.dtype or g.dtype != q.dtype:
        return refuse("q/u/g dtypes differ")
    B, T = q.shape[0], q.shape[1]
    if fused:
        if R > 64:
            return refuse("fused Bolt: latent_dim > 64")
        if B * T * heads > 2 ** 31 - 1:
            return refuse("fused Bolt: rows beyond the grid")
        if q.dtype not in FLOATS:
            return refuse(f"fused Bolt in {q.dtype}", empty_is_harmless=True)
    if q.dtype not in FLOATS:
        return result_verdict(ctx, tuple(q.shape), None, None, element_size=16,
                              reason=f"Bolt in {q.dtype}")
    if not eps_is_plain(eps):
        return result_verdict(ctx, tuple(q.shape), q.dtype, None, reason="eps outside [0, 1]")

    def values(out):
        exact = bolt_reference(q, u, g, heads, R, head_dim, eps, causal)
        tol = dict(BOLT_TOL[q.dtype])
        if fused:
            tol = {k: tol[k] + BOLT_FUSED_TOL[q.dtype][k] for k in tol}
        # The tolerances hold for heads of at most 64 features and head_dim >=
        # latent_dim: wider heads and smaller scales give larger scores.
        factor = max(1.0, math.sqrt(R / head_dim)) * max(1.0, R / 64)
        bound = tol_bound(exact, tol, factor)
        if fused:
            # Beyond unit-scale data, the device term as the data gives it
            # (with a margin for what a first-order bound leaves out).
            device = bolt_device_bound(q, u, g, heads, R, head_dim, eps, causal, exact)
            bound = torch.maximum(bound, tol_bound(exact, BOLT_TOL[q.dtype], factor)
                                  + 1.25 * device)
        return close_problem(out, exact, bound,
                             nan_ok=not fused and nan_may_spread(q.dtype, (q, u, g)))
    return result_verdict(ctx, tuple(q.shape), q.dtype, values)


def sem_perspective_norm(a, ctx):
    x, weight, bias, groups, eps = a["x"], a["weight"], a["bias"], a["groups"], a["eps"]
    if x.dim() < 2:
        return refuse("x of rank below 2")
    C = x.shape[-1]
    if groups < 1 or C % groups:
        return refuse("invalid groups")
    gd = C // groups
    if weight.dim() != 2 or tuple(weight.shape) != (groups, gd):
        return refuse("weight shape")
    if bias.shape != weight.shape:
        return refuse("bias shape")
    if not all(t.dtype in FLOATS for t in (x, weight, bias)):
        return result_verdict(ctx, tuple(x.shape), None, None, element_size=16,
                              reason="dtypes outside the four floating ones")
    dtype = torch.promote_types(torch.promote_types(x.dtype, weight.dtype), bias.dtype)
    if not eps_is_plain(eps):
        return result_verdict(ctx, tuple(x.shape), dtype, None, reason="eps outside [0, 1]")

    def values(out):
        if out.numel() == 0:
            return None
        exact, bound = perspective_norm_model(x, weight, bias, groups, eps, dtype)
        return close_problem(out, exact, bound)
    return result_verdict(ctx, tuple(x.shape), dtype, values)
