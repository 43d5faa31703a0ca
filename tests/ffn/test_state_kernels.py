"""The fused operations of the state-aware FFN (RMS norm, ESA transition,
state mix, read mix, gated residual), executed on the CPU stand-in (and on a
GPU where their host functions are reachable, see the `device` fixture): each
against the model of its float32 computation rounded once, the worked values,
the argument checks in order, and inputs without rows."""

import numpy as np
import pytest
import torch

from helpers.references import (ESA_EPS32, read_mix_model, residual_gate_model, rms_norm_model,
                        state_mix_model, transition_delta_model)
from helpers.support import DTYPES, assert_rounded_once


def f32(value):
    """A float32 value, as a Python float."""
    return float(np.float32(value))


def randn(*shape, dtype, scale=1.0):
    return (torch.randn(*shape) * scale).to(dtype)


# Widths of 1 (one busy thread), 3 (most threads idle), 256 (one column per
# thread) and 1000 (several per thread), with row counts that fill no
# convenient number of blocks.
ROW_SHAPES = [(7, 1), (5, 3), (3, 256), (2, 3, 1000), (1000,), (37, 19)]


# ------------------------------------------------------------------ RMS norm

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", ROW_SHAPES)
@pytest.mark.parametrize("eps", [1e-6, 0.25])
def test_rms_norm_matches_model(device, dtype, shape, eps):
    # Rows of different scales, so eps matters for some and not for others.
    state = randn(*shape, dtype=dtype) * torch.logspace(-3, 1, shape[-1]).flip(0).to(dtype)
    norm_w = randn(shape[-1], dtype=dtype, scale=2)
    out = device.rms_norm_cuda(state, norm_w, eps)
    assert out.shape == state.shape and out.dtype == dtype
    assert_rounded_once(out, *rms_norm_model(state, norm_w, eps))


@pytest.mark.parametrize("dtype", DTYPES)
def test_rms_norm_weight_of_any_shape_and_large_width(device, dtype):
    state = randn(4, 2, 1500, dtype=dtype, scale=30)
    norm_w = randn(1, 1500, dtype=dtype)
    out = device.rms_norm_cuda(state, norm_w, 1e-6)
    assert_rounded_once(out, *rms_norm_model(state, norm_w, 1e-6))


@pytest.mark.parametrize("dtype", DTYPES)
def test_rms_norm_of_a_zero_row(device, dtype):
    state = torch.zeros(3, 300, dtype=dtype)
    state[1] = 1.0
    norm_w = torch.full((300,), 2.0, dtype=dtype)
    with_eps = device.rms_norm_cuda(state, norm_w, 1e-6)
    assert torch.all(with_eps[[0, 2]] == 0)
    without = device.rms_norm_cuda(state, norm_w, 0.0)
    # Zero times an infinite scale: nothing guards it.
    assert torch.all(torch.isnan(without[[0, 2]]))
    assert_rounded_once(without[1], torch.full((300,), 2.0, dtype=torch.float64),
                        torch.full((300,), 4 * 2.0 ** -23))


@pytest.mark.parametrize("dtype", DTYPES)
def test_rms_norm_width_one_gives_about_the_weight(device, dtype):
    state = torch.tensor([[300.0], [-50.0], [0.001]]).to(dtype)
    norm_w = torch.tensor([0.75]).to(dtype)
    out = device.rms_norm_cuda(state, norm_w, 1e-6)
    assert_rounded_once(out, *rms_norm_model(state, norm_w, 1e-6))
    assert abs(out[0].item() - 0.75) < 1e-2 and abs(out[1].item() + 0.75) < 1e-2
    # |x| near sqrt(eps): x / sqrt(x^2 + eps) = 0.001 / sqrt(2e-6), well below 1.
    assert 0.5 < out[2].item() < 0.55


