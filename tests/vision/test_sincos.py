"""sincos2d and add_sincos2d: values, dtypes, layouts and argument checks, on
the CPU and through the CUDA kernels on the stand-in."""

import re

import pytest
import torch

from helpers.builders import Elsewhere
from helpers.references import add_sincos_model, sincos_table_model, sincos_table_reference
from helpers.support import DTYPES, STORE_TOL, assert_bitwise_equal, assert_rounded_once, ops


class Sincos:
    """sincos2d and add_sincos2d of one execution target, and how its tables
    are checked: the CPU against the NumPy float32 reference, the kernels
    against the model of the device's arithmetic."""

    def __init__(self, target):
        self.sincos2d, self.add_sincos2d = target.sincos2d_cuda, target.add_sincos2d_cuda
        self.on_device = target.name != "cpu"

    def check_table(self, table, h, w, D, slack=0.0):
        if self.on_device:
            exact, bound = sincos_table_model(h, w, D)
            assert_rounded_once(table, exact, bound + slack)
        else:
            torch.testing.assert_close(table, sincos_table_reference(h, w, D).to(table.dtype),
                                       rtol=STORE_TOL[table.dtype]["rtol"],
                                       atol=STORE_TOL[table.dtype]["atol"] + slack)

    def check_sum(self, out, x, h, w):
        if self.on_device:
            assert_rounded_once(out, *add_sincos_model(x, h, w))
        else:
            expected = x + sincos_table_reference(h, w, x.shape[-1]).to(x.dtype)
            torch.testing.assert_close(out, expected, **STORE_TOL[x.dtype])


@pytest.fixture
def sincos(target):
    return Sincos(target)


# (height, width, D, token, expected row): float32 results rounded to six decimals.
WORKED_VALUES = [
    (2, 2, 8, 0, [0, 0, 1, 1, 0, 0, 1, 1]),
    (2, 2, 8, 1, [0, 0, 1, 1, 0.841471, 0.01, 0.540302, 0.99995]),
    (2, 2, 8, 3, [0.841471, 0.01, 0.540302, 0.99995, 0.841471, 0.01, 0.540302, 0.99995]),
    (2, 3, 5, 2, [0, 1, 0.909297, -0.416147, 0]),
    (2, 3, 6, 4, [0.841471, 0.540302, 0, 0.841471, 0.540302, 0]),
]


@pytest.mark.parametrize("h,w,D,token,expected", WORKED_VALUES)
def test_worked_values(sincos, h, w, D, token, expected):
    table = sincos.sincos2d(torch.empty(D), h, w)
    assert table.shape == (h * w, D)
    bound = sincos_table_model(h, w, D)[1][token] if sincos.on_device else 0.0
    # The expected rows are given to six decimals.
    error = (table[token].double() - torch.tensor(expected, dtype=torch.float64)).abs()
    assert torch.all(error <= bound + 5e-7 + 1e-7), error


@pytest.mark.parametrize("h,w,D,expected_column", [
    (3, 1, 2, [[0, 0], [0.5, 0], [1, 0]]),  # one normalised channel per axis
    (1, 4, 1, [[0], [1 / 3], [2 / 3], [1]]),  # no row channel at all
])
def test_single_channel_blocks_hold_normalised_positions(sincos, h, w, D, expected_column):
    table = sincos.sincos2d(torch.empty(D), h, w)
    assert_rounded_once(table, torch.tensor(expected_column, dtype=torch.float64),
                        sincos_table_model(h, w, D)[1] if sincos.on_device else 0.0)


def test_odd_width_leaves_last_channel_zero(sincos):
    assert torch.all(sincos.sincos2d(torch.empty(5), 2, 3)[:, -1] == 0)


@pytest.mark.parametrize("h,w,D", [(1, 1, 1), (2, 2, 2), (5, 7, 33), (14, 14, 384), (3, 40, 9),
                                   (64, 48, 16)])
def test_table_values(sincos, h, w, D):
    sincos.check_table(sincos.sincos2d(torch.empty(D), h, w), h, w, D)


def test_negative_log_constant_has_documented_bits():
    # The reference and the kernels both scale by -ln(10000) rounded to float32.
    k = torch.tensor(-9.2103405, dtype=torch.float32)
    assert k.view(torch.int32).item() == 0xC1135D8E - (1 << 32)
    # Frequency 1 of a 2-pair block: exp(K / 2) at position 1 gives sin(0.01).
    t = ops.sincos2d(torch.empty(8), 1, 2)
    assert t[1, 5].item() == torch.sin(torch.exp(k / 2)).item()


