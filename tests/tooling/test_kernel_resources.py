"""Register and local-memory use of every kernel in the built device code.

Local memory lives in device DRAM: a kernel that spills registers or keeps an
array there turns register traffic into memory traffic, which the memory-bound
operators of this package cannot afford. Every kernel of both extension
modules, in every architecture's machine code, must therefore run from
registers alone.
"""

from collections import defaultdict

import pytest

from helpers.device_code import FATBIN_HEADER, LIBRARIES, SASS_ARCHS, cuobjdump

# The script that prints the table of docs/performance.md, with the parser it
# imports from benchmarks/gpu_model/machine_code.py.
import kernel_resources

# With pytest-xdist, the resources of the built libraries are read once a process: one worker reads them.
pytestmark = [pytest.mark.plain_only, pytest.mark.xdist_group("kernel_resources")]

_loaded = {}


def library(name):
    """(functions, entry points per architecture) of one module's device
    code, read once per session."""
    if name not in _loaded:
        _loaded[name] = kernel_resources.read_library(
            cuobjdump(name, "--dump-resource-usage"), cuobjdump(name, "--dump-elf-symbols"))
    return _loaded[name]


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_resource_report_covers_every_kernel(name):
    functions, entries = library(name)
    by_arch = defaultdict(list)
    for f in functions:
        by_arch[f.arch].append(f)
    assert sorted(by_arch, key=SASS_ARCHS.index) == SASS_ARCHS
    assert sorted(entries, key=SASS_ARCHS.index) == SASS_ARCHS
    # The symbol table lists the kernels independently of the resource report:
    # every one of them must have been read from the report.
    for arch in SASS_ARCHS:
        assert entries[arch], f"{name} {arch}: no kernels in the symbol table"
        assert entries[arch] <= {f.mangled for f in by_arch[arch]}
        templates = {f.template for f in by_arch[arch] if f.mangled in entries[arch]}
        missing = [kernel for kernel in LIBRARIES[name][1] if kernel not in templates]
        assert not missing, f"{name} {arch}: found {sorted(templates)}, not {missing}"
    # Every architecture holds the same kernels.
    first = {f.name for f in by_arch[SASS_ARCHS[0]]}
    for arch in SASS_ARCHS[1:]:
        assert {f.name for f in by_arch[arch]} == first, arch


@pytest.mark.parametrize("arch", SASS_ARCHS)
@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_no_kernel_uses_local_memory(name, arch):
    functions, _ = library(name)
    here = [f for f in functions if f.arch == arch]
    assert here, f"{name}: no functions for {arch}"
    offenders = [f for f in here if f.local_memory()]
    if offenders:
        pytest.fail(f"{name}: kernels using local memory on {arch}:\n" + "\n".join(
            f"  {f.short_name} [{arch}]: {f.registers} registers per thread, "
            + ", ".join(f"{key} {value} bytes" for key, value in f.local_memory().items())
            for f in offenders))


# The parser against the shapes of cuobjdump output it must handle or refuse.

RESOURCES = FATBIN_HEADER + """\
arch = sm_120
code version = [1,8]

Resource usage:
 Common:
  GLOBAL:28 CONSTANT[4]:224
 Function _ZN2ns12_GLOBAL__N_18k_kernelIN3c104HalfEEEvPKT_PS4_l:
  REG:40 STACK:16 SHARED:1024 LOCAL:0 CONSTANT[0]:928 TEXTURE:0 SURFACE:0 SAMPLER:0
 Function _ZN2ns8k_kernelIdEEvPT_l:
  REG:24 STACK:0 SHARED:0 LOCAL:8 CONSTANT[2]:8 CONSTANT[0]:400 TEXTURE:0 SURFACE:0 SAMPLER:0
 Function _Z5plainPfi:
  REG:8 STACK:0 SHARED:0 LOCAL:0 CONSTANT[0]:364 TEXTURE:0 SURFACE:0 SAMPLER:0
"""

SYMBOLS = """
Fatbin elf code:
================
arch = sm_120

symbols:
STT_OBJECT       STB_LOCAL  STV_DEFAULT    _ZN2ns8k_kernelIdEE_unused
STT_FUNC         STB_WEAK   STV_DEFAULT    $__internal_0_$__cuda_sm20_div_s64
STT_FUNC         STB_LOCAL  STO_ENTRY      _ZN2ns12_GLOBAL__N_18k_kernelIN3c104HalfEEEvPKT_PS4_l
STT_FUNC         STB_GLOBAL STO_ENTRY      _ZN2ns8k_kernelIdEEvPT_l
STT_FUNC         STB_GLOBAL STO_ENTRY      _Z5plainPfi
"""


