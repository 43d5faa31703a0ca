"""The operators in the PyTorch ecosystem: meta tensors (models initialised on
the meta device), torch.compile with fullgraph=True, torch.export, and the FFN
passes compiled inside a recurrent model."""

import re

import pytest
import torch
from torch import nn

import tessarn
from tessarn import _corelib, ffn
from tessarn import ops as tops
from helpers.builders import EXPLICIT_CASES, IMPLICIT_CASES, Elsewhere, case_params
from helpers.support import DTYPES, ops


def cpu_args(shapes, rest, dtype):
    return [torch.randn(s, dtype=dtype) for s in shapes] + list(rest)


def meta_args(args):
    return [a.to("meta") if isinstance(a, torch.Tensor) else a for a in args]


# ------------------------------------------------------------ meta tensors

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,shapes,rest",
                         case_params({**EXPLICIT_CASES, **IMPLICIT_CASES}))
def test_meta_result_is_the_cpu_result_without_data(name, shapes, rest, dtype):
    args = cpu_args(shapes, rest, dtype)
    expected = getattr(ops, name)(*args)
    out = getattr(ops, name)(*meta_args(args))
    assert out.device.type == "meta"
    assert (out.shape, out.dtype, out.stride()) == (expected.shape, expected.dtype,
                                                     expected.stride())


def test_meta_kernels_take_sizes_no_memory_could_hold():
    # Nothing is allocated or read: a 2^40-token batch is as quick as a small one.
    big = 2 ** 20
    x = torch.empty(big, big, 4, device="meta", dtype=torch.bfloat16)
    assert ops.scan_reorder(x, 2 ** 10, 2 ** 10, 1, 0).shape == (big, big, 4)
    assert ops.add_sincos2d(x, 2 ** 10, 2 ** 10).dtype == torch.bfloat16
    images = torch.empty(big, 3, 2 ** 12, 2 ** 12, device="meta")
    assert ops.patchify_layout(images, 16).shape == (big, 2 ** 16, 768)
    assert ops.unpatchify(torch.empty(big, 2 ** 16, 768, device="meta"), 2 ** 8, 2 ** 8, 16,
                          3).shape == images.shape


M32 = torch.float32


def m(*shape, dtype=M32):
    return ("tensor", shape, dtype)


# (operator, arguments with tensors as m(...) placeholders, message): each
# check of each explicit operator, refused alike with data and without.
BAD_CALLS = [
    ("scan_reorder", (m(2, 6), 2, 3, 0, 0, False), "x must have shape [B,N,D]"),
    ("scan_reorder", (m(2, 6, 4), 0, 3, 0, 0, False), "height and width must be positive"),
    ("scan_reorder", (m(2, 6, 4), 2, 4, 0, 0, False), "token count must equal height*width"),
    ("scan_reorder", (m(2, 6, 4), 2 ** 32, 2 ** 32, 0, 0, False),
     "token count must equal height*width"),
    ("scan_reorder", (m(2, 6, 4), 2, 3, 4, 0, False), "scan_kind must be 0..3"),
    ("scan_reorder", (m(2, 6, 4), 2, 3, -1, 0, False), "scan_kind must be 0..3"),
    ("add_sincos2d", (m(2, 6, 4, 1), 2, 3), "x must have shape [B,N,D]"),
    ("add_sincos2d", (m(2, 6, 4), 3, 3), "token count must equal height*width"),
    ("add_sincos2d", (m(2, 6, 4, dtype=torch.int32), 2, 3),
     "imaging core token ops require floating-point tensors"),
    ("sincos2d", (m(), 2, 2), "reference must have at least one dimension"),
    ("sincos2d", (m(4, dtype=torch.int64), 2, 2), "reference must be floating point"),
    ("sincos2d", (m(4), 2, -1), "height and width must be positive"),
    ("sincos2d", (m(4, 0), 2, 2), "embedding dimension must be positive"),
    ("sincos2d", (m(4, 0), 2, 0), "height and width must be positive"),
    ("unpatchify", (m(2, 6), 2, 3, 4, 3), "patches must have shape [B,N,P*P*C]"),
    ("unpatchify", (m(2, 6, 48), 2, 3, 0, 3), "grid/patch/channels must be positive"),
    ("unpatchify", (m(2, 6, 48), 3, 3, 4, 3), "patch count must equal grid size"),
    ("unpatchify", (m(2, 6, 48), 2, 3, 4, 2), "patch feature size mismatch"),
    ("unpatchify", (m(2, 6, 48, dtype=torch.int16), 2, 3, 4, 3), "patches must be floating point"),
    ("patchify_layout", (m(3, 8, 8), 4), "image must have shape [B,C,H,W]"),
    ("patchify_layout", (m(1, 3, 8, 8), 0), "patch must be positive"),
    ("patchify_layout", (m(1, 3, 8, 10), 4), "image size must be divisible by patch"),
    ("patchify_layout", (m(1, 3, 8, 8, dtype=torch.uint8), 4), "image must be floating point"),
    ("bolt_full_fused", (m(2, 5), m(2, 5), m(2, 5), 1, 5, 5, 1e-6, False),
     "q/u/g must have shape [B,T,H*R]"),
    ("bolt_full_fused", (m(2, 5, 8), m(2, 5, 8), m(2, 4, 8), 2, 4, 4, 1e-6, False),
     "q/u/g shapes must match"),
    ("bolt_full_fused", (m(2, 5, 8), m(2, 5, 8), m(2, 5, 8), 2, 4, 0, 1e-6, False),
     "invalid Bolt dimensions"),
    ("bolt_full_fused", (m(2, 5, 8), m(2, 5, 8), m(2, 5, 8), 3, 4, 4, 1e-6, False),
     "last dimension must equal heads*latent_dim"),
    ("bolt_full_fused", (m(2, 5, 8), m(2, 5, 8, dtype=torch.float64), m(2, 5, 8), 2, 4, 4, 1e-6,
                         False), "q/u/g dtypes must match"),
]


