"""Memory-bound vision operators against the machine's own copy speed and a
plain-PyTorch peer, measured in one run.

For each case: the effective bandwidth of our CPU implementation (bytes read
plus bytes written per second) as a fraction of a single-threaded copy of the
same bytes, and its speed relative to the peer on one thread and on all cores.

    .venv/bin/python benchmarks/token_layout.py [--repeat 30]
"""

import argparse
import os

import torch

import tessarn  # noqa: F401
from timing import median_seconds

ops = torch.ops.tessarn_imaging_core


# The image sizes vision models use: 224 and 384 pixels, patches of 16 and 14,
# three channels, from one image to a batch of 16.
PATCH_SIZES = [(8, 224, 16), (8, 224, 14), (4, 384, 16), (1, 224, 16), (16, 224, 16)]
# Token grids from 14 x 14 to 64 x 64 (B, side, D).
SCAN_SIZES = [(1, 14, 192), (8, 14, 384), (8, 32, 384), (8, 64, 768)]
DTYPES = [torch.float64, torch.float32, torch.float16, torch.bfloat16]
SCAN_DTYPES = [torch.float32, torch.bfloat16]


def dtype_name(dtype):
    return str(dtype).removeprefix("torch.")


def patch_cases(dtype, B, S, P, C=3):
    g = S // P
    image = torch.randn(B, C, S, S).to(dtype)
    tokens = torch.randn(B, g * g, P * P * C).to(dtype)
    name = dtype_name(dtype)
    yield (f"patchify_layout {name} {B}x{C}x{S}x{S} P{P}", image,
           lambda: ops.patchify_layout(image, P),
           lambda: image.reshape(B, C, g, P, g, P).permute(0, 2, 4, 3, 5, 1)
           .reshape(B, g * g, P * P * C))
    yield (f"unpatchify {name} {B}x{g * g}x{P * P * C} -> {B}x{C}x{S}x{S}", tokens,
           lambda: ops.unpatchify(tokens, g, g, P, C),
           lambda: tokens.view(B, g, g, P, P, C).permute(0, 5, 1, 3, 2, 4).reshape(B, C, S, S))


def scan_cases(dtype, B, side, D):
    x = torch.randn(B, side * side, D).to(dtype)
    identity = torch.arange(side * side).view(1, side * side, 1).float()
    order = ops.scan_reorder(identity, side, side, 0, 2).flatten().long()
    inverse = torch.argsort(order)
    name = f"scan_reorder {dtype_name(dtype)} {B}x{side}x{side}x{D}"
    yield (f"{name} column snake", x, lambda: ops.scan_reorder(x, side, side, 0, 2),
           lambda: x.index_select(1, order))
    yield (f"{name} inverse", x, lambda: ops.scan_reorder(x, side, side, 0, 2, True),
           lambda: x.index_select(1, inverse))


def cases():
    """(name, source, ours, peer) of every case; the source's bytes are what a
    copy moves for comparison."""
    for dtype in DTYPES:
        for B, S, P in PATCH_SIZES:
            yield from patch_cases(dtype, B, S, P)
    for dtype in SCAN_DTYPES:
        for B, side, D in SCAN_SIZES:
            yield from scan_cases(dtype, B, side, D)


def measure(repeat):
    """One row per case: times in ms, our bandwidth, and the ratios."""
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    cores = os.cpu_count()
    print(f"torch {torch.__version__}, {cores} cores; medians of {args.repeat} runs\n")
    header = (f"{'case':58} {'ours ms':>8} {'GB/s':>6} {'of copy':>8} "
              f"{'peer 1t ms':>10} {'vs 1t':>6} {'peer {}t ms'.format(cores):>10} {'vs {}t'.format(cores):>6}")
    print(header)
    print("-" * len(header))
    for r in measure(args.repeat):
        print(f"{r['case']:58} {r['ours ms']:8.3f} {r['GB/s']:6.2f} {r['of copy']:8.2f} "
              f"{r['peer ms']:10.3f} {r['vs peer']:6.2f} {r[f'peer {cores}t ms']:10.3f} "
              f"{r[f'vs peer {cores}t']:6.2f}")
    print("\nof copy: our bandwidth / single-threaded copy bandwidth of the same bytes;"
          " vs: peer time / our time (above 1: we are faster)")


if __name__ == "__main__":
    main()
