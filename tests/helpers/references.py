"""What the operators must compute, written independently of them in plain
PyTorch and NumPy: the references the tests and the fuzz suite compare
results with, and the models of the device's arithmetic that kernel results
are checked against.

A reference computes the definition (in float64 unless it says otherwise). A
`*_model` function returns (exact, bound): the exact value of what a kernel
computes (float64 math on the float32 operands it loads) and, per element,
how far the device's arithmetic may move it; support.assert_rounded_once
then checks a stored result against that interval rounded to its dtype. Per
dtype this means:
- float32: within the bound of the exact value (the last rounding is part of
  the bound);
- float64: the same float32 value, widened exactly, so also within the bound
  and representable in float32 (a kernel computing in double fails that);
- float16, bfloat16: the interval's ends rounded to the dtype: where the bound
  is small against the dtype's spacing this is one value, so a second rounding
  on the way (an operand or intermediate rounded to the dtype) shows as a value
  outside it.
"""

import math

import numpy as np
import torch
import torch.nn.functional as F

# ------------------------------------------------------- float arithmetic

# A float32 ulp is at most this much of the value it belongs to.
F32_ULP = 2.0 ** -23
F32_HALF_ULP = 2.0 ** -24
# Below this, results are subnormal and the GPU's fast-math code flushes them.
F32_TINY = 2.0 ** -126
# Documented absolute bounds of __sinf and __cosf on [-pi, pi].
SIN_COS_UNIT = 2.0 ** -21.19


def unit_roundoff(dtype):
    return {torch.float64: 2.0 ** -53, torch.float32: 2.0 ** -24, torch.float16: 2.0 ** -11,
            torch.bfloat16: 2.0 ** -8}[dtype]


def spacing(dtype):
    """The distance between a dtype's subnormal numbers: the absolute error
    one rounding may add near zero."""
    info = torch.finfo(dtype)
    return info.tiny * info.eps


def f32_exact(t):
    """A tensor's values as the kernels load them (float32), exactly, in float64."""
    return t.float().double()


# -------------------------------------------------------- sin-cos table

def sincos_table_reference(h, w, D):
    """The position table computed independently with NumPy in float32."""
    f32 = np.float32
    t = np.arange(h * w)
    rows, cols = t // w, t % w

    def block(pos, length, c):
        out = np.zeros((pos.size, c), dtype=f32)
        pairs = c // 2
        if c == 1:
            out[:, 0] = pos.astype(f32) / f32(max(length - 1, 1))
        elif pairs:
            k = np.arange(pairs, dtype=f32)
            inv = np.exp((k * f32(-np.log(10000.0))) / f32(pairs)).astype(f32)
            angle = pos.astype(f32)[:, None] * inv[None, :]
            out[:, :pairs] = np.sin(angle)
            out[:, pairs:2 * pairs] = np.cos(angle)
        return out

    ydim = D // 2
    return torch.from_numpy(np.concatenate([block(rows, h, ydim), block(cols, w, D - ydim)], 1))


def _sin_cos_unit_bound(angle):
    """Error of the device sine/cosine at `angle`: the unit's own error, plus,
    past pi, the turn count x * (1/2pi) losing up to one float32 ulp (and the
    float constant's own rounding)."""
    turns = np.abs(angle) / (2 * np.pi)
    reduction = 2 * np.pi * (np.spacing(turns.astype(np.float32)).astype(np.float64)
                             + turns * 2.0 ** -24)
    return SIN_COS_UNIT + np.where(np.abs(angle) <= np.pi, 0.0, reduction)


def sincos_table_model(h, w, D):
    """(exact, bound): the position table as the kernels compute it, exactly
    (float64 math on the float32 constant -ln 10000), and the model's bound.
    Frequencies: k * K / P with a float32 product and an approximate division
    (2.5 ulp), then exp of that (2 + floor(1.173|x|) ulp, one more for the
    argument's error); the angle's product adds half an ulp; the sine or
    cosine adds its unit error. The one-channel blocks are one approximate
    division (2 ulp)."""
    K = float(np.float32(-np.log(10000.0)))
    t = np.arange(h * w)
    rows, cols = t // w, t % w

    def block(pos, length, c):
        exact = np.zeros((pos.size, c))
        bound = np.zeros((pos.size, c))
        pairs = c // 2
        if c == 1:
            exact[:, 0] = pos / max(length - 1, 1)
            bound[:, 0] = 2 * F32_ULP * exact[:, 0]
        elif pairs:
            x = np.arange(pairs) * K / pairs
            inv = np.exp(x)
            rel_inv = (2.5 * np.abs(x) + 3 + 1.173 * np.abs(x)) * F32_ULP
            angle = pos[:, None] * inv[None, :]
            d_angle = angle * (rel_inv + 0.5 * F32_ULP) * 1.01
            unit = _sin_cos_unit_bound(angle)
            exact[:, :pairs] = np.sin(angle)
            exact[:, pairs:2 * pairs] = np.cos(angle)
            bound[:, :pairs] = bound[:, pairs:2 * pairs] = d_angle + unit
        return exact, bound

    ydim = D // 2
    (ey, by), (ex, bx) = block(rows, h, ydim), block(cols, w, D - ydim)
    return (torch.from_numpy(np.concatenate([ey, ex], 1)),
            torch.from_numpy(np.concatenate([by, bx], 1)))


