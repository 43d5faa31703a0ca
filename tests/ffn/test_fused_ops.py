"""The FFN fused CUDA operations and the fused path of the entry points,
executed on the CPU stand-in (and on a GPU where there is one: there the
fused operations are reached only through the entry points)."""

import pytest
import torch

from helpers.builders import micro_weights
from helpers.references import condition_silu_model, silu_f64, silu_mul_model
from helpers.support import DTYPES, FUSED_VS_COMPOSED_TOL, assert_rounded_once


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(7,), (3, 100), (2, 3, 129), (5, 700)])
def test_silu_mul_computes_in_float32_and_rounds_once(device, dtype, shape):
    gate, value = (torch.randn(shape) * 4).to(dtype), (torch.randn(shape) * 4).to(dtype)
    out = device.silu_mul_cuda(gate, value)
    assert out.shape == gate.shape and out.dtype == dtype
    # SiLU rounded to the dtype before the product would be a second rounding.
    assert_rounded_once(out, *silu_mul_model(gate, value))


def test_float64_is_computed_in_single_precision(device):
    gate = torch.tensor([100.0], dtype=torch.float64)
    value = torch.tensor([1 / 3], dtype=torch.float64)
    assert device.silu_mul_cuda(gate, value).item() == 33.333335876464844
    packed = torch.tensor([100.0, 1 / 3], dtype=torch.float64)
    assert device.silu_mul_packed_cuda(packed, 1).item() == 33.333335876464844


@pytest.mark.parametrize("dtype", DTYPES)
def test_extreme_gates_give_zero_not_nan(device, dtype):
    gate = torch.tensor([0.0, -1e4, -100.0, float("-inf") if dtype != torch.float64 else -1e300])
    gate = gate.to(dtype)
    value = torch.tensor([3.0, 2.0, -5.0, 1.0]).to(dtype)
    out = device.silu_mul_cuda(gate, value)
    assert torch.all(out[:3] == 0)
    packed = torch.stack([gate[:3], value[:3]], 0).reshape(6).to(dtype)
    assert torch.all(device.silu_mul_packed_cuda(packed, 3) == 0)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape,hidden", [
    ((2, 6), 3), ((2, 3, 10), 5), ((8,), 4), ((300, 2), 1),
    ((3, 400), 200), ((2, 5, 1000), 500),  # rows * hidden spans more blocks than rows do
])
def test_silu_mul_packed_pairs_gate_and_value_halves(device, dtype, shape, hidden):
    packed = (torch.randn(shape) * 3).to(dtype)
    out = device.silu_mul_packed_cuda(packed, hidden)
    assert out.shape == shape[:-1] + (hidden,) and out.is_contiguous()
    assert_rounded_once(out, *silu_mul_model(packed[..., :hidden], packed[..., hidden:]))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("pass_shape", ["flat", "row"])
def test_condition_silu(device, dtype, pass_shape):
    state, x_cond, esa_cond = (torch.randn(2, 3, 40).to(dtype) for _ in range(3))
    pass_embedding = torch.randn(40).to(dtype)
    if pass_shape == "row":
        pass_embedding = pass_embedding.view(1, 40)
    out = device.condition_silu_cuda(state, x_cond, esa_cond, pass_embedding)
    assert_rounded_once(out, *condition_silu_model(state, x_cond, esa_cond, pass_embedding))


@pytest.mark.parametrize("dtype", DTYPES)
def test_condition_silu_sums_in_float32(device, dtype):
    # In float16, 0.5 + 2048 is 2048 again: a sum in the element type loses
    # the state entirely and gives silu(0) = 0.
    state = torch.full((3, 300), 0.5).to(dtype)
    x_cond = torch.full((3, 300), 2048.0).to(dtype)
    esa_cond = -x_cond
    pass_embedding = torch.zeros(300, dtype=dtype)
    out = device.condition_silu_cuda(state, x_cond, esa_cond, pass_embedding)
    expected = silu_f64(torch.tensor(0.5, dtype=torch.float64)).expand(3, 300)
    assert_rounded_once(out, *condition_silu_model(state, x_cond, esa_cond, pass_embedding))
    assert_rounded_once(out, expected, expected * 4 * 2.0 ** -23)


def test_empty_inputs_give_empty_results_without_launch(device):
    # An empty grid is rejected by the CUDA runtime; the operations return early.
    assert device.silu_mul_cuda(torch.empty(0, 4), torch.empty(0, 4)).shape == (0, 4)
    assert device.silu_mul_packed_cuda(torch.empty(0, 6), 3).shape == (0, 3)
    assert device.condition_silu_cuda(*(torch.empty(3, 0) for _ in range(3)),
                                       torch.empty(0)).shape == (3, 0)


