"""Shared test helpers: dtypes, tolerances, and the two execution targets of
the CUDA code (a CPU run of the real operator, and the stand-in)."""

import numpy as np
import torch

import tessarn  # noqa: F401  (registers torch.ops.tessarn_imaging_core)

ops = torch.ops.tessarn_imaging_core

DTYPES = [torch.float64, torch.float32, torch.float16, torch.bfloat16]

# How far a value computed in float32 may end up from a float32 reference once
# stored in each dtype: one rounding to the dtype (float64 keeps float32 values).
STORE_TOL = {
    torch.float64: dict(rtol=1e-6, atol=1e-6),
    torch.float32: dict(rtol=1e-6, atol=1e-6),
    torch.float16: dict(rtol=1e-3, atol=1e-3),
    torch.bfloat16: dict(rtol=8e-3, atol=8e-3),
}

# What a GPU may add on top: fast-math kernels evaluate exp, sin, cos and
# division with hardware approximations whose absolute error grows with the
# argument (table angles reach the grid size), and flush subnormals.
DEVICE_TOL = {
    torch.float64: dict(rtol=1e-5, atol=5e-5),
    torch.float32: dict(rtol=1e-5, atol=5e-5),
    torch.float16: dict(rtol=2e-3, atol=2e-3),
    torch.bfloat16: dict(rtol=1.6e-2, atol=1.6e-2),
}


# Between a stage computed in float32 and rounded once (the fused kernels) and
# the same stage composed of ATen operators in the dtype itself, after the
# matrix products around it.
FUSED_VS_COMPOSED_TOL = {
    torch.float64: dict(rtol=1e-5, atol=1e-5),
    torch.float32: dict(rtol=1e-5, atol=1e-5),
    torch.float16: dict(rtol=1e-2, atol=1e-2),
    torch.bfloat16: dict(rtol=6e-2, atol=6e-2),
}


def silu_f32(z):
    """SiLU as the fused kernels define it, in float32: z * (1 / (1 + e^-z))."""
    z = z.float()
    return z * torch.reciprocal(1.0 + torch.exp(-z))


def assert_bitwise_equal(actual, expected):
    assert actual.dtype == expected.dtype
    assert actual.shape == expected.shape
    if actual.dtype in (torch.float16, torch.bfloat16):
        actual, expected = actual.view(torch.int16), expected.view(torch.int16)
    torch.testing.assert_close(actual, expected, rtol=0, atol=0, equal_nan=True)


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