def test_parser_reads_names_resources_and_local_memory():
    functions, entries = kernel_resources.read_library(RESOURCES, SYMBOLS)
    got = [(f.arch, f.template, f.dtype, f.registers, f.shared, f.local_memory())
           for f in functions]
    assert got == [
        ("sm_120", "k_kernel", "float16", 40, 1024, {"STACK": 16}),
        ("sm_120", "k_kernel", "float64", 24, 0, {"LOCAL": 8}),
        ("sm_120", "plain", "", 8, 0, {}),
    ]
    assert functions[0].name == ("void ns::(anonymous namespace)::k_kernel<c10::Half>"
                                 "(c10::Half const*, c10::Half*, long)")
    assert functions[0].short_name == "ns::(anonymous namespace)::k_kernel<c10::Half>"
    assert functions[2].short_name == "plain"
    assert entries == {"sm_120": {f.mangled for f in functions}}


@pytest.mark.parametrize("args, expected", [
    (["float", "unsigned int"], ("float32", "unsigned int", "")),
    (["float", "true"], ("float32", "", "true")),
    (["c10::Half", "long", "false"], ("float16", "long", "false")),
    (["double"], ("float64", "", "")),
    ([], ("", "", "")),
])
def test_template_arguments_split_into_dtype_index_and_variant(args, expected):
    assert kernel_resources.template_key(args) == expected


def test_table_has_a_row_per_variant_and_the_local_memory():
    # k<float, false> and k<float, true> each a row whatever their index
    # type; a frame (spills) or local bytes show in the last column.
    resources = FATBIN_HEADER + """\
arch = sm_120

Resource usage:
 Function _ZN2ns8k_kernelIfLb0EEEvPT_l:
  REG:30 STACK:0 SHARED:0 LOCAL:0 CONSTANT[0]:400
 Function _ZN2ns8k_kernelIfLb1EEEvPT_l:
  REG:40 STACK:8 SHARED:0 LOCAL:0 CONSTANT[0]:400
 Function _ZN2ns8k_kernelIfjEEvPT_T0_:
  REG:12 STACK:0 SHARED:512 LOCAL:0 CONSTANT[0]:400
 Function _ZN2ns8k_kernelIdjEEvPT_T0_:
  REG:16 STACK:0 SHARED:1024 LOCAL:4 CONSTANT[0]:400
"""
    symbols = "\n".join(["Fatbin elf code:", "================", "arch = sm_120", ""] + [
        f"STT_FUNC         STB_GLOBAL STO_ENTRY      {name}" for name in (
            "_ZN2ns8k_kernelIfLb0EEEvPT_l", "_ZN2ns8k_kernelIfLb1EEEvPT_l",
            "_ZN2ns8k_kernelIfjEEvPT_T0_", "_ZN2ns8k_kernelIdjEEvPT_T0_")])
    functions, entries = kernel_resources.read_library(resources, symbols)
    table = kernel_resources.markdown_table([("_m", functions, entries)]).splitlines()
    assert table[0] == "| Module | Kernel | sm_120 | Shared (bytes) | Local (bytes) |"
    assert table[2:] == ["| `_m` | `k_kernel` | 12–16 | 512–1024 | 0–4 |",
                         "| `_m` | `k_kernel<T, false>` | 30 | 0 | 0 |",
                         "| `_m` | `k_kernel<T, true>` | 40 | 0 | 8 |"]


@pytest.mark.parametrize("demangled, expected", [
    ("void ns::k<float>(float const*, long)", ("k", "float")),
    ("void a::b::k<c10::BFloat16>(c10::BFloat16*)", ("k", "c10::BFloat16")),
    ("void ns::(anonymous namespace)::k<c10::Half>(c10::Half*)", ("k", "c10::Half")),
    ("void k<std::pair<int, float>, 4>(int)", ("k", "std::pair<int, float>, 4")),
    ("ns::plain(float*, int)", ("plain", "")),
    ("plain", ("plain", "")),
])
def test_split_name(demangled, expected):
    assert kernel_resources.split_name(demangled) == expected


@pytest.mark.parametrize("broken, message", [
    # a resource line without its registers
    (RESOURCES.replace("REG:24 ", ""), "no REG"),
    # a function whose resource line went missing
    (RESOURCES.replace("  REG:8 STACK:0 SHARED:0 LOCAL:0 CONSTANT[0]:364 TEXTURE:0 SURFACE:0 "
                       "SAMPLER:0\n", ""), "no resources"),
    # a resource line in a form the parser does not know
    (RESOURCES.replace("REG:24 STACK:0", "REG=24 STACK=0"), "expected the resources"),
    # a function outside any machine-code section
    (RESOURCES.replace("Fatbin elf code:", "Fatbin what code:"), "unexpected function"),
])
def test_parser_refuses_output_it_does_not_understand(broken, message):
    with pytest.raises(kernel_resources.ParseError, match=message):
        kernel_resources.parse_resource_usage(broken)


def test_parser_refuses_a_report_that_misses_a_kernel():
    extra = SYMBOLS + "STT_FUNC         STB_GLOBAL STO_ENTRY      _Z7missingv\n"
    with pytest.raises(kernel_resources.ParseError, match="_Z7missingv"):
        kernel_resources.read_library(RESOURCES, extra)
