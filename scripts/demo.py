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
    demo_ffn()


if __name__ == "__main__":
    main()
