"""_corelib: the packed micro-virtual FFN on the composed path (CPU), its
argument checks, and the Python bindings."""

import ast
import inspect
import json
import os
import subprocess
import sys

import pytest
import torch

from tessarn import _corelib, ffn
from tessarn.ffn import STATE_PACK, VIRTUAL_PACK, pack_shapes
from helpers.builders import micro_weights
from helpers.references import micro_ffn_reference
from helpers.support import DTYPES

TOL = {
    torch.float64: dict(rtol=1e-9, atol=1e-9),
    torch.float32: dict(rtol=1e-5, atol=1e-5),
    torch.float16: dict(rtol=1e-2, atol=1e-2),
    torch.bfloat16: dict(rtol=5e-2, atol=5e-2),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(8,), (6, 8), (2, 3, 8)])
def test_forward_matches_reference(dtype, shape):
    x = torch.randn(shape).to(dtype)
    gate_up, down = micro_weights(8, 5, dtype=dtype)
    out = _corelib.micro_virtual_forward_packed(x, gate_up, down)
    assert out.shape == x.shape and out.dtype == dtype
    torch.testing.assert_close(out, micro_ffn_reference(x, gate_up, down), **TOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
def test_refinement_is_a_residual_loop_of_single_blocks(dtype):
    x = torch.randn(2, 4, 8).to(dtype)
    gate_up, down = micro_weights(8, 5, R=3, dtype=dtype)
    expected = x
    for i in range(3):
        expected = expected + _corelib.micro_virtual_forward_packed(expected, gate_up[i], down[i])
    out = _corelib.micro_virtual_refine_packed(x, gate_up, down, 3)
    assert out.shape == x.shape
    torch.testing.assert_close(out, expected, **TOL[dtype])


def test_refinement_uses_only_the_first_slices():
    x = torch.randn(5, 8)
    gate_up, down = micro_weights(8, 5, R=3)
    gate_up[1:], down[1:] = float("nan"), float("nan")
    out = _corelib.micro_virtual_refine_packed(x, gate_up, down, refinements=1)
    torch.testing.assert_close(out, x + micro_ffn_reference(x, gate_up[0], down[0]))


def test_gate_is_the_first_half_of_the_packed_weight():
    x = torch.randn(4, 8)
    gate_up, down = micro_weights(8, 5)
    swapped = torch.cat([gate_up[5:], gate_up[:5]])
    assert not torch.allclose(_corelib.micro_virtual_forward_packed(x, gate_up, down),
                              _corelib.micro_virtual_forward_packed(x, swapped, down))


def test_fused_flag_on_cpu_takes_the_composed_path():
    x = torch.randn(3, 8)
    gate_up, down = micro_weights(8, 5)
    assert torch.equal(_corelib.micro_virtual_forward_packed(x, gate_up, down, True),
                       _corelib.micro_virtual_forward_packed(x, gate_up, down, False))


def test_input_without_rows_gives_empty_result():
    gate_up, down = micro_weights(8, 5)
    assert _corelib.micro_virtual_forward_packed(torch.empty(0, 8), gate_up, down).shape == (0, 8)
    gate_up3, down3 = micro_weights(8, 5, R=2)
    assert _corelib.micro_virtual_refine_packed(torch.empty(0, 8), gate_up3, down3, 2).shape == (0, 8)


def test_inputs_are_not_modified():
    x = torch.randn(2, 8)
    gate_up, down = micro_weights(8, 5, R=2)
    before = [t.clone() for t in (x, gate_up, down)]
    _corelib.micro_virtual_refine_packed(x, gate_up, down, 2)
    assert all(torch.equal(a, b) for a, b in zip((x, gate_up, down), before))


G, Dn = micro_weights(8, 5)  # [10, 8], [8, 5]: D = 8, H = 5
G3, D3 = micro_weights(8, 5, R=3)
X = torch.randn(4, 8)

FORWARD_CHECKS = [
    ((torch.tensor(1.0), G, Dn), "MicroVirtualFFN input must have at least one dimension"),
    ((X, G, torch.empty(8, 0)), "hidden_dim must be positive"),
    ((X, torch.empty(10), torch.empty(8, 0)), "hidden_dim must be positive"),  # H first
    ((X, G.unsqueeze(0), Dn), "packed gate/up weight must be rank-2"),
    ((X, G[:9], Dn), "packed gate/up shape mismatch"),
    ((X, G[:, :7], Dn), "packed gate/up input width mismatch"),
    ((X, G, Dn.expand(2, 8, 5)), "down weight must be rank-2"),
    ((X, G, Dn[:7]), "down projection output width mismatch"),
]

REFINE_CHECKS = [
    ((torch.tensor(1.0), G, Dn, 0), "refinements must be positive"),
    ((X, G3, D3, -1), "refinements must be positive"),
    ((X, G, D3, 1), "gate_up_w must have [R,2H,D] shape"),
    ((X, G3, Dn, 1), "down_w must have [R,D,H] shape"),
    ((X, G3, D3, 4), "packed MicroVirtualFFN refinement count mismatch"),
    ((X, G3, D3[:2], 3), "packed MicroVirtualFFN refinement count mismatch"),
    ((torch.tensor(1.0), G3, D3, 1), "MicroVirtualFFN input must have at least one dimension"),
    ((X, G3[:, :9], D3, 2), "packed gate/up shape mismatch"),  # per-block checks run per step
]


@pytest.mark.parametrize("args,message", FORWARD_CHECKS)
def test_forward_checks(args, message):
    with pytest.raises(RuntimeError) as info:
        _corelib.micro_virtual_forward_packed(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args,message", REFINE_CHECKS)
def test_refine_checks(args, message):
    with pytest.raises(RuntimeError) as info:
        _corelib.micro_virtual_refine_packed(*args)
    assert str(info.value) == message


def test_module_surface_and_signatures():
    assert _corelib.__doc__ == "Densora optimized native C++/CUDA inference backend"
    public = [n for n in dir(_corelib) if not n.startswith("__")]
    assert sorted(public) == ["micro_virtual_forward_packed", "micro_virtual_refine_packed",
                              "state_aware_forward_packed", "virtual_state_aware_forward_packed"]
    assert _corelib.micro_virtual_forward_packed.__doc__.strip() == (
        "micro_virtual_forward_packed(x: torch.Tensor, gate_up_w: torch.Tensor, "
        "down_w: torch.Tensor, fused_cuda: bool = True) -> torch.Tensor")
    assert _corelib.micro_virtual_refine_packed.__doc__.strip() == (
        "micro_virtual_refine_packed(x: torch.Tensor, gate_up_w: torch.Tensor, "
        "down_w: torch.Tensor, refinements: int, fused_cuda: bool = True) -> torch.Tensor")


def test_keyword_arguments_and_defaults():
    out = _corelib.micro_virtual_refine_packed(down_w=D3, gate_up_w=G3, x=X, refinements=2)
    assert torch.equal(out, _corelib.micro_virtual_refine_packed(X, G3, D3, 2, True))
    assert torch.equal(_corelib.micro_virtual_forward_packed(x=X, gate_up_w=G, down_w=Dn),
                       _corelib.micro_virtual_forward_packed(X, G, Dn, True))


@pytest.mark.parametrize("call", [
    lambda: _corelib.micro_virtual_refine_packed(X, G3, D3, 2.0),
    lambda: _corelib.micro_virtual_refine_packed(X, G3, D3, "2"),
    lambda: _corelib.micro_virtual_forward_packed(X, None, Dn),
    lambda: _corelib.micro_virtual_forward_packed(X.numpy(), G, Dn),
    lambda: _corelib.micro_virtual_forward_packed(X, G),
    lambda: _corelib.micro_virtual_forward_packed(X, G, Dn, fused=True),
])
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# ------------------------------------------------------ state-aware bindings

def test_functions_are_defined_in_order():
    # pybind11 keeps the definitions in the module's dict in their order.
    defined = [n for n in vars(_corelib) if not n.startswith("__")]
    assert defined == ["micro_virtual_forward_packed", "micro_virtual_refine_packed",
                       "state_aware_forward_packed", "virtual_state_aware_forward_packed"]


def test_state_signatures():
    assert _corelib.state_aware_forward_packed.__doc__.strip() == (
        "state_aware_forward_packed(x: torch.Tensor, esa_update: torch.Tensor, "
        "previous_esa: torch.Tensor, previous_state: torch.Tensor, "
        "params: list[torch.Tensor], fused_cuda: bool = True) -> list[torch.Tensor]")
    assert _corelib.virtual_state_aware_forward_packed.__doc__.strip() == (
        "virtual_state_aware_forward_packed(x: torch.Tensor, esa_update: torch.Tensor, "
        "previous_esa: torch.Tensor, previous_state: torch.Tensor, "
        "params: list[torch.Tensor], virtual_params: list[torch.Tensor], refinements: int, "
        "rms_eps: float = 1e-06, fused_cuda: bool = True) -> list[torch.Tensor]")


def state_case(B=3, D=6, S=5, E=4, O=3, H=7, R=2):
    g = torch.Generator().manual_seed(5)

    def r(*shape):
        return torch.randn(*shape, generator=g)

    shapes = pack_shapes(STATE_PACK, D=D, S=S, E=E, O=O)
    shapes[14] = ()  # a one-element factor without dimensions
    p = [r(shape) for shape in shapes]
    vp = [r(shape) for shape in pack_shapes(VIRTUAL_PACK, D=D, S=S, E=E, H=H, R=R)]
    # A state of small norm, so that rms_eps is visible in the normalisation.
    args = [r(B, D), r(B, E), r(B, E), r(B, S) * 1e-2]
    return args, p, vp


SA_ARGS, SA_P, SA_VP = state_case()


def test_state_results_are_new_lists_of_two():
    for result in (_corelib.state_aware_forward_packed(*SA_ARGS, SA_P),
                   _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP, 2)):
        assert type(result) is list and len(result) == 2
        assert result[0].shape == (3, 3) and result[1].shape == (3, 5)  # output, then state


def test_state_keywords_defaults_and_tuples():
    x, esa, prev_esa, prev_state = SA_ARGS
    base = _corelib.state_aware_forward_packed(x, esa, prev_esa, prev_state, SA_P, True)
    by_name = _corelib.state_aware_forward_packed(
        previous_state=prev_state, params=tuple(SA_P), previous_esa=prev_esa, esa_update=esa, x=x)
    assert all(torch.equal(a, b) for a, b in zip(base, by_name))
    base = _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP, 2, 1e-6, True)
    by_name = _corelib.virtual_state_aware_forward_packed(
        x=x, esa_update=esa, previous_esa=prev_esa, previous_state=prev_state,
        params=tuple(SA_P), virtual_params=tuple(SA_VP), refinements=2)
    assert all(torch.equal(a, b) for a, b in zip(base, by_name))


