"""Builds the tessarn extension modules.

    pip install --no-build-isolation .         # users: the package with its CUDA kernels
    scripts/build.sh                           # developers: in-place, incremental (ninja)

With TESSARN_BUILD=standin it builds the test-only module ``tessarn_standin``
instead: the project's CUDA sources compiled by g++ against the CPU stand-in
for the GPU (see standin/README.md); TESSARN_STANDIN_ASAN=1 builds it with
AddressSanitizer.
"""

import os
import re
from importlib.metadata import version
from pathlib import Path

from setuptools import setup
from torch.utils.cpp_extension import BuildExtension, CppExtension, CUDAExtension

ROOT = Path(__file__).resolve().parent
os.environ.setdefault("CUDA_HOME", "/usr/local/cuda")

# Machine code for every supported GPU generation, plus PTX for the newest so
# that later devices can compile it at load time. 7.0 is absent: CUDA 13 can
# no longer target it.
SASS_ARCHS = ["75", "80", "86", "89", "90", "100", "120"]
PTX_ARCH = "120"
GENCODE = [f"-gencode=arch=compute_{a},code=sm_{a}" for a in SASS_ARCHS] + [
    f"-gencode=arch=compute_{PTX_ARCH},code=compute_{PTX_ARCH}"
]

# __FILE__ (in every check's message location) relative to the clone, so that
# the preprocessed sources, and with them ccache's keys, are the same in any
# clone: a second clone on the machine reuses the first one's objects.
PREFIX_MAP = f"-fmacro-prefix-map={ROOT}/="
CXX_FLAGS = ["-O3", "-Wall", "-Wno-unknown-pragmas", PREFIX_MAP]
NVCC_FLAGS = ["-O3", "--threads=2", f"-Xcompiler={PREFIX_MAP}", *GENCODE]
INCLUDE_DIRS = [str(ROOT)]
# The linker here drops a library none of whose symbols the module uses; these
# are recorded all the same, so that loading a module loads the whole torch
# runtime it was built against (its operator registrations included).
TORCH_LINK_FLAGS = ["-Wl,--no-as-needed", "-ltorch", "-ltorch_cuda", "-ltorch_python",
                    "-Wl,--as-needed"]
# The package's version, kept in one place that the package itself reads.
VERSION = re.search(r'__version__ = "([^"]+)"', (ROOT / "tessarn/_version.py").read_text())[1]
# The modules use torch's C++ ABI, which changes between releases: the package
# requires the release it was built against (the public version: a local
# build label such as +cu130 is not part of the distribution's version).
TORCH_REQUIREMENT = f"torch=={version('torch')}"


def rel(*paths):
    return [os.path.relpath(ROOT / p, ROOT) for p in paths]


# The sanitizer build of the product modules (TESSARN_BUILD=sanitize): the
# same sources with their host code (front functions, CPU implementations,
# bindings, CUDA host functions) under AddressSanitizer and
# UndefinedBehaviorSanitizer. Device code is built for one architecture, as
# PTX only (no ptxas run): it never runs here, it only has to link. The vptr check is off: it needs
# the RTTI of the uninstrumented torch libraries and reports only noise.
# (One sanitizer a flag: nvcc splits -Xcompiler values at commas.)
SANITIZE_FLAGS = ["-O1", "-g", "-fno-omit-frame-pointer", "-fsanitize=address",
                  "-fsanitize=undefined", "-fno-sanitize=vptr", "-fno-sanitize-recover=undefined"]
SANITIZE_GENCODE = ["-gencode=arch=compute_75,code=compute_75"]


def product_extensions(sanitize=False):
    cxx = [*CXX_FLAGS, *SANITIZE_FLAGS] if sanitize else CXX_FLAGS
    nvcc = (["-O1", "-g", "--threads=2", f"-Xcompiler={PREFIX_MAP}", *SANITIZE_GENCODE,
             *(f"-Xcompiler={flag}" for flag in SANITIZE_FLAGS)] if sanitize else NVCC_FLAGS)
    link = [*TORCH_LINK_FLAGS, "-fsanitize=address,undefined"] if sanitize else TORCH_LINK_FLAGS
    return [
        CUDAExtension(
            "tessarn._imaging_core",
            rel("vision_csrc/ops.cpp", "vision_csrc/checks.cpp", "vision_csrc/ops_meta.cpp",
                "vision_csrc/autograd.cpp", "vision_csrc/bolt_grad_ops.cpp",
                "vision_csrc/autocast.cpp", "vision_csrc/ops_cpu.cpp",
                "vision_csrc/cpu/layout_loops.cpp", "vision_csrc/ops_cuda.cu",
                "vision_csrc/bolt_backward.cu"),
            include_dirs=INCLUDE_DIRS,
            extra_compile_args={"cxx": cxx, "nvcc": [*nvcc, "--use_fast_math"]},
            extra_link_args=link,
        ),
        CUDAExtension(
            "tessarn._corelib",
            rel("densora/csrc/bindings.cpp", "densora/csrc/ops.cpp", "densora/csrc/autocast.cpp",
                "densora/csrc/densora.cpp", "densora/csrc/cuda/fused_ops.cu"),
            include_dirs=INCLUDE_DIRS,
            # No fast math: sigma needs the standard expf and exact reciprocals.
            extra_compile_args={"cxx": cxx, "nvcc": nvcc},
            extra_link_args=link,
        ),
    ]


