"""The Bolt mixer's composite (bolt_full) on the CPU against the same function
written with scaled_dot_product_attention, on one thread.

bolt_full follows its fixed step list: it forms the float32 score matrix
[B, H, T, T], scales, masks and normalises it as separate tensors, and
multiplies the weights with the content. The peer hands the keys (the content
scaled by rho) and the values (the content) to scaled_dot_product_attention,
whose CPU kernel streams over the keys. For each case: median times, their
ratio, the peak of memory allocated during one call (from the profiler's
allocation records), and the operators of one bolt_full call in order with
what each allocated and copied, to show which copies it makes.

    .venv/bin/python benchmarks/bolt.py [--repeat 10] [--no-profile]
"""

import argparse
import math

import torch
import torch.nn.functional as F
from torch._C._profiler import _EventType
from torch.profiler import ProfilerActivity, profile

import tessarn  # noqa: F401
from timing import median_seconds

ops = torch.ops.tessarn_imaging_core


def bolt_sdpa(q, u, g, heads, latent_dim, head_dim, eps, causal):
    """The same function as bolt_full, with the attention left to SDPA."""
    B, T, _ = q.shape
    c = (u * (torch.tanh(g) + 1)).view(B, T, heads, latent_dim).transpose(1, 2)
    rho = c.float().pow(2).mean(-1, keepdim=True).add(eps).rsqrt()
    y = F.scaled_dot_product_attention(q.view(B, T, heads, latent_dim).transpose(1, 2),
                                       (c * rho).to(c.dtype), c, is_causal=causal,
                                       scale=head_dim ** -0.5)
    return y.transpose(1, 2).reshape(B, T, heads * latent_dim)


def allocations(fn):
    """(peak bytes allocated during fn above what was live before, profiler)."""
    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        fn()
    records = []

    def walk(node):
        if node.tag == _EventType.Allocation:  # a free is a negative allocation
            records.append((node.start_time_ns, node.extra_fields.alloc_size))
        for child in node.children:
            walk(child)

    for root in prof.profiler.kineto_results.experimental_event_tree():
        walk(root)
    live = peak = 0
    for _, size in sorted(records):
        live += size
        peak = max(peak, live)
    return peak, prof


def step_table(prof):
    """The operators bolt_full calls, in order, each with the bytes it
    allocates and, of those, the bytes of copies made inside it."""
    def allocated(node, inside_copy=False):
        total = copied = 0
        if node.tag == _EventType.Allocation and node.extra_fields.alloc_size > 0:
            total = node.extra_fields.alloc_size
            copied = total if inside_copy else 0
        is_copy = node.tag == _EventType.TorchOp and node.name in ("aten::clone",
                                                                   "aten::contiguous")
        for child in node.children:
            t, c = allocated(child, inside_copy or is_copy)
            total, copied = total + t, copied + c
        return total, copied

    def find(node):
        if node.tag == _EventType.TorchOp and node.name == "tessarn_imaging_core::bolt_full":
            return node
        for child in node.children:
            if (found := find(child)) is not None:
                return found
        return None

    roots = prof.profiler.kineto_results.experimental_event_tree()
    top = next(n for n in map(find, roots) if n is not None)
    return [(child.name, *allocated(child)) for child in top.children
            if child.tag == _EventType.TorchOp]


def cases():
    yield "ViT-S/16 tokens: B 8, T 196, H 6, R 64", (8, 196, 6, 64), False
    yield "long causal: B 1, T 2048, H 6, R 64", (1, 2048, 6, 64), True


