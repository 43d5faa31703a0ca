"""The GPUs the model prices for: issue rate, the pipes that run below it and
what each instruction holds them, and the reference GPUs' clocks and DRAM
bandwidth (docs/performance.md, "The GPU cost model", gives the method)."""

from dataclasses import dataclass


# One SM has four warp schedulers, each issuing one warp instruction (32 lanes)
# per clock: 128 thread-instructions per clock.
ISSUE_PER_CLOCK = 4 * 32

# Results per clock per SM of the instruction classes that run below the issue
# rate, from the CUDA C++ Programming Guide, section "Arithmetic Instructions"
# (under "Maximize Instruction Throughput"), table "Throughput of Native
# Arithmetic Instructions (Number of Results per Clock Cycle per
# Multiprocessor)"; from CUDA 13 the same table is in the CUDA C++ Best
# Practices Guide, section 12.1.1, Table 5. The rows used:
#   "32-bit floating-point reciprocal, reciprocal square root, base-2
#    logarithm, base 2 exponential, sine, cosine" (MUFU):        16 for every
#    compute capability from 7.5 to 12.0;
#   "Type conversions from and to 64-bit types" and "All other type
#    conversions":                                               16 for 7.5 to 12.0;
#   "64-bit floating-point add, multiply, multiply-add":
#        7.5: 2, 8.0: 32, 8.6: 2, 8.9: 2, 9.0: 64, 10.0: 64, 12.0: 2;
#   "warp shuffle":                           7.5: 16, 8.0 to 12.0: 32.
# Shared memory has no row there; the Programming Guide's "Shared Memory"
# section of every compute capability from 5.x on: "Shared memory has 32 banks
# [...] Each bank has a bandwidth of 32 bits per clock cycle": 32 words per
# clock per SM, so a warp's load or store of one word a lane takes a clock
# and a wider one (LDS.64, LDS.128) two or four, when its lanes meet no bank
# conflict (the addresses are not in the SASS: none is assumed; a conflict
# only adds clocks) and no lanes share their returned registers (a pairing of
# equal addresses that can halve a wide load on 7.x is not assumed either).
# Everything else issues at one instruction per clock per scheduler: the FP32
# and INT32 rows of the table are 64 to 128 results per clock, within a factor
# two of the issue rate, and a partition alternates its FP32 and INT32
# datapaths so a mixed stream issues one instruction per clock.
ARCHS = ("sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_120")
RESULTS_PER_CLOCK = {
    #               sm_75 sm_80 sm_86 sm_89 sm_90 sm_100 sm_120
    "mufu":        (16,   16,   16,   16,   16,   16,    16),
    "conversion":  (16,   16,   16,   16,   16,   16,    16),
    "fp64":        (2,    32,   2,    2,    64,   64,    2),
    "shuffle":     (16,   32,   32,   32,   32,   32,    32),
    # 32-bit words; an access of w bytes a lane runs at 32 / (w / 4) lanes.
    "shared":      (32,   32,   32,   32,   32,   32,    32),
}
# The SASS opcodes (before the first '.'; a uniform-datapath 'U' form counts
# as its vector form) of each class.
WEIGHT_CLASSES = {
    "mufu": ("MUFU",),
    "conversion": ("F2F", "F2I", "I2F", "I2FP", "F2IP", "F2FP", "I2I", "FRND"),
    "fp64": ("DADD", "DMUL", "DFMA", "DSETP", "DSET", "DMNMX"),
    "shuffle": ("SHFL",),
    "shared": ("LDS", "STS"),
}
_CLASS_OF = {op: cls for cls, ops in WEIGHT_CLASSES.items() for op in ops}

# The limited pipes, and the classes each one executes. The issuing scheduler
# hands a slow instruction to its pipe and goes on issuing (CUDA C++ Programming
# Guide, the "Architecture" section of each compute capability, 7.x, 8.x, 10.0,
# ...: "at every instruction issue time, each scheduler issues one instruction
# for one of its assigned warps that is ready to execute, if any"), so the pipes
# run beside the issue and beside each other. Nsight Compute's Kernel Profiling
# Guide, section "Pipelines", names an XU pipe for the transcendentals and the
# int/float conversions, an FP64 pipe, and the LSU that carries the shuffles.
# Which pipe executes the other conversions (the 16-bit packs F2FP, the integer
# I2I, FRND) on each architecture is not documented: they are counted on the XU
# with MUFU, at the table's 16 results per clock, since sharing one pipe is the
# slower case. FP64 is its own pipe at its row's rate; a shuffle occupies the
# LSU at its row's rate, and so do the shared-memory loads and stores at the
# banks' rate: the LSU hands both to the unit of L1 and shared memory, whose
# 128 bytes a clock move a shuffle's or a 32-bit load's 32 words. The global
# loads and stores the LSU also carries go through the L1 cache at a rate
# that depends on their coalescing and are counted as issue slots only.
PIPE_OF_CLASS = {"mufu": "xu", "conversion": "xu", "fp64": "fp64", "shuffle": "lsu",
                 "shared": "lsu"}
PIPES = ("xu", "fp64", "lsu")


def weight_class(opcode):
    """The throughput class of an opcode ("MUFU.EX2", "UI2F.U32.RP"), or None
    for a full-rate instruction."""
    base = opcode.split(".")[0]
    if base not in _CLASS_OF and base.startswith("U") and base[1:] in _CLASS_OF:
        base = base[1:]
    return _CLASS_OF.get(base)


def access_bytes(opcode):
    """The bytes a lane moves with a load or store of this opcode, by its
    width modifier: LDS.128 16, LDS.U16 2, LDS (32-bit) 4."""
    modifiers = opcode.split(".")[1:]
    for width, size in (("128", 16), ("64", 8), ("U16", 2), ("S16", 2), ("U8", 1), ("S8", 1)):
        if width in modifiers:
            return size
    return 4


