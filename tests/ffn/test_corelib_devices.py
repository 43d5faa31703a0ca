"""_corelib refuses a call whose tensors are on different devices, before any
computation: ATen's products do not all refuse such a mix (a CPU tensor times
a meta tensor returns uninitialised memory). The passes registered as
operators (tessarn.ffn) refuse it too: a call with a meta tensor among its
arguments reaches their fake kernel, which must not answer it with shapes."""

import pytest
import torch

import tessarn.ffn  # noqa: F401  (registers torch.ops.tessarn_corelib)
from tessarn import _corelib
from helpers.builders import pass_calls, state_inputs, state_pack, virtual_pack

DOORS = {"_corelib": _corelib, "operator": torch.ops.tessarn_corelib}

D, S, E, O, H, R = 6, 5, 4, 7, 8, 2


def on_meta(t):
    return torch.empty_like(t, device="meta")


@pytest.mark.parametrize("name", ["micro_virtual_forward_packed", "micro_virtual_refine_packed",
                                  "state_aware_forward_packed",
                                  "virtual_state_aware_forward_packed"])
@pytest.mark.parametrize("which", ["first", "last"])
@pytest.mark.parametrize("door", DOORS)
def test_mixed_devices_are_refused(name, which, door):
    x, others, call = pass_calls(DOORS[door])[name]
    call(x, others)  # all on the CPU: fine
    index = 0 if which == "first" else len(others) - 1
    mixed = list(others)
    mixed[index] = on_meta(mixed[index])
    with pytest.raises(RuntimeError) as info:
        call(x, mixed)
    assert str(info.value) == (f"{name} expects every tensor on the device of x, got x on cpu "
                               f"and a tensor on meta")
    # And the other way round: x elsewhere than its weights.
    with pytest.raises(RuntimeError) as info:
        call(on_meta(x), others)
    assert str(info.value) == (f"{name} expects every tensor on the device of x, got x on meta "
                               f"and a tensor on cpu")


def test_operators_on_meta_check_and_shape_as_corelib_does():
    x, others, call = pass_calls(torch.ops.tessarn_corelib)["virtual_state_aware_forward_packed"]
    update, state = call(on_meta(x), [on_meta(t) for t in others])
    expected = _corelib.virtual_state_aware_forward_packed(x, *others[:3], others[3:20],
                                                           others[20:], R)
    assert update.device.type == "meta" and state.device.type == "meta"
    assert (update.shape, update.dtype) == (expected[0].shape, expected[0].dtype)
    assert (state.shape, state.dtype) == (expected[1].shape, expected[1].dtype)

    # A malformed pack is refused on meta with the message _corelib gives.
    x, (gate_up, down), _ = pass_calls(_corelib)["micro_virtual_forward_packed"]
    bad = gate_up[:-1]
    with pytest.raises(RuntimeError) as expected_error:
        _corelib.micro_virtual_forward_packed(x, bad, down)
    with pytest.raises(RuntimeError) as info:
        torch.ops.tessarn_corelib.micro_virtual_forward_packed(on_meta(x), on_meta(bad),
                                                               on_meta(down))
    assert str(info.value) == str(expected_error.value)


def _faulty_calls(lib):
    """(message, call) pairs: each call has one of the passes' own faults and,
    besides it, a tensor on another device. The pass's own checks come first,
    so its message is the one raised."""
    x, esa, prev_esa, prev_state = state_inputs((3,), D, S, E)
    p, vp = state_pack(D, S, E, O), virtual_pack(D, S, E, H, R)
    gate_up, down = torch.randn(2 * H, D, dtype=torch.float64), torch.randn(D, H, dtype=torch.float64)
    gate_ups, downs = gate_up.expand(R, -1, -1).clone(), down.expand(R, -1, -1).clone()
    meta_esa = on_meta(esa)
    sa, vsa = lib.state_aware_forward_packed, lib.virtual_state_aware_forward_packed
    forward, refine = lib.micro_virtual_forward_packed, lib.micro_virtual_refine_packed
    return [
        ("StateAware packed backend expected 17 tensors, got 16",
         lambda: sa(x, meta_esa, prev_esa, prev_state, p[:16])),
        ("StateAware packed backend expected 17 tensors, got 18",
         lambda: sa(x, esa, prev_esa, prev_state, [*p, on_meta(p[0])])),
        ("state_dim must be positive",
         lambda: sa(x, meta_esa, prev_esa, prev_state[..., :0], p)),
        ("packed x projection shape mismatch",
         lambda: sa(x, meta_esa, prev_esa, prev_state, [p[0][:-1], *p[1:]])),
        ("packed state projection shape mismatch",
         lambda: sa(x, esa, prev_esa, prev_state, [*p[:2], p[2][:-1], *p[3:16], on_meta(p[16])])),
        ("Virtual packed backend expected 9 tensors, got 10",
         lambda: vsa(x, meta_esa, prev_esa, prev_state, p, [*vp, vp[0]], R)),
        ("Virtual packed backend expected 9 tensors, got 8",
         lambda: vsa(x, meta_esa, prev_esa, prev_state, p[:16], vp[:8], R)),
        ("refinements must be positive",
         lambda: vsa(x, esa, prev_esa, prev_state, p[:16], [*vp[:8], on_meta(vp[8])], 0)),
        ("StateAware packed backend expected 17 tensors, got 16",
         lambda: vsa(x, meta_esa, prev_esa, prev_state, p[:16], vp, R)),
        ("MicroVirtualFFN input must have at least one dimension",
         lambda: forward(torch.tensor(1.0, dtype=torch.float64), on_meta(gate_up), down)),
        ("packed gate/up shape mismatch",
         lambda: forward(x, gate_up[:-1], on_meta(down))),
        ("down projection output width mismatch",
         lambda: forward(on_meta(x), gate_up, down[:-1])),
        ("refinements must be positive",
         lambda: refine(x, on_meta(gate_ups), downs, 0)),
        ("gate_up_w must have [R,2H,D] shape",
         lambda: refine(x, gate_up, on_meta(downs), R)),
        ("packed MicroVirtualFFN refinement count mismatch",
         lambda: refine(x, gate_ups[:1], on_meta(downs), R)),
        ("packed gate/up input width mismatch",
         lambda: refine(x, gate_ups[..., :-1], on_meta(downs), R)),
    ]


def _standin():
    import tessarn_standin

    return tessarn_standin


@pytest.mark.parametrize("case", range(len(_faulty_calls(_corelib))))
@pytest.mark.parametrize("door", [*DOORS, "standin"])
def test_own_checks_come_before_the_device_check(door, case):
    lib = _standin() if door == "standin" else DOORS[door]
    message, call = _faulty_calls(lib)[case]
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == message