@pytest.mark.parametrize("dtype", DTYPES)
def test_table_is_float32_rounded_once_to_dtype(sincos, dtype):
    sincos2d = sincos.sincos2d
    ref32 = sincos2d(torch.empty(4, 10), 6, 5)
    table = sincos2d(torch.empty(3, 10, dtype=dtype), 6, 5)
    assert table.dtype == dtype and table.shape == (30, 10)
    assert_bitwise_equal(table, ref32.to(dtype))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("h,w,D", [(4, 5, 7), (3, 3, 1), (2, 6, 2), (16, 16, 64)])
def test_kernels_in_every_dtype_follow_the_device_model(device, dtype, h, w, D):
    """Tables and sums of several blocks, rounded once from float32."""
    table = device.sincos2d_cuda(torch.empty(D, dtype=dtype), h, w)
    assert table.dtype == dtype
    assert_rounded_once(table, *sincos_table_model(h, w, D))
    x = (torch.randn(3, h * w, D) * 4).to(dtype)
    out = device.add_sincos2d_cuda(x, h, w)
    assert out.dtype == dtype and out.is_contiguous()
    # The table enters the sum in float32: rounding it to the dtype first
    # would be a second rounding, outside the model's interval.
    assert_rounded_once(out, *add_sincos_model(x, h, w))


def test_reference_values_and_leading_shape_are_ignored():
    nan_ref = torch.full((0, 8), float("nan"))
    assert_bitwise_equal(ops.sincos2d(nan_ref, 3, 4), ops.sincos2d(torch.zeros(2, 5, 8), 3, 4))


@pytest.mark.parametrize("dtype", DTYPES)
def test_add_sincos2d_cpu_adds_table_rounded_to_dtype(dtype):
    x = torch.randn(3, 12, 7).to(dtype)
    table = ops.sincos2d(x, 3, 4)
    assert_bitwise_equal(ops.add_sincos2d(x, 3, 4), x + table.view(1, 12, 7))


@pytest.mark.parametrize("dtype", DTYPES)
def test_add_sincos2d_non_contiguous_input(sincos, dtype):
    add_sincos2d = sincos.add_sincos2d
    x = torch.randn(6, 4, 3).to(dtype).transpose(0, 2)  # [3, 4, 6], not contiguous
    assert not x.is_contiguous()
    assert_bitwise_equal(add_sincos2d(x, 2, 2), add_sincos2d(x.contiguous(), 2, 2))


@pytest.mark.parametrize("D", [1, 2, 5])
def test_add_sincos2d_small_and_odd_widths(sincos, D):
    x = torch.randn(2, 6, D)
    sincos.check_sum(sincos.add_sincos2d(x, 2, 3), x, 2, 3)


@pytest.mark.parametrize("shape,h,w", [
    ((0, 6, 4), 2, 3),
    # No table is built for an empty batch: this one's would hold 2^60
    # elements.
    ((0, 2 ** 20, 2 ** 40), 2 ** 10, 2 ** 10),
])
def test_add_sincos2d_empty_batch(sincos, shape, h, w):
    x = torch.empty(shape)
    out = sincos.add_sincos2d(x, h, w)
    assert out.shape == shape and out.dtype == x.dtype and out.is_contiguous()


def test_inputs_are_not_modified(sincos):
    sincos2d, add_sincos2d = sincos.sincos2d, sincos.add_sincos2d
    x = torch.randn(2, 4, 6)
    before = x.clone()
    add_sincos2d(x, 2, 2)
    sincos2d(x, 2, 2)
    assert torch.equal(x, before)


TABLE_TOO_LARGE = "sincos2d table too large: height*width*D does not fit in 64 bits"