def add_sincos_model(x, h, w):
    """(exact, bound) of add_sincos2d's kernel: x loaded as float32, the
    table's value added in float32 (half an ulp), rounded once."""
    table, table_bound = sincos_table_model(h, w, x.shape[-1])
    exact = x.float().double() + table
    return exact, table_bound + 0.5 * F32_ULP * (exact.abs() + table_bound) + F32_TINY


# ------------------------------------------------------ token layouts

def scan_order(h, w, kind, phase):
    """Row-major grid index of every position of the scan, written with lists."""
    def snake(vertical):
        if vertical:
            cols = [[r * w + c for r in range(h)] for c in range(w)]
            return [i for c, col in enumerate(cols) for i in (col[::-1] if c % 2 else col)]
        rows = [[r * w + c for c in range(w)] for r in range(h)]
        return [i for r, row in enumerate(rows) for i in (row[::-1] if r % 2 else row)]

    if kind == 0:
        k = phase % 4
        order = snake(k >= 2)
        return order[::-1] if k % 2 else order
    order = list(range(h * w)) if kind == 3 else snake(kind == 2)
    return order[::-1] if phase % 2 else order


def scan_peer(x, h, w, kind, phase, inverse):
    """scan_reorder with index_select and index_copy (differentiable by autograd)."""
    order = torch.tensor(scan_order(h, w, kind, phase))
    if inverse:
        return x.new_zeros(x.shape).index_copy(1, order, x)
    return x.index_select(1, order)


def add_sincos_peer(x, h, w):
    """add_sincos2d as x plus the table, which autograd treats as a constant."""
    return x + torch.ops.tessarn_imaging_core.sincos2d(x, h, w)


def patchify_reference(image, patch):
    """[B, C, H, W] -> [B, tokens, patch * patch * C], the whole patches of the
    image only (the CUDA host function takes those of a larger image)."""
    B, C, H, W = image.shape
    gh, gw = H // patch, W // patch
    return (image[:, :, :gh * patch, :gw * patch].reshape(B, C, gh, patch, gw, patch)
            .permute(0, 2, 4, 3, 5, 1).reshape(B, gh * gw, patch * patch * C))


def unpatchify_reference(patches, gh, gw, patch, channels):
    """[B, gh * gw, patch * patch * channels] -> [B, channels, gh * patch, gw * patch]."""
    B = patches.shape[0]
    return (patches.reshape(B, gh, gw, patch, patch, channels).permute(0, 5, 1, 3, 2, 4)
            .reshape(B, channels, gh * patch, gw * patch))


# ------------------------------------------------------------------ Bolt

def bolt_reference(q, u, g, heads, latent_dim, head_dim, eps, causal):
    """Bolt in float64 from its definition: softmax attention whose keys are
    the gated content scaled by its inverse RMS, and whose values are the
    content. Written out (no fused attention, which would give a row whose
    every score is -inf zeros instead of NaN)."""
    B, T, _ = q.shape

    def by_head(t):
        return t.double().reshape(B, T, heads, latent_dim).transpose(1, 2)

    c = by_head(u) * (1 + torch.tanh(by_head(g)))
    rho = torch.rsqrt(c.square().mean(-1, keepdim=True) + eps)
    scores = (by_head(q) @ (c * rho).transpose(-2, -1)) / math.sqrt(head_dim)
    if causal:
        later = torch.ones(T, T, dtype=torch.bool).triu(1)
        scores = scores.masked_fill(later, -math.inf)
    y = torch.softmax(scores, -1) @ c
    return y.transpose(1, 2).reshape(B, T, heads * latent_dim)


