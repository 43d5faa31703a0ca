"""Reading the built machine code: cuobjdump's resource usage, entry-point
symbols and SASS listings, demangled names and their template arguments, and
the libraries of this tree. scripts/py tabulates the
resources, the cost model prices the SASS."""

import contextlib
import os
import re
import shutil
import subprocess
import sysconfig
from dataclasses import dataclass, field
from pathlib import Path

from .hardware import access_bytes

ROOT = Path(__file__).resolve().parents[2]
# The cuobjdump of the pinned nvidia-cuda-cuobjdump wheel in this interpreter's
# environment (the toolkit at /usr/local/cuda ships without it).
CUOBJDUMP = Path(sysconfig.get_paths()["purelib"]) / "nvidia" / "cu13" / "bin" / "cuobjdump"

# Template arguments of the dispatched floating types, as c++filt prints them.
DTYPE_NAMES = {
    "double": "float64",
    "float": "float32",
    "c10::Half": "float16",
    "c10::BFloat16": "bfloat16",
}
DTYPE_ORDER = list(DTYPE_NAMES.values())
# Template arguments that are index types, with their widths in bits.
INDEX_BITS = {"int": 32, "unsigned int": 32, "long": 64, "unsigned long": 64,
              "long long": 64, "unsigned long long": 64}


@dataclass
class Function:
    arch: str
    mangled: str
    resources: dict = field(default_factory=dict)  # "REG" -> 38, "CONSTANT[0]" -> 408, ...
    name: str = ""       # demangled, e.g. "void ns::scan_reorder_kernel<float>(float const*, ...)"
    short_name: str = ""  # "ns::scan_reorder_kernel<float>"
    template: str = ""   # unqualified name without template arguments: "scan_reorder_kernel"
    args: str = ""       # template arguments: "float"

    @property
    def registers(self):
        return self.resources["REG"]

    @property
    def shared(self):
        return self.resources["SHARED"]

    @property
    def dtype(self):
        return template_key(split_template_args(self.args))[0]

    @property
    def variant(self):
        return template_key(split_template_args(self.args))[2]

    def local_memory(self):
        """The per-thread local-memory figures that are not zero. Register
        spills live in the stack frame, so STACK is non-zero whenever ptxas
        spilled; LOCAL counts local arrays placed outside the frame. Any
        explicit spill counter a newer cuobjdump may print is checked too."""
        return {key: value for key, value in self.resources.items()
                if (key in ("STACK", "LOCAL") or "SPILL" in key) and value != 0}


class ParseError(RuntimeError):
    pass


def run_cuobjdump(library, *args):
    if not CUOBJDUMP.exists():
        raise SystemExit(f"{CUOBJDUMP} not found: run this with the project's .venv/bin/python")
    return subprocess.run([str(CUOBJDUMP), *args, str(library)], capture_output=True, text=True,
                          check=True).stdout


_ARCH = re.compile(r"arch = (sm_\d+[a-z]?)$")
_FUNCTION = re.compile(r"Function (\S+):$")
_FIELD = re.compile(r"([A-Z_]+(?:\[\d+\])?):(\d+)")
_REQUIRED = ("REG", "STACK", "SHARED", "LOCAL")


def parse_resource_usage(text):
    """The functions of ``cuobjdump --dump-resource-usage`` output, in order.

    Strict on purpose: a ``Function`` line must sit in an ELF section of a
    known architecture and be followed by its resource line with at least
    REG, STACK, SHARED and LOCAL; anything else raises ParseError instead of
    silently dropping a kernel."""
    functions = []
    arch, elf, pending = None, False, None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if pending is not None:
            if not line:
                continue
            pairs = _FIELD.findall(line)
            if not pairs or _FIELD.sub("", line).strip():
                raise ParseError(f"line {number}: expected the resources of {pending.mangled}, "
                                 f"got {raw!r}")
            pending.resources = {key: int(value) for key, value in pairs}
            missing = [key for key in _REQUIRED if key not in pending.resources]
            if missing:
                raise ParseError(f"line {number}: no {', '.join(missing)} for {pending.mangled}")
            functions.append(pending)
            pending = None
        elif line.startswith("Fatbin "):
            arch, elf = None, line == "Fatbin elf code:"
        elif m := _ARCH.match(line):
            arch = m.group(1)
        elif line.startswith("Function"):
            m = _FUNCTION.match(line)
            if m is None or arch is None or not elf:
                raise ParseError(f"line {number}: unexpected function line {raw!r}")
            pending = Function(arch=arch, mangled=m.group(1))
    if pending is not None:
        raise ParseError(f"no resources for {pending.mangled} at the end of the output")
    return functions