def test_rms_eps_default_is_1e_6_and_takes_ints():
    call = _corelib.virtual_state_aware_forward_packed
    default = call(*SA_ARGS, SA_P, SA_VP, 2)
    assert torch.equal(default[1], call(*SA_ARGS, SA_P, SA_VP, 2, 1e-6)[1])
    assert not torch.allclose(default[1], call(*SA_ARGS, SA_P, SA_VP, 2, 1e-3)[1])
    # A Python int is taken as the float it names.
    assert torch.equal(call(*SA_ARGS, SA_P, SA_VP, 2, 1)[1], call(*SA_ARGS, SA_P, SA_VP, 2, 1.0)[1])
    assert torch.equal(call(*SA_ARGS, SA_P, SA_VP, 2, rms_eps=0)[1],
                       call(*SA_ARGS, SA_P, SA_VP, 2, rms_eps=0.0)[1])


# A pass has three faces whose parameters must agree, defaults included: the
# operator's schema (what torch.ops and torch.compile call with), _corelib's
# binding, and the typed face of tessarn.ffn. A default changed in one of them
# alone would change the results of calls that leave it out through that face.
NO_DEFAULT = object()


def binding_parameters(fn):
    """(name, default) of each parameter of a pybind11 function's signature line."""
    line = fn.__doc__.strip().splitlines()[0]
    args = ast.parse(f"def {line.split(' -> ')[0]}: pass").body[0].args
    defaults = [NO_DEFAULT] * (len(args.args) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(args.args, defaults)]