def bolt_stored_content_reference(q, u, g, heads, latent_dim, head_dim, eps, causal):
    """Bolt as the fused route's training operators define it, in float64:
    keys and values are the gated content as stored, computed in float32 and
    rounded to the dtype of q; rho comes from the unrounded product. The
    derivative passes the rounding straight through (the backward takes the
    stored c for the gated value). Returns the output and the row statistic
    log sum_j exp(s_ij), [B, T, heads]."""
    B, T, _ = q.shape

    def by_head(t):
        return t.reshape(B, T, heads, latent_dim).transpose(1, 2)

    v = by_head(u.double()) * (1 + torch.tanh(by_head(g.double())))
    stored = (by_head(u.float()) * (torch.tanh(by_head(g.float())) + 1)).to(q.dtype).double()
    c = v + (stored - v).detach()
    rho = torch.rsqrt(v.square().mean(-1, keepdim=True) + eps)
    scores = (by_head(q.double()) @ (c * rho).transpose(-2, -1)) / math.sqrt(head_dim)
    if causal:
        scores = scores.masked_fill(torch.ones(T, T, dtype=torch.bool).triu(1), -math.inf)
    y = torch.softmax(scores, -1) @ c
    return (y.transpose(1, 2).reshape(B, T, heads * latent_dim),
            torch.logsumexp(scores, -1).transpose(1, 2))


def bolt_device_bound(q, u, g, heads, latent_dim, head_dim, eps, causal, exact):
    """A first-order bound, from the data, of what the device's approximate
    tanh moves in the fused path's output. tanh.approx is good to 2^-11 of
    |tanh|, so each gated feature c = u (1 + tanh g) moves by at most
    dc = 2^-11 |u tanh g|. That reaches the output directly (a weighted mean
    of the c: at most the largest dc) and through every score s = scale *
    rho * (q . c), which the changed c and their changed rho move by ds; a
    weight then moves by p (ds - mean ds), which the values carry at most
    2 max|ds| max|c - y| far. The float32 exp's few ulp per weight add their
    share the same way. Unit-scale data stays within the stated tolerances;
    wide keys, small eps and large scores need this."""
    B, T, _ = q.shape
    R = latent_dim

    def by_head(t):
        return t.double().reshape(B, T, heads, R).transpose(1, 2)  # [B, H, T, R]

    qh, uh, gh = by_head(q), by_head(u), by_head(g)
    tanh = torch.tanh(gh)
    c = uh * (1 + tanh)
    dc = 2.0 ** -11 * (uh * tanh).abs()
    rho = torch.rsqrt(c.square().mean(-1) + eps)                       # [B, H, T]
    drho = rho ** 3 * (c.abs() * dc).sum(-1) / R
    scale = 1.0 / math.sqrt(head_dim)
    dots = qh @ c.transpose(-2, -1)                                    # [B, H, Tq, Tk]
    ds = scale * (rho.unsqueeze(-2) * (qh.abs() @ dc.transpose(-2, -1))
                  + dots.abs() * drho.unsqueeze(-2))
    scores = scale * rho.unsqueeze(-2) * dots
    if causal:
        later = torch.ones(T, T, dtype=torch.bool).triu(1)
        ds = ds.masked_fill(later, 0.0)
        scores = scores.masked_fill(later, 0.0)
    # ex2.approx of the float product: (2 + floor(1.173 |x|)) ulp per weight.
    exp_rel = (2 + 1.173 * 2 * scores.abs().amax(-1)) * 2.0 ** -23     # [B, H, Tq]
    y = exact.double().reshape(B, T, heads, R).transpose(1, 2)
    spread = c.abs().amax(-2, keepdim=True) + y.abs()                  # >= |c_j - y_i|
    bound = (dc.amax(-2, keepdim=True)
             + 2 * (ds.amax(-1) + exp_rel).unsqueeze(-1) * spread)
    return bound.transpose(1, 2).reshape(B, T, heads * R)


