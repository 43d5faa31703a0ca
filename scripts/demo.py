"""Shows every operator of the package at work on realistic data: on a GPU
when one is present, otherwise on the CPU."""

import time

import torch

import tessarn
from tessarn import _corelib, _imaging_core

ops = torch.ops.tessarn_imaging_core
device = "cuda" if torch.cuda.is_available() else "cpu"


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    out = fn(*args, **kwargs)
    if device == "cuda":
        torch.cuda.synchronize()
    return out, (time.perf_counter() - start) * 1e3


def heading(text):
    print(f"\n== {text}")


def demo_sincos():
    heading("sin-cos position code for a ViT-S/16 token grid (14 x 14 tokens, 384 features)")
    tokens = torch.randn(8, 196, 384, device=device) * 0.02
    table, ms = timed(ops.sincos2d, tokens, 14, 14)
    print(f"sincos2d -> table {tuple(table.shape)} {table.dtype} in {ms:.2f} ms")
    print("  token (0,0) row channels 0..3   :", [round(v, 4) for v in table[0, :4].tolist()])
    print("  token (0,1) column channels 192..195:",
          [round(v, 4) for v in table[1, 192:196].tolist()])
    print("  token (13,13) last 3 channels   :", [round(v, 4) for v in table[-1, -3:].tolist()])
    with_pos, ms = timed(ops.add_sincos2d, tokens, height=14, width=14)
    err = (with_pos - tokens - table).abs().max().item()
    print(f"add_sincos2d on a batch {tuple(tokens.shape)} in {ms:.2f} ms; "
          f"max |out - x - table| = {err:.1e}")
    half, _ = timed(ops.add_sincos2d, tokens.half(), 14, 14)
    print(f"  the same in float16: dtype {half.dtype}, "
          f"max deviation from float32 {(half.float() - with_pos).abs().max().item():.1e}")


def demo_patches_and_scans():
    heading("an image batch cut into patches, scanned in snake orders and put back")
    B, C, S, P = 8, 3, 224, 16
    g = S // P
    # A smooth synthetic "photo": gradients and rings, so neighbouring patches differ.
    yy, xx = torch.meshgrid(torch.linspace(-1, 1, S), torch.linspace(-1, 1, S), indexing="ij")
    photo = torch.stack([xx, yy, torch.cos(8 * (xx ** 2 + yy ** 2))])
    images = (photo + 0.05 * torch.randn(B, C, S, S)).to(device)
    tokens, ms = timed(ops.patchify_layout, images, P)
    print(f"patchify_layout {tuple(images.shape)} patch {P} -> {tuple(tokens.shape)} in {ms:.2f} ms")
    print(f"  token (row 0, col 1), first pixel = image[:, 0, 16]: "
          f"{torch.equal(tokens[0, 1, :C], images[0, :, 0, 16])}")
    names = {0: "alternating snakes", 1: "row snake", 2: "column snake", 3: "raster"}
    ids = torch.arange(g * g, dtype=torch.float32, device=device).view(1, g * g, 1)
    for kind, phase in [(1, 0), (2, 0), (0, 3), (3, 1)]:
        order = ops.scan_reorder(ids, g, g, kind, phase).flatten().long().tolist()
        print(f"  {names[kind]:18} phase {phase}: first tokens {order[:6]} ... last {order[-2:]}")
    scanned, ms = timed(ops.scan_reorder, tokens, g, g, 0, 2)
    restored = ops.scan_reorder(scanned, g, g, 0, 2, inverse=True)
    back, ms2 = timed(ops.unpatchify, restored, g, g, P, C)
    print(f"scan_reorder (column snake) in {ms:.2f} ms, inverse, then unpatchify in {ms2:.2f} ms")
    print(f"  image recovered bit for bit: {torch.equal(back, images)}")


def demo_ffn():
    heading("Densora micro-virtual FFN (packed SiLU-gated blocks), d_model 256, hidden 688")
    d_model, hidden, refinements = 256, 688, 3
    x = torch.randn(4, 32, d_model, device=device)
    gate_up = torch.randn(refinements, 2 * hidden, d_model, device=device) / d_model ** 0.5
    down = torch.randn(refinements, d_model, hidden, device=device) / hidden ** 0.5 * 0.1
    out, ms = timed(_corelib.micro_virtual_forward_packed, x, gate_up[0], down[0])
    path = "fused SiLU gating kernel" if device == "cuda" else "composed ATen path"
    print(f"micro_virtual_forward_packed {tuple(x.shape)} -> {tuple(out.shape)} in {ms:.2f} ms "
          f"({path})")
    h = x.reshape(-1, d_model) @ gate_up[0].T
    ref = ((torch.nn.functional.silu(h[:, :hidden]) * h[:, hidden:]) @ down[0].T).view_as(x)
    print(f"  max |out - plain PyTorch block| = {(out - ref).abs().max().item():.1e}")
    refined, ms = timed(_corelib.micro_virtual_refine_packed, x, gate_up, down, refinements)
    step = (refined - x).norm() / x.norm()
    print(f"micro_virtual_refine_packed with {refinements} residual steps in {ms:.2f} ms; "
          f"relative change of the activations {step.item():.3f}")
    try:
        _corelib.micro_virtual_refine_packed(x, gate_up, down, refinements + 1)
    except RuntimeError as error:
        print(f"  asking for {refinements + 1} steps from a stack of {refinements}: "
              f"RuntimeError: {error}")


def main():
    print(f"tessarn native operators on {device} "
          f"(torch {torch.__version__}, CUDA kernels compiled: {_imaging_core.has_cuda()})")
    torch.manual_seed(0)
    demo_sincos()
    demo_patches_and_scans()
    demo_ffn()


if __name__ == "__main__":
    main()