def parse_entry_symbols(text):
    """{arch: set of mangled kernel names} from ``cuobjdump --dump-elf-symbols``:
    the symbols marked as entry points (kernels), independently of the
    resource report."""
    entries, arch, elf = {}, None, False
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Fatbin "):
            arch, elf = None, line == "Fatbin elf code:"
        elif m := _ARCH.match(line):
            arch = m.group(1)
            if elf:
                entries.setdefault(arch, set())
        elif elf and arch and "STO_ENTRY" in line.split():
            entries[arch].add(line.split()[-1])
    return entries


def demangle(names):
    """Readable C++ names for mangled ones, in order (names c++filt does not
    know stay as they are)."""
    names = list(names)
    if not names:
        return []
    tool = shutil.which("c++filt")
    if tool is None:
        raise SystemExit("c++filt (binutils) not found")
    out = subprocess.run([tool], input="\n".join(names) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    if len(out) != len(names):
        raise ParseError(f"c++filt returned {len(out)} names for {len(names)}")
    return out


def _strip_signature(demangled):
    """A demangled function name without its return type and parameter list:
    "void ns::k<float>(float const*, long)" gives "ns::k<float>"."""
    text = demangled.replace("(anonymous namespace)", "{anonymous}")
    depth, end = 0, len(text)
    for i, c in enumerate(text):  # the parameter list opens at the first top-level '('
        depth += {"<": 1, ">": -1}.get(c, 0)
        if c == "(" and depth == 0:
            end = i
            break
    head, depth, start = text[:end], 0, 0
    for i, c in enumerate(head):  # the return type (templates only) ends at a top-level space
        depth += {"<": 1, ">": -1}.get(c, 0)
        if c == " " and depth == 0:
            start = i + 1
    return head[start:].replace("{anonymous}", "(anonymous namespace)")


def split_template_args(args):
    """Top-level template arguments: "float, std::pair<int, long>" gives
    ["float", "std::pair<int, long>"]."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(args):
        depth += {"<": 1, ">": -1, "(": 1, ")": -1}.get(c, 0)
        if c == "," and depth == 0:
            parts.append(args[start:i].strip())
            start = i + 1
    if args.strip():
        parts.append(args[start:].strip())
    return parts


def template_key(args):
    """(dtype, index type, variant) of a kernel's template arguments: the
    element type as torch names it, the first index type ("" if none) and
    the other arguments. ["float", "unsigned int"] gives ("float32",
    "unsigned int", ""), ["float", "true"] ("float32", "", "true")."""
    dtype = DTYPE_NAMES.get(args[0], args[0]) if args else ""
    index = next((a for a in args[1:] if a in INDEX_BITS), "")
    variant = ", ".join(a for a in args[1:] if a != index)
    return dtype, index, variant


def split_name(demangled):
    """(template name, template arguments) of a demangled function name:
    "void ns::(anonymous namespace)::k<float>(float const*, long)" gives
    ("k", "float"); a function that is no template gives (its name, "")."""
    head, args = _strip_signature(demangled), ""
    if head.endswith(">"):  # split off the template argument list
        depth = 0
        for i in range(len(head) - 1, -1, -1):
            depth += {">": 1, "<": -1}.get(head[i], 0)
            if depth == 0:
                head, args = head[:i], head[i + 1:-1]
                break
    return head.rsplit("::", 1)[-1], args


def read_library(resource_text, symbol_text):
    """The functions of one library with readable names, and the entry points
    per architecture. Raises ParseError when the resource report misses an
    entry point of the symbol table."""
    functions = parse_resource_usage(resource_text)
    entries = parse_entry_symbols(symbol_text)
    for function, name in zip(functions, demangle(f.mangled for f in functions)):
        function.name = name
        function.short_name = _strip_signature(name)
        function.template, function.args = split_name(name)
    reported = {}
    for function in functions:
        reported.setdefault(function.arch, set()).add(function.mangled)
    for arch, names in entries.items():
        missed = names - reported.get(arch, set())
        if missed:
            raise ParseError(f"{arch}: kernels without resources: {', '.join(sorted(missed))}")
    return functions, entries


def load_resources(library):
    """(functions, entry points per architecture) of a built library."""
    return read_library(run_cuobjdump(library, "--dump-resource-usage"),
                        run_cuobjdump(library, "--dump-elf-symbols"))


def default_libraries():
    """The extension libraries of this tree (tessarn/_*.so), sorted."""
    return sorted((ROOT / "tessarn").glob("_*.so"))



# ------------------------------------------------------------------ SASS text

_ARCH_LINE = re.compile(r"arch = (sm_\d+[a-z]?)$")
_FUNCTION_LINE = re.compile(r"Function : (\S+)$")
_INSTRUCTION_LINE = re.compile(r"/\*([0-9a-f]{4,})\*/\s+([^;]*?)\s*;(?:\s*/\*.*\*/)?$")
_ENCODING_LINE = re.compile(r"/\* 0x[0-9a-f]+ \*/$")
_GUARD = re.compile(r"@!?U?P(?:T|\d+)$")
_PREDICATE_OPERAND = re.compile(r"!?U?P(?:T|\d+)$")


@dataclass(frozen=True)
class Instruction:
    address: int
    guard: str         # "" or "@P0", "@!P1", "@!UP0", ...
    opcode: str        # "IMAD.MOV.U32"
    operands: str

    @property
    def base(self):
        return self.opcode.split(".")[0]

    @property
    def text(self):
        return " ".join(p for p in (self.guard, self.opcode, self.operands) if p)

    def _operands(self):
        return [o.strip() for o in self.operands.split(",")] if self.operands else []

    @property
    def never(self):
        return self.guard == "@!PT"

    @property
    def guarded(self):
        """Executed only when a predicate holds."""
        return self.guard not in ("", "@PT")

    @property
    def is_store(self):
        return self.base == "STG"

    @property
    def is_global_access(self):
        return self.base in ("LDG", "STG")

    @property
    def shared_load_bytes(self):
        """Bytes a thread loads from shared memory (LDS, LDS.128, LDS.U16,
        ...), 0 for any other instruction."""
        return access_bytes(self.opcode) if self.base == "LDS" else 0

    @property
    def is_barrier(self):
        return self.base == "BAR"

    @property
    def is_branch(self):
        return self.base in ("BRA", "JMP", "BRX", "JMX")

    @property
    def is_call(self):
        return self.base == "CALL"

    @property
    def conditional(self):
        """A branch that may fall through."""
        if self.guarded:
            return True
        if ".DIV" in self.opcode:  # taken only when the warp has diverged
            return True
        ops = self._operands()
        return any(_PREDICATE_OPERAND.match(o) and o != "PT" for o in ops[:-1])

    @property
    def ends_block(self):
        return self.is_branch or self.base in ("EXIT", "RET")

    def target(self):
        """The address (int) a branch or call goes to, or for a call into
        another function its name (str)."""
        ops = self._operands()
        last = ops[-1] if ops else ""
        if self.base == "RET":
            return None
        m = re.fullmatch(r"`?\(([^)]+)\)`?", last)
        if m and self.is_call:
            return m.group(1)
        if re.fullmatch(r"0x[0-9a-f]+", last):
            return int(last, 16)
        raise ParseError(f"{self.address:#06x} {self.text}: no direct target")


def parse_instruction(address, text):
    parts = text.split(None, 1)
    guard = ""
    if parts and _GUARD.match(parts[0]):
        guard = parts[0]
        parts = parts[1].split(None, 1) if len(parts) > 1 else []
    if not parts:
        raise ParseError(f"{address:#06x}: no opcode in {text!r}")
    return Instruction(address, guard, parts[0], parts[1].strip() if len(parts) > 1 else "")


@dataclass
class SassFunction:
    arch: str
    mangled: str
    instructions: list = field(default_factory=list)
    name: str = ""       # demangled
    template: str = ""   # "silu_mul_kernel"
    args: tuple = ()     # ("float", "unsigned int")


def parse_sass(text):
    """The functions of ``cuobjdump -sass`` output, in order, with their
    instructions. Strict like the resource parser: a function outside a
    machine-code section, an instruction outside a function, a line that looks
    like an instruction but does not parse, an empty function or addresses
    that do not increase raise ParseError."""
    functions, arch, elf, current = [], None, False, None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line:
            continue
        if line.startswith("Fatbin "):
            arch, elf, current = None, line == "Fatbin elf code:", None
        elif m := _ARCH_LINE.match(line):
            arch = m.group(1)
        elif line.startswith("Function"):
            m = _FUNCTION_LINE.match(line)
            if m is None or arch is None or not elf:
                raise ParseError(f"line {number}: unexpected function line {raw!r}")
            current = SassFunction(arch, m.group(1))
            functions.append(current)
        elif line.startswith("/*"):
            if _ENCODING_LINE.match(line):
                continue
            m = _INSTRUCTION_LINE.match(line)
            if m is None:
                raise ParseError(f"line {number}: unreadable instruction {raw!r}")
            if current is None:
                raise ParseError(f"line {number}: instruction outside a function: {raw!r}")
            address = int(m.group(1), 16)
            if current.instructions and address <= current.instructions[-1].address:
                raise ParseError(f"line {number}: address {address:#x} does not increase")
            current.instructions.append(parse_instruction(address, m.group(2)))
        elif line.startswith(".........."):
            current = None
    for f in functions:
        if not f.instructions:
            raise ParseError(f"{f.arch} {f.mangled}: no instructions")
    return functions


def name_functions(functions):
    for f, name in zip(functions, demangle(f.mangled for f in functions)):
        f.name = name
        f.template, args = split_name(name)
        f.args = tuple(split_template_args(args))
    return functions



def _nvdisasm_candidates():
    purelib = Path(sysconfig.get_paths()["purelib"])
    if os.environ.get("NVDISASM_PATH"):
        given = Path(os.environ["NVDISASM_PATH"])
        yield given if given.is_dir() else given.parent
    if found := shutil.which("nvdisasm"):
        yield Path(found).parent
    yield CUOBJDUMP.parent
    if os.environ.get("CUDA_HOME"):
        yield Path(os.environ["CUDA_HOME"]) / "bin"
    yield Path("/usr/local/cuda/bin")
    # The disassembler triton ships, a dependency of the pinned torch.
    yield purelib / "triton" / "backends" / "nvidia" / "bin"


def nvdisasm_dir():
    """The directory of an nvdisasm, which ``cuobjdump -sass`` runs."""
    for directory in _nvdisasm_candidates():
        if (directory / "nvdisasm").is_file():
            return directory
    raise SystemExit("cuobjdump -sass needs nvdisasm: install nvidia-cuda-nvdisasm or set "
                     "NVDISASM_PATH")


@contextlib.contextmanager
def _nvdisasm_on_path():
    old = os.environ.get("PATH", "")
    os.environ["PATH"] = f"{nvdisasm_dir()}{os.pathsep}{old}"
    try:
        yield
    finally:
        os.environ["PATH"] = old


def read_sass(library):
    """The named functions of a built library's SASS, every architecture."""
    with _nvdisasm_on_path():
        text = run_cuobjdump(library, "-sass")
    return name_functions(parse_sass(text))