def bolt_order_bound(q, u, g, heads, latent_dim, head_dim, eps, causal, out):
    """How far two float32 evaluations of the fused route's output may lie
    apart when they add the same terms in other orders (the inference
    kernel's warp tree and the tiled forward's sequential multiply-adds), as
    a bound per element from the data. Each score s_ij = scale rho_j (q_i .
    c_j) is within R 2^-24 scale rho_j sum_d |q_id c_jd| of exact in either
    order (a sum of R products), and its exp within (2 + 1.173 |x|) ulp of
    the argument x = s_ij - m_i: a weight's relative difference is at most
    twice both (with the rescalings of a running maximum, below). The normaliser's sum of T weights adds T 2^-24 twice. The
    output, a weighted mean of the c_j, then moves by that much relative
    weight times |c_j - y_i|, plus its own rounding of R + T terms."""
    B, T, _ = q.shape
    R = latent_dim

    def by_head(t):
        return t.double().reshape(B, T, heads, R).transpose(1, 2)  # [B, H, T, R]

    qh, uh, gh = by_head(q), by_head(u), by_head(g)
    c = uh * (1 + torch.tanh(gh))
    rho = torch.rsqrt(c.square().mean(-1) + eps)                       # [B, H, T]
    scale = 1.0 / math.sqrt(head_dim)
    unit = 2.0 ** -24
    score_err = R * unit * scale * rho.unsqueeze(-2) * (qh.abs() @ c.abs().transpose(-2, -1))
    scores = scale * rho.unsqueeze(-2) * (qh @ c.transpose(-2, -1))
    if causal:
        later = torch.ones(T, T, dtype=torch.bool).triu(1)
        score_err = score_err.masked_fill(later, 0.0)
        scores = scores.masked_fill(later, -math.inf)
    spread = (scores.amax(-1, keepdim=True) - scores).masked_fill(scores.isinf(), 0.0)
    # A running maximum that moves n times rescales a weight n times more,
    # each exp good to (2 + 1.173 |dm|) ulp, the moves |dm| adding up to at
    # most the spread: n <= T.
    exp_err = (2 * (T + 1) + 2 * 1.173 * spread) * 2 * unit
    weight_err = 2 * (score_err + exp_err).amax(-1) + 2 * T * unit     # [B, H, Tq]
    y = by_head(out)
    far = (c.abs().amax(-2, keepdim=True) + y.abs())                   # >= |c_j - y_i|
    bound = weight_err.unsqueeze(-1) * far + 2 * (R + T) * unit * c.abs().amax(-2, keepdim=True)
    return bound.transpose(1, 2).reshape(B, T, heads * R)


def bolt_kernels_model(q, u, g, heads, latent_dim, head_dim, eps, causal, device_math):
    """What the two fused kernels compute, operation by operation in float32,
    with the device's approximate functions taken from `device_math` (the
    stand-in's): the result to the last bit.

    Row r = (b*T + t)*heads + h owns R = latent_dim contiguous values; thread
    k of the gate block holds feature k (R <= 64) and the shared sums are
    added in a halving tree; lane l of the attention warp holds features l and
    l + 32, and the dot product is its shuffle-down tree read at lane 0."""
    B, T, _ = q.shape
    R = latent_dim
    rows = B * T * heads
    dtype = q.dtype

    def fma(a, b, c):  # float32 fused multiply-add: exact in float64, one rounding
        return (a.double() * b.double() + c.double()).float()

    def fast(name, x, y=None):
        return device_math(name, x.contiguous(), y)

    # Gate and rho: one block of 64 threads per row.
    u32, g32 = u.reshape(rows, R).float(), g.reshape(rows, R).float()
    v = u32 * (1.0 + fast("fast_tanh", g32))
    c = v.to(dtype)
    smem = torch.zeros(rows, 64)
    smem[:, :R] = fma(v, v, torch.zeros_like(v))
    s = 32
    while s >= 1:
        smem[:, :s] = smem[:, :s] + smem[:, s:2 * s]
        s //= 2
    mean = fast("fast_div", smem[:, 0], torch.full((rows,), float(R)))
    rho = fast("fast_rsqrt", mean + np.float32(eps))

    # Attention: lanes 0..31 of the warp of every query row.
    def lanes(x):  # [rows, R] -> features l and l + 32 of each lane, 0 beyond R
        padded = torch.zeros(x.shape[0], 64)
        padded[:, :R] = x.float()
        return padded[:, :32], padded[:, 32:]

    q0, q1 = lanes(q.reshape(rows, R))
    c_rows = c.reshape(B, T, heads, R)
    rho_rows = rho.reshape(B, T, heads)
    scale = np.float32(1.0) / np.sqrt(np.float32(head_dim))
    t_of_row = torch.arange(T).view(1, T, 1).expand(B, T, heads).reshape(rows)
    m = torch.full((rows,), float("-inf"))
    z = torch.zeros(rows)
    acc0, acc1 = torch.zeros(rows, 32), torch.zeros(rows, 32)
    for j in range(T):
        key = c_rows[:, j:j + 1].expand(B, T, heads, R).reshape(rows, R)
        c0, c1 = lanes(key)
        partial = q0 * c0
        if R > 32:
            partial = torch.where(torch.arange(32) + 32 < R, fma(q1, c1, partial), partial)
        for offset in (16, 8, 4, 2, 1):
            # Lanes whose source is past lane 31 read their own value.
            shifted = torch.cat([partial[:, offset:], partial[:, 32 - offset:]], 1)
            partial = partial + shifted
        dot = partial[:, 0]
        score = torch.tensor(scale) * (rho_rows[:, j:j + 1].expand(B, T, heads).reshape(rows) * dot)
        m_new = torch.maximum(m, score)
        a = torch.where(m.isinf(), torch.zeros(rows), fast("fast_exp", m - m_new))
        e = fast("fast_exp", score - m_new)
        active = (t_of_row >= j) if causal else torch.ones(rows, dtype=torch.bool)
        z = torch.where(active, fma(z, a, e), z)
        acc0 = torch.where(active[:, None], fma(e[:, None], c0, acc0 * a[:, None]), acc0)
        acc1 = torch.where(active[:, None], fma(e[:, None], c1, acc1 * a[:, None]), acc1)
        m = torch.where(active, m_new, m)
    inv = fast("fast_rcp", torch.clamp(z, min=1e-20))
    out = torch.cat([acc0, acc1], 1)[:, :R] * inv[:, None]
    return out.to(dtype).reshape(B, T, heads * R)


