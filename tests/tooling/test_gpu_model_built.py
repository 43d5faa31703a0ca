"""The cost model of the built libraries: every kernel found and priced in
every shipped architecture, the H100 share it predicts for every element-wise
kernel, and Bolt's inference key step and training step per (query, key) pair,
pinned.
"""

import math

import pytest

import gpu_model
from gpu_model import machine_code

# With pytest-xdist, the model of the built libraries is read once a process: one worker reads it.
pytestmark = [pytest.mark.plain_only, pytest.mark.xdist_group("gpu_model_built")]


# --------------------------------------------------- the built libraries

_sass = {}


def library_sass():
    """{module: named SASS functions} of the built libraries, read once."""
    if not _sass:
        paths = machine_code.default_libraries()
        assert paths, "no built libraries in tessarn/"
        for path in paths:
            _sass[path.name.split(".")[0]] = (path, gpu_model.read_sass(path))
    return _sass


_model = []


def model():
    if not _model:
        for module, (_, functions) in library_sass().items():
            _model.extend(gpu_model.analyse(module, functions))
    return _model


def test_every_kernel_is_found_in_every_shipped_architecture():
    modules = library_sass()
    assert sorted(modules) == sorted({m.module for m in gpu_model.KERNELS.values()})
    for module, (path, functions) in modules.items():
        entries = machine_code.parse_entry_symbols(
            machine_code.run_cuobjdump(path, "--dump-elf-symbols"))
        archs = sorted({f.arch for f in functions})
        # The machine code of every architecture the symbol table lists, the
        # reference GPUs' among them.
        assert archs == sorted(entries)
        assert {g.arch for g in gpu_model.REFERENCE_GPUS} <= set(archs)
        expected = {name for name, m in gpu_model.KERNELS.items() if m.module == module}
        for arch in archs:
            here = {f.mangled: f for f in functions if f.arch == arch}
            # Every entry point was disassembled, and is a kernel of the table.
            assert entries[arch] <= set(here), arch
            templates = {here[name].template for name in entries[arch]}
            assert templates == expected, (module, arch)


def test_every_kernel_instance_is_priced():
    instances = model()
    dtypes = set(gpu_model.ITEMSIZE)
    for name, kernel in gpu_model.KERNELS.items():
        mine = [i for i in instances if i.template == name]
        archs = {i.arch for i in mine}
        assert {g.arch for g in gpu_model.REFERENCE_GPUS} <= archs, name
        for arch in archs:
            assert {i.dtype for i in mine if i.arch == arch} == dtypes, (name, arch)
        for i in mine:
            assert i.bytes_per_element > 0
            assert math.isfinite(i.cost) and i.cost > 0, (name, i.arch, i.dtype, i.index)
            if kernel.tiling is not None:
                # Every inner loop found once in the trip, with its steps.
                assert (len(i.trip.inner) == len(kernel.tiling.inner)
                        and {run.loop for run in i.trip.inner} == set(kernel.tiling.inner)
                        and all(run.iterations * run.steps_per_iteration == run.loop.steps
                                for run in i.trip.inner)), (name, i.arch, i.dtype)
            elif kernel.elementwise:
                # A path through a bounds check, index arithmetic, a load and
                # a store is never this short.
                assert i.path.score >= 1 and i.cost >= 5, (name, i.arch, i.dtype)
            else:
                assert len(i.loop_costs) == len(kernel.steps)


PINS = {"float64": 1.0, "float32": 1.0, "float16": 0.7, "bfloat16": 0.7}
ELEMENTWISE = sorted(name for name, m in gpu_model.KERNELS.items() if m.elementwise)
# The share target is per element of the tensors a kernel streams; the sin-cos
# axes kernel writes a small table (one entry per grid row or column) and is
# only pinned.
STREAMING = [name for name in ELEMENTWISE if gpu_model.KERNELS[name].streamed]

# Where a kernel's target is its pinned path (CEILINGS) and no share, and why.
# sincos2d in 16-bit stops at 0.67 of H100's bandwidth under both bounds: it
# writes 2 bytes an element with one thread per element, as the launch
# geometry prescribes, which gives a budget of 20 slots; its path is 30
# instructions, none on a limited pipe: the bounds check, the element's row and
# column by two multiply-shift divisions with host-prepared divisors, the
# select of the row or the column half of the table, the load of the table
# entry, the store, and the loads of the kernel's parameters. Less would take
# several elements a thread, a launch geometry we do not take.
PINNED_PATH_ONLY = {("sincos2d_kernel", "float16"), ("sincos2d_kernel", "bfloat16")}

