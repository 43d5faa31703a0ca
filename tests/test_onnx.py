"""ONNX export (tessarn.onnx): every operator alone, exported once with a
dynamic batch, checked by onnx.checker and run by ONNX Runtime's CPU provider
at two batch sizes against eager; the moves bit for bit, the compositions
within the tolerances below; arguments the graph cannot take are refused by
name."""

import ctypes
import math
import os
import sys
from pathlib import Path

import pytest
import torch

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
tessarn_onnx = pytest.importorskip("tessarn.onnx")

from tessarn import ffn, ops  # noqa: E402
from builders import micro_weights, state_inputs, state_pack, virtual_pack, cast  # noqa: E402
from support import (BOLT_TOL, DTYPES, PERSPECTIVE_NORM_TOL, STATE_COMPOSED_TOL,  # noqa: E402
                     assert_bitwise_equal)

# Inputs that share the dynamic batch make the exporter say that it names it once.
pytestmark = pytest.mark.filterwarnings("ignore:# The axis name")

# The batch sizes each graph runs at: the one it was exported with, and another.
EXPORTED_BATCH, OTHER_BATCH = 2, 5


def twice(table):
    return {dtype: {k: 2 * v for k, v in tol.items()} for dtype, tol in table.items()}


# The translations compute the operators' compositions step by step in the
# same dtype, every step rounded once to it as on the CPU (16-bit steps in
# float32, then rounded). What differs is inside a step: ONNX Runtime sums a
# product or a mean in another order and has its own exp, tanh and sigmoid,
# each within a few float32 ulps; in 16 bits such a difference can move a
# rounding to the neighbouring value, which the following steps carry. Each
# side is within the operator's tolerance against its exact value (the
# tables of support.py, derived there for these unit-scale inputs), so the
# two are within twice it of each other:
# - Bolt: BOLT_TOL (bolt_full against the float64 definition);
# - the FFN passes: STATE_COMPOSED_TOL (the composed path against the float64
#   formulas; the micro FFN is the same kind of chain, shorter);
# - perspective_norm: PERSPECTIVE_NORM_TOL is already the distance between
#   two float32-statistics evaluations in different orders, which is what
#   these are.
ONNX_TOL = {
    "bolt": twice(BOLT_TOL),
    "ffn": twice(STATE_COMPOSED_TOL),
    "perspective_norm": PERSPECTIVE_NORM_TOL,
}
# In 16 bits both sides round every step once from float32, so an element
# differs only where a few-ulp float32 difference inside a step lands on a
# 16-bit rounding boundary (a chance of about k 2^-13 per rounding): rare
# (measured: none of the elements of these cases). A step rounded twice, or
# not at all, moves a quarter to a half of them.
RARE_FLIPS = 0.02
# Float64 FFN chains: the composed path rounds in float64 except the float32
# ESA magnitude and RMS statistics, which both sides take in float32 in
# different orders: a few float32 ulps of those values, carried through unit
# weights, about 1e-6 (STATE_COMPOSED_TOL's 1e-12 compares evaluations
# that take them in the same order).
ONNX_TOL["ffn"][torch.float64] = dict(rtol=1e-5, atol=1e-5)


# ------------------------------------------------------------ the cases

class Call(torch.nn.Module):
    """fn(*batched inputs, *weights): the weights are buffers of the module,
    so they become constants of the graph and only the batched inputs are
    graph inputs."""

    def __init__(self, fn, weights=()):
        super().__init__()
        self.fn, self.count = fn, len(weights)
        for i, w in enumerate(weights):
            self.register_buffer(f"w{i}", w)

    def forward(self, *inputs):
        return self.fn(*inputs, *(getattr(self, f"w{i}") for i in range(self.count)))


def _bolt(fused, causal):
    fn = ops.bolt_full_fused if fused else ops.bolt_full
    # 3 heads of 8 features, a score scale of its own.
    return (lambda B, dtype: [torch.randn(B, 6, 24).to(dtype) for _ in range(3)],
            lambda q, u, g: fn(q, u, g, 3, 8, 6, 1e-5, causal), lambda dtype: [])


def _norm(B, dtype):
    return [(3 * torch.randn(B, 5, 12) + 1).to(dtype)]


def _ffn_state(virtual):
    D, S, E, O, H, R = 6, 5, 4, 7, 8, 3

    def inputs(B, dtype):
        return cast(state_inputs((B, 3), D, S, E, seed=B), dtype)

    def weights(dtype):
        p = cast(state_pack(D, S, E, O), dtype)
        return p + cast(virtual_pack(D, S, E, H, R), dtype) if virtual else p

    if virtual:
        def fn(x, esa, prev_esa, prev_state, *w):
            return ffn.virtual_state_aware_forward_packed(x, esa, prev_esa, prev_state,
                                                          w[:17], w[17:], R, 1e-5)
    else:
        def fn(x, esa, prev_esa, prev_state, *w):
            return ffn.state_aware_forward_packed(x, esa, prev_esa, prev_state, w)
    return inputs, fn, weights


