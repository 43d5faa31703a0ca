"""What the model knows of each kernel from its source: the tensors it streams
(bytes per element), the loads and stores of one step of its loops, and the
tiling of Bolt's backward kernels, read from the launch geometry in
vision_csrc/bolt.h."""

import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


ITEMSIZE = {"float64": 8, "float32": 4, "float16": 2, "bfloat16": 2}


@dataclass(frozen=True)
class InnerLoop:
    """A loop nested in one trip of a tiled kernel: what one step of it loads
    from shared memory (bytes) and the FFMAs it executes, which tell its
    unrolled copies apart as the global loads and stores of a step do for a
    strided loop, and the steps one trip runs."""
    name: str
    shared_bytes: int
    ffma: int
    steps: int
    # Shared-memory load instructions a step: tells apart two loops whose
    # bytes and FFMAs agree at some unroll factor (0: not checked).
    shared_loads: int = 0


@dataclass(frozen=True)
class Tiling:
    """One trip of a tiled kernel's loop over tiles: the (query, key) pairs it
    covers, the warps of the block that make it, and its inner loops."""
    pairs: int
    warps: int
    inner: tuple


@dataclass(frozen=True)
class KernelModel:
    """What a kernel streams through DRAM: the tensors of its element type it
    reads or writes once per element. Per-row and per-column vectors stay in
    cache and count 0. `steps` holds, for each strided loop of a loop kernel,
    the global loads and stores one step executes (how unrolled copies are
    recognised); `tiling` describes a tiled kernel's trip; an element-wise
    kernel has neither."""
    module: str
    streams: tuple
    steps: tuple = ()
    unit: str = "element"
    tiling: Tiling = None

    @property
    def elementwise(self):
        return not self.steps and self.tiling is None

    @property
    def streamed(self):
        """Whether the cost unit moves the streamed bytes (Bolt's key step
        reads a key already in cache, a tile's pairs reuse rows from shared
        memory)."""
        return self.unit in ("element", "row element")

    def bytes_per_element(self, dtype):
        return len(self.streams) * ITEMSIZE[dtype]


# The launch geometry of Bolt's kernels, read from the header the kernels and
# the host code include, so the model prices the tiles the kernels use.
BOLT_HEADER = ROOT / "vision_csrc" / "bolt.h"
_CONSTANT = re.compile(r"constexpr\s+(?:int|int64_t)\s+(k\w+)\s*=\s*(\d+)\s*;")


def header_constants(path=BOLT_HEADER):
    """{name: value} of the integer literal constants (constexpr int kX = 4;)
    of a header."""
    return {name: int(value) for name, value in _CONSTANT.findall(Path(path).read_text())}


