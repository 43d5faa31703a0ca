"""The _imaging_core module, its operator registry and its embedded device code."""

import os
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest
import torch

import tessarn
from tessarn import _imaging_core
from helpers.device_code import LIBRARIES, SASS_ARCHS, SITE, cuobjdump
from helpers.support import ops

pytestmark = pytest.mark.plain_only

SCHEMAS = {
    "scan_reorder": ("scan_reorder(Tensor x, int height, int width, int scan_kind, int phase, "
                     "bool inverse=False) -> Tensor"),
    "add_sincos2d": "add_sincos2d(Tensor x, int height, int width) -> Tensor",
    "sincos2d": "sincos2d(Tensor reference, int height, int width) -> Tensor",
    "unpatchify": "unpatchify(Tensor patches, int gh, int gw, int patch, int channels) -> Tensor",
    "patchify_layout": "patchify_layout(Tensor image, int patch) -> Tensor",
    "bolt_full": ("bolt_full(Tensor q, Tensor u, Tensor g, int heads, int latent_dim, "
                  "int head_dim, float eps, bool causal) -> Tensor"),
    "bolt_full_fused": ("bolt_full_fused(Tensor q, Tensor u, Tensor g, int heads, int latent_dim, "
                        "int head_dim, float eps, bool causal) -> Tensor"),
    "perspective_norm": ("perspective_norm(Tensor x, Tensor weight, Tensor bias, int groups, "
                         "float eps) -> Tensor"),
}
EXPLICIT_OPS = ["scan_reorder", "add_sincos2d", "sincos2d", "unpatchify", "patchify_layout",
                "bolt_full_fused"]
# Compositions of ATen operators, differentiated through them.
IMPLICIT_OPS = ["bolt_full", "perspective_norm"]
# The kernels with one thread per element, built for 32- and 64-bit indices.
INDEXED_KERNELS = {"scan_reorder_kernel", "sincos2d_kernel", "add_sincos2d_kernel",
                   "unpatchify_kernel", "patchify_layout_kernel", "patchify_layout_nhwc_kernel",
                   "silu_mul_kernel",
                   "silu_mul_packed_kernel", "condition_silu_kernel", "state_mix_kernel",
                   "read_mix_kernel", "residual_gate_kernel"}


def test_module_surface():
    assert _imaging_core.__doc__ == "Tessarn shared vision C++/CUDA operators"
    assert _imaging_core.has_cuda() is True  # also without a GPU
    assert _imaging_core.has_cuda.__doc__ == (
        "has_cuda() -> bool\n\nWhether CUDA kernels were compiled\n")
    public = [n for n in dir(_imaging_core) if not n.startswith("__")]
    assert public == ["has_cuda"]


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_schema_and_dispatch_keys(name):
    qualified = f"tessarn_imaging_core::{name}"
    assert str(getattr(ops, name).default._schema) == f"tessarn_imaging_core::{SCHEMAS[name]}"
    has_kernel = torch._C._dispatch_has_kernel_for_dispatch_key
    assert has_kernel(qualified, "CompositeExplicitAutograd") == (name in EXPLICIT_OPS)
    assert has_kernel(qualified, "CompositeImplicitAutograd") == (name in IMPLICIT_OPS)
    # Shapes without data: the explicit operators have meta kernels of their
    # own, the implicit ones run on meta through their composition.
    assert has_kernel(qualified, "Meta") == (name in EXPLICIT_OPS)
    # The explicit operators bring their derivatives; the implicit ones are
    # differentiated through their composition.
    assert has_kernel(qualified, "Autograd") == (name in EXPLICIT_OPS)


def test_second_initialisation_returns_first_module():
    first = sys.modules.pop("tessarn._imaging_core")
    try:
        import importlib
        again = importlib.import_module("tessarn._imaging_core")
        assert again is first
    finally:
        sys.modules["tessarn._imaging_core"] = first
    assert torch.equal(ops.sincos2d(torch.empty(4), 2, 2), ops.sincos2d(torch.empty(4), 2, 2))