# The H100 (sm_90) path cost of each kernel's common (32-bit index) instance as
# built with host-prepared divisors, in slots of the additive count, per dtype:
# any instruction added to a path raises it, whichever bound the instruction
# moves, so a change that makes a path longer fails here even where the share
# target still holds. (Before the divisors, the layout kernels' paths were 150
# to 259 instructions; before the axes table, the sin-cos kernels' were 108 to
# 127.)
CEILINGS = {
    "condition_silu_kernel": {"float64": 107, "float32": 67, "float16": 79, "bfloat16": 79},
    "read_mix_kernel": {"float64": 152, "float32": 104, "float16": 117, "bfloat16": 117},
    "residual_gate_kernel": {"float64": 93, "float32": 61, "float16": 72, "bfloat16": 72},
    "silu_mul_kernel": {"float64": 77, "float32": 53, "float16": 63, "bfloat16": 63},
    "silu_mul_packed_kernel": {"float64": 87, "float32": 63, "float16": 73, "bfloat16": 73},
    "state_mix_kernel": {"float64": 200, "float32": 140, "float16": 154, "bfloat16": 154},
    "add_sincos2d_kernel": {"float64": 63, "float32": 41, "float16": 50, "bfloat16": 50},
    "sincos2d_kernel": dict.fromkeys(PINS, 30),
    "sincos_axes_kernel": {"float64": 114, "float32": 105, "float16": 113, "bfloat16": 113},
    "scan_reorder_kernel": dict.fromkeys(PINS, 56),
    "patchify_layout_kernel": dict.fromkeys(PINS, 52),
    # Four divisions where the contiguous image's offset takes five.
    "patchify_layout_nhwc_kernel": dict.fromkeys(PINS, 44),
    "unpatchify_kernel": dict.fromkeys(PINS, 51),
}


def _h100_common(kernel, dtype):
    (inst,) = [i for i in model() if i.template == kernel and i.dtype == dtype
               and i.arch == gpu_model.H100.arch and i.common]
    return inst


@pytest.mark.parametrize("kernel, dtype", [
    pytest.param(kernel, dtype, id=f"{kernel}-{dtype}")
    for kernel in STREAMING for dtype in PINS if (kernel, dtype) not in PINNED_PATH_ONLY])
def test_elementwise_kernels_keep_up_with_h100_memory(kernel, dtype):
    """An element-wise kernel must issue one element's instructions in the
    time H100's DRAM moves its bytes (half-precision kernels: 70 % of it),
    under the pipe-parallel bound."""
    h100 = gpu_model.H100
    inst = _h100_common(kernel, dtype)
    b = inst.bytes_per_element
    share = h100.share(inst.cost, b)
    assert share >= PINS[dtype], (
        f"{kernel} {dtype} (index {inst.index or 'int64'}): predicted H100 share {share:.2f} "
        f"< {PINS[dtype]}: path cost {inst.cost:g} slots ({inst.additive:g} additive), "
        f"budget {h100.budget(b):.0f} slots for {b} bytes per element")


@pytest.mark.parametrize("dtype", list(PINS))
@pytest.mark.parametrize("kernel", ELEMENTWISE)
def test_elementwise_paths_do_not_grow(kernel, dtype):
    h100 = gpu_model.H100
    inst = _h100_common(kernel, dtype)
    ceiling = CEILINGS[kernel][dtype]
    assert inst.additive <= ceiling, (
        f"{kernel} {dtype}: H100 path cost {inst.additive:g} slots additive ({inst.cost:g} "
        f"pipe-parallel), pinned at {ceiling}; budget "
        f"{h100.budget(inst.bytes_per_element):.0f} slots for {inst.bytes_per_element} bytes")


# ------------------------------------------------------------------ Bolt


def _instance(kernel, arch, dtype, variant=""):
    (inst,) = [i for i in model() if i.template == kernel and i.arch == arch
               and i.dtype == dtype and i.variant == variant]
    return inst


# The inference kernel's sm_90 key step in additive slots, per dtype: the
# key's address and rho advance by a stride, and the key count is 32-bit.
BOLT_INFERENCE_KEY_STEP = {"float64": 106.5, "float32": 76, "float16": 78,
                           "bfloat16": 78}