def materialise(args, device):
    return [torch.ones(a[1], dtype=a[2], device=device)
            if isinstance(a, tuple) and a[:1] == ("tensor",) else a for a in args]


@pytest.mark.parametrize("name,args,message", BAD_CALLS)
def test_meta_kernels_refuse_what_the_front_functions_refuse(name, args, message):
    messages = []
    for device in ["cpu", "meta"]:
        with pytest.raises(RuntimeError) as info:
            getattr(ops, name)(*materialise(args, device))
        messages.append(str(info.value))
    assert messages == [message, message]


def test_mixed_devices_are_refused_on_meta_as_on_cpu():
    q = torch.empty(2, 5, 8, device="meta")
    with pytest.raises(RuntimeError, match="^q/u/g devices must match$"):
        ops.bolt_full_fused(q, q, torch.empty(2, 5, 8), 2, 4, 4, 1e-6, False)


@pytest.mark.parametrize("device", ["xla", "privateuseone"])
@pytest.mark.parametrize("name,shape,rest", [
    ("sincos2d", (8,), (2, 3)),
    ("add_sincos2d", (2, 6, 8), (2, 3)),
    ("scan_reorder", (2, 6, 8), (2, 3, 0, 0)),
    ("unpatchify", (2, 6, 8), (2, 3, 2, 2)),
    ("patchify_layout", (2, 2, 6, 4), (2,)),
])
def test_other_devices_are_still_refused(name, shape, rest, device):
    with pytest.raises(RuntimeError) as info:
        getattr(ops, name)(Elsewhere(*shape, device=device), *rest)
    assert str(info.value) == (f"{name} supports CPU and CUDA tensors only, got a tensor on "
                               f"{device}")


# ------------------------------------------------------------------ model