def _micro(refine):
    def weights(dtype):
        torch.manual_seed(7)
        return list(micro_weights(8, 6, R=3 if refine else None, dtype=dtype))

    def fn(x, gate_up, down):
        if refine:
            return ffn.micro_virtual_refine_packed(x, gate_up, down, 2)
        return ffn.micro_virtual_forward_packed(x, gate_up, down)
    return lambda B, dtype: [torch.randn(B, 4, 8).to(dtype)], fn, weights


# name: (inputs of a batch B in a dtype, the call, its weights in a dtype,
# the tolerance's name or None for bit for bit)
CASES = {
    "patchify_layout": (lambda B, dtype: [torch.randn(B, 3, 8, 12).to(dtype)],
                        lambda image: ops.patchify_layout(image, 4), lambda dtype: [], None),
    "unpatchify": (lambda B, dtype: [torch.randn(B, 6, 48).to(dtype)],
                   lambda t: ops.unpatchify(t, 2, 3, 4, 3), lambda dtype: [], None),
    **{f"scan_reorder-{kind}-{phase}-{inverse}": (
        lambda B, dtype: [torch.randn(B, 12, 5).to(dtype)],
        lambda x, kind=kind, phase=phase, inverse=inverse: ops.scan_reorder(
            x, 3, 4, kind, phase, inverse), lambda dtype: [], None)
       for kind, phase, inverse in [(0, 2, False), (0, -1, True), (1, 1, False), (2, 0, True),
                                    (3, 3, False)]},
    # The table's dtype and size from a batched input: its rows, D odd.
    "sincos2d": (lambda B, dtype: [torch.randn(B, 7).to(dtype)],
                 lambda ref: ops.sincos2d(ref, 3, 5), lambda dtype: [], None),
    "add_sincos2d": (lambda B, dtype: [torch.randn(B, 15, 10).to(dtype)],
                     lambda x: ops.add_sincos2d(x, 3, 5), lambda dtype: [], None),
    "bolt_full": (*_bolt(False, False), "bolt"),
    "bolt_full-causal": (*_bolt(False, True), "bolt"),
    "bolt_full_fused-causal": (*_bolt(True, True), "bolt"),
    "perspective_norm": (_norm, lambda x, w, b: ops.perspective_norm(x, w, b, 3, 1e-5),
                         lambda dtype: [(1 + 0.5 * torch.randn(3, 4)).to(dtype),
                                        torch.randn(3, 4).to(dtype)], "perspective_norm"),
    "micro_virtual_forward_packed": (*_micro(False), "ffn"),
    "micro_virtual_refine_packed": (*_micro(True), "ffn"),
    "state_aware_forward_packed": (*_ffn_state(False), "ffn"),
    "virtual_state_aware_forward_packed": (*_ffn_state(True), "ffn"),
}


# ------------------------------------------------- export and run

def export(module, inputs):
    """The ONNX model of `module` exported once, every input's dimension 0
    dynamic; checked by onnx.checker."""
    batch = torch.export.Dim("batch")
    program = torch.onnx.export(
        module.eval(), tuple(inputs), dynamo=True, verbose=False,
        custom_translation_table=tessarn_onnx.translation_table(),
        dynamic_shapes=(tuple({0: batch} for _ in inputs),))
    model = program.model_proto
    onnx.checker.check_model(model, full_check=True)
    return model


def to_ort(t):
    if t.dtype == torch.bfloat16:
        return ort.OrtValue.ortvalue_from_numpy_with_onnx_type(
            t.contiguous().view(torch.uint16).numpy(), onnx_element_type=onnx.TensorProto.BFLOAT16)
    return ort.OrtValue.ortvalue_from_numpy(t.contiguous().numpy())


def from_ort(value):
    if value.data_type() == "tensor(bfloat16)":
        # numpy has no bfloat16: the bits, copied from the value's buffer.
        count = math.prod(value.shape())
        bits = (ctypes.c_uint16 * count).from_address(value.data_ptr())
        return torch.tensor(list(bits), dtype=torch.int32).to(torch.uint16).view(
            torch.bfloat16).reshape(value.shape())
    return torch.from_numpy(value.numpy())


def session(model):
    return ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])


def run(sess, inputs):
    feeds = {i.name: to_ort(t) for i, t in zip(sess.get_inputs(), inputs)}
    return [from_ort(v) for v in sess.run_with_ort_values(None, feeds)]


