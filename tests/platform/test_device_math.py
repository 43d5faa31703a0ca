"""The stand-in's model of the GPU's single-precision math: every emulated
function stays within the GPU's documented bound, and the error is really
there (a stand-in that computed exactly would let a kernel pass here that a
GPU's arithmetic breaks)."""

import math

import numpy as np
import pytest
import torch

F32 = np.float32


def ulp(values):
    """Spacing of float32 at each value's magnitude (the unit in the last place)."""
    return np.spacing(np.abs(np.asarray(values, dtype=F32))).astype(np.float64)


@pytest.fixture(scope="module")
def math_of(request):
    import tessarn_standin

    def apply(name, x, y=None):
        x = torch.as_tensor(np.asarray(x, dtype=F32))
        y = None if y is None else torch.as_tensor(np.asarray(y, dtype=F32))
        return tessarn_standin.device_math(name, x, y).numpy().astype(np.float64)
    return apply


def sweep(lo, hi, n=20001, seed=0):
    rng = np.random.default_rng(seed)
    return np.concatenate([np.linspace(lo, hi, n), rng.uniform(lo, hi, n)]).astype(F32)


def test_fast_exp_within_documented_ulp_bound(math_of):
    # __expf: at most 2 + floor(|1.173 x|) ulp.
    x = sweep(-87.0, 88.0)
    exact = np.exp(x.astype(np.float64))
    err_ulps = np.abs(math_of("fast_exp", x) - exact) / ulp(exact)
    bound = 2 + np.floor(np.abs(1.173 * x.astype(np.float64)))
    assert np.all(err_ulps <= bound)
    # The argument's rounding shows: far from 0 the error exceeds the
    # unit's own 2 ulp, and near 0 the unit's own error is present.
    assert err_ulps[np.abs(x) > 60].max() > 8
    assert err_ulps[np.abs(x) < 1].max() > 1


def test_fast_log_within_documented_bound(math_of):
    # __logf: 2^-21.41 absolute on [0.5, 2], 3 ulp elsewhere; the error is
    # really there (a host logf would stay within half an ulp).
    near = sweep(0.5, 2.0)
    exact = np.log(near.astype(np.float64))
    err = np.abs(math_of("fast_log", near) - exact)
    assert err.max() <= 2.0 ** -21.41 and err.max() > 2.0 ** -23
    far = np.concatenate([sweep(1e-30, 0.4999), sweep(2.0001, 1e30)])
    exact = np.log(far.astype(np.float64))
    err_ulps = np.abs(math_of("fast_log", far) - exact) / ulp(exact)
    assert err_ulps.max() <= 3 and err_ulps.max() > 2
    specials = math_of("fast_log", np.array([0.0, 1e-45, np.inf, -1.0], dtype=F32))
    assert specials[0] == -np.inf and specials[1] == -np.inf  # a subnormal is flushed
    assert specials[2] == np.inf and np.isnan(specials[3])


def test_fast_exp_unit_error_beyond_the_argument_rounding(math_of):
    # The deterministic part is the float product t = x * log2(e) (the float
    # constant 0x3FB8AA3B); the ex2 unit then adds its own error of up to
    # 2 ulp, and its result is rounded to float (half an ulp). Exponents that
    # keep t and e^x normal, so nothing is flushed.
    x = sweep(-80.0, 80.0)
    t = x * F32(math.log2(math.e))
    assert t.dtype == F32
    unit = np.exp2(t.astype(np.float64))
    err_ulps = np.abs(math_of("fast_exp", x) - unit) / ulp(unit)
    assert err_ulps.max() <= 2.5
    # A rounding alone stays within half an ulp: the unit's error is there
    # for nearly every argument.
    assert np.mean(err_ulps > 0.5) > 0.9


@pytest.mark.parametrize("name,bound_exp", [("fast_sin", -21.41), ("fast_cos", -21.19)])
def test_fast_sin_cos_within_absolute_bound_on_pi_range(math_of, name, bound_exp):
    x = sweep(-math.pi, math.pi)
    exact = (np.sin if name == "fast_sin" else np.cos)(x.astype(np.float64))
    err = np.abs(math_of(name, x) - exact)
    assert err.max() <= 2.0 ** bound_exp
    assert err.max() > 2.0 ** (bound_exp - 1)