@pytest.mark.parametrize("dtype", DTYPES)
def test_rms_norm_eps_is_rounded_to_float(device, dtype):
    # 1e-50 is 0 as a float: a zero row then gives NaN, as with eps = 0; the
    # smallest float eps keeps it finite.
    state = torch.zeros(2, 5, dtype=dtype)
    norm_w = torch.ones(5, dtype=dtype)
    assert torch.all(torch.isnan(device.rms_norm_cuda(state, norm_w, 1e-50)))
    assert torch.all(device.rms_norm_cuda(state, norm_w, 2.0 ** -149) == 0)


# ------------------------------------------------------------ ESA transition

def factors(a, b, c, dtype, shape=()):
    return [torch.tensor(v, dtype=torch.float64).reshape(shape).to(dtype) for v in (a, b, c)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", ROW_SHAPES + [(2, 5, 8)])
def test_transition_delta_matches_model(device, dtype, shape):
    esa = randn(*shape, dtype=dtype, scale=2)
    previous = randn(*shape, dtype=dtype, scale=2)
    scalars = factors(0.75, -1.5, 1.25, dtype)
    out = device.transition_delta_cuda(esa, previous, *scalars)
    assert isinstance(out, list) and len(out) == 3
    assert out[0].shape == out[1].shape == esa.shape
    assert out[2].shape == shape[:-1] + (1,) and out[2].is_contiguous()
    for got, (exact, bound) in zip(out, transition_delta_model(esa, previous, *scalars)):
        assert got.dtype == dtype
        assert_rounded_once(got, exact, bound)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("factor_shape", [(), (1,), (1, 1)])
def test_transition_of_an_unchanged_esa_vector(device, dtype, factor_shape):
    esa = randn(6, 300, dtype=dtype)
    c = 2.5
    candidate, write, scaled = device.transition_delta_cuda(
        esa, esa.clone(), *factors(0.3, -0.7, c, dtype, factor_shape))
    assert torch.equal(candidate, esa) and torch.equal(write, esa)
    # The root of the float nearest 1e-6, not 0.
    assert f32(ESA_EPS32 ** 0.5) == 0.0010000000474974513
    expected = torch.tensor(f32(f32(c) * 0.0010000000474974513), dtype=torch.float64)
    assert torch.equal(scaled.double(), expected.to(dtype).double().expand(6, 1))


@pytest.mark.parametrize("dtype", DTYPES)
def test_transition_worked_values(device, dtype):
    # Row [3, 4] against zeros: sqrt(12.5 + 1e-6f) in float32.
    _, _, scaled = device.transition_delta_cuda(
        torch.tensor([[3.0, 4.0]]).to(dtype), torch.zeros(1, 2, dtype=dtype),
        *factors(0, 0, 1, dtype))
    expected = float(np.sqrt(np.float32(12.5) + np.float32(1e-6)))
    assert scaled.double().item() == float(torch.tensor(expected).to(dtype).double())
    # a = 0 keeps the update, b = 1 doubles the step.
    esa, previous = randn(4, 333, dtype=dtype), randn(4, 333, dtype=dtype)
    scalars = factors(0, 1, 1, dtype)
    candidate, write, _ = device.transition_delta_cuda(esa, previous, *scalars)
    assert torch.equal(candidate, esa)
    _, (exact, bound), _ = transition_delta_model(esa, previous, *scalars)
    torch.testing.assert_close(exact, 2 * esa.double() - previous.double(), rtol=0, atol=0)
    assert_rounded_once(write, exact, bound)


# ----------------------------------------------------------------- mixing

def mix_operands(shape, dtype, per_row_shape="keepdim", seed=0):
    g = torch.Generator().manual_seed(seed)
    rows = int(np.prod(shape[:-1]))
    S = shape[-1]
    full = [(torch.randn(shape, generator=g) * 3).to(dtype) for _ in range(3)]
    sd = torch.rand(rows, generator=g) * 2
    sd = sd.reshape(*shape[:-1], 1) if per_row_shape == "keepdim" else sd
    cols = [(torch.randn(S, generator=g) * 2).to(dtype) for _ in range(2)]
    return full, sd.to(dtype), cols


MIX_SHAPES = [(7, 1), (5, 3), (3, 256), (2, 3, 1000), (1000,), (37, 19)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", MIX_SHAPES)
@pytest.mark.parametrize("per_row_shape", ["keepdim", "flat"])
def test_state_mix_matches_model(device, dtype, shape, per_row_shape):
    (cand, write, prev), sd, (logit, scale) = mix_operands(shape, dtype, per_row_shape)
    out = device.state_mix_cuda(cand, write, prev, sd, logit, scale)
    assert out.shape == cand.shape and out.dtype == dtype
    assert_rounded_once(out, *state_mix_model(cand, write, prev, sd, logit, scale))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", MIX_SHAPES)
@pytest.mark.parametrize("per_row_shape", ["keepdim", "flat"])
def test_read_mix_matches_model(device, dtype, shape, per_row_shape):
    (value, state, _), sd, (logit, scale) = mix_operands(shape, dtype, per_row_shape, seed=1)
    out = device.read_mix_cuda(value, state, sd, logit, scale)
    assert out.shape == value.shape and out.dtype == dtype
    assert_rounded_once(out, *read_mix_model(value, state, sd, logit, scale))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", MIX_SHAPES)
@pytest.mark.parametrize("logit_shape", ["flat", "row"])
def test_residual_gate_matches_model(device, dtype, shape, logit_shape):
    (state, update, _), _, (logit, _) = mix_operands(shape, dtype, seed=2)
    if logit_shape == "row":
        logit = logit.view(1, -1)
    out = device.residual_gate_cuda(state, update, logit)
    assert out.shape == state.shape and out.dtype == dtype
    assert_rounded_once(out, *residual_gate_model(state, update, logit))


def full(value, dtype, shape=(3, 300)):
    return torch.full(shape, value, dtype=dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_mixing_worked_values(device, dtype):
    zeros, ones = full(0.0, dtype), full(1.0, dtype)
    col0 = torch.zeros(300, dtype=dtype)
    sd0 = torch.zeros(3, 1, dtype=dtype)
    # 0 * 1/2 + 1/2 * (1/2 * 1).
    assert torch.all(device.state_mix_cuda(zeros, zeros, ones, sd0, col0, col0) == 0.25)
    # A zero value path reads nothing; with logit 0 and no change the read gate is 1/2.
    state = randn(3, 300, dtype=dtype)
    assert torch.all(device.read_mix_cuda(zeros, state, sd0, col0, col0) == 0)
    two = full(2.0, dtype)
    silu2 = 2.0 / (1.0 + np.exp(-2.0))
    read = device.read_mix_cuda(two, ones, sd0, col0, col0)
    assert_rounded_once(read, full(silu2 / 2, torch.float64), full(silu2 * 2.0 ** -20, torch.float64))
    # Gate logit 0: state + update / 2.
    update = randn(3, 300, dtype=dtype)
    out = device.residual_gate_cuda(state, update, col0)
    exact = state.double() + 0.5 * update.double()
    assert_rounded_once(out, exact, exact.abs() * 2.0 ** -24 * 1.01 + 2.0 ** -126)


def test_residual_gate_rounds_float64_through_float32(device):
    tenth = torch.full((5,), 0.1, dtype=torch.float64)
    out = device.residual_gate_cuda(tenth, tenth, torch.zeros(5, dtype=torch.float64))
    assert out.tolist() == [0.15000000596046448] * 5


@pytest.mark.parametrize("dtype", DTYPES)
def test_state_mix_gates_saturate(device, dtype):
    cand, _, prev = (randn(4, 300, dtype=dtype) for _ in range(3))
    logit = randn(300, dtype=dtype)
    scale = torch.rand(300).to(dtype) + 0.5
    sd = torch.rand(4, 1).to(dtype)
    # Write gate open: the new state is the candidate.
    out = device.state_mix_cuda(cand, full(100.0, dtype, (4, 300)), prev, sd, logit, scale)
    exact = torch.tanh(cand.float().double())
    assert_rounded_once(out, exact, exact.abs() * 3 * 2.0 ** -23 + 2.0 ** -126)
    # Write gate shut: the retained previous state.
    out = device.state_mix_cuda(cand, full(-100.0, dtype, (4, 300)), prev, sd, logit, scale)
    assert_rounded_once(out, *state_mix_model(cand, full(-100.0, dtype, (4, 300)), prev, sd,
                                              logit, scale))
    gate = 1 / (1 + torch.exp(-(logit.double() - sd.double() * scale.double())))
    torch.testing.assert_close(out.double(), gate * prev.double(), rtol=1e-2, atol=1e-6)
    # A growing ESA change closes the retain gate of its whole row (and,
    # below, opens the read gate).
    large = torch.tensor([[0.0], [1.0], [4.0], [1000.0]]).to(dtype)
    out = device.state_mix_cuda(cand, full(-100.0, dtype, (4, 300)), full(1.0, dtype, (4, 300)),
                                 large, torch.zeros(300, dtype=dtype), scale)
    per_row = out.double().mean(-1)
    assert per_row[0] == 0.5 and torch.all(per_row.diff() < 0) and per_row[3] == 0
    read = device.read_mix_cuda(full(1.0, dtype, (4, 300)), full(1.0, dtype, (4, 300)), large,
                                 torch.zeros(300, dtype=dtype), scale)
    per_row = read.double().mean(-1)
    assert torch.all(per_row.diff() > 0)
    assert abs(per_row[3].item() - 1 / (1 + np.exp(-1))) < 1e-2


# ------------------------------------------------------------ without rows

def test_inputs_without_rows_give_empty_results(device):
    # An empty grid is not a valid launch: nothing is launched.
    assert device.rms_norm_cuda(torch.empty(0, 5), torch.ones(5), 1e-6).shape == (0, 5)
    out = device.transition_delta_cuda(torch.empty(2, 0, 4), torch.empty(2, 0, 4),
                                        *factors(1, 1, 1, torch.float32))
    assert [t.shape for t in out] == [(2, 0, 4), (2, 0, 4), (2, 0, 1)]
    e = torch.empty(0, 6)
    assert device.state_mix_cuda(e, e, e, torch.empty(0, 1), torch.ones(6),
                                  torch.ones(6)).shape == (0, 6)
    assert device.read_mix_cuda(e, e, torch.empty(0), torch.ones(6), torch.ones(6)).shape == (0, 6)
    assert device.residual_gate_cuda(e, e, torch.ones(6)).shape == (0, 6)


@pytest.mark.parametrize("op,args", [
    ("rms_norm_cuda", lambda x: (x, torch.ones(1, dtype=x.dtype), 1e-6)),
    ("transition_delta_cuda", lambda x: (x, x) + (torch.ones((), dtype=x.dtype),) * 3),
])
def test_row_kernels_refuse_rows_beyond_the_grid(standin, op, args):
    # One block per row, and a grid of at most 2^31 - 1 blocks: one row more
    # is refused, not cut off. 2^31 contiguous rows of one float16 value,
    # never touched, so their pages are never mapped; the module is called
    # directly, as the cross-order check would copy them.
    x = torch.empty(2 ** 31, 1, dtype=torch.float16)
    with pytest.raises(RuntimeError) as info:
        getattr(standin.raw, op)(*args(x))
    assert str(info.value) == f"{op} supports at most 2147483647 rows, got 2147483648"


def test_mixing_without_columns_does_not_divide_by_zero(device):
    e = torch.empty(4, 0)
    # The row count of a width-0 tensor is undefined: any per-row and
    # per-column operands are taken, and the result is empty.
    assert device.state_mix_cuda(e, e, e, torch.ones(4, 1), torch.ones(3),
                                  torch.ones(3)).shape == (4, 0)
    assert device.read_mix_cuda(e, e, torch.ones(7), torch.ones(1), torch.ones(2)).shape == (4, 0)
    assert device.residual_gate_cuda(e, e, torch.empty(0)).shape == (4, 0)


# ------------------------------------------------------------------ checks

def meta(*shape, dtype=torch.float32):
    return torch.empty(*shape, dtype=dtype, device="meta")  # not a "device tensor" here


def neg_view(t):
    """A view of -t whose negation is still lazy, contiguous like t."""
    return torch._neg_view(-t)


F = torch.empty(2, 3)
F64 = torch.empty(2, 3, dtype=torch.float64)
W3, W2 = torch.empty(3), torch.empty(2)
R2 = torch.empty(2, 1)
ONE, ONE64, TWO = torch.ones(()), torch.ones((), dtype=torch.float64), torch.ones(2)
T = torch.empty(3, 2).t()  # [2, 3], not contiguous
EXPANDED = torch.empty(3).expand(2, 3)
E, R0 = torch.empty(0, 3), torch.empty(0, 1)  # no rows
NEG = neg_view(torch.ones(2, 3))

CHECKS = [
    # rms_norm_cuda
    ("rms_norm_cuda", (meta(2, 3), W3, 1e-6), "rms_norm_cuda expects CUDA tensors"),
    ("rms_norm_cuda", (F, meta(3), 1e-6), "rms_norm_cuda expects CUDA tensors"),
    ("rms_norm_cuda", (F, meta(3, dtype=torch.float64), 1e-6),
     "rms_norm_cuda expects CUDA tensors"),  # the device before the dtype
    ("rms_norm_cuda", (F, W3.double(), 1e-6), "RMSNorm dtype mismatch"),
    ("rms_norm_cuda", (torch.empty(2, 4), W3.double(), 1e-6), "RMSNorm dtype mismatch"),
    ("rms_norm_cuda", (F, torch.empty(4), 1e-6), "RMSNorm width mismatch"),
    ("rms_norm_cuda", (torch.empty(2, 0), torch.empty(0), 1e-6), "RMSNorm width mismatch"),
    ("rms_norm_cuda", (T, W3, 1e-6), "rms_norm_cuda expects contiguous tensors"),
    ("rms_norm_cuda", (F, torch.empty(6)[::2], 1e-6), "rms_norm_cuda expects contiguous tensors"),
    ("rms_norm_cuda", (NEG, W3, 1e-6), "rms_norm_cuda expects tensors with their negation resolved"),
    # transition_delta_cuda
    ("transition_delta_cuda", (meta(2, 3), F, ONE, ONE, ONE),
     "transition_delta_cuda expects CUDA tensors"),
    ("transition_delta_cuda", (F, meta(2, 3), ONE, ONE, ONE),
     "transition_delta_cuda expects CUDA tensors"),
    ("transition_delta_cuda", (F, torch.empty(3, 2), ONE, ONE, ONE),
     "ESA transition shape mismatch"),
    ("transition_delta_cuda", (F, torch.empty(2, 3, 1), ONE64, ONE, ONE),
     "ESA transition shape mismatch"),
    ("transition_delta_cuda", (F, F64, ONE, ONE, ONE), "ESA transition dtype mismatch"),
    ("transition_delta_cuda", (F, F, TWO, ONE, ONE),
     "transition scalars must contain exactly one value"),
    ("transition_delta_cuda", (F, F, ONE, ONE, torch.ones(2, dtype=torch.float64)),
     "transition scalars must contain exactly one value"),  # the count before the dtype
    ("transition_delta_cuda", (F, F, ONE64, TWO, ONE),
     "transition scalars must contain exactly one value"),  # every count before any dtype
    ("transition_delta_cuda", (F, F, ONE, torch.empty(0), ONE),
     "transition scalars must contain exactly one value"),
    ("transition_delta_cuda", (F, F, ONE, ONE64, ONE), "transition scalar dtype mismatch"),
    ("transition_delta_cuda", (torch.empty(2, 0), torch.empty(2, 0), ONE, ONE, ONE),
     "ESA width must be positive"),
    ("transition_delta_cuda", (torch.empty(2, 0), torch.empty(2, 0), ONE, ONE, ONE64),
     "transition scalar dtype mismatch"),
    ("transition_delta_cuda", (F, F, ONE, meta(1), ONE),
     "transition_delta_cuda expects all tensors on one device, got cpu and meta"),
    ("transition_delta_cuda", (F, T, ONE, ONE, ONE),
     "transition_delta_cuda expects contiguous tensors"),
    ("transition_delta_cuda", (F, F, ONE, neg_view(torch.ones(1)), ONE),
     "transition_delta_cuda expects tensors with their negation resolved"),
    # state_mix_cuda
    ("state_mix_cuda", (meta(2, 3), F, F, R2, W3, W3), "state_mix_cuda expects CUDA tensors"),
    ("state_mix_cuda", (F, torch.empty(3, 2), F, R2, W3, W3), "state tensor shape mismatch"),
    ("state_mix_cuda", (F, F, torch.empty(2, 4), R2, W3, W3), "state tensor shape mismatch"),
    ("state_mix_cuda", (F, F, F64, R2, W3, W3), "state tensor dtype mismatch"),
    ("state_mix_cuda", (F, F64, torch.empty(2, 4), R2, W3, W3), "state tensor shape mismatch"),
    ("state_mix_cuda", (F, F, F, torch.empty(3, 1), W3, W3), "scaled_delta must be [...,1]"),
    ("state_mix_cuda", (F, F, F, R2, torch.empty(4), W3), "retain parameter width mismatch"),
    ("state_mix_cuda", (F, F, F, R2, W3, W2), "retain parameter width mismatch"),
    ("state_mix_cuda", (F, F, F, torch.empty(3), torch.empty(4), W3),
     "scaled_delta must be [...,1]"),
    ("state_mix_cuda", (F, meta(2, 3), F, R2, W3, W3),
     "state_mix_cuda expects all tensors on one device, got cpu and meta"),
    ("state_mix_cuda", (F, F, F, meta(2, 1), W3, W3),
     "state_mix_cuda expects all tensors on one device, got cpu and meta"),
    ("state_mix_cuda", (F, F, F, R2, W3, meta(3)),
     "state_mix_cuda expects all tensors on one device, got cpu and meta"),
    ("state_mix_cuda", (F, F, EXPANDED, R2, W3, W3), "state_mix_cuda expects contiguous tensors"),
    ("state_mix_cuda", (F, F, F, torch.empty(4, 1)[::2], W3, W3),
     "state_mix_cuda expects contiguous tensors"),
    ("state_mix_cuda", (F, F, F, R2, torch.empty(6)[::2], W3),
     "state_mix_cuda expects contiguous tensors"),
    ("state_mix_cuda", (F, F, F, R2, W3, neg_view(torch.ones(3))),
     "state_mix_cuda expects tensors with their negation resolved"),
    ("state_mix_cuda", (F, F, F, R2.double(), W3, W3),
     "expected scalar type Float but found Double"),  # the typed access before the launch
    # Without rows there is no launch, and still no operand of another dtype.
    ("state_mix_cuda", (E, E, E, R0.double(), W3, W3),
     "expected scalar type Float but found Double"),
    ("state_mix_cuda", (E, E, E, R0, W3, W3.half()), "expected scalar type Float but found Half"),
    # read_mix_cuda
    ("read_mix_cuda", (meta(2, 3), F, R2, W3, W3), "read_mix_cuda expects CUDA tensors"),
    ("read_mix_cuda", (F, torch.empty(2, 4), R2, W3, W3), "read tensor shape mismatch"),
    ("read_mix_cuda", (F, F64, R2, W3, W3), "read tensor dtype mismatch"),
    ("read_mix_cuda", (F, F, torch.empty(2, 2), W3, W3), "scaled_delta must be [...,1]"),
    ("read_mix_cuda", (F, F, R2, W2, W3), "read parameter width mismatch"),
    ("read_mix_cuda", (F, F, R2, W3, W2), "read parameter width mismatch"),
    ("read_mix_cuda", (F, F, meta(2), W3, W3),
     "read_mix_cuda expects all tensors on one device, got cpu and meta"),
    ("read_mix_cuda", (F, F, R2, meta(3), W3),
     "read_mix_cuda expects all tensors on one device, got cpu and meta"),
    ("read_mix_cuda", (F, T, R2, W3, W3), "read_mix_cuda expects contiguous tensors"),
    ("read_mix_cuda", (F, F, R2, W3, torch.empty(3, 2)[:, 0]),
     "read_mix_cuda expects contiguous tensors"),
    ("read_mix_cuda", (NEG, F, R2, W3, W3),
     "read_mix_cuda expects tensors with their negation resolved"),
    ("read_mix_cuda", (F, F, R2, W3, W3.half()), "expected scalar type Float but found Half"),
    ("read_mix_cuda", (E, E, R0.double(), W3, W3), "expected scalar type Float but found Double"),
    ("read_mix_cuda", (E, E, R0, W3.half(), W3), "expected scalar type Float but found Half"),
    # residual_gate_cuda
    ("residual_gate_cuda", (meta(2, 3), F, W3), "residual_gate_cuda expects CUDA tensors"),
    ("residual_gate_cuda", (F, meta(2, 3), W3), "residual_gate_cuda expects CUDA tensors"),
    ("residual_gate_cuda", (F, torch.empty(3, 2), W3), "state/update shape mismatch"),
    ("residual_gate_cuda", (F, F64, W3), "state/update dtype mismatch"),
    ("residual_gate_cuda", (F, F, W2), "gate_logit width mismatch"),
    ("residual_gate_cuda", (F, F, meta(3)),
     "residual_gate_cuda expects all tensors on one device, got cpu and meta"),
    ("residual_gate_cuda", (F, EXPANDED, W3), "residual_gate_cuda expects contiguous tensors"),
    ("residual_gate_cuda", (F, F, neg_view(torch.ones(1, 3))),
     "residual_gate_cuda expects tensors with their negation resolved"),
    ("residual_gate_cuda", (F, F, W3.double()), "expected scalar type Float but found Double"),
    ("residual_gate_cuda", (E, E, W3.double()), "expected scalar type Float but found Double"),
]


@pytest.mark.parametrize("op,args,message", CHECKS)
def test_argument_checks(standin, op, args, message):
    with pytest.raises(RuntimeError) as info:
        getattr(standin, op)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("op,args", [
    ("rms_norm_cuda", (torch.tensor(1.0), torch.ones(1), 1e-6)),
    ("transition_delta_cuda", (torch.tensor(1.0), torch.tensor(0.0), ONE, ONE, ONE)),
    ("state_mix_cuda", (torch.tensor(1.0),) * 3 + (ONE, ONE, ONE)),
    ("read_mix_cuda", (torch.tensor(1.0),) * 2 + (ONE, ONE, ONE)),
    ("residual_gate_cuda", (torch.tensor(1.0), torch.tensor(1.0), ONE)),
])
def test_tensors_without_dimensions_fail_at_the_width(standin, op, args):
    with pytest.raises(IndexError, match="no dimensions"):
        getattr(standin, op)(*args)


@pytest.mark.parametrize("op,args,label", [
    ("rms_norm_cuda", lambda t: (t, t[0], 1e-6), "densora_rms_norm_cuda"),
    ("transition_delta_cuda", lambda t: (t, t, t[0, :1], t[0, :1], t[0, :1]),
     "densora_transition_delta_cuda"),
    ("state_mix_cuda", lambda t: (t, t, t, t[:, :1].contiguous(), t[0], t[0]),
     "densora_state_mix_cuda"),
    ("read_mix_cuda", lambda t: (t, t, t[:, 0].contiguous(), t[0], t[0]), "densora_read_mix_cuda"),
    ("residual_gate_cuda", lambda t: (t, t, t[0]), "densora_residual_gate_cuda"),
])
def test_other_dtypes_are_not_implemented(standin, op, args, label):
    t = torch.ones(4, 4, dtype=torch.int64)
    with pytest.raises(NotImplementedError) as info:
        getattr(standin, op)(*args(t))
    assert str(info.value) == f"\"{label}\" not implemented for 'Long'"


def test_silu_operations_refuse_a_lazy_negation(standin):
    # contiguous() keeps such a view as it is: the device would read -x.
    x = torch.ones(2, 6)
    with pytest.raises(RuntimeError, match="^silu_mul_cuda expects tensors with their negation"):
        standin.silu_mul_cuda(neg_view(x), x)
    with pytest.raises(RuntimeError,
                       match="^silu_mul_packed_cuda expects tensors with their negation"):
        standin.silu_mul_packed_cuda(neg_view(x), 3)
    with pytest.raises(RuntimeError,
                       match="^condition_silu_cuda expects tensors with their negation"):
        standin.condition_silu_cuda(x, x, x, neg_view(torch.ones(6)))


# ------------------------------------------------------- built device code

# Instructions each kernel's PTX must hold: the row device' barriers and the
# device's reciprocal square root (approximate, not flushed) or correctly
# rounded root; the retain gate's product rounded on its own (mul.rn cannot be
# contracted into the subtraction that follows, which would round once where
# the formula rounds twice); the fused multiply-adds of the formulas.
STATE_PTX = {
    "rms_norm_kernel": ["bar.sync", "rsqrt.approx.f32", "fma.rn.f32", "div.rn.f32"],
    "transition_delta_kernel": ["bar.sync", "sqrt.rn.f32", "fma.rn.f32", "div.rn.f32"],
    "state_mix_kernel": ["mul.rn.f32", "rcp.rn.f32", "fma.rn.f32"],
    "read_mix_kernel": ["rcp.rn.f32", "fma.rn.f32"],
    "residual_gate_kernel": ["rcp.rn.f32", "fma.rn.f32"],
}


ROW_KERNELS = {"rms_norm_kernel", "transition_delta_kernel"}


@pytest.mark.parametrize("kernel", sorted(STATE_PTX))
def test_device_code_of_the_state_kernels(kernel):
    import re

    from helpers.device_code import cuobjdump
    ptx = cuobjdump("_corelib", "--dump-ptx")
    entries = {e.split("(", 1)[0]: e for e in re.split(r"^\.entry ", ptx, flags=re.M)[1:]}
    if not entries:  # test_module checks that the product build has its device code
        pytest.skip("this build of _corelib has no device code (the sanitizer build of the "
                    "host code)")
    instances = {name: body for name, body in entries.items() if kernel in name}
    # Four dtypes; the element-wise kernels in two index types each.
    assert len(instances) == (4 if kernel in ROW_KERNELS else 8), sorted(instances)
    for name, body in instances.items():
        for instruction in STATE_PTX[kernel]:
            assert instruction in body, (name, instruction)
        assert "rsqrt.approx.ftz" not in body and "div.approx" not in body, name
        # Every load goes through the read-only data cache.
        loads = re.findall(r"ld\.global\.\S+", body)
        assert loads and all(load.startswith("ld.global.nc.") for load in loads), (name, loads)