# ------------------------------------------------------- perspective_norm

def perspective_norm_reference(x, weight, bias, groups, eps, statistics=torch.float32):
    """group_norm over the last dimension (features to dimension 1) with the
    statistics in `statistics`' dtype, then the affine on the normalised value
    stored in the dtype of x."""
    C = x.shape[-1]
    norm = F.group_norm(x.to(statistics).reshape(-1, C), groups, eps=eps).reshape(x.shape)
    return norm.to(x.dtype) * weight.reshape(C) + bias.reshape(C)


def perspective_norm_model(x, weight, bias, groups, eps, dtype):
    """(exact, bound): the normalisation in float64, and what float32
    statistics (sums of gd rounded terms, the input rounded to float32), the
    rounding of the normalised value to x's dtype and the affine's two
    roundings may move it, per element."""
    C = x.shape[-1]
    gd = C // groups
    shape = tuple(x.shape[:-1]) + (groups, gd)
    x64 = x.double().reshape(shape)
    mean = x64.mean(-1, keepdim=True)
    centred = x64 - mean
    var = centred.square().mean(-1, keepdim=True)
    scale = torch.rsqrt(var + eps)
    norm = centred * scale
    u32 = 2.0 ** -24
    big = x64.abs().amax(-1, keepdim=True)
    e_centred = (2 * gd + 2) * u32 * big                      # mean and rounding of x
    e_var = (gd + 3) * u32 * var + 2 * centred.abs().mean(-1, keepdim=True) * e_centred
    e_scale = scale * (0.5 * e_var * scale.square() + 3 * u32)  # rsqrt's own error too
    e_norm = e_centred * scale + centred.abs() * e_scale + u32 * norm.abs()
    w = weight.double().reshape(groups, gd)
    b = bias.double().reshape(groups, gd)
    exact = norm * w + b
    u_x, u_out = unit_roundoff(x.dtype), unit_roundoff(dtype)
    bound = (w.abs() * (e_norm + 2 * u_x * norm.abs() + spacing(x.dtype))
             + u_out * (norm * w).abs() + u_out * exact.abs() + 2 * spacing(dtype))
    return exact.reshape(x.shape), (1.5 * bound + 1e-300).reshape(x.shape)


# ------------------------------------------------------------ micro FFN

def micro_ffn_reference(x, gate_up_w, down_w):
    """One SiLU-gated block in the dtype of its inputs: gate the first half of
    the packed projection, times its second half, then the down projection."""
    hidden = down_w.shape[-1]
    h = x.reshape(-1, x.shape[-1]) @ gate_up_w.T
    return ((F.silu(h[:, :hidden]) * h[:, hidden:]) @ down_w.T).reshape(x.shape)


class Bounded:
    """A float64 value with a bound on the error a dtype's arithmetic may have
    added, carried through each step of a reference."""

    def __init__(self, value, error):
        self.value, self.error = value, error


