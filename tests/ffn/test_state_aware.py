"""The state-aware FFN passes: state_aware_forward_packed and
virtual_state_aware_forward_packed on their composed path (CPU, against
references written from the formulas in plain PyTorch) and on their fused path
(the stand-in, against the composed path), their checks in order, and the
choice between the two paths."""

import pytest
import torch

from tessarn import _corelib
from helpers.builders import cast, state_inputs, state_pack, virtual_pack
from helpers.references import (read_reference, state_aware_reference, state_update_reference,
                        virtual_reference)
from helpers.support import DTYPES, STATE_COMPOSED_TOL, STATE_FUSED_VS_COMPOSED_TOL

# Model width D, state width S, ESA width E, output width O, hidden width H
# of the refinement block. "wide" has rows wider than a block of 256 threads
# in the row kernels (S for the RMS norm, E for the transition).
SIZES = {"small": (16, 12, 8, 10, 20), "wide": (24, 300, 260, 20, 32)}
LEADING = [(), (3,), (2, 5)]
# The composed path through _corelib on the CPU, and the stand-in's entry
# points (fused where the inputs allow).
CORELIB_AND_STANDIN = pytest.mark.parametrize(
    "target", [pytest.param("cpu", id="corelib"), "standin"], indirect=True)


def case(size, lead, dtype, R=4):
    D, S, E, O, H = SIZES[size]
    return (cast(state_inputs(lead, D, S, E), dtype), cast(state_pack(D, S, E, O), dtype),
            cast(virtual_pack(D, S, E, H, R), dtype))


def wide(tensors):
    return [t.double() for t in tensors]


def assert_pair_close(got, expected, tol):
    assert isinstance(got, list) and len(got) == 2
    for g, e in zip(got, expected):
        assert g.shape == e.shape, (g.shape, e.shape)
        torch.testing.assert_close(g.double(), e.double(), **tol)