def bolt_tilings(geometry=None):
    """{kernel: Tiling} of Bolt's tiled kernels (the training forward and the
    two backward kernels), from bolt.h. A trip is priced at the largest
    latent_dim (64), its costliest: the pair-product loop takes four features
    a step (one 16-byte Float4 of a tile row) and runs latent_dim / 4 steps;
    the accumulation loops take one key (forward, dq) or one query (dkv) of
    the tile a step and run kBoltTile steps whatever the latent_dim. All three
    run the backward's block of kBoltBackwardThreads threads."""
    g = geometry if geometry is not None else header_constants()
    float4 = 4  # the features of one Float4 load (vision_csrc/bolt_tiles.cuh)
    rows, keys = g["kBoltPairRows"], g["kBoltPairKeys"]
    out_rows, out_features = g["kBoltOutRows"], g["kBoltOutFeatures"]
    feature_steps = g["kBoltMaxLatentDim"] // float4
    # Forward, a step: the thread's keys' Float4s and its rows' q Float4s; for
    # each of its rows x keys pairs the dot product q.c over 4 features.
    dots = InnerLoop("pair dot products", (keys + rows) * 4 * float4, rows * keys * float4,
                     feature_steps, shared_loads=keys + rows)
    # Backward: also the rows' dO Float4s and the dot products dO.c.
    products = InnerLoop("pair products", (keys + 2 * rows) * 4 * float4,
                         2 * rows * keys * float4, feature_steps,
                         shared_loads=keys + 2 * rows)
    tile, pairs = g["kBoltTile"], g["kBoltTile"] ** 2
    warps = g["kBoltBackwardThreads"] // g["kBoltWarpSize"]
    # Forward and dq: per key, its c features (Float4s) and its weight (p or
    # ds) for each of the thread's rows; out_rows x out_features multiply-adds.
    out = InnerLoop("out accumulation", 4 * out_features + 4 * out_rows,
                    out_rows * out_features, tile,
                    shared_loads=out_features // float4 + out_rows)
    dq = InnerLoop("dq accumulation", 4 * out_features + 4 * out_rows,
                   out_rows * out_features, tile,
                   shared_loads=out_features // float4 + out_rows)
    # dkv: per query, its dO and q features and its p and ds weights for each
    # of the thread's keys; the value and the key gradients.
    dkv = InnerLoop("dc accumulation", 2 * 4 * out_features + 2 * 4 * out_rows,
                    2 * out_rows * out_features, tile,
                    shared_loads=2 * (out_features // float4) + 2 * out_rows)
    return {"bolt_training_forward_kernel": Tiling(pairs, warps, (dots, out)),
            "bolt_backward_dq_kernel": Tiling(pairs, warps, (products, dq)),
            "bolt_backward_dkv_kernel": Tiling(pairs, warps, (products, dkv))}


_BOLT_TILINGS = bolt_tilings()

KERNELS = {
    # vision_csrc/ops_cuda.cu
    "scan_reorder_kernel": KernelModel("_imaging_core", ("x", "out")),
    "sincos2d_kernel": KernelModel("_imaging_core", ("out",)),
    "add_sincos2d_kernel": KernelModel("_imaging_core", ("x", "out")),
    # The two kernels above look their values up in a table of the grid's row
    # and column codes, which this one writes first: (H + W) * D/2 entries a
    # call against the H * W * D elements of a table (1/14 of them at a 14 x 14
    # grid, 1/64 at 64 x 64). It is priced per entry and has no share of its own.
    "sincos_axes_kernel": KernelModel("_imaging_core", ("axes",), unit="axis entry"),
    "unpatchify_kernel": KernelModel("_imaging_core", ("patches", "out")),
    "patchify_layout_kernel": KernelModel("_imaging_core", ("image", "out")),
    # The same move from an image in NHWC rows (channels_last), by its strides.
    "patchify_layout_nhwc_kernel": KernelModel("_imaging_core", ("image", "out")),
    # u and g read, c written; rho is one float per row.
    "bolt_gate_rho_kernel": KernelModel("_imaging_core", ("u", "g", "c"), steps=((2, 1),),
                                        unit="row element"),
    # Per key step a lane loads its two features of the key (c0, c1) and the
    # key's rho; the keys are shared by the rows of a (batch, head) and come
    # from cache. Only q and out are streamed, once per element.
    # Both instances: <T, false> the inference kernel, <T, true> also stores
    # one float per row after its key loop.
    "bolt_attention_online_kernel": KernelModel("_imaging_core", ("q", "out"), steps=((3, 0),),
                                                unit="key step"),
    # The training forward, priced per (query, key) pair of a trip: q read and
    # out written once per element; c and rho are re-read per trip and come
    # from cache, the row statistic is one float per row.
    "bolt_training_forward_kernel": KernelModel(
        "_imaging_core", ("q", "out"), unit="pair",
        tiling=_BOLT_TILINGS["bolt_training_forward_kernel"]),
    # vision_csrc/bolt_backward.cu
    # The backward, priced per (query, key) pair of a trip: q, dO and out read
    # and dq written once per element; c, rho and the row statistics are
    # re-read per trip and come from cache.
    "bolt_backward_dq_kernel": KernelModel(
        "_imaging_core", ("q", "dO", "out", "dq"), unit="pair",
        tiling=_BOLT_TILINGS["bolt_backward_dq_kernel"]),
    # c, u and g read, du and dg written once per element; q, dO and the row
    # statistics are re-read per trip and come from cache.
    "bolt_backward_dkv_kernel": KernelModel(
        "_imaging_core", ("c", "u", "g", "du", "dg"), unit="pair",
        tiling=_BOLT_TILINGS["bolt_backward_dkv_kernel"]),
    # densora/csrc/cuda/fused_ops.cu
    "silu_mul_kernel": KernelModel("_corelib", ("gate", "value", "out")),
    "silu_mul_packed_kernel": KernelModel("_corelib", ("packed gate", "packed value", "out")),
    # pass_embedding is one value per column.
    "condition_silu_kernel": KernelModel(
        "_corelib", ("state_hidden", "x_condition", "esa_condition", "out")),
    # scaled_delta per row, retain_logit and retain_delta_scale per column.
    "state_mix_kernel": KernelModel(
        "_corelib", ("candidate_pre", "write_pre", "previous_state", "out")),
    # scaled_delta per row, read_logit and read_delta_scale per column.
    "read_mix_kernel": KernelModel("_corelib", ("value_pre", "next_state", "out")),
    # gate_logit per column.
    "residual_gate_kernel": KernelModel("_corelib", ("state", "update", "out")),
    # Two passes over the row: sum of squares, then the output. The second
    # read of the row is served by the cache (a row is a few KB); norm_w is
    # per column.
    "rms_norm_kernel": KernelModel("_corelib", ("state", "out"), steps=((1, 0), (2, 1)),
                                   unit="row element"),
    # The three transition scalars are read once per block; scaled_delta is
    # one value per row.
    "transition_delta_kernel": KernelModel(
        "_corelib", ("esa_update", "previous_esa", "candidate_esa", "write_esa"),
        steps=((2, 2),), unit="row element"),
}