def measure(repeat, profile=True):
    """One row per case (times in ms, peaks in MB) and, with `profile`, the
    profile of one bolt_full call per case."""
    torch.manual_seed(0)
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    rows, profiles = [], []
    try:
        for name, (B, T, H, R), causal in cases():
            q, u, g = (torch.randn(B, T, H * R) for _ in range(3))
            ours = lambda: ops.bolt_full(q, u, g, H, R, R, 1e-6, causal)  # noqa: E731
            peer = lambda: bolt_sdpa(q, u, g, H, R, R, 1e-6, causal)  # noqa: E731
            err = (ours() - peer()).abs().max().item()
            assert err < 1e-4, err
            ours_s, peer_s = median_seconds([ours, peer], repeat)
            ours_peak, prof = allocations(ours) if profile else (math.nan, None)
            peer_peak, _ = allocations(peer) if profile else (math.nan, None)
            rows.append({"case": name, "ours ms": ours_s * 1e3, "peer ms": peer_s * 1e3,
                         "vs peer": peer_s / ours_s, "ours peak MB": ours_peak / 2**20,
                         "peer peak MB": peer_peak / 2**20,
                         "scores MB": B * H * T * T * 4 / 2**20})
            profiles.append((name, prof))
    finally:
        torch.set_num_threads(previous)
    return rows, profiles


# The fused route's training step on the stand-in: one causal layer, one head
# of the widest latent_dim the fused kernels take, over several tiles.
FUSED_CASE = ("B 1, T 256, H 2, R 64, causal", (1, 256, 2, 64), True)


def measure_fused_route(repeat):
    """The fused route's kernels executed on the CPU stand-in (fibers for
    threads: a check of the work, not a GPU's speed), in ms: the inference
    forward (a call that needs no gradient), the training forward (the tiled
    kernel with the row statistics) and the backward given its results; and
    beside them, bolt_full's composite on the CPU: its forward, and its
    backward (a forward and backward less the forward)."""
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "build" / "standin"))
    import tessarn_standin

    name, (B, T, H, R), causal = FUSED_CASE
    g = torch.Generator().manual_seed(0)
    leaves = [torch.randn(B, T, H * R, generator=g).requires_grad_() for _ in range(3)]
    plain = [t.detach() for t in leaves]
    upstream = torch.ones(B, T, H * R)
    out, stats = tessarn_standin.bolt_fused_forward_cuda(*plain, H, R, R, 1e-6, causal)

    def train(fn):
        return lambda: torch.autograd.grad(fn(*leaves, H, R, R, 1e-6, causal).sum(), leaves)

    calls = [lambda: tessarn_standin.bolt_full_fused(*plain, H, R, R, 1e-6, causal),
             lambda: tessarn_standin.bolt_fused_forward_cuda(*plain, H, R, R, 1e-6, causal),
             lambda: tessarn_standin.bolt_fused_backward_cuda(upstream, *plain, out, stats, H, R,
                                                              R, 1e-6, causal),
             lambda: ops.bolt_full(*plain, H, R, R, 1e-6, causal), train(ops.bolt_full)]
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        times = median_seconds(calls, repeat)
    finally:
        torch.set_num_threads(previous)
    inference, forward, backward, composite_forward, composite_step = (t * 1e3 for t in times)
    return {"case": name, "inference ms": inference, "forward ms": forward,
            "backward ms": backward, "composite forward ms": composite_forward,
            "composite backward ms": composite_step - composite_forward}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--no-profile", action="store_true")
    args = parser.parse_args()
    print(f"torch {torch.__version__}, 1 thread, float32; medians of {args.repeat} runs\n")
    header = (f"{'case':42} {'bolt_full ms':>12} {'SDPA ms':>8} {'ratio':>6} "
              f"{'bolt_full peak MB':>17} {'SDPA peak MB':>12} {'scores MB':>9}")
    print(header)
    print("-" * len(header))
    rows, profiles = measure(args.repeat, profile=not args.no_profile)
    for r in rows:
        print(f"{r['case']:42} {r['ours ms']:12.1f} {r['peer ms']:8.1f} "
              f"{r['ours ms'] / r['peer ms']:6.2f} {r['ours peak MB']:17.1f} "
              f"{r['peer peak MB']:12.1f} {r['scores MB']:9.1f}")
    print("\nratio: bolt_full time / SDPA time; scores MB: one float32 [B, H, T, T] tensor")
    if args.no_profile:
        return
    for name, prof in profiles:
        print(f"\nbolt_full, {name}: its operators in call order, MB allocated (of which copies)")
        for op, total, copied in step_table(prof):
            if total:
                copies = f"({copied / 2**20:.2f})" if copied else ""
                print(f"  {op:24} {total / 2**20:9.2f} {copies}")


if __name__ == "__main__":
    main()
