"""Memory-bound vision operators against the machine's own copy speed and a
plain-PyTorch peer, measured in one run.

Five tables, all on one thread:

- forward: for each case, the effective bandwidth of our CPU implementation
  (bytes read plus bytes written per second) as a fraction of a copy of the
  same bytes, and its speed relative to the peer on one thread and on all
  cores;
- channels_last: patchify of channels_last batches against the peer on the
  same tensor and against ours on the same images made contiguous, all in one
  rotation;
- backward: the gradient of each move through autograd against the gradient
  through the peer, against our forward and against a copy of the same bytes;
  and the fixed cost of a forward and a backward call, on the smallest input;
- small inputs: the one-image layouts and the 14 x 14 scan, where the fixed
  cost of a call weighs, compared through the same door (our operator and the
  peer's operators both called as dispatcher operators, torch.ops) and as a
  user writes them (our typed functions against tensor methods), with the
  fixed cost of each call;
- instances: one patch size in each dtype with each instruction-set instance
  of the CPU loops the CPU can run (ATEN_CPU_CAPABILITY caps them, read once
  by a process: each instance is measured in child processes, in turns).

With --neighbourhoods it prints only our fraction of copy for a few batch
sizes, timed three ways that differ in what runs before each timed call: past
a few megabytes that, more than the loop, sets the figure. With
--channels-last it prints only the channels_last table.

    .venv/bin/python benchmarks/token_layout.py [--repeat 30] [--neighbourhoods | --channels-last]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import types
from pathlib import Path

import torch

import tessarn.ops
from timing import median_seconds

ops = torch.ops.tessarn_imaging_core

# What each instruction-set instance needs of the CPU: one home, with the
# tests that run every instance.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "platform"))
from test_cpu_capability import INSTANCES, lacking  # noqa: E402


# The image sizes vision models use: 224 and 384 pixels, patches of 16 and 14,
# three channels, from one image to a batch of 16.
PATCH_SIZES = [(8, 224, 16), (8, 224, 14), (4, 384, 16), (1, 224, 16), (16, 224, 16)]
# Batches of channels_last images (NHWC memory, as vision pipelines keep
# them), whose patchify reads the image where it lies: beside the contiguous
# cases in the forward table, and in a table of their own against the same
# images made contiguous.
CHANNELS_LAST_SIZES = [(8, 224, 16), (16, 224, 16)]
# Token grids from 14 x 14 to 64 x 64 (B, side, D).
SCAN_SIZES = [(1, 14, 192), (8, 14, 384), (8, 32, 384), (8, 64, 768)]
DTYPES = [torch.float64, torch.float32, torch.float16, torch.bfloat16]
CHANNELS_LAST_DTYPES = DTYPES
SCAN_DTYPES = [torch.float32, torch.bfloat16]
# The backward's cases: a batch, a large image and one image of each move,
# and the gradient of a batch of channels_last images (channels_last too).
BACKWARD_PATCH_SIZES = [(8, 224, 16), (4, 384, 16), (1, 224, 16)]
BACKWARD_CHANNELS_LAST_SIZES = [(8, 224, 16)]
BACKWARD_SCAN_SIZES = [(1, 14, 192), (8, 14, 384), (8, 32, 384)]
# The cases whose time is a few microseconds, where the cost of the call
# itself weighs.
SMALL_PATCH_SIZES = [size for size in PATCH_SIZES if size[0] == 1]
SMALL_SCAN_SIZES = [(1, 14, 192)]
# Calls of a fixed-cost sample: a call on the smallest input takes a few
# microseconds, a sample of many of them stands well above the timing loop's
# own cost.
FIXED_CALLS = 20

# A door is the way a call enters PyTorch. Ours: the dispatcher operators
# (torch.ops), or the typed functions a user calls (tessarn.ops), which call
# the same operators. The peer's: the same ATen operators through torch.ops,
# or the tensor methods a user writes, which enter C++ through PyTorch's
# Python bindings without torch.ops' Python layer. Each door offers the
# operations the cases use under the same names.
METHODS = types.SimpleNamespace(reshape=torch.Tensor.reshape, view=torch.Tensor.view,
                                permute=torch.Tensor.permute,
                                index_select=torch.Tensor.index_select,
                                clone=torch.Tensor.clone)
DOORS = {"same": (ops, torch.ops.aten), "user": (tessarn.ops, METHODS)}


def small_repeat(repeat):
    """Rounds of the small inputs and the fixed costs: a round of them takes
    well under a millisecond, and their medians need more rounds to settle."""
    return 10 * repeat


class Move:
    """One case: `ours(door, x)` and `peer(door, x)` give a call without
    arguments that moves the tensor x (the case's source, or a tensor of its
    shape) through that door; the source's bytes are what a copy moves for
    comparison."""

    def __init__(self, name, source, ours, peer):
        self.name, self.source, self.ours, self.peer = name, source, ours, peer


def dtype_name(dtype):
    return str(dtype).removeprefix("torch.")


def patch_moves(dtype, B, S, P, C=3, channels_last=False):
    """The patchify and unpatchify moves of one size; of channels_last images,
    patchify alone (unpatchify's input is tokens)."""
    g = S // P
    image = torch.randn(B, C, S, S).to(dtype)
    if channels_last:
        image = image.contiguous(memory_format=torch.channels_last)
    tokens = torch.randn(B, g * g, P * P * C).to(dtype)
    name = dtype_name(dtype)

    def patchify(door, x):
        op = door.patchify_layout
        return lambda: op(x, P)

    def patchify_peer(door, x):
        reshape, permute = door.reshape, door.permute
        grid, order, out = [B, C, g, P, g, P], [0, 2, 4, 3, 5, 1], [B, g * g, P * P * C]
        return lambda: reshape(permute(reshape(x, grid), order), out)

    def unpatchify(door, x):
        op = door.unpatchify
        return lambda: op(x, g, g, P, C)

    def unpatchify_peer(door, x):
        view, permute, reshape = door.view, door.permute, door.reshape
        grid, order, out = [B, g, g, P, P, C], [0, 5, 1, 3, 2, 4], [B, C, S, S]
        return lambda: reshape(permute(view(x, grid), order), out)

    layout = " channels_last" if channels_last else ""
    yield Move(f"patchify_layout {name} {B}x{C}x{S}x{S} P{P}{layout}", image, patchify,
               patchify_peer)
    if channels_last:
        return
    yield Move(f"unpatchify {name} {B}x{g * g}x{P * P * C} -> {B}x{C}x{S}x{S}", tokens,
               unpatchify, unpatchify_peer)


def scan_moves(dtype, B, side, D):
    x = torch.randn(B, side * side, D).to(dtype)
    identity = torch.arange(side * side).view(1, side * side, 1).float()
    order = ops.scan_reorder(identity, side, side, 0, 2).flatten().long()
    name = f"scan_reorder {dtype_name(dtype)} {B}x{side}x{side}x{D}"
    for label, inverse, index in (("column snake", False, order),
                                  ("inverse", True, torch.argsort(order))):
        def ours(door, t, inverse=inverse):
            op = door.scan_reorder
            return lambda: op(t, side, side, 0, 2, inverse)

        def peer(door, t, index=index):
            index_select = door.index_select
            return lambda: index_select(t, 1, index)

        yield Move(f"{name} {label}", x, ours, peer)


def moves(patch_sizes, scan_sizes, channels_last_sizes=()):
    for dtype in DTYPES:
        for B, S, P in patch_sizes:
            yield from patch_moves(dtype, B, S, P)
        for B, S, P in channels_last_sizes:
            yield from patch_moves(dtype, B, S, P, channels_last=True)
    for dtype in SCAN_DTYPES:
        for B, side, D in scan_sizes:
            yield from scan_moves(dtype, B, side, D)


def cases():
    """(name, source, ours, peer) of every forward case: ours through the
    dispatcher, the peer as tensor methods; the source's bytes are what a copy
    moves for comparison."""
    for m in moves(PATCH_SIZES, SCAN_SIZES, CHANNELS_LAST_SIZES):
        yield m.name, m.source, m.ours(ops, m.source), m.peer(METHODS, m.source)


def channels_last_cases():
    """(name, source, ours, contiguous, peer) of each channels_last image:
    ours and the peer on it, and ours on the same image made contiguous
    (the same values in the default memory format)."""
    for dtype in CHANNELS_LAST_DTYPES:
        for size in CHANNELS_LAST_SIZES:
            (m,) = patch_moves(dtype, *size, channels_last=True)
            plain = m.source.contiguous()
            yield (m.name, m.source, m.ours(ops, m.source), m.ours(ops, plain),
                   m.peer(METHODS, m.source))


def backward_cases():
    """(name, source, forward, ours, peer) of every backward case: our
    forward (recording nothing), and the gradient of the case's move through
    autograd, ours and the peer's, from a graph recorded once and kept (each
    call runs the backward alone)."""
    yield from backward_of(moves(BACKWARD_PATCH_SIZES, BACKWARD_SCAN_SIZES,
                                 BACKWARD_CHANNELS_LAST_SIZES))


def backward_fixed_cases():
    """backward_cases' calls on the smallest input of each move (one pixel,
    one token), float32: the fixed cost of a backward call."""
    yield from backward_of(m for m in moves([(1, 1, 1)], [(1, 1, 1)])
                           if m.source.dtype == torch.float32)


def backward_of(cases):
    for m in cases:
        leaf = m.source.clone().requires_grad_()
        ours_out = m.ours(ops, leaf)()
        peer_out = m.peer(METHODS, leaf)()
        upstream = torch.randn(ours_out.shape).to(ours_out.dtype)

        def backward(out, upstream=upstream, leaf=leaf):
            return lambda: torch.autograd.grad(out, leaf, upstream, retain_graph=True)[0]

        yield (m.name, m.source, m.ours(ops, m.source), backward(ours_out),
               backward(peer_out))


def small_cases():
    """(name, source, calls, fixed) of the small inputs: calls and fixed map
    'ours', 'peer' and 'copy' through each door ('same', 'user') to a call;
    fixed's calls make FIXED_CALLS calls each on the smallest input of the
    same operator and dtype (one pixel, one token), for the fixed cost of one
    call."""
    small = moves(SMALL_PATCH_SIZES, SMALL_SCAN_SIZES)
    tiny = moves([(1, 1, 1)], [(1, 1, 1)])
    for m, t in zip(small, tiny, strict=True):
        calls, fixed = {}, {}
        for door, (our_door, peer_door) in DOORS.items():
            for who, fn in door_calls(m, our_door, peer_door).items():
                calls[door, who] = fn
            for who, fn in door_calls(t, our_door, peer_door).items():
                fixed[door, who] = repeated(fn, FIXED_CALLS)
        yield m.name, m.source, calls, fixed


def door_calls(move, our_door, peer_door):
    x, clone = move.source, peer_door.clone
    return {"ours": move.ours(our_door, x), "peer": move.peer(peer_door, x),
            "copy": lambda: clone(x)}


def repeated(fn, times):
    def run():
        for _ in range(times):
            fn()
    return run


def measure(repeat):
    """One row per forward case: times in ms, our bandwidth, and the ratios."""
    cores = os.cpu_count()
    rows = []
    for name, source, ours, peer in cases():
        moved = 2 * source.numel() * source.element_size()
        dst = torch.empty_like(source)
        copy, ours_s, peer_1 = median_seconds(
            [(1, lambda: dst.copy_(source)), (1, ours), (1, peer)], repeat)
        # The all-core peer is timed on its own: its other threads leave their
        # part of its output modified in the other cores' caches, the allocator
        # hands that memory to the next call, and that call's writes would
        # first fetch every line back across cores.
        (peer_n,) = median_seconds([(cores, peer)], repeat)
        rows.append({"case": name, "ours ms": ours_s * 1e3, "GB/s": moved / ours_s / 1e9,
                     "of copy": copy / ours_s, "peer ms": peer_1 * 1e3,
                     "vs peer": peer_1 / ours_s, f"peer {cores}t ms": peer_n * 1e3,
                     f"vs peer {cores}t": peer_n / ours_s})
    return rows


def measure_channels_last(repeat):
    """One row per channels_last case, one thread, in one rotation with a copy
    of the same bytes: our time, ours on the contiguous image, the peer's on
    the channels_last one, and the ratios (the other's time over ours)."""
    rows = []
    for name, source, ours, contiguous, peer in channels_last_cases():
        dst = torch.empty_like(source)
        copy, ours_s, contiguous_s, peer_s = median_seconds(
            [(1, lambda: dst.copy_(source)), (1, ours), (1, contiguous), (1, peer)], repeat)
        rows.append({"case": name, "ours ms": ours_s * 1e3, "contiguous ms": contiguous_s * 1e3,
                     "peer ms": peer_s * 1e3, "vs peer": peer_s / ours_s,
                     "vs contiguous": contiguous_s / ours_s, "of copy": copy / ours_s})
    return rows


def measure_backward(repeat):
    """One row per backward case, one thread: the backward's time in ms and its
    speed against the peer's backward, our forward and a copy of the same
    bytes (each the other's time over the backward's)."""
    rows = []
    for name, source, forward, ours, peer in backward_cases():
        dst = torch.empty_like(source)
        copy, forward_s, ours_s, peer_s = median_seconds(
            [(1, lambda: dst.copy_(source)), (1, forward), (1, ours), (1, peer)], repeat)
        rows.append({"case": name, "ours ms": ours_s * 1e3, "peer ms": peer_s * 1e3,
                     "vs peer": peer_s / ours_s, "forward ms": forward_s * 1e3,
                     "vs forward": forward_s / ours_s, "of copy": copy / ours_s})
    return rows


def measure_backward_fixed(repeat):
    """One row per move, one thread: the fixed cost in µs of one call of our
    forward, our backward and the peer's backward."""
    rows = []
    for name, _, forward, ours, peer in backward_fixed_cases():
        times = median_seconds([(1, repeated(fn, FIXED_CALLS)) for fn in (forward, ours, peer)],
                               repeat)
        rows.append(dict(zip(("forward us", "ours us", "peer us"),
                             (t / FIXED_CALLS * 1e6 for t in times)), case=name))
    return rows


def measure_small(repeat):
    """One row per small case, one thread, medians of `repeat` rounds: our
    time in µs through the dispatcher, the ratios through each door, and the
    fixed cost of one call of each (µs)."""
    rows = []
    for name, _, calls, fixed in small_cases():
        keys = list(calls)
        t = dict(zip(keys, median_seconds([(1, calls[k]) for k in keys], repeat)))
        # The fixed costs in a rotation of their own: in one rotation with
        # their hundreds of small calls, the first case-sized call after them
        # took 4-5 µs longer, whichever call it was.
        f = dict(zip(keys, median_seconds([(1, fixed[k]) for k in keys], repeat)))
        row = {"case": name, "ours us": t["same", "ours"] * 1e6}
        for door in ("same", "user"):
            row[f"{door} vs peer"] = t[door, "peer"] / t[door, "ours"]
            row[f"{door} of copy"] = t[door, "copy"] / t[door, "ours"]
            for who in ("ours", "peer", "copy"):
                row[f"{door} fixed {who} us"] = f[door, who] / FIXED_CALLS * 1e6
        rows.append(row)
    return rows


# The instances' case: a batch of 224-pixel images in 16-pixel patches, each
# dtype, and the same batch in channels_last memory.
INSTANCE_SIZE = (8, 224, 16)
# Child processes per instance, in turns (default, avx2, ..., default, ...),
# so that the machine's drift falls on every instance alike. The same loop
# has measured up to a sixth slower in one process than in the next (an AMD
# EPYC of family 26): the median of five such processes moves less than the
# median of three.
INSTANCE_TURNS = 5


def instance_moves():
    """The instances' cases: the contiguous moves and the channels_last patchify
    of INSTANCE_SIZE, each dtype."""
    for dtype in DTYPES:
        yield from patch_moves(dtype, *INSTANCE_SIZE)
        yield from patch_moves(dtype, *INSTANCE_SIZE, channels_last=True)


def measure_this_instance(repeat):
    """In a child: (case, ms, of copy) of the instances' cases, one thread, in
    rotation with a copy of the same bytes into a held tensor."""
    rows = []
    for m in instance_moves():
        dst = torch.empty_like(m.source)
        copy, ours = median_seconds(
            [(1, lambda: dst.copy_(m.source)), (1, m.ours(ops, m.source))], repeat)
        rows.append((m.name, ours * 1e3, copy / ours))
    return rows


def measure_instances(repeat, turns=INSTANCE_TURNS):
    """One row per case: for each instance, its time in ms and its fraction of
    a copy's speed (medians over the turns), or the flags the CPU lacks to run
    it."""
    runnable = [c for c in INSTANCES if not lacking(c)]
    samples = {}
    for _ in range(turns):
        for capability in runnable:
            out = subprocess.run(
                [sys.executable, __file__, "--this-instance", "--repeat", str(repeat)],
                env=dict(os.environ, ATEN_CPU_CAPABILITY=capability), capture_output=True,
                text=True, check=True)
            for case, ms, of_copy in json.loads(out.stdout):
                samples.setdefault(case, {}).setdefault(capability, []).append((ms, of_copy))
    rows = []
    for case, by_instance in samples.items():
        row = {"case": case}
        for capability in INSTANCES:
            if capability in by_instance:
                ms, of_copy = zip(*by_instance[capability])
                row[capability] = {"ms": statistics.median(ms),
                                   "of copy": statistics.median(of_copy)}
            else:
                row[capability] = {"lacks": lacking(capability)}
        rows.append(row)
    return rows


# The neighbourhoods' cases: patchify of 224-pixel images in 16-pixel patches,
# from a batch whose tensors fit the cache to one whose do not.
NEIGHBOURHOOD_DTYPES = [torch.float32, torch.float16]
NEIGHBOURHOOD_SIZES = [(4, 224, 16), (8, 224, 16), (16, 224, 16)]
# Calls of ours a copy is timed among in the third way, and the calls of a
# block in the first (its first call inherits the other's cache, the rest
# their own).
AMONG = 5
BLOCK = 10


def measure_neighbourhoods(repeat):
    """One row per case, one thread: our speed as a fraction of a copy's, timed
    three ways that differ only in what runs before each timed call, which
    decides what the cache still holds of either's tensors: each in blocks of
    its own calls, the two alternating (as the other tables time them), and
    the copy among AMONG calls of ours."""
    rows = []
    for dtype in NEIGHBOURHOOD_DTYPES:
        for size in NEIGHBOURHOOD_SIZES:
            m = next(patch_moves(dtype, *size))
            dst = torch.empty_like(m.source)
            copy, ours = lambda: dst.copy_(m.source), m.ours(ops, m.source)
            blocks = median_seconds([(1, repeated(copy, BLOCK)), (1, repeated(ours, BLOCK))],
                                    repeat)
            alternating = median_seconds([(1, copy), (1, ours)], repeat)
            among = median_seconds([(1, copy)] + [(1, ours)] * AMONG, repeat)
            rows.append({"case": m.name, "MiB": 2 * m.source.nbytes / 2**20,
                         "blocks": blocks[0] / blocks[1],
                         "alternating": alternating[0] / alternating[1],
                         "among": among[0] / statistics.median(among[1:]),
                         "copy ms": [blocks[0] / BLOCK * 1e3, alternating[0] * 1e3,
                                     among[0] * 1e3]})
    return rows


def instance_cell(row, capability):
    """One instance's figures: its speed as a fraction of the copy's in the
    same child, its time, and (above the baseline) the baseline's time over
    its own: under ATEN_CPU_CAPABILITY=default PyTorch's copy runs its
    baseline code too, so the instances' times compare across children, the
    fractions of copy only within one."""
    cell = row[capability]
    if "lacks" in cell:
        return f"not run: CPU lacks {', '.join(cell['lacks'])}"
    text = f"{cell['of copy']:.2f} of copy, {cell['ms']:.3f} ms"
    baseline = row["default"]
    if capability != "default" and "ms" in baseline:
        text += f", {baseline['ms'] / cell['ms']:.2f}x default"
    return text


def print_channels_last(repeat):
    header = (f"{'channels_last image':58} {'ours ms':>8} {'contig ms':>9} {'peer ms':>8} "
              f"{'vs peer':>8} {'vs contig':>9} {'of copy':>8}")
    print(header)
    print("-" * len(header))
    for r in measure_channels_last(repeat):
        print(f"{r['case']:58} {r['ours ms']:8.3f} {r['contiguous ms']:9.3f} {r['peer ms']:8.3f} "
              f"{r['vs peer']:8.2f} {r['vs contiguous']:9.2f} {r['of copy']:8.2f}")
    print("\nchannels_last images, one thread, one rotation: contig = ours on the same image "
          "made contiguous; vs: the other's time / ours (above 1: the channels_last call is "
          "faster)\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--this-instance", action="store_true",
                        help="(child) the instances' cases with this process's instance, as JSON")
    parser.add_argument("--channels-last", action="store_true",
                        help="only the channels_last images against the contiguous ones")
    parser.add_argument("--neighbourhoods", action="store_true",
                        help="only our fraction of copy timed three ways (what runs before "
                             "each timed call)")
    args = parser.parse_args()
    if args.this_instance:
        print(json.dumps(measure_this_instance(args.repeat)))
        return
    if args.channels_last:
        print_channels_last(args.repeat)
        return
    if args.neighbourhoods:
        print(f"{'case':40} {'in + out':>9} {'blocks':>7} {'alternating':>12} "
              f"{'among ours':>11}   copy ms: blocks / alternating / among")
        for r in measure_neighbourhoods(args.repeat):
            print(f"{r['case']:40} {r['MiB']:5.1f} MiB {r['blocks']:7.2f} "
                  f"{r['alternating']:12.2f} {r['among']:11.2f}   "
                  + " / ".join(f"{t:.3f}" for t in r["copy ms"]))
        print(f"\nof copy, one thread: each in blocks of {BLOCK} of its own calls; the copy "
              f"and ours alternating; the copy among {AMONG} calls of ours")
        return
    cores = os.cpu_count()
    print(f"torch {torch.__version__}, {cores} cores; medians of {args.repeat} runs "
          f"(small inputs: {small_repeat(args.repeat)})\n")
    header = (f"{'case':58} {'ours ms':>8} {'GB/s':>6} {'of copy':>8} "
              f"{'peer 1t ms':>10} {'vs 1t':>6} {'peer {}t ms'.format(cores):>10} {'vs {}t'.format(cores):>6}")
    print(header)
    print("-" * len(header))
    for r in measure(args.repeat):
        print(f"{r['case']:58} {r['ours ms']:8.3f} {r['GB/s']:6.2f} {r['of copy']:8.2f} "
              f"{r['peer ms']:10.3f} {r['vs peer']:6.2f} {r[f'peer {cores}t ms']:10.3f} "
              f"{r[f'vs peer {cores}t']:6.2f}")
    print("\nof copy: our bandwidth / single-threaded copy bandwidth of the same bytes;"
          " vs: peer time / our time (above 1: we are faster)\n")

    print_channels_last(args.repeat)

    header = (f"{'backward of':58} {'ours ms':>8} {'peer ms':>8} {'vs peer':>8} "
              f"{'fwd ms':>8} {'vs fwd':>7} {'of copy':>8}")
    print(header)
    print("-" * len(header))
    for r in measure_backward(args.repeat):
        print(f"{r['case']:58} {r['ours ms']:8.3f} {r['peer ms']:8.3f} {r['vs peer']:8.2f} "
              f"{r['forward ms']:8.3f} {r['vs forward']:7.2f} {r['of copy']:8.2f}")
    print("\nbackward through autograd, one thread; vs peer: the peer's backward time / ours;"
          " vs fwd: our forward's time / our backward's (1: the forward's speed)\n")
    print("fixed cost of a call, µs: forward / backward / the peer's backward")
    for r in measure_backward_fixed(small_repeat(args.repeat)):
        print(f"  {r['case']:54} {r['forward us']:6.1f} / {r['ours us']:6.1f} / "
              f"{r['peer us']:6.1f}")
    print()

    header = (f"{'small input':52} {'ours us':>8} {'same: vs peer':>13} {'of copy':>8} "
              f"{'user: vs peer':>13} {'of copy':>8} {'fixed us same':>18} "
              f"{'fixed us user':>18}")
    print(header)
    print("-" * len(header))
    for r in measure_small(small_repeat(args.repeat)):
        fixed = {door: "/".join(f"{r[f'{door} fixed {who} us']:.1f}"
                                for who in ("ours", "peer", "copy")) for door in ("same", "user")}
        print(f"{r['case']:52} {r['ours us']:8.1f} {r['same vs peer']:13.2f} "
              f"{r['same of copy']:8.2f} {r['user vs peer']:13.2f} {r['user of copy']:8.2f} "
              f"{fixed['same']:>18} {fixed['user']:>18}")
    print("\nsame: ours and the peer's ATen operators both through torch.ops, copy = "
          "torch.ops.aten.clone; user: tessarn.ops against tensor methods, copy = Tensor.clone;"
          " fixed: µs of one call on the smallest input (one pixel, one token), ours/peer/copy")

    print(f"\n{'instance':58} " + " ".join(f"{c:>42}" for c in INSTANCES))
    for r in measure_instances(args.repeat):
        print(f"{r['case']:58} " + " ".join(f"{instance_cell(r, c):>42}" for c in INSTANCES))
    print(f"\neach instance of the CPU loops (ATEN_CPU_CAPABILITY) in child processes, "
          f"{INSTANCE_TURNS} turns, medians; of copy as above")


if __name__ == "__main__":
    main()