def sanitizer_selftest_extension():
    """A CPU loop that reads one element too far, built with the sanitizer
    build's flags: the sanitizer pass must fail on it."""
    return CppExtension(
        "tessarn_sanitizer_selftest",
        rel("tests/native/sanitizer_selftest.cpp"),
        extra_compile_args={"cxx": [*CXX_FLAGS, *SANITIZE_FLAGS]},
        extra_link_args=["-fsanitize=address,undefined"],
    )


def standin_extension():
    asan = os.environ.get("TESSARN_STANDIN_ASAN") == "1"
    flags = ["-O1", "-g", "-fno-omit-frame-pointer", "-fsanitize=address",
             "-DBOOST_USE_UCONTEXT", "-DBOOST_USE_ASAN"] if asan else ["-O2"]
    return CppExtension(
        "tessarn_standin",
        rel("standin/standin.cpp", "standin/selftest.cpp", "standin/device_math.cpp",
            "standin/module.cpp",
            "standin/vision_kernels.cpp", "standin/bolt_backward.cpp", "vision_csrc/checks.cpp",
            "standin/fused_ops.cpp",
            "densora/csrc/densora.cpp"),
        include_dirs=INCLUDE_DIRS,
        define_macros=[("TESSARN_STANDIN", "1")],
        extra_compile_args={"cxx": [*CXX_FLAGS, *flags]},
        extra_link_args=["-fsanitize=address"] if asan else ["-lboost_context"],
    )


# ---------------------------------------------------------- package metadata
# What the wheel's METADATA (and the development .venv's dist-info, written by
# scripts/build.sh from the same setup() call) says about the package.
METADATA = dict(
    description="PyTorch C++/CUDA operators for vision token layouts, the Bolt mixer and a "
                "packed FFN backend",
    long_description=(ROOT / "README.md").read_text(),
    long_description_content_type="text/markdown",
    author="Tessarn maintainers",
    license_expression="BSD-3-Clause",
    license_files=["LICENSE"],
    keywords=["pytorch", "cuda", "vision", "attention", "onnx"],
    classifiers=[
        "Development Status :: 4 - Beta",
        "Environment :: GPU :: NVIDIA CUDA :: 13",
        "Intended Audience :: Developers",
        "Intended Audience :: Science/Research",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 3",
        "Programming Language :: Python :: 3.13",
        "Programming Language :: Python :: Implementation :: CPython",
        "Topic :: Scientific/Engineering :: Artificial Intelligence",
        "Topic :: Scientific/Engineering :: Image Processing",
        "Typing :: Typed",
    ],
    # Export to ONNX (tessarn.onnx) is optional: `pip install tessarn[onnx]`
    # (the releases the tests run, or later).
    extras_require={"onnx": ["onnx>=1.23.2", "onnxscript>=0.7.2", "onnxruntime>=1.31.1"]},
)

standin = os.environ.get("TESSARN_BUILD") == "standin"
sanitize = os.environ.get("TESSARN_BUILD") == "sanitize"
if standin:
    ext_modules = [standin_extension()]
elif sanitize:
    ext_modules = [*product_extensions(sanitize=True), sanitizer_selftest_extension()]
else:
    ext_modules = product_extensions()
setup(
    name="tessarn-standin" if standin else "tessarn",
    version=VERSION,
    **({"description": "Tessarn's CUDA code compiled for the CPU stand-in (tests only)"}
       if standin else METADATA),
    packages=[] if standin else ["tessarn"],
    package_data={} if standin else {"tessarn": ["py.typed", "*.pyi"]},
    install_requires=[] if standin else [TORCH_REQUIREMENT],
    ext_modules=ext_modules,
    cmdclass={"build_ext": BuildExtension},
    # A wheel or an install from this tree reuses the objects of scripts/build.sh
    # (ninja recompiles only what changed) instead of compiling every GPU
    # architecture again in a directory of its own.
    # The egg-info a wheel build writes goes there too: in the tree's root (on
    # the development .venv's path) it would stand in front of the package's
    # dist-info.
    options={} if standin or sanitize else {"build": {"build_temp": "build/temp-tessarn"},
                                            "egg_info": {"egg_base": "build"}},
    python_requires="==3.13.*",
    zip_safe=False,
)