def _other_python():
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    for candidate in sorted(Path(root or "/nonexistent").glob("versions/3.12*/bin/python3.12")):
        return candidate
    return None


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_import_under_another_interpreter_is_refused(name):
    library = Path(LIBRARIES[name][0].__file__)
    python = _other_python()
    if python is None:
        pytest.skip("no Python 3.12 from pyenv on this machine")
    # The loader must find libtorch and the CUDA runtime; lazy binding lets the
    # entry point run although the library was built against 3.13's C API.
    libs = [SITE / "torch" / "lib", *sorted(SITE.glob("nvidia/*/lib"))]
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(map(str, libs)))
    script = (
        "import importlib.machinery as m, importlib.util as u, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL)\n"
        f"path, name = {str(library)!r}, {name!r}\n"
        "loader = m.ExtensionFileLoader(name, path)\n"
        "found = u.spec_from_file_location(name, path, loader=loader)\n"
        "try:\n"
        "    u.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(str(e))\n"
        "    print(sys.version)\n"
    )
    out = subprocess.run([str(python), "-c", script], env=env, capture_output=True, text=True,
                         timeout=120)
    message, version = out.stdout.splitlines()[:2]
    assert message == ("Python version mismatch: module was compiled for Python 3.13, but the "
                       f"interpreter version is incompatible: {version}.")


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_device_code_for_every_target_architecture(name):
    # Each translation unit with kernels brings a cubin of every architecture
    # and the PTX of the newest.
    elf = re.findall(r"\.(sm_\d+)\.cubin", cuobjdump(name, "--list-elf"))
    units = len(elf) // len(SASS_ARCHS)
    assert units >= 1 and sorted(elf) == sorted(SASS_ARCHS * units)
    ptx = re.findall(r"\.(sm_\d+)\.ptx", cuobjdump(name, "--list-ptx"))
    assert ptx == ["sm_120"] * units


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_every_kernel_instance_is_in_every_architecture(name):
    functions = defaultdict(set)
    arch = None
    for line in cuobjdump(name, "--dump-resource-usage").splitlines():
        if m := re.match(r"arch = (sm_\d+)", line):
            arch = m.group(1)
        elif m := re.match(r"\s*Function (\S+):", line):
            functions[arch].add(m.group(1))
    assert sorted(functions) == sorted(SASS_ARCHS)
    for arch, names in functions.items():
        for kernel in LIBRARIES[name][1]:
            for type_code in ["d", "f", "N3c104HalfE", "N3c108BFloat16E"]:
                # The element-wise kernels in both index types (uint32_t: j,
                # uint64_t: m); the others have the element type alone.
                indices = ["j", "m"] if kernel in INDEXED_KERNELS else [""]
                for index in indices:
                    instance = f"{kernel}I{type_code}{index}E"
                    assert any(instance in n for n in names), (arch, instance)


def test_only_the_vision_device_code_uses_fast_math():
    vision = cuobjdump("_imaging_core", "--dump-ptx")
    assert "sin.approx.ftz.f32" in vision and "div.approx.ftz.f32" in vision
    ffn = cuobjdump("_corelib", "--dump-ptx")
    assert "rcp.rn.f32" in ffn  # the correctly rounded reciprocal of sigma
    assert "div.approx" not in ffn
    # The one approximate reciprocal is the one inside the standard tanhf (of
    # e^2|x| + 1, within tanhf's 2-ulp bound), which only state_mix_kernel calls.
    for entry in re.split(r"^\.entry ", ffn, flags=re.M)[1:]:
        name = entry.split("(", 1)[0]
        assert "rcp.approx" not in entry or "state_mix_kernel" in name, name


def _ptx_entries(ptx):
    """The PTX text of every kernel entry point, by mangled name."""
    # Kernels in an anonymous namespace are entries of their own unit only.
    parts = re.split(r"^(?:\.(?:visible|weak) )?\.entry ", ptx, flags=re.M)[1:]
    return {part.split("(", 1)[0]: part for part in parts}


# The instructions each Bolt kernel must be built from: the approximate tanh,
# exp (ex2), division and reciprocal (div.approx, which fast math also emits
# for 1 / x) and reciprocal square root, and the warp shuffles of the dot
# product.
BOLT_PTX = {
    "bolt_gate_rho_kernel": ["tanh.approx.f32", "div.approx.ftz.f32", "rsqrt.approx.ftz.f32"],
    "bolt_attention_online_kernel": ["ex2.approx.ftz.f32", "div.approx.ftz.f32",
                                     "shfl.sync.down.b32", "shfl.sync.idx.b32"],
    "bolt_training_forward_kernel": ["ex2.approx.ftz.f32", "lg2.approx.ftz.f32",
                                     "div.approx.ftz.f32", "shfl.sync.bfly.b32", "bar.sync"],
    "bolt_backward_dq_kernel": ["ex2.approx.ftz.f32", "bar.sync"],
    "bolt_backward_dkv_kernel": ["ex2.approx.ftz.f32", "tanh.approx.f32", "div.approx.ftz.f32",
                                 "bar.sync"],
}

@pytest.mark.parametrize("kernel", sorted(BOLT_PTX))
def test_bolt_kernels_use_fast_math_and_read_only_loads(kernel):
    entries = _ptx_entries(cuobjdump("_imaging_core", "--dump-ptx"))
    instances = {name: body for name, body in entries.items() if kernel in name}
    assert len(instances) == 4, sorted(instances)
    for name, body in instances.items():
        for instruction in BOLT_PTX[kernel]:
            assert instruction in body, (name, instruction)
        # Every load of an input goes through the read-only data cache.
        loads = re.findall(r"ld\.global\.\S+", body)
        assert loads and all(load.startswith("ld.global.nc.") for load in loads), (name, loads)
        # No correctly rounded (slow) variant slipped in.
        for precise in ("div.rn.f32", "div.full.f32", "rcp.rn.f32", "sqrt.rn.f32", "ex2.approx.f32"):
            assert precise not in body, (name, precise)


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_cpu_code_has_no_openmp_threading(name):
    # Built without OpenMP, every parallel_for runs on the calling thread; an
    # OpenMP build would import the runtime's entry points.
    undefined = subprocess.run(["nm", "-D", "--undefined-only", LIBRARIES[name][0].__file__],
                               capture_output=True, text=True, check=True).stdout
    assert "omp_" not in undefined and "GOMP_" not in undefined