@pytest.mark.parametrize("dtype", list(PINS))
def test_bolt_inference_key_step_does_not_grow(dtype):
    inference = _instance(gpu_model.BOLT_FORWARD, gpu_model.H100.arch, dtype)
    (k, step), = inference.loop_costs
    assert step.additive <= BOLT_INFERENCE_KEY_STEP[dtype], (
        f"inference key step {step.additive:g} slots additive ({step.bound:g} bound), pinned at "
        f"{BOLT_INFERENCE_KEY_STEP[dtype]}")
    if dtype == "float32":
        assert step.bound <= 45, step.describe()
    # No store but out's (a lane's two features) in any architecture.
    for arch in {i.arch for i in model()}:
        inst = _instance(gpu_model.BOLT_FORWARD, arch, dtype)
        assert sum(i.is_store for i in inst.function.instructions) == 2, arch


# A training step per (query, key) pair, the tiled forward and the backward,
# before the forward was tiled (the inference kernel's loop with the row
# statistic's store): (bound, additive) by reference GPU and dtype.
BOLT_STEP_BEFORE = {
    ("sm_80", "float64"): (91.6, 166.2), ("sm_80", "float32"): (78.5, 131.2),
    ("sm_80", "float16"): (80.7, 133.4), ("sm_80", "bfloat16"): (80.7, 133.4),
    ("sm_89", "float64"): (140.0, 296.5), ("sm_89", "float32"): (77.0, 129.7),
    ("sm_89", "float16"): (78.7, 131.4), ("sm_89", "bfloat16"): (79.2, 131.9),
    ("sm_90", "float64"): (96.2, 166.4), ("sm_90", "float32"): (79.7, 132.4),
    ("sm_90", "float16"): (82.0, 134.7), ("sm_90", "bfloat16"): (82.0, 134.7),
}


# On every reference GPU in every dtype, under both bounds, a training step
# costs at most half of what it did; on H100 in float32 the forward at most
# 12 slots a pair and the step at most 35.
def test_bolt_training_step_costs_half_of_the_untiled_one():
    rows = gpu_model.pair_rows(model())
    assert sorted((r["arch"], r["dtype"]) for r in rows) == sorted(BOLT_STEP_BEFORE)
    for r in rows:
        step = r["step"]
        before = BOLT_STEP_BEFORE[(r["arch"], r["dtype"])]
        assert step.bound <= before[0] / 2 and step.additive <= before[1] / 2, (
            f"{r['arch']} {r['dtype']}: training step {step.describe()} a pair (forward "
            f"{r['forward'].describe()}, backward {r['backward'].describe()}), before {before}")
    (h100,) = [r for r in rows if (r["arch"], r["dtype"]) == (gpu_model.H100.arch, "float32")]
    assert h100["forward"].bound <= 12, h100["forward"].describe()
    assert h100["step"].bound <= 35, h100["step"].describe()


# The sm_90 slots of one thread's trip of each tiled kernel, additive, per
# dtype (latent_dim 64): any instruction added to a trip raises them, a
# shared-memory load by its words.
BOLT_TRIP_CEILINGS = {
    "bolt_training_forward_kernel": {"float64": 7381, "float32": 6863, "float16": 6896,
                                     "bfloat16": 6896},
    "bolt_backward_dq_kernel": {"float64": 9176, "float32": 8689, "float16": 8721,
                                "bfloat16": 8721},
    "bolt_backward_dkv_kernel": {"float64": 12806, "float32": 11751, "float16": 11849,
                                 "bfloat16": 11849},
}


@pytest.mark.parametrize("dtype", list(PINS))
@pytest.mark.parametrize("kernel", [gpu_model.BOLT_TRAINING_FORWARD, *gpu_model.BOLT_BACKWARD])
def test_bolt_tiled_trips_do_not_grow(kernel, dtype):
    trip = _instance(kernel, gpu_model.H100.arch, dtype).trip
    ceiling = BOLT_TRIP_CEILINGS[kernel][dtype]
    assert trip.price.additive <= ceiling, (
        f"{kernel} {dtype}: a trip costs {trip.price.additive:g} slots additive "
        f"({trip.price.bound:g} pipe-parallel) a thread, pinned at {ceiling}; "
        f"{trip.per_pair.additive:.2f} a pair")