def _results_per_clock(cls, arch, opcode=""):
    """Lanes of an instruction of the class its unit serves a clock per SM
    (shared memory: 32 words a clock over the words of a lane)."""
    if arch not in ARCHS:
        raise KeyError(f"no throughput figures for {arch} (known: {', '.join(ARCHS)})")
    rate = RESULTS_PER_CLOCK[cls][ARCHS.index(arch)]
    if cls == "shared":
        rate /= max(1, access_bytes(opcode) // 4)
    return rate


def weight(opcode, arch):
    """Issue slots the additive count charges one instruction on an
    architecture: the clocks its warp holds its unit (a MUFU 8), at least 1."""
    cls = weight_class(opcode)
    if cls is None:
        return 1
    return max(1, ISSUE_PER_CLOCK // _results_per_clock(cls, arch, opcode))


def occupancy(opcode, arch):
    """(pipe, issue slots' worth of clocks one warp instruction holds it) of an
    instruction of a limited pipe, or None for a full-rate instruction."""
    cls = weight_class(opcode)
    if cls is None:
        return None
    return PIPE_OF_CLASS[cls], ISSUE_PER_CLOCK / _results_per_clock(cls, arch, opcode)


def fmt(x):
    """Slots as printed: whole numbers without a point, others to one decimal."""
    return f"{x:.0f}" if float(x).is_integer() else f"{x:.1f}"


@dataclass(frozen=True)
class Cost:
    """The price of a run of instructions: `issue` instructions (one issue
    slot each), `pipes` the occupancy of each limited pipe (in the order of
    PIPES, in issue slots), `additive` the sum of their weights."""
    issue: float = 0
    pipes: tuple = (0,) * len(PIPES)
    additive: float = 0

    def __add__(self, other):
        return Cost(self.issue + other.issue,
                    tuple(a + b for a, b in zip(self.pipes, other.pipes)),
                    self.additive + other.additive)

    def __truediv__(self, k):
        return Cost(self.issue / k, tuple(p / k for p in self.pipes), self.additive / k)

    def __mul__(self, k):
        return Cost(self.issue * k, tuple(p * k for p in self.pipes), self.additive * k)

    @property
    def bound(self):
        """The pipe-parallel bound: the instructions or the busiest pipe."""
        return max(self.issue, *self.pipes)

    @property
    def limit(self):
        """What sets the bound: "issue" or the busiest pipe's name."""
        pipe = max(range(len(PIPES)), key=lambda n: self.pipes[n])
        return PIPES[pipe] if self.pipes[pipe] > self.issue else "issue"

    def describe(self):
        pipes = ", ".join(f"{name} {fmt(p)}" for name, p in zip(PIPES, self.pipes))
        return (f"{fmt(self.bound)} slots = max(issue {fmt(self.issue)}, {pipes}); "
                f"additive {fmt(self.additive)}")


def price(opcode, arch):
    """The Cost of one instruction."""
    pipes = [0] * len(PIPES)
    held = occupancy(opcode, arch)
    if held is not None:
        pipes[PIPES.index(held[0])] = held[1]
    return Cost(1, tuple(pipes), weight(opcode, arch))


# ------------------------------------------------------------ reference GPUs

@dataclass(frozen=True)
class ReferenceGPU:
    name: str
    arch: str          # the SASS it runs
    sms: int
    boost_ghz: float
    dram_gbs: float    # DRAM bandwidth, GB/s

    @property
    def issue_rate(self):
        """Thread-instructions per second: SMs x 4 schedulers x 32 lanes x clock."""
        return self.sms * ISSUE_PER_CLOCK * self.boost_ghz * 1e9

    def budget(self, bytes_per_element):
        """The path cost at which a kernel moving these bytes per element
        saturates the DRAM."""
        return self.issue_rate * bytes_per_element / (self.dram_gbs * 1e9)

    def share(self, path_cost, bytes_per_element):
        """Predicted share of the DRAM bandwidth."""
        return min(1.0, self.budget(bytes_per_element) / path_cost)


# From the vendors' data sheets:
# - H100 SXM5 80GB: NVIDIA H100 Tensor Core GPU datasheet, SXM column: GPU
#   memory bandwidth 3.35 TB/s, FP32 67 TFLOPS; NVIDIA H100 Tensor Core GPU
#   Architecture whitepaper: 132 SMs (128 FP32 lanes each) on H100 SXM5, the
#   non-tensor rates at a 1.98 GHz boost clock (67 TFLOPS = 132 x 128 x 2 x 1.98 GHz).
# - A100 SXM4 80GB: NVIDIA A100 Tensor Core GPU datasheet, A100 80GB SXM column:
#   GPU memory bandwidth 2,039 GB/s, FP32 19.5 TFLOPS; NVIDIA A100 Tensor Core GPU
#   Architecture whitepaper: 108 SMs, GPU boost clock 1410 MHz.
# - GeForce RTX 4090: NVIDIA Ada GPU Architecture whitepaper (RTX 4090 column):
#   128 SMs, boost clock 2520 MHz, 24 GB GDDR6X at 21 Gbps on 384 bits, memory
#   bandwidth 1008 GB/s.
REFERENCE_GPUS = (
    ReferenceGPU("H100 SXM5", "sm_90", 132, 1.98, 3350.0),
    ReferenceGPU("A100 SXM4 80GB", "sm_80", 108, 1.41, 2039.0),
    ReferenceGPU("RTX 4090", "sm_89", 128, 2.52, 1008.0),
)
H100 = REFERENCE_GPUS[0]