# ----------------------------------------------------------- composed path

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("lead", LEADING)
@pytest.mark.parametrize("size", sorted(SIZES))
def test_state_aware_composed_matches_reference(dtype, lead, size):
    args, p, _ = case(size, lead, dtype)
    out = _corelib.state_aware_forward_packed(*args, p)
    D, S, E, O, H = SIZES[size]
    assert [t.shape for t in out] == [lead + (O,), lead + (S,)]
    assert all(t.dtype == dtype for t in out)
    assert_pair_close(out, state_aware_reference(*wide(args), wide(p)), STATE_COMPOSED_TOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("lead", LEADING)
@pytest.mark.parametrize("size", sorted(SIZES))
def test_virtual_composed_matches_reference(dtype, lead, size):
    args, p, vp = case(size, lead, dtype, R=5)
    out = _corelib.virtual_state_aware_forward_packed(*args, p, vp, 4)
    D, S, E, O, H = SIZES[size]
    assert [t.shape for t in out] == [lead + (O,), lead + (S,)]
    assert all(t.dtype == dtype for t in out)
    expected = virtual_reference(*wide(args), wide(p), wide(vp), 4)
    assert_pair_close(out, expected, STATE_COMPOSED_TOL[dtype])


def probe_pack(S, E, c):
    """A pack under which next_state = sigmoid(scaled_delta) exactly: the write
    gate shut (sigma(-1000) = 0), a retain logit of 0 and a retain scale of -1,
    with previous_state = 1. The read-out reads next_state * silu(1) * 1/2."""
    p = state_pack(8, S, E, 4)
    p[0] = torch.zeros_like(p[0])
    p[1] = torch.ones_like(p[1])
    p[8] = torch.full_like(p[8], -1000.0)
    p[9] = torch.zeros_like(p[9])
    p[10] = torch.zeros_like(p[10])
    p[11] = torch.zeros_like(p[11])
    p[12] = torch.full_like(p[12], -1.0)
    p[13] = torch.zeros_like(p[13])
    p[16] = torch.tensor(c, dtype=torch.float64)
    return p


@pytest.mark.parametrize("changed", [False, True])
def test_composed_esa_magnitude_is_float32(changed):
    S, E = 6, 5
    c = 2.0 if changed else 1000.0  # sd of a few units, where sigma is not flat
    p = probe_pack(S, E, c)
    x = torch.randn(3, 8, dtype=torch.float64)
    esa = torch.randn(3, E, dtype=torch.float64)
    previous = esa + torch.randn(3, E, dtype=torch.float64) if changed else esa.clone()
    ones = torch.ones(3, S, dtype=torch.float64)
    _, next_state = _corelib.state_aware_forward_packed(x, esa, previous, ones, p)
    delta = esa - previous
    in_float32 = torch.sqrt((delta.float() ** 2).mean(-1, keepdim=True) + 1e-6).double()
    if not changed:
        # sqrt of the float nearest 1e-6: 0.001 in float32, not 0.
        assert torch.all(in_float32 == 0.0010000000474974513)
    expected = torch.sigmoid(c * in_float32).expand(3, S)
    torch.testing.assert_close(next_state, expected, rtol=1e-13, atol=0)
    in_float64 = torch.sigmoid(c * torch.sqrt((delta ** 2).mean(-1, keepdim=True) + 1e-6))
    assert (next_state - in_float64).abs().max() > 1e-11  # the test tells them apart


@pytest.mark.parametrize("dtype", DTYPES)
def test_write_gate_saturated(dtype):
    args, p, _ = case("small", (4,), dtype)
    S = p[2].shape[-1]
    # Open: the new state is the tanh candidate.
    open_p = list(p)
    open_p[8] = torch.full((S,), 1000.0).to(dtype)
    _, state = _corelib.state_aware_forward_packed(*args, open_p)
    reference = state_update_reference(*wide(args), wide(open_p))[0]
    assert reference.abs().max() < 1 and not torch.allclose(reference, args[3].double())
    torch.testing.assert_close(state.double(), reference, **STATE_COMPOSED_TOL[dtype])
    # Shut with a retain gate wide open: the previous state, kept.
    shut_p = list(p)
    shut_p[8] = torch.full((S,), -1000.0).to(dtype)
    shut_p[10] = torch.full((S,), 1000.0).to(dtype)
    _, state = _corelib.state_aware_forward_packed(*args, shut_p)
    assert torch.equal(state, args[3])


def test_fused_flag_on_cpu_takes_the_composed_path():
    args, p, vp = case("small", (3,), torch.float32)
    for fn, extra in [(_corelib.state_aware_forward_packed, ()),
                      (_corelib.virtual_state_aware_forward_packed, (vp, 2))]:
        on, off = fn(*args, p, *extra, fused_cuda=True), fn(*args, p, *extra, fused_cuda=False)
        assert all(torch.equal(a, b) for a, b in zip(on, off))


@CORELIB_AND_STANDIN
def test_inputs_without_rows_give_empty_results(target):
    # Also on the fused path: the fused operations return empty results
    # instead of launching an empty grid.
    args, p, vp = case("small", (0,), torch.float32)
    out = target.state_aware_forward_packed(*args, p)
    assert [t.shape for t in out] == [(0, 10), (0, 12)]
    out = target.virtual_state_aware_forward_packed(*args, p, vp, 3)
    assert [t.shape for t in out] == [(0, 10), (0, 12)]


def test_inputs_are_not_modified():
    args, p, vp = case("small", (2, 3), torch.float32)
    everything = args + p + vp
    before = [t.clone() for t in everything]
    _corelib.state_aware_forward_packed(*args, p)
    _corelib.virtual_state_aware_forward_packed(*args, p, vp, 3)
    assert all(torch.equal(a, b) for a, b in zip(everything, before))


def test_one_refinement_behind_a_shut_gate_is_the_plain_pass():
    args, p, vp = case("small", (2, 3), torch.float64, R=3)
    vp[8] = torch.full_like(vp[8], -60.0)  # sigma(-60) ~ 1e-26
    vp[8][1:] = float("nan")               # rows past the first are never read
    virtual = _corelib.virtual_state_aware_forward_packed(*args, p, vp, 1)
    plain = _corelib.state_aware_forward_packed(*args, p)
    assert_pair_close(virtual, plain, dict(rtol=1e-15, atol=1e-20))


def test_read_out_uses_the_refined_state():
    args, p, vp = case("small", (4,), torch.float64)
    output, state = _corelib.virtual_state_aware_forward_packed(*args, p, vp, 2)
    plain_output, plain_state = _corelib.state_aware_forward_packed(*args, p)
    assert (state - plain_state).abs().max() > 1e-2
    _, scaled_delta, value_pre = state_update_reference(*args, p)
    torch.testing.assert_close(output, read_reference(state, scaled_delta, value_pre, p),
                               rtol=1e-12, atol=1e-12)


# ------------------------------------------------------------------ checks

def checks_case():
    args, p, vp = case("small", (3,), torch.float32)
    return args, p, vp


ARGS, P, VP = checks_case()
S = 12
SCALAR = torch.tensor(1.0)  # a tensor without dimensions, read first where it is read at all


def replaced(seq, index, value):
    out = list(seq)
    out[index] = value
    return out


STATE_CHECKS = [
    ("pack of 16", (ARGS[:3] + [SCALAR], P[:16]),
     "StateAware packed backend expected 17 tensors, got 16"),
    ("pack of 18", (ARGS[:3] + [SCALAR], P + [P[0]]),
     "StateAware packed backend expected 17 tensors, got 18"),
    ("empty pack", (ARGS, []), "StateAware packed backend expected 17 tensors, got 0"),
    ("state width 0", (ARGS[:3] + [torch.empty(3, 0)], replaced(P, 0, P[0][:5])),
     "state_dim must be positive"),
    ("x projection", (ARGS, replaced(replaced(P, 0, torch.empty(3 * S + 1, 16)), 2,
                                     torch.empty(5, S))),
     "packed x projection shape mismatch"),
    ("state projection", (ARGS, replaced(P, 2, torch.empty(2 * S - 1, S))),
     "packed state projection shape mismatch"),
]


@CORELIB_AND_STANDIN
@pytest.mark.parametrize("name,args,message", STATE_CHECKS, ids=[c[0] for c in STATE_CHECKS])
def test_state_aware_checks_in_order(target, name, args, message):
    inputs_, pack = args
    with pytest.raises(RuntimeError) as info:
        target.state_aware_forward_packed(*inputs_, pack)
    assert str(info.value) == message


VIRTUAL_CHECKS = [
    ("virtual pack of 8", (P[:16], VP[:8], 3), "Virtual packed backend expected 9 tensors, got 8"),
    ("virtual pack of 10", (P[:16], VP + [VP[0]], 0),
     "Virtual packed backend expected 9 tensors, got 10"),
    ("refinements 0", (P[:16], VP, 0), "refinements must be positive"),
    ("refinements -1", (P[:16], VP, -1), "refinements must be positive"),
    ("then the state update", (P[:16], VP, 1),
     "StateAware packed backend expected 17 tensors, got 16"),
    ("state projection", (replaced(P, 2, torch.empty(2 * S + 2, S)), VP, 1),
     "packed state projection shape mismatch"),
]


@CORELIB_AND_STANDIN
@pytest.mark.parametrize("name,args,message", VIRTUAL_CHECKS, ids=[c[0] for c in VIRTUAL_CHECKS])
def test_virtual_checks_in_order(target, name, args, message):
    pack, virtual, refinements = args
    with pytest.raises(RuntimeError) as info:
        target.virtual_state_aware_forward_packed(*ARGS, pack, virtual, refinements)
    assert str(info.value) == message


@CORELIB_AND_STANDIN
@pytest.mark.parametrize("table", [7, 8])
def test_short_per_step_table_fails_at_its_step(target, table):
    virtual = replaced(VP, table, VP[table][:2])
    with pytest.raises(IndexError, match=r"index 2 out of range"):
        target.virtual_state_aware_forward_packed(*ARGS, P, virtual, 3)
    # Two steps need two rows only.
    target.virtual_state_aware_forward_packed(*ARGS, P, virtual, 2)


@CORELIB_AND_STANDIN
def test_shapes_the_checks_leave_to_the_operations(target):
    # A retain logit of the wrong width: the fused operation names it, the
    # composed path fails in broadcasting.
    with pytest.raises(RuntimeError) as info:
        target.state_aware_forward_packed(*ARGS, replaced(P, 10, torch.zeros(S + 1)))
    if target.name == "standin":
        assert str(info.value) == "retain parameter width mismatch"
    else:
        assert "must match the size of tensor" in str(info.value)


# -------------------------------------------------------------- fused path

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("lead", LEADING)
@pytest.mark.parametrize("size", sorted(SIZES))
def test_state_aware_fused_matches_composed(device, dtype, lead, size):
    args, p, _ = case(size, lead, dtype)
    out = device.state_aware_forward_packed(*args, p)
    composed = _corelib.state_aware_forward_packed(*args, p, fused_cuda=False)
    assert [t.dtype for t in out] == [dtype, dtype]
    assert_pair_close(out, composed, STATE_FUSED_VS_COMPOSED_TOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("lead", LEADING)
@pytest.mark.parametrize("size", sorted(SIZES))
def test_virtual_fused_matches_composed(device, dtype, lead, size):
    args, p, vp = case(size, lead, dtype, R=5)
    out = device.virtual_state_aware_forward_packed(*args, p, vp, 4)
    composed = _corelib.virtual_state_aware_forward_packed(*args, p, vp, 4, fused_cuda=False)
    assert [t.dtype for t in out] == [dtype, dtype]
    assert_pair_close(out, composed, STATE_FUSED_VS_COMPOSED_TOL[dtype])


def test_fused_path_really_runs_on_the_standin(standin):
    # The fused results differ from the composed ones in their last bits
    # (float32 with the device's sigma), so an accidental composed path shows.
    args, p, vp = case("small", (3,), torch.float32)
    fused_out = standin.state_aware_forward_packed(*args, p)
    composed = standin.state_aware_forward_packed(*args, p, fused_cuda=False)
    assert not torch.equal(fused_out[1], composed[1])
    fused_out = standin.virtual_state_aware_forward_packed(*args, p, vp, 2)
    composed = standin.virtual_state_aware_forward_packed(*args, p, vp, 2, fused_cuda=False)
    assert not torch.equal(fused_out[1], composed[1])


def test_one_pack_entry_of_another_dtype_forces_the_composed_path(standin):
    args, p, vp = case("small", (3,), torch.float32)
    composed = standin.state_aware_forward_packed(*args, p, fused_cuda=False)
    # A float64 factor without dimensions keeps the composed arithmetic in
    # float32; the fused transition would refuse it ("transition scalar dtype
    # mismatch").
    other = replaced(p, 14, p[14].double())
    out = standin.state_aware_forward_packed(*args, other)
    assert all(torch.equal(a, b) for a, b in zip(out, composed))


def test_one_virtual_entry_of_another_dtype_makes_the_loop_composed(standin):
    # A float64 gate-logit table of one value per step: the loop's test (26
    # tensors) refuses the fusion and the composed gate broadcasts the value;
    # the fused gate would refuse its width. The state update and read-out
    # test their 17 tensors only and stay fused.
    args, p, vp = case("small", (3,), torch.float32)
    per_step = torch.tensor([0.5, -1.0, 2.0], dtype=torch.float64)
    out = standin.virtual_state_aware_forward_packed(*args, p, replaced(vp, 8, per_step), 3)
    expected = virtual_reference(*wide(args), wide(p), replaced(wide(vp), 8, per_step), 3)
    assert_pair_close(out, expected, STATE_FUSED_VS_COMPOSED_TOL[torch.float32])
    rows = replaced(vp, 8, per_step[:, None].float().expand(3, S).contiguous())
    all_fused = standin.virtual_state_aware_forward_packed(*args, p, rows, 3)
    assert not torch.equal(out[1], all_fused[1])  # the loop did not take the fused path


def test_lazy_negation_is_resolved_before_the_kernels(standin):
    # previous_state given as a view whose negation is lazy: contiguous() keeps
    # such a view, and the kernels would read the stored -x.
    args, p, vp = case("small", (3,), torch.float32)
    lazy = torch._neg_view(-args[3])
    assert lazy.is_neg() and lazy.is_contiguous() and torch.equal(lazy, args[3])
    for fn, extra in [(standin.raw.state_aware_forward_packed, ()),
                      (standin.raw.virtual_state_aware_forward_packed, (vp, 2))]:
        expected = fn(*args, p, *extra)
        out = fn(*args[:3], lazy, p, *extra)
        assert all(torch.equal(a, b) for a, b in zip(out, expected))