def ffn_block(x, gate_up, down, u, hidden_u, tiny):
    """One SiLU-gated block on Bounded x: [N, D] -> [N, D]. u is the unit
    roundoff of the dtype's products, hidden_u that of the gating step, tiny
    the absolute error of a rounding near zero."""
    D = gate_up.shape[1]
    H = down.shape[1]
    G, Dw = gate_up.double(), down.double()
    h = x.value @ G.T
    e_h = (x.error @ G.abs().T + (D + 2) * u * (x.value.abs() @ G.abs().T)
           + (D + 2) * tiny)
    gate, value = h[:, :H], h[:, H:]
    e_gate, e_value = e_h[:, :H], e_h[:, H:]
    s = F.silu(gate)
    e_s = 1.1 * e_gate + 4 * hidden_u * s.abs() + tiny
    hid = s * value
    e_hid = (s.abs() * e_value + value.abs() * e_s + e_s * e_value + 2 * hidden_u * hid.abs()
             + 2 * tiny)
    out = hid @ Dw.T
    e_out = e_hid @ Dw.abs().T + (H + 2) * u * (hid.abs() @ Dw.abs().T) + (H + 2) * tiny
    result = Bounded(out, e_out)
    # The largest value the block's arithmetic may reach (its partial sums
    # included): beyond the dtype's range, it may overflow to infinity.
    result.peak = max(peak(x.value.abs() @ G.abs().T + e_h), peak(hid.abs() + e_hid),
                      peak(hid.abs() @ Dw.abs().T + e_out), getattr(x, "peak", 0.0))
    return result


def peak(t):
    """The largest finite value of t: where an input is NaN or infinite, the
    reference is too, and a result is left free there anyway."""
    finite = t[torch.isfinite(t)]
    return float(finite.max()) if finite.numel() else 0.0


def may_overflow(y, dtype):
    """Whether a Bounded result's arithmetic may have left the dtype's finite
    range: the result is then free (an infinity, or NaN from inf - inf, is as
    right as any finite value)."""
    return not getattr(y, "peak", 0.0) < torch.finfo(dtype).max


# ------------------------------------------------------ state-aware FFN

def state_update_reference(x, esa, prev_esa, prev_state, p):
    """(next_state, scaled_delta, value_pre) from the formulas, in the dtype
    of the inputs except the ESA change's magnitude, which is float32 by
    definition."""
    (x_w, x_b, s_w, esa_c_w, esa_w_w, _, _, depth_c, depth_w, depth_v, retain_logit, _,
     retain_scale, _, a, b, c) = p
    S = prev_state.shape[-1]
    x_proj = x @ x_w.T + x_b
    s_proj = prev_state @ s_w.T
    delta = esa - prev_esa
    # The magnitude in float32 whatever the dtype, then back to the dtype.
    magnitude = torch.sqrt((delta.float() ** 2).mean(-1, keepdim=True) + 1e-6).to(esa.dtype)
    scaled_delta = c * magnitude
    candidate_pre = x_proj[..., :S] + (esa + a * delta) @ esa_c_w.T + s_proj[..., :S] + depth_c
    write_pre = x_proj[..., S:2 * S] + (esa + b * delta) @ esa_w_w.T + s_proj[..., S:] + depth_w
    value_pre = x_proj[..., 2 * S:] + depth_v
    w = torch.sigmoid(write_pre)
    retain = torch.sigmoid(retain_logit - scaled_delta * retain_scale)
    next_state = (1 - w) * (retain * prev_state) + w * torch.tanh(candidate_pre)
    return next_state, scaled_delta, value_pre


def read_reference(next_state, scaled_delta, value_pre, p):
    read_gate = torch.sigmoid(p[11] + scaled_delta * p[13])
    return (next_state * F.silu(value_pre) * read_gate) @ p[5].T + p[6]


def state_aware_reference(x, esa, prev_esa, prev_state, p):
    """[output, next_state] of state_aware_forward_packed."""
    next_state, scaled_delta, value_pre = state_update_reference(x, esa, prev_esa, prev_state, p)
    return [read_reference(next_state, scaled_delta, value_pre, p), next_state]


def virtual_reference(x, esa, prev_esa, prev_state, p, vp, refinements, rms_eps=1e-6):
    """[output, state] of virtual_state_aware_forward_packed: the state update,
    `refinements` gated residual steps, then the read-out of the refined state.
    The RMS normalisation takes float32 statistics, whatever the dtype."""
    norm_w, up_w, up_b, x_cond_w, esa_cond_w, down_w, down_b, pass_embedding, gate_logit = vp
    state, scaled_delta, value_pre = state_update_reference(x, esa, prev_esa, prev_state, p)
    condition = x @ x_cond_w.T + esa @ esa_cond_w.T
    for i in range(refinements):
        s32 = state.float()
        normed = (s32 * torch.rsqrt((s32 ** 2).mean(-1, keepdim=True) + rms_eps)).to(state.dtype)
        hidden = F.silu((normed * norm_w) @ up_w.T + up_b + condition + pass_embedding[i])
        state = state + torch.sigmoid(gate_logit[i]) * (hidden @ down_w.T + down_b)
    return [read_reference(state, scaled_delta, value_pre, p), state]