class PatchMixer(nn.Module):
    """patchify -> position code -> scan -> Bolt -> perspective norm ->
    inverse scan -> unpatchify, with learned projections around Bolt."""

    def __init__(self, patch=4, channels=3, heads=4, groups=6, scan_kind=0, phase=2,
                 causal=True):
        super().__init__()
        self.patch, self.channels, self.heads, self.groups = patch, channels, heads, groups
        self.scan_kind, self.phase, self.causal = scan_kind, phase, causal
        width = patch * patch * channels
        self.latent = width // heads
        self.qug = nn.Linear(width, 3 * width)
        self.norm_weight = nn.Parameter(1 + 0.1 * torch.randn(groups, width // groups))
        self.norm_bias = nn.Parameter(0.1 * torch.randn(groups, width // groups))
        self.out = nn.Linear(width, width)

    def forward(self, images):
        gh, gw = images.shape[2] // self.patch, images.shape[3] // self.patch
        tokens = tops.add_sincos2d(tops.patchify_layout(images, self.patch), gh, gw)
        seq = tops.scan_reorder(tokens, gh, gw, self.scan_kind, self.phase)
        q, u, g = self.qug(seq).chunk(3, dim=-1)
        mixed = tops.bolt_full_fused(q, u, g, self.heads, self.latent, self.latent, 1e-6,
                                     self.causal)
        normed = tops.perspective_norm(seq + mixed, self.norm_weight, self.norm_bias,
                                       self.groups, 1e-5)
        grid = tops.scan_reorder(seq + self.out(normed), gh, gw, self.scan_kind, self.phase,
                                 inverse=True)
        return tops.unpatchify(grid, gh, gw, self.patch, self.channels)


def images(batch=2):
    return torch.randn(batch, 3, 16, 24)


OUR_OPS = {"patchify_layout", "add_sincos2d", "scan_reorder", "bolt_full_fused", "unpatchify"}


def graph_ops(graph_module):
    return {n.target.name().split("::")[1].split(".")[0] for n in graph_module.graph.nodes
            if n.op == "call_function" and hasattr(n.target, "name")
            and n.target.name().startswith("tessarn_")}


class Recorder:
    """A compiler backend that keeps the graphs it is given and runs them as
    they are (after aot_autograd's functionalisation: fake tensors all along)."""

    def __init__(self):
        self.graphs = []

    def __call__(self, gm, example_inputs):
        from torch._dynamo.backends.common import aot_autograd

        def keep(graph, _inputs):
            self.graphs.append(graph)
            return graph.forward
        return aot_autograd(fw_compiler=keep)(gm, example_inputs)


def test_model_traces_into_one_graph_of_our_operators():
    torch._dynamo.reset()
    model = PatchMixer().eval()
    recorder = Recorder()
    compiled = torch.compile(model, backend=recorder, fullgraph=True)
    x = images()
    with torch.no_grad():
        out, expected = compiled(x), model(x)
    torch.testing.assert_close(out, expected, rtol=0, atol=0)
    assert len(recorder.graphs) == 1
    assert graph_ops(recorder.graphs[0]) == OUR_OPS


def test_a_dynamic_batch_keeps_one_graph():
    torch._dynamo.reset()
    model = PatchMixer().eval()
    recorder = Recorder()
    compiled = torch.compile(model, backend=recorder, fullgraph=True, dynamic=True)
    with torch.no_grad():
        for batch in [2, 3, 7]:
            x = images(batch)
            torch.testing.assert_close(compiled(x), model(x), rtol=0, atol=0)
    # The batch stayed symbolic through the meta kernels and the compositions.
    # (The grid sizes are int arguments of the schemas: a new image size is a
    # new graph.)
    assert len(recorder.graphs) == 1


def test_compiled_patchify_of_channels_last_images_keeps_their_gradient_channels_last():
    # The trace sees the meta kernel's contiguous tokens, and the backward's
    # channels_last gradient as its ATen operators record it.
    torch._dynamo.reset()
    compiled = torch.compile(lambda x: tops.patchify_layout(x, 4), backend="aot_eager",
                             fullgraph=True)
    for view in (lambda x: x, lambda x: x[1:]):
        x = view(images(3).contiguous(memory_format=torch.channels_last)).requires_grad_()
        tokens = compiled(x)
        expected = tops.patchify_layout(x, 4)
        assert tokens.stride() == expected.stride()
        torch.testing.assert_close(tokens, expected, rtol=0, atol=0)
        up = torch.randn(tokens.shape)
        (grad,) = torch.autograd.grad(tokens, x, up)
        (eager,) = torch.autograd.grad(expected, x, up)
        assert grad.is_contiguous(memory_format=torch.channels_last)
        assert grad.stride() == eager.stride()
        torch.testing.assert_close(grad, eager, rtol=0, atol=0)


@pytest.mark.slow
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_model_compiles_with_inductor_and_gives_the_eager_result(dtype):
    torch._dynamo.reset()
    model = PatchMixer().eval().to(dtype)
    compiled = torch.compile(model, fullgraph=True)
    x = images(2).to(dtype)
    with torch.no_grad():
        out, expected = compiled(x), model(x)
    # Inductor fuses the elementwise work around our operators: the same
    # formulas, summed in another order.
    tol = {torch.float32: dict(rtol=1e-4, atol=1e-4), torch.bfloat16: dict(rtol=2e-2, atol=2e-2)}
    torch.testing.assert_close(out, expected, **tol[dtype])


def test_model_exports_with_a_dynamic_batch():
    model = PatchMixer().eval()
    batch = torch.export.Dim("batch", min=1, max=64)
    ep = torch.export.export(model, (images(2),), dynamic_shapes={"images": {0: batch}})
    # (Export may keep the implicit perspective_norm as one node as well.)
    assert OUR_OPS <= graph_ops(ep.graph_module)
    for n in [2, 5]:
        x = images(n)
        with torch.no_grad():
            torch.testing.assert_close(ep.module()(x), model(x), rtol=0, atol=0)


def test_model_initialised_on_the_meta_device():
    with torch.device("meta"):
        model = PatchMixer()
        out = model(images(4))
    assert out.device.type == "meta" and out.shape == (4, 3, 16, 24)


# ------------------------------------------------------------ FFN passes

D, S, E, O = 16, 12, 8, 16


class StateAwareRecurrence(nn.Module):
    """A recurrent block: the state-aware pass over a sequence, the state and
    ESA vector carried from step to step, then a micro-virtual FFN."""

    def __init__(self, gen):
        super().__init__()
        shapes = ffn.pack_shapes(ffn.STATE_PACK, D=D, S=S, E=E, O=O)
        shapes[14] = ()  # a one-element factor without dimensions
        # Matrices scaled to keep unit-sized activations; vectors and the
        # three one-element factors small.
        self.params = nn.ParameterList(
            nn.Parameter(torch.randn(s, generator=gen) * (s[-1] ** -0.5 if len(s) == 2 else 0.3))
            for s in shapes)
        self.gate_up = nn.Parameter(torch.randn(2 * 24, O, generator=gen) / O ** 0.5)
        self.down = nn.Parameter(torch.randn(O, 24, generator=gen) / 24 ** 0.5)

    def forward(self, xs, esa, state, step):
        previous_esa = esa[0]
        updates = []
        for t in range(xs.shape[0]):
            update, state = step(xs[t], esa[t], previous_esa, state, list(self.params))
            previous_esa = esa[t]
            updates.append(update)
        out = torch.stack(updates)
        return out + ffn.micro_virtual_forward_packed(out, self.gate_up, self.down), state


def plain_step(x, esa, previous_esa, state, params):
    return _corelib.state_aware_forward_packed(x, esa, previous_esa, state, params)


def test_state_aware_recurrence_compiles_with_fullgraph():
    if "state_aware_forward_packed" not in ffn.registered:
        pytest.skip("this build of _corelib has no state_aware_forward_packed yet")
    torch._dynamo.reset()
    gen = torch.Generator().manual_seed(3)
    model = StateAwareRecurrence(gen).eval()
    xs, esa = torch.randn(5, 2, 3, D, generator=gen), torch.randn(5, 2, 3, E, generator=gen)
    state = torch.zeros(2, 3, S)
    recorder = Recorder()
    compiled = torch.compile(model, backend=recorder, fullgraph=True)
    with torch.no_grad():
        out, final = compiled(xs, esa, state, ffn.state_aware_forward_packed)
        expected, expected_final = model(xs, esa, state, plain_step)
    torch.testing.assert_close(out, expected, rtol=0, atol=0)
    torch.testing.assert_close(final, expected_final, rtol=0, atol=0)
    nodes = [n.target.name() for n in recorder.graphs[0].graph.nodes
             if n.op == "call_function" and hasattr(n.target, "name")]
    assert nodes.count("tessarn_corelib::state_aware_forward_packed") == 5


def test_state_aware_recurrence_compiles_once_for_every_batch_shape():
    """With dynamic shapes the passes' meta kernels run on symbolic sizes: one
    graph serves every batch shape, with the eager results."""
    torch._dynamo.reset()
    gen = torch.Generator().manual_seed(4)
    model = StateAwareRecurrence(gen).eval()
    recorder = Recorder()
    compiled = torch.compile(model, backend=recorder, fullgraph=True, dynamic=True)
    for lead in [(2, 3), (4, 5), (3, 2)]:
        xs = torch.randn(5, *lead, D, generator=gen)
        esa = torch.randn(5, *lead, E, generator=gen)
        state = torch.randn(*lead, S, generator=gen)
        with torch.no_grad():
            out, final = compiled(xs, esa, state, ffn.state_aware_forward_packed)
            expected, expected_final = model(xs, esa, state, plain_step)
        torch.testing.assert_close(out, expected, rtol=0, atol=0)
        torch.testing.assert_close(final, expected_final, rtol=0, atol=0)
    assert len(recorder.graphs) == 1
    placeholders = [n for n in recorder.graphs[0].graph.nodes if n.op == "placeholder"]
    assert any(isinstance(n.meta.get("val"), torch.SymInt) for n in placeholders)


def test_the_plain_module_functions_break_a_full_graph():
    """Why the passes are registered as operators: the compiler cannot trace
    into a pybind11 function."""
    torch._dynamo.reset()
    x, gate_up, down = torch.randn(3, 8), torch.randn(12, 8), torch.randn(8, 6)

    def plain(x):
        return _corelib.micro_virtual_forward_packed(x, gate_up, down)

    def registered(x):
        return ffn.micro_virtual_forward_packed(x, gate_up, down)

    with pytest.raises(Exception, match=re.compile("micro_virtual_forward_packed|builtin",
                                                   re.IGNORECASE)):
        torch.compile(plain, backend="eager", fullgraph=True)(x)
    torch.testing.assert_close(torch.compile(registered, backend="eager", fullgraph=True)(x),
                               plain(x), rtol=0, atol=0)