def schema_parameters(op):
    return [(a.name, a.default_value if a.has_default_value() else NO_DEFAULT)
            for a in op.default._schema.arguments]


def face_parameters(fn):
    return [(p.name, NO_DEFAULT if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(fn).parameters.values()]


@pytest.mark.parametrize("name", [n for n in vars(_corelib) if not n.startswith("__")])
def test_schema_binding_and_typed_face_agree_on_parameters_and_defaults(name):
    binding = binding_parameters(getattr(_corelib, name))
    assert schema_parameters(getattr(torch.ops.tessarn_corelib, name)) == binding
    assert face_parameters(getattr(ffn, name)) == binding


@pytest.mark.parametrize("refinements,message", [(0, "refinements must be positive"),
                                                 (-1, "refinements must be positive")])
def test_refinement_counts_reach_the_entry_point(refinements, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP, refinements)


@pytest.mark.parametrize("call", [
    lambda: _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP, 2.0),
    lambda: _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP, "2"),
    lambda: _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP, 2, "1e-6"),
    lambda: _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP, 2, None),
    lambda: _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP),
    lambda: _corelib.virtual_state_aware_forward_packed(*SA_ARGS, SA_P, SA_VP[0], 2),
    lambda: _corelib.state_aware_forward_packed(*SA_ARGS[:3], None, SA_P),
    lambda: _corelib.state_aware_forward_packed(*SA_ARGS, SA_P[:16] + [1.0]),
    lambda: _corelib.state_aware_forward_packed(*SA_ARGS, SA_P[:16] + [None]),
    lambda: _corelib.state_aware_forward_packed(*SA_ARGS, "params"),
    lambda: _corelib.state_aware_forward_packed(*SA_ARGS, SA_P, fused=True),
])
def test_state_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# A pass whose torch operators warn and then fail: a 0-dim complex factor
# promotes the float16 ESA vectors to ComplexHalf (torch warns once per
# process that its support is experimental), and the projection then refuses
# the mix; the micro passes get ComplexHalf views of float32 storage (made
# without the warning), whose first product warns and then has no kernel for
# the dtype. Through _corelib the warning must arrive as a Python warning and
# the failure as the error. Through the operators the failure must be the
# error too (not a SystemError of a warning raised while the error is set);
# their warnings take the way of every torch.ops call, torch.ops.aten's
# included: c10's handler writes them to stderr. In a child process per
# call, since torch gives this warning only once.
WARN_THEN_FAIL = r'''
import json, warnings
import torch
import tessarn
from tessarn import _corelib
from helpers.builders import cast, state_inputs, state_pack, virtual_pack

args = cast(state_inputs((3,), 6, 5, 4), torch.float16)
pack = cast(state_pack(6, 5, 4, 7), torch.float16)
pack[14] = torch.tensor(0.5 + 0j)
virtual = cast(virtual_pack(6, 5, 4, 8, 2), torch.float16)
x, gate_up, down = (torch.randn(*s).view(torch.complex32) for s in [(3, 6), (1, 8, 6), (1, 6, 4)])
calls = {
    "state_aware_forward_packed": lambda f: f(*args, pack),
    "virtual_state_aware_forward_packed": lambda f: f(*args, pack, virtual, 2),
    "micro_virtual_forward_packed": lambda f: f(x, gate_up[0], down[0]),
    "micro_virtual_refine_packed": lambda f: f(x, gate_up, down, 1),
}
door = getattr({"_corelib": _corelib, "operator": torch.ops.tessarn_corelib}[DOOR], PASS)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        calls[PASS](door)
        error = None
    except Exception as e:
        error = type(e).__name__
print(json.dumps({"error": error, "warnings": [str(w.message) for w in caught]}))
'''


@pytest.mark.parametrize("pass_name,error", [
    ("state_aware_forward_packed", "RuntimeError"),
    ("virtual_state_aware_forward_packed", "RuntimeError"),
    ("micro_virtual_forward_packed", "NotImplementedError"),
    ("micro_virtual_refine_packed", "NotImplementedError"),
])
@pytest.mark.parametrize("door", ["_corelib", "operator"])
def test_warnings_of_a_failing_pass_are_python_warnings(door, pass_name, error):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # for helpers
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (tests, os.environ.get("PYTHONPATH", "")) if p))
    run = subprocess.run([sys.executable, "-c",
                          f"DOOR = {door!r}\nPASS = {pass_name!r}\n{WARN_THEN_FAIL}"],
                         capture_output=True, text=True, env=env, timeout=300, cwd=tests)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout.splitlines()[-1])
    assert result["error"] == error
    warning = "ComplexHalf support is experimental"
    if door == "_corelib":
        assert any(warning in w for w in result["warnings"])
    else:
        assert warning in run.stderr