# ------------------------------------------- the FFN's fused operations

def silu_f64(z):
    return z / (1.0 + torch.exp(-z))


def sigmoid_f64(z):
    return 1.0 / (1.0 + torch.exp(-z))


# The FFN kernels' sigma: CUDA's expf (2 ulp), then 1 + e, the correctly
# rounded reciprocal and the product with z (half an ulp each): 3.5 ulp of
# SiLU at most, as a fraction of its value.
SILU_REL = 3.5 * F32_ULP


def silu_mul_model(gate, value):
    """(exact, bound) of SiLU(gate) * value computed in float32, rounded once."""
    exact = silu_f64(gate.float().double()) * value.float().double()
    return exact, (SILU_REL + 0.5 * F32_ULP) * exact.abs() * 1.01 + F32_TINY


def condition_silu_model(state, x_cond, esa_cond, pass_embedding):
    """(exact, bound) of SiLU(((state + x) + esa) + pass) summed in float32:
    each sum's rounding (half an ulp of the partial sum) moves SiLU by at most
    1.1 times as much, then SiLU's own error."""
    a, b, c = (t.float().double() for t in (state, x_cond, esa_cond))
    d = pass_embedding.float().double().reshape(-1)
    s1, s2 = a + b, a + b + c
    z = s2 + d
    z_bound = 0.5 * F32_ULP * (s1.abs() + s2.abs() + z.abs()) * 1.01
    exact = silu_f64(z)
    return exact, 1.1 * z_bound + SILU_REL * exact.abs() * 1.01 + F32_TINY


# Models of the five kernels of the state-aware FFN (RMS norm, ESA transition,
# state mix, read mix, gated residual), in the form of the SiLU models above.
# The bounds follow each kernel's operations one by one:
# - a float32 operation (+, -, *, fmaf, /, sqrt) rounds once: half an ulp,
#   F32_HALF_ULP of its result;
# - expf is good to 2 ulp, so sigma = rcp_rn(1 + expf(-z)) is good to 3 ulp
#   (2 of e, at most 2.5 of 1 + e, then the reciprocal's half ulp); tanhf to
#   2 ulp; the approximate rsqrt to 2^-22.9 relative;
# - an error dz in the argument of sigma moves it by sigma (1 - sigma) dz;
# - a sum of n non-negative terms in which each term passes k roundings is
#   off by at most k half-ulps of the sum: the RMS kernels' sums of squares
#   pass ceil(W / 256) fused multiply-adds per thread, then the 8 levels of
#   the 256-slot halving tree.
# The 1.01 covers the second-order terms; F32_TINY the results that underflow
# (a sigma of -90 is 0 on the device).

SIGMOID_REL = 3 * F32_ULP
TANH_REL = 2 * F32_ULP
RSQRT_REL = 2.0 ** -22.9
# The constant inside the ESA magnitude's root, as the kernels hold it.
ESA_EPS32 = float(np.float32(1e-6))