@pytest.mark.parametrize("name", ["fast_sin", "fast_cos"])
def test_fast_sin_cos_error_grows_with_the_argument(math_of, name):
    # Outside [-pi, pi] the float product x * (1/2pi), rounded toward zero,
    # loses up to one ulp of the turn count: the error grows with |x|.
    x = sweep(1e3, 1e4)
    exact = (np.sin if name == "fast_sin" else np.cos)(x.astype(np.float64))
    err = np.abs(math_of(name, x) - exact)
    turns = np.abs(x.astype(np.float64)) / (2 * math.pi)
    # One ulp of the turn count, the rounding of the float 1/(2pi) and the
    # unit's own error.
    bound = 2 * math.pi * (ulp(turns) + turns * 2.0 ** -24) + 2.0 ** -21.19
    assert np.all(err <= bound)
    assert err.max() > 100 * 2.0 ** -21.41


def test_fast_tanh_relative_error(math_of):
    x = sweep(-12.0, 12.0)
    exact = np.tanh(x.astype(np.float64))
    got = math_of("fast_tanh", x)
    nonzero = exact != 0
    rel = np.abs(got - exact)[nonzero] / np.abs(exact[nonzero])
    assert rel.max() <= 2.0 ** -11
    assert rel.max() > 2.0 ** -12
    assert np.all(np.abs(got) <= 1.0)


def test_fast_division_and_reciprocal(math_of):
    rng = np.random.default_rng(1)
    a = (rng.standard_normal(40000) * 10.0 ** rng.uniform(-15, 15, 40000)).astype(F32)
    b = (rng.standard_normal(40000) * 10.0 ** rng.uniform(-15, 15, 40000)).astype(F32)
    exact = a.astype(np.float64) / b.astype(np.float64)
    err_ulps = np.abs(math_of("fast_div", a, b) - exact) / ulp(exact)
    assert err_ulps.max() <= 2 and err_ulps.max() > 1
    rcp_exact = 1.0 / b.astype(np.float64)
    rcp_ulps = np.abs(math_of("fast_rcp", b) - rcp_exact) / ulp(rcp_exact)
    assert rcp_ulps.max() <= 2 and rcp_ulps.max() > 1
    # Divisors beyond 2^126 give a zero of the quotient's sign (NaN for an
    # infinite dividend).
    big = np.array([2.0 ** 126.5, -2.0 ** 127], dtype=F32)
    q = math_of("fast_div", np.array([3.0, 3.0], dtype=F32), big)
    assert np.array_equal(q, [0.0, 0.0]) and np.signbit(q).tolist() == [False, True]
    assert np.isnan(math_of("fast_div", np.array([np.inf], F32), big[:1])).all()


@pytest.mark.parametrize("name", ["fast_rsqrt", "precise_rsqrt"])
def test_rsqrt_relative_error(math_of, name):
    x = np.abs(sweep(1e-30, 1e30)) + F32(1e-30)
    exact = 1.0 / np.sqrt(x.astype(np.float64))
    rel = np.abs(math_of(name, x) - exact) / exact
    assert rel.max() <= 2.0 ** -22.9
    assert rel.max() > 2.0 ** -23.5


def test_fast_math_flushes_subnormals_and_precise_math_keeps_them(math_of):
    tiny = np.array([1e-39, -1e-40], dtype=F32)  # subnormal floats
    # exp(-100) is a subnormal result: flushed.
    assert np.array_equal(math_of("fast_exp", [-100.0]), [0.0])
    # A subnormal quotient is flushed; a subnormal input counts as zero.
    assert np.array_equal(math_of("fast_div", [1e-38], [100.0]), [0.0])
    assert np.all(np.isinf(math_of("fast_rsqrt", tiny[:1])))
    assert np.array_equal(math_of("fast_sin", tiny), [0.0, 0.0])
    # Code built without fast math keeps subnormals.
    assert np.isfinite(math_of("precise_rsqrt", tiny[:1])).all()
    assert math_of("precise_exp", [-100.0])[0] > 0


def test_precise_functions_are_the_standard_ones(math_of):
    x = sweep(-80.0, 80.0, n=2001)
    # CUDA's expf and tanhf are documented to 2 ulp; the stand-in uses the
    # host's, which are within 1.
    exact = np.exp(x.astype(np.float64))
    assert (np.abs(math_of("precise_exp", x) - exact) / ulp(exact)).max() <= 1
    # Correctly rounded reciprocal and square root: exactly the rounded value.
    y = np.abs(x) + F32(0.5)
    assert np.array_equal(math_of("precise_rcp_rn", y), (1.0 / y.astype(np.float64)).astype(F32))
    assert np.array_equal(math_of("precise_sqrt_rn", y), np.sqrt(y.astype(np.float64)).astype(F32))