def meta(*shape, dtype=torch.float32):
    return torch.empty(*shape, dtype=dtype, device="meta")  # not a "device tensor" here


F32 = torch.empty(2, 3)
CHECKS = [
    ("silu_mul_cuda", (meta(2, 3), F32), "silu_mul_cuda expects CUDA tensors"),
    ("silu_mul_cuda", (F32, meta(2, 3)), "silu_mul_cuda expects CUDA tensors"),
    ("silu_mul_cuda", (F32, torch.empty(3, 2)), "gate/value shape mismatch"),
    ("silu_mul_cuda", (F32, torch.empty(2, 3, dtype=torch.float16)), "gate/value dtype mismatch"),
    ("silu_mul_cuda", (F32, torch.empty(3, 2).t()), "silu_mul_cuda expects contiguous tensors"),
    ("silu_mul_packed_cuda", (meta(2, 6), 3), "silu_mul_packed_cuda expects a CUDA tensor"),
    ("silu_mul_packed_cuda", (torch.empty(6, 2).t(), 0),
     "packed gate/value tensor must be contiguous"),
    ("silu_mul_packed_cuda", (torch.empty(2, 6), 0), "hidden_dim must be positive"),
    ("silu_mul_packed_cuda", (torch.empty(2, 6), -3), "hidden_dim must be positive"),
    ("silu_mul_packed_cuda", (torch.empty(2, 5), 3), "packed gate/value width mismatch"),
    ("condition_silu_cuda", (F32, F32, meta(2, 3), F32), "condition_silu_cuda expects CUDA tensors"),
    ("condition_silu_cuda", (F32, torch.empty(2, 4), F32, torch.empty(3)),
     "condition tensor shape mismatch"),
    ("condition_silu_cuda", (F32, F32, torch.empty(3, 2), torch.empty(3)),
     "condition tensor shape mismatch"),
    ("condition_silu_cuda", (F32, F32, F32, torch.empty(3, dtype=torch.float64)),
     "condition tensor dtype mismatch"),
    ("condition_silu_cuda", (F32, F32, F32, torch.empty(2)), "pass embedding width mismatch"),
    ("condition_silu_cuda", (F32, F32, F32, meta(3)),
     "condition_silu_cuda expects all tensors on one device, got cpu and meta"),
    ("condition_silu_cuda", (F32, torch.empty(3, 2).t(), F32, torch.empty(3)),
     "condition_silu_cuda expects contiguous tensors"),
]


@pytest.mark.parametrize("op,args,message", CHECKS)
def test_argument_checks(standin, op, args, message):
    with pytest.raises(RuntimeError) as info:
        getattr(standin, op)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("op,args,label", [
    ("silu_mul_cuda", lambda t: (t, t), "densora_silu_mul_cuda"),
    ("silu_mul_packed_cuda", lambda t: (t, 2), "densora_silu_mul_packed_cuda"),
    ("condition_silu_cuda", lambda t: (t, t, t, t[0]), "densora_condition_silu_cuda"),
])
def test_other_dtypes_are_not_implemented(standin, op, args, label):
    t = torch.ones(4, 4, dtype=torch.int64)
    with pytest.raises(NotImplementedError) as info:
        getattr(standin, op)(*args(t))
    assert str(info.value) == f"\"{label}\" not implemented for 'Long'"


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(16,), (3, 16), (2, 5, 16)])
def test_fused_forward_matches_composed_path(device, dtype, shape):
    x = torch.randn(shape).to(dtype)
    gate_up, down = micro_weights(16, 24, dtype=dtype)
    fused = device.micro_virtual_forward_packed(x, gate_up, down)
    composed = device.micro_virtual_forward_packed(x, gate_up, down, fused_cuda=False)
    torch.testing.assert_close(fused, composed, **FUSED_VS_COMPOSED_TOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
def test_fused_refinement_matches_composed_path(device, dtype):
    x = torch.randn(4, 16).to(dtype)
    gate_up, down = micro_weights(16, 12, R=3, dtype=dtype)
    # The single block's bound holds for each step of the chain only while
    # the residual sum stays unit-sized: with unit-scale down weights three
    # steps reach outputs of 200 (a gain of up to 6 a step), which carries
    # the first steps' differences past it in 16 bits (11 of 400 seeds).
    # Halved (exactly, in every dtype), the outputs stay below 10.
    down = down / 2
    fused = device.micro_virtual_refine_packed(x, gate_up, down, 3)
    composed = device.micro_virtual_refine_packed(x, gate_up, down, 3, False)
    torch.testing.assert_close(fused, composed, **FUSED_VS_COMPOSED_TOL[dtype])


def test_fused_forward_without_rows(device):
    gate_up, down = micro_weights(16, 8)
    out = device.micro_virtual_forward_packed(torch.empty(0, 16), gate_up, down)
    assert out.shape == (0, 16)