def _tree_sum_roundings(width):
    return -(-width // 256) + 8


def rms_norm_model(state, norm_w, eps):
    """(exact, bound) of x * rsqrt(mean(x^2) + float32(eps)) * w per row: the
    mean square off by (sum + division + eps sum) roundings, halved by the
    root, plus rsqrt's own error and the two products."""
    x = f32_exact(state)
    w = f32_exact(norm_w).reshape(-1)
    width = x.shape[-1]
    mean_square = (x * x).sum(-1, keepdim=True) / width
    inv = 1.0 / torch.sqrt(mean_square + float(np.float32(eps)))
    exact = (x * inv) * w
    rel = (_tree_sum_roundings(width) + 2) / 2 * F32_HALF_ULP + RSQRT_REL + 2 * F32_HALF_ULP
    return exact, rel * 1.01 * exact.abs() + F32_TINY


def transition_delta_model(esa_update, previous_esa, candidate_transition, write_transition,
                           delta_scale):
    """[(exact, bound)] of candidate_esa, write_esa and scaled_delta.
    x + a d with d = x - y rounded once and one fused multiply-add; the
    magnitude c sqrt(mean(d^2) + 1e-6f) from the rounded d (twice its error
    in d^2), the sums, the division and the + 1e-6f, halved by the correctly
    rounded root, then its rounding and the product with c."""
    x, y = f32_exact(esa_update), f32_exact(previous_esa)
    a, b, c = (f32_exact(t).reshape(()) for t in (candidate_transition, write_transition,
                                                   delta_scale))
    d = x - y
    results = []
    for factor in (a, b):
        exact = x + factor * d
        results.append((exact, F32_HALF_ULP * (factor.abs() * d.abs() + exact.abs()) * 1.01
                        + F32_TINY))
    width = x.shape[-1]
    exact = c * torch.sqrt((d * d).mean(-1, keepdim=True) + ESA_EPS32)
    rel = (_tree_sum_roundings(width) + 4) / 2 * F32_HALF_ULP + 2 * F32_HALF_ULP
    results.append((exact, rel * 1.01 * exact.abs() + F32_TINY))
    return results


def _per_row(t, like):
    return f32_exact(t).reshape(*like.shape[:-1], 1)


def state_mix_model(candidate_pre, write_pre, previous_state, scaled_delta, retain_logit,
                    retain_delta_scale):
    """(exact, bound) of fmaf(1 - w, g * prev, tanh(cand) * w), w = sigma(write),
    g = sigma(logit - sd * scale) with the product rounded before the
    subtraction. 1 - w loses nothing relative to w's own error but may cancel,
    so the errors are carried as absolute values."""
    cand, write, prev = (f32_exact(t) for t in (candidate_pre, write_pre, previous_state))
    sd = _per_row(scaled_delta, cand)
    logit, scale = f32_exact(retain_logit).reshape(-1), f32_exact(retain_delta_scale).reshape(-1)
    c, w = torch.tanh(cand), sigmoid_f64(write)
    shift = sd * scale
    arg = logit - shift
    g = sigmoid_f64(arg)
    kept = g * prev
    exact = (1 - w) * kept + c * w
    d_w = SIGMOID_REL * w
    d_arg = F32_HALF_ULP * (shift.abs() + arg.abs())
    d_g = g * (1 - g) * d_arg + SIGMOID_REL * g
    d_kept = prev.abs() * d_g + F32_HALF_ULP * kept.abs()
    d_rest = d_w + F32_HALF_ULP * (1 - w).abs()
    d_cw = c.abs() * d_w + w * TANH_REL * c.abs() + F32_HALF_ULP * (c * w).abs()
    bound = (1 - w).abs() * d_kept + kept.abs() * d_rest + d_cw + F32_HALF_ULP * exact.abs()
    return exact, bound * 1.01 + F32_TINY


def read_mix_model(value_pre, next_state, scaled_delta, read_logit, read_delta_scale):
    """(exact, bound) of (silu(value) * next) * sigma(fmaf(sd, scale, logit)):
    SiLU's error, the read gate's (its argument rounded once) and two
    products, all relative."""
    value, state = f32_exact(value_pre), f32_exact(next_state)
    sd = _per_row(scaled_delta, value)
    logit, scale = f32_exact(read_logit).reshape(-1), f32_exact(read_delta_scale).reshape(-1)
    arg = sd * scale + logit
    r = sigmoid_f64(arg)
    exact = (silu_f64(value) * state) * r
    rel = SILU_REL + 2 * F32_HALF_ULP + (1 - r) * F32_HALF_ULP * arg.abs() + SIGMOID_REL
    return exact, rel * 1.01 * exact.abs() + F32_TINY


def residual_gate_model(state, update, gate_logit):
    """(exact, bound) of fmaf(sigma(logit), update, state): sigma's error
    carried by the update, then the one rounding of the fused multiply-add."""
    s, u = f32_exact(state), f32_exact(update)
    g = sigmoid_f64(f32_exact(gate_logit).reshape(-1))
    exact = s + g * u
    return exact, (SIGMOID_REL * g * u.abs() + F32_HALF_ULP * exact.abs()) * 1.01 + F32_TINY


# ------------------------------------------------------------ stand-in

def block_sums_reference(x, threads):
    """Exact (float64) sums of each block's elements, and the bound of a
    float32 halving tree's error on each: one rounding per level, of at most
    half an ulp of the partial sums, which never exceed the sum of |x|."""
    blocks = (x.numel() + threads - 1) // threads
    rows = F.pad(x.double(), (0, blocks * threads - x.numel())).view(blocks, threads)
    levels = max(1, (threads - 1).bit_length())
    return rows.sum(1), levels * 2.0**-24 * rows.abs().sum(1)