# (operator, args, message): every front check, and which check wins when
# several fail.
CHECKS = [
    ("add_sincos2d", (torch.empty(4, 6), 0, 0), "x must have shape [B,N,D]"),
    ("add_sincos2d", (torch.empty(1, 4, 6), 0, 4), "height and width must be positive"),
    ("add_sincos2d", (torch.empty(1, 4, 6), 2, -1), "height and width must be positive"),
    ("add_sincos2d", (torch.empty(1, 5, 6), 2, 2), "token count must equal height*width"),
    ("add_sincos2d", (torch.empty(1, 5, 6, dtype=torch.int64), 2, 2),
     "token count must equal height*width"),
    ("add_sincos2d", (torch.empty(1, 4, 6, dtype=torch.int64), 2, 2),
     "imaging core token ops require floating-point tensors"),
    ("add_sincos2d", (torch.empty(1, 4, 6, dtype=torch.complex64), 2, 2),
     "imaging core token ops require floating-point tensors"),
    ("add_sincos2d", (torch.empty(1, 4, 6, dtype=torch.bool), 2, 2),
     "imaging core token ops require floating-point tensors"),
    ("sincos2d", (torch.tensor(1.0), 2, 2), "reference must have at least one dimension"),
    ("sincos2d", (torch.empty(8, dtype=torch.int32), 0, 2), "reference must be floating point"),
    ("sincos2d", (torch.empty(8, dtype=torch.complex64), 2, 2), "reference must be floating point"),
    ("sincos2d", (torch.empty(8), 0, 2), "height and width must be positive"),
    ("sincos2d", (torch.empty(3, 0), 2, 2), "embedding dimension must be positive"),
    ("sincos2d", (torch.empty(3, 0), 2, 0), "height and width must be positive"),
    # A table whose size does not fit 64 bits is refused, not wrapped around
    # onto a small one (3 * 6148914691236517207 is 2^64 + 5).
    ("sincos2d", (torch.zeros(4), 3, 6148914691236517207), TABLE_TOO_LARGE),
    ("sincos2d", (torch.zeros(1), 2 ** 32, 2 ** 32), TABLE_TOO_LARGE),
    ("sincos2d", (torch.zeros(2 ** 20), 2 ** 22, 2 ** 22), TABLE_TOO_LARGE),
]


@pytest.mark.parametrize("op,args,message", CHECKS)
def test_argument_checks(op, args, message):
    with pytest.raises(RuntimeError) as info:
        getattr(ops, op)(*args)
    assert str(info.value) == message


# The CUDA host functions are called directly too: they refuse what their
# operator refuses, with its message, before a kernel indexes memory with the
# arguments, and refuse memory the kernel cannot read.
@pytest.mark.parametrize("op,args,message", [
    *((op + "_cuda", args, message) for op, args, message in CHECKS),
    ("add_sincos2d_cuda", (torch.empty(1, 4, 6, device="meta"), 2, 2),
     "add_sincos2d_cuda requires a CUDA tensor, got a tensor on meta"),
])
def test_host_function_checks(standin, op, args, message):
    with pytest.raises(RuntimeError) as info:
        getattr(standin, op)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("dtype", [torch.float8_e4m3fn, torch.float8_e5m2])
@pytest.mark.parametrize("op,args,cpu_label,cuda_label", [
    ("sincos2d", lambda t: (t.new_empty(2, 4), 2, 2), "vision_sincos2d_cpu", "vision_sincos2d_cuda"),
    ("add_sincos2d", lambda t: (t.new_empty(1, 4, 4), 2, 2), "vision_sincos2d_cpu",
     "vision_add_sincos2d_cuda"),
    # An empty batch too, on the CPU; the CUDA host function returns it
    # before its dtype dispatch.
    ("add_sincos2d", lambda t: (t.new_empty(0, 4, 4), 2, 2), "vision_sincos2d_cpu", None),
])
def test_float8_passes_checks_and_is_not_implemented(standin, dtype, op, args, cpu_label,
                                                     cuda_label):
    t = torch.empty(1, dtype=dtype)
    name = str(dtype).removeprefix("torch.")
    type_name = {"float8_e4m3fn": "Float8_e4m3fn", "float8_e5m2": "Float8_e5m2"}[name]
    with pytest.raises(NotImplementedError) as info:
        getattr(ops, op)(*args(t))
    assert str(info.value) == f"\"{cpu_label}\" not implemented for '{type_name}'"
    if cuda_label is None:
        out = getattr(standin, op + "_cuda")(*args(t))
        assert out.shape == (0, 4, 4) and out.dtype == dtype
        return
    with pytest.raises(NotImplementedError) as info:
        getattr(standin, op + "_cuda")(*args(t))
    assert str(info.value) == f"\"{cuda_label}\" not implemented for '{type_name}'"


def test_keyword_calls_through_torch_ops():
    ref = torch.empty(6)
    assert torch.equal(ops.sincos2d(reference=ref, height=2, width=3), ops.sincos2d(ref, 2, 3))
    x = torch.randn(1, 6, 6)
    assert torch.equal(ops.add_sincos2d(x=x, width=3, height=2), ops.add_sincos2d(x, 2, 3))
    with pytest.raises(RuntimeError, match="width"):
        ops.sincos2d(ref, height=2, widht=3)


@pytest.mark.parametrize("op,shape", [("sincos2d", (8,)), ("add_sincos2d", (1, 4, 8))])
def test_tensors_of_other_devices_are_refused(op, shape):
    # Meta tensors have kernels of their own (test_compile.py); a tensor of any
    # other device is refused before host code could read its memory.
    with pytest.raises(RuntimeError, match=re.escape(f"{op} supports CPU and CUDA tensors only")):
        getattr(ops, op)(Elsewhere(*shape), 2, 2)
