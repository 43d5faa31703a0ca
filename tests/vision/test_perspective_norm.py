"""perspective_norm: grouped normalisation of the last dimension with a
per-feature affine, against torch.nn.functional.group_norm."""

import pytest
import torch

from helpers.references import perspective_norm_reference
from helpers.support import DTYPES, PERSPECTIVE_NORM_TOL, assert_bitwise_equal, ops


def make(shape, groups, dtype, param_dtype=None, seed=0):
    gen = torch.Generator().manual_seed(seed)
    C = shape[-1]
    x = torch.randn(shape, generator=gen) * 3 + 1
    weight = torch.randn(groups, C // groups, generator=gen)
    bias = torch.randn(groups, C // groups, generator=gen)
    param_dtype = param_dtype or dtype
    return x.to(dtype), weight.to(param_dtype), bias.to(param_dtype)


# (shape, groups): 2-D and 4-D inputs, one group, one feature per group, and
# groups wider than a few features.
CASES = [
    ((37, 96), 4),
    ((37, 96), 1),
    ((37, 96), 96),
    ((3, 7, 64), 8),
    ((2, 5, 6, 48), 1),
    ((2, 5, 6, 48), 48),
    ((4, 3, 3, 30), 5),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape,groups", CASES)
def test_matches_group_norm(dtype, shape, groups):
    x, weight, bias = make(shape, groups, dtype)
    out = ops.perspective_norm(x, weight, bias, groups, 1e-5)
    assert out.shape == x.shape and out.dtype == dtype
    torch.testing.assert_close(out, perspective_norm_reference(x, weight, bias, groups, 1e-5),
                               **PERSPECTIVE_NORM_TOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
def test_eps_is_added_to_the_variance(dtype):
    # Groups of variance about 9 and an eps of 0.5: 1/sqrt(9.5) is 13% away
    # from 1/(3 + 0.5).
    x, weight, bias = make((37, 96), 4, dtype)
    torch.testing.assert_close(ops.perspective_norm(x, weight, bias, 4, 0.5),
                               perspective_norm_reference(x, weight, bias, 4, 0.5),
                               **PERSPECTIVE_NORM_TOL[dtype])


def test_statistics_are_per_position_and_group():
    # Every group of every position is normalised on its own: shifting and
    # scaling one group leaves the result (up to rounding), while exchanging a
    # value between two groups changes those two groups of that position only.
    x, weight, bias = make((2, 3, 4, 12), 3, torch.float64)
    out = ops.perspective_norm(x, weight, bias, 3, 0.0)
    moved = x.clone()
    moved[1, 2, 0, 4:8] = moved[1, 2, 0, 4:8] * 5 - 7
    torch.testing.assert_close(ops.perspective_norm(moved, weight, bias, 3, 0.0), out,
                               rtol=1e-5, atol=1e-5)
    swapped = x.clone()
    swapped[1, 2, 0, 3], swapped[1, 2, 0, 4] = x[1, 2, 0, 4], x[1, 2, 0, 3]
    changed = ops.perspective_norm(swapped, weight, bias, 3, 0.0) != out
    assert changed[1, 2, 0, :8].any() and not changed[1, 2, 0, 8:].any()
    assert changed.sum() == changed[1, 2, 0].sum()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(5, 6), (2, 3, 4, 7)])
def test_single_feature_groups_yield_bias(dtype, shape):
    C = shape[-1]
    x, weight, bias = make(shape, C, dtype)
    out = ops.perspective_norm(x, weight, bias, C, 1e-5)
    assert_bitwise_equal(out, bias.reshape(C).expand(shape).contiguous())


@pytest.mark.parametrize("dtype", DTYPES)
def test_constant_groups_normalise_to_zero(dtype):
    x, weight, bias = make((4, 12), 3, dtype)
    x[0, 0:4] = 0          # zeros: exactly 0, so exactly bias
    x[1, 4:8] = 2.5        # equal values: 0 up to the rounding of their mean
    x[2, 8:12] = -0.1
    out = ops.perspective_norm(x, weight, bias, 3, 1e-5)
    assert_bitwise_equal(out[0, 0:4], bias[0])
    torch.testing.assert_close(out[1, 4:8], bias[1], **PERSPECTIVE_NORM_TOL[dtype])
    torch.testing.assert_close(out[2, 8:12], bias[2], **PERSPECTIVE_NORM_TOL[dtype])


@pytest.mark.parametrize("x_dtype,param_dtype,result_dtype", [
    (torch.float16, torch.float32, torch.float32),
    (torch.bfloat16, torch.float64, torch.float64),
    (torch.float32, torch.float16, torch.float32),
])
def test_parameters_of_another_dtype_promote(x_dtype, param_dtype, result_dtype):
    x, weight, bias = make((6, 3, 20), 4, x_dtype, param_dtype)
    out = ops.perspective_norm(x, weight, bias, 4, 1e-5)
    assert out.dtype == result_dtype
    # The normalised values are rounded to the dtype of x before the affine.
    torch.testing.assert_close(out, perspective_norm_reference(x, weight, bias, 4, 1e-5),
                               **PERSPECTIVE_NORM_TOL[x_dtype])


def test_float64_statistics_are_float32():
    x, weight, bias = make((8, 40), 2, torch.float64)
    x = x + 1000  # a large mean: float32 statistics lose digits that float64 keeps
    out = ops.perspective_norm(x, weight, bias, 2, 1e-5)
    exact = perspective_norm_reference(x, weight, bias, 2, 1e-5, statistics=torch.float64)
    err = (out - exact).abs().max().item()
    assert 1e-9 < err < 1e-3


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
@pytest.mark.parametrize("shape,groups", [((9, 24), 3), ((2, 3, 4, 10), 5)])
def test_gradients_match_group_norm(dtype, shape, groups):
    x, weight, bias = (t.requires_grad_() for t in make(shape, groups, dtype))
    upstream = torch.randn(shape, generator=torch.Generator().manual_seed(1)).to(dtype)
    grads = torch.autograd.grad((ops.perspective_norm(x, weight, bias, groups, 1e-5)
                                 * upstream).sum(), (x, weight, bias))
    rx, rw, rb = (t.detach().double().requires_grad_() for t in (x, weight, bias))
    ref = perspective_norm_reference(rx, rw, rb, groups, 1e-5, statistics=torch.float64)
    ref_grads = torch.autograd.grad((ref * upstream.double()).sum(), (rx, rw, rb))
    for name, grad, expected in zip(["x", "weight", "bias"], grads, ref_grads):
        assert grad.dtype == dtype and grad.shape == expected.shape, name
        # Through float32 statistics, as the values.
        torch.testing.assert_close(grad.double(), expected, rtol=1e-4, atol=1e-4, msg=name)


def test_inputs_are_not_modified_and_layout_does_not_matter():
    x, weight, bias = make((5, 4, 12), 3, torch.float32)
    before = [t.clone() for t in (x, weight, bias)]
    out = ops.perspective_norm(x, weight, bias, 3, 1e-5)
    for t, b in zip((x, weight, bias), before):
        assert torch.equal(t, b)
    strided = x.transpose(0, 1).contiguous().transpose(0, 1)
    assert not strided.is_contiguous()
    assert torch.equal(ops.perspective_norm(strided, weight, bias, 3, 1e-5), out)


X = torch.empty(4, 12)
W = torch.empty(3, 4)
# (x, weight, bias, groups, message): each check, and which one wins when two
# fail at once.
CHECKS = [
    (torch.empty(12), W, W, 3, "perspective_norm x must have rank >=2"),
    (torch.empty(12), torch.empty(5), W, 0, "perspective_norm x must have rank >=2"),
    (X, W, W, 0, "invalid perspective groups"),
    (X, W, W, -3, "invalid perspective groups"),
    (X, W, torch.empty(2), 5, "invalid perspective groups"),  # 12 is no multiple of 5
    (X, torch.empty(12), W, 3, "weight must have shape [groups, group_dim]"),
    (X, torch.empty(4, 3), W, 3, "weight must have shape [groups, group_dim]"),
    (X, torch.empty(3, 4, 1), torch.empty(3, 4, 1), 3, "weight must have shape [groups, group_dim]"),
    (X, torch.empty(3, 4), torch.empty(3, 4, device="meta"), 4,
     "weight must have shape [groups, group_dim]"),
    (X, W, torch.empty(12), 3, "bias shape must match weight"),
    (X, W, torch.empty(4, 3, device="meta"), 3, "bias shape must match weight"),
    (X, torch.empty(3, 4, device="meta"), W, 3, "norm parameters must share x device"),
    (X, W, torch.empty(3, 4, device="meta"), 3, "norm parameters must share x device"),
    (torch.empty(4, 12, device="meta"), W, W, 3, "norm parameters must share x device"),
]


@pytest.mark.parametrize("x,weight,bias,groups,message", CHECKS)
def test_checks_in_order(x, weight, bias, groups, message):
    with pytest.raises(RuntimeError) as info:
        ops.perspective_norm(x, weight, bias, groups, 1e-5)
    assert str(info.value) == message


def test_other_devices_run_the_composition():
    x = torch.empty(2, 5, 12, device="meta")
    w = torch.empty(3, 4, device="meta")
    out = ops.perspective_norm(x, w, w, 3, 1e-5)
    assert out.device.type == "meta" and out.shape == (2, 5, 12)
