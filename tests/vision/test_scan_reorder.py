"""scan_reorder: the four scan orders and their phases, forward and inverse,
on the CPU and through the CUDA kernel (on the stand-in, and on a GPU where
there is one)."""

import pytest
import torch

from helpers.references import scan_order
from helpers.support import DTYPES, assert_bitwise_equal, ops


@pytest.fixture
def scan(target):
    return target.scan_reorder_cuda


def grid_tokens(h, w, B=1, D=1):
    return torch.arange(B * h * w * D, dtype=torch.float32).view(B, h * w, D)


# The worked example on a 2 x 3 grid.
@pytest.mark.parametrize("kind,phase,order", [
    (1, 0, [0, 1, 2, 5, 4, 3]), (1, 1, [3, 4, 5, 2, 1, 0]),
    (2, 0, [0, 3, 4, 1, 2, 5]), (2, 1, [5, 2, 1, 4, 3, 0]),
    (3, 0, [0, 1, 2, 3, 4, 5]), (3, 1, [5, 4, 3, 2, 1, 0]),
    (0, 0, [0, 1, 2, 5, 4, 3]), (0, 1, [3, 4, 5, 2, 1, 0]),
    (0, 2, [0, 3, 4, 1, 2, 5]), (0, 3, [5, 2, 1, 4, 3, 0]),
])
def test_worked_example(scan, kind, phase, order):
    assert scan(grid_tokens(2, 3), 2, 3, kind, phase).flatten().tolist() == order


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
@pytest.mark.parametrize("phase", [-6, -2, -1, 0, 1, 2, 3, 4, 5, 2 ** 40 + 3, -(2 ** 62) - 1])
@pytest.mark.parametrize("h,w", [(1, 1), (1, 5), (5, 1), (3, 4), (4, 3)])
def test_phase_arithmetic_and_degenerate_grids(scan, kind, phase, h, w):
    out = scan(grid_tokens(h, w), h, w, kind, phase)
    assert out.flatten().long().tolist() == scan_order(h, w, kind, phase)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", [0, 1, 2, 3])
@pytest.mark.parametrize("phase", [0, 1, 2, 3])
def test_inverse_undoes_forward(scan, dtype, kind, phase):
    x = torch.randn(3, 20, 7).to(dtype)
    y = scan(x, 4, 5, kind, phase)
    assert_bitwise_equal(y, x[:, scan_order(4, 5, kind, phase)])
    assert_bitwise_equal(scan(y, 4, 5, kind, phase, True), x)


def test_inverse_is_the_default_false(scan):
    x = torch.randn(2, 6, 3)
    assert torch.equal(scan(x, 2, 3, 2, 1), scan(x, 2, 3, 2, 1, False))
    assert torch.equal(ops.scan_reorder(x, 2, 3, 2, 1), ops.scan_reorder(x=x, height=2, width=3,
                                                                         scan_kind=2, phase=1,
                                                                         inverse=False))


def test_non_contiguous_input(scan):
    x = torch.randn(5, 12, 2).transpose(0, 2)  # [2, 12, 5]
    assert_bitwise_equal(scan(x, 3, 4, 0, 3), scan(x.contiguous(), 3, 4, 0, 3))


def test_empty_inputs(scan):
    assert scan(torch.empty(0, 6, 4), 2, 3, 1, 0).shape == (0, 6, 4)
    assert scan(torch.empty(2, 6, 0), 2, 3, 1, 0).shape == (2, 6, 0)


@pytest.mark.parametrize("args,message", [
    ((torch.empty(6, 4), 2, 3, 0, 0), "x must have shape [B,N,D]"),
    ((torch.empty(1, 6, 4), 2, 0, 0, 0), "height and width must be positive"),
    ((torch.empty(1, 6, 4), 2, 2, 0, 0), "token count must equal height*width"),
    ((torch.empty(1, 5, 4), 3, 6148914691236517207, 2, 0), "token count must equal height*width"),
    ((torch.empty(1, 6, 4, dtype=torch.int16), 2, 3, 0, 0),
     "imaging core token ops require floating-point tensors"),
    ((torch.empty(1, 6, 4), 2, 3, -1, 0), "scan_kind must be 0..3"),
    ((torch.empty(1, 6, 4), 2, 3, 4, 0), "scan_kind must be 0..3"),
    ((torch.empty(1, 6, 4, dtype=torch.int16), 2, 3, 4, 0),
     "imaging core token ops require floating-point tensors"),
])
@pytest.mark.parametrize("target", [pytest.param("cpu", id="operator"),
                                    pytest.param("standin", id="host function")], indirect=True)
def test_argument_checks(scan, args, message):
    # The CUDA host function is called directly too: it refuses what the
    # operator refuses before its kernel indexes memory with the arguments.
    with pytest.raises(RuntimeError) as info:
        scan(*args)
    assert str(info.value) == message


def test_host_function_refuses_memory_its_kernel_cannot_read(standin):
    with pytest.raises(RuntimeError) as info:
        standin.scan_reorder_cuda(torch.empty(1, 6, 4, device="meta"), 2, 3, 0, 0)
    assert str(info.value) == "scan_reorder_cuda requires a CUDA tensor, got a tensor on meta"


def test_float8_is_not_implemented(standin):
    x = torch.empty(1, 6, 4, dtype=torch.float8_e4m3fn)
    for fn, label, batches in [(ops.scan_reorder, "vision_scan_reorder_cpu", (x, x[:0])),
                               (standin.scan_reorder_cuda, "vision_scan_reorder_cuda", (x,))]:
        for batch in batches:
            with pytest.raises(NotImplementedError) as info:
                fn(batch, 2, 3, 3, 0)
            assert str(info.value) == f"\"{label}\" not implemented for 'Float8_e4m3fn'"
    # An empty batch: the host function returns before it dispatches on the
    # dtype, the CPU path (above) after.
    out = standin.scan_reorder_cuda(x[:0], 2, 3, 3, 0)
    assert out.shape == (0, 6, 4) and out.dtype == x.dtype