def outputs(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def worst_deviation(name, dtype):
    """(the largest |ONNX - eager| over both batch sizes, and its allowance
    at that element) of one case, the results compared as the test does."""
    make_inputs, fn, make_weights, tol = CASES[name]
    module = Call(fn, make_weights(dtype))
    sess = session(export(module, make_inputs(EXPORTED_BATCH, dtype)))
    pairs = []
    for B in (EXPORTED_BATCH, OTHER_BATCH):
        inputs = make_inputs(B, dtype)
        with torch.no_grad():
            expected = outputs(module(*inputs))
        actual = run(sess, inputs)
        assert len(actual) == len(expected)
        pairs += list(zip(actual, expected))
    return pairs, tol


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("name", list(CASES))
def test_operator_runs_in_onnx_runtime_as_in_eager(name, dtype):
    pairs, tol = worst_deviation(name, dtype)
    for actual, expected in pairs:
        assert actual.shape == expected.shape and actual.dtype == expected.dtype
        if tol is None:
            assert_bitwise_equal(actual, expected)
        else:
            assert torch.isfinite(expected).all()
            torch.testing.assert_close(actual, expected, **ONNX_TOL[tol][dtype])
            if dtype in (torch.float16, torch.bfloat16):
                differ = (actual.view(torch.int16) != expected.view(torch.int16)).float()
                assert differ.mean() <= RARE_FLIPS, f"{int(differ.sum())} of {differ.numel()}"


def test_causal_bolt_takes_the_sequence_length_of_each_run():
    # The mask is built from the run's own T: a graph exported at T = 6 runs
    # T = 3 and 9 as eager does (with T as the second dynamic dimension).
    q = [torch.randn(2, 6, 8) for _ in range(3)]
    batch, tokens = torch.export.Dim("batch"), torch.export.Dim("tokens")
    program = torch.onnx.export(
        Call(lambda q, u, g: ops.bolt_full(q, u, g, 2, 4, 4, 1e-6, True)).eval(), tuple(q),
        dynamo=True, verbose=False, custom_translation_table=tessarn_onnx.translation_table(),
        dynamic_shapes=(tuple({0: batch, 1: tokens} for _ in q),))
    sess = session(program.model_proto)
    for T in (3, 9):
        inputs = [torch.randn(3, T, 8) for _ in range(3)]
        expected = ops.bolt_full(*inputs, 2, 4, 4, 1e-6, True)
        torch.testing.assert_close(run(sess, inputs)[0], expected, **ONNX_TOL["bolt"][torch.float32])


def test_every_operator_has_a_translation():
    table = tessarn_onnx.translation_table()
    names = {op.name() for op in table}
    vision = {f"tessarn_imaging_core::{n}" for n in ops.__all__ if n != "ScanKind"}
    corelib = {f"tessarn_corelib::{n}" for n in ffn.registered}
    assert names == vision | corelib and len(names) == 12


# ---------------------------------------------------------- refusals

def test_a_size_the_translation_fixes_is_refused_by_name_when_dynamic():
    # The patch grid is fixed in the graph: an image height left dynamic
    # would need it computed at run time.
    image = torch.randn(2, 3, 8, 8)
    module = Call(lambda image: ops.patchify_layout(image, 4)).eval()
    with pytest.raises(Exception) as info:
        torch.onnx.export(module, (image,), dynamo=True, verbose=False,
                          custom_translation_table=tessarn_onnx.translation_table(),
                          dynamic_shapes=(({2: torch.export.Dim("height")},),))
    assert "patchify_layout: size 2 of the argument `image` must be fixed at export" in str(
        info.value)


def test_mixed_dtypes_in_an_ffn_pass_are_refused_by_name():
    gate_up, down = micro_weights(8, 6)
    module = Call(ffn.micro_virtual_forward_packed, [gate_up, down.double()])
    with pytest.raises(Exception) as info:
        export(module, [torch.randn(2, 8)])
    message = str(info.value)
    assert "micro_virtual_forward_packed: the argument `down_w` has dtype float64, not the dtype of x" in message


def test_a_dtype_the_operator_does_not_compute_in_is_refused_by_name():
    # The layouts' checks take float8 (the CPU refuses it in its dispatch).
    image = torch.randn(2, 3, 4, 4).to(torch.float8_e4m3fn)
    with pytest.raises(Exception) as info:
        export(Call(lambda image: ops.patchify_layout(image, 2)), [image])
    assert "patchify_layout: the argument `image` has dtype FLOAT8E4M3FN; the operator computes in" in str(info.value)



# ------------------------------------------------------ the digits model

@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("TESSARN_SANITIZED_PRODUCT") == "1",
                    reason="training is 3-10 times slower under the sanitizers; every "
                           "operator's export runs there alone")
def test_trained_digits_model_predicts_in_onnx_runtime_as_in_eager():
    # The short training run of test_training (4 epochs), then the model
    # exported with a dynamic batch: the 360 held-out digits get eager's
    # predictions.
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
    import digits

    data = digits.load_data()
    _, model = digits.train(digits.Config(epochs=4), log=None, data=data)
    model.eval()
    images = data[2]
    assert len(images) == 360
    program = torch.onnx.export(model, (images[:2],), dynamo=True, verbose=False,
                                custom_translation_table=tessarn_onnx.translation_table(),
                                dynamic_shapes=({0: torch.export.Dim("batch")},))
    onnx.checker.check_model(program.model_proto, full_check=True)
    with torch.no_grad():
        expected = model(images)
    logits = run(session(program.model_proto), [images])[0]
    # Float32 throughout: the layers' float32 roundings in another order.
    torch.testing.assert_close(logits, expected, rtol=1e-4, atol=1e-4)
    assert torch.equal(logits.argmax(1), expected.argmax(1))
    assert (expected.argmax(1) == data[3]).float().mean() > 0.6
