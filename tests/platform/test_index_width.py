"""Index arithmetic of the element-wise kernels: the divisors prepared on the
host (multiply-high and shift) against exact integer division, and the 64-bit
index instance of every kernel against its 32-bit instance.

A kernel runs its 32-bit instance whenever every element of the call is below
2^31; the 64-bit one only for larger tensors, which are too large to test
here directly. The stand-in can be told to launch the 64-bit instance for any
call, so the tests compare the two on the same small inputs.
"""

import random

import pytest
import torch

from helpers.support import DTYPES, assert_bitwise_equal

MAX32 = 2**31 - 1  # largest divisor and dividend of the 32-bit divisor
MAX64 = 2**63 - 1


def dividends_for(d, top, rng):
    """Dividends around the divisor's multiples, at both ends of the range,
    and random ones."""
    values = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, top, top - 1, top - top % d,
              top - top % d - 1, (top // d) * d - d + 1}
    values.update(rng.randrange(0, top + 1) for _ in range(200))
    values.update(min(top, max(0, k * d + e)) for k in (3, 1000, top // d // 2)
                  for e in (-1, 0, 1))
    return sorted(v for v in values if 0 <= v <= top)


DIVISORS_32 = [1, 2, 3, 7, 14, 16, 196, 768, 2**16, 2**16 + 1, 2**30, 2**30 + 1,
               MAX32 - 1, MAX32]
DIVISORS_64 = DIVISORS_32 + [2**31, 2**32 - 1, 2**32, 2**32 + 1, 3 * 2**40 + 7, 2**62,
                             2**62 + 1, MAX64 // 3, MAX64 - 1, MAX64]


@pytest.mark.parametrize("bits, divisor", [(32, d) for d in DIVISORS_32]
                         + [(64, d) for d in DIVISORS_64])
def test_prepared_divisor_is_exact(standin, bits, divisor):
    top = MAX32 if bits == 32 else MAX64
    values = dividends_for(divisor, top, random.Random(divisor))
    quot, rem = standin.fast_divmod(torch.tensor(values, dtype=torch.int64), divisor, bits)
    expected = [divmod(v, divisor) for v in values]
    got = list(zip(quot.tolist(), rem.tolist()))
    wrong = [(v, g, e) for v, g, e in zip(values, got, expected) if g != e]
    assert not wrong, f"{bits}-bit divisor {divisor}: (dividend, got, exact) {wrong[:5]}"


@pytest.mark.parametrize("bits, divisor", [(32, 0), (32, MAX32 + 1), (32, -3), (64, 0),
                                           (64, -1)])
def test_divisor_out_of_range_is_refused(standin, bits, divisor):
    with pytest.raises(RuntimeError, match="FastDivmod: divisor out of range"):
        standin.fast_divmod(torch.tensor([5]), divisor, bits)


@pytest.fixture
def wide(standin):
    """Runs a call with the kernels' 32-bit index instances and then with their
    64-bit ones."""
    import tessarn_standin

    def both(fn, *args):
        narrow = fn(*args)
        tessarn_standin.set_wide_indices(True)
        try:
            return narrow, fn(*args)
        finally:
            tessarn_standin.set_wide_indices(False)
    yield both
    assert not tessarn_standin.wide_indices()


# (extents of a launch, bits of the index type it gets): 32 only when every
# extent is at most 2^31 - 1, whichever extent is the large one. No test can
# launch a kernel over 2^31 elements here, so the choice is checked directly;
# and the wide setting must reach it, or the comparison below runs the 32-bit
# instance twice.
@pytest.mark.parametrize("extents, bits", [
    ((5,), 32), ((MAX32,), 32), ((MAX32 + 1,), 64), ((2**32 - 1,), 64), ((MAX64,), 64),
    ((5, MAX32), 32), ((5, MAX32 + 1), 64), ((MAX32 + 1, 5), 64),
])
def test_index_type_of_a_launch(standin, wide, extents, bits):
    assert wide(standin.index_bits, *extents) == (bits, 64)


def _rows(dtype, *shape):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(sum(shape))).to(dtype)


# (name, arguments): shapes of several 256-thread blocks, sizes that are
# neither powers of two nor multiples of each other.
def _cases(dtype):
    x = _rows(dtype, 3, 35, 19)
    image = _rows(dtype, 2, 3, 10, 13)  # cropped to 2 x 3 patches of 4
    rows, width = 13, 37
    gates = [_rows(dtype, rows, width) for _ in range(3)]
    column = _rows(dtype, width)
    return [
        ("scan_reorder_cuda", (x, 5, 7, 0, 2, False)),
        ("scan_reorder_cuda", (x, 5, 7, 1, 1, True)),
        ("scan_reorder_cuda", (x, 7, 5, 3, 3, False)),
        ("sincos2d_cuda", (_rows(dtype, 11), 9, 7)),
        ("add_sincos2d_cuda", (_rows(dtype, 2, 63, 10), 9, 7)),
        ("patchify_layout_cuda", (image, 4)),
        # Read where it lies, by its strides: a slice of a channels_last batch.
        ("patchify_layout_cuda",
         (_rows(dtype, 3, 3, 10, 13).contiguous(memory_format=torch.channels_last)[1:], 4)),
        ("unpatchify_cuda", (_rows(dtype, 2, 6, 48), 2, 3, 4, 3)),
        ("silu_mul_cuda", (gates[0], gates[1])),
        ("silu_mul_packed_cuda", (_rows(dtype, rows, 2 * width), width)),
        ("condition_silu_cuda", (gates[0], gates[1], gates[2], column)),
        ("state_mix_cuda", (gates[0], gates[1], gates[2], _rows(dtype, rows, 1), column,
                            _rows(dtype, width))),
        ("read_mix_cuda", (gates[0], gates[1], _rows(dtype, rows, 1), column,
                           _rows(dtype, width))),
        ("residual_gate_cuda", (gates[0], gates[1], column)),
    ]


CASES = [name for name, _ in _cases(torch.float32)]


@pytest.mark.parametrize("case", range(len(CASES)), ids=[f"{i}-{n}" for i, n in enumerate(CASES)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_64_bit_instances_match_32_bit_instances(standin, wide, dtype, case):
    name, args = _cases(dtype)[case]
    narrow, wide_result = wide(getattr(standin, name), *args)
    assert_bitwise_equal(wide_result, narrow)
