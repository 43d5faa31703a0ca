"""A typed use of the package, as a user would write it: test_typing.py runs
`mypy --strict` over this file (and so over the package's annotations and
stubs) and also runs it."""

from __future__ import annotations

import torch
from torch import Tensor

import tessarn
from tessarn import _corelib, _imaging_core, ffn, ops
from tessarn.ops import ScanKind


def encode_images(images: Tensor, patch: int, scan: ScanKind, phase: int) -> tuple[Tensor, int, int]:
    """Images to position-coded patch tokens in scan order, with the grid."""
    gh, gw = images.shape[2] // patch, images.shape[3] // patch
    tokens = ops.patchify_layout(images, patch)
    tokens = ops.add_sincos2d(tokens, gh, gw)
    return ops.scan_reorder(tokens, gh, gw, scan, phase), gh, gw


def decode_tokens(tokens: Tensor, gh: int, gw: int, patch: int, channels: int, scan: ScanKind,
                  phase: int) -> Tensor:
    grid_order = ops.scan_reorder(tokens, gh, gw, scan, phase, inverse=True)
    return ops.unpatchify(grid_order, gh, gw, patch, channels)


def mix(tokens: Tensor, heads: int, causal: bool) -> Tensor:
    width = tokens.shape[-1]
    latent = width // heads
    normed = ops.perspective_norm(tokens, torch.ones(heads, latent), torch.zeros(heads, latent),
                                  heads, 1e-5)
    fused = ops.bolt_full_fused(normed, normed, normed, heads, latent, latent, 1e-6, causal)
    return fused + ops.bolt_full(normed, normed, normed, heads, latent, latent, 1e-6, causal)


def feed_forward(x: Tensor, hidden: int, steps: int) -> Tensor:
    d = x.shape[-1]
    gate_up = torch.randn(steps, 2 * hidden, d) / d ** 0.5
    down = torch.randn(steps, d, hidden) / hidden ** 0.5
    y = ffn.micro_virtual_forward_packed(x, gate_up[0], down[0])
    y = ffn.micro_virtual_refine_packed(y, gate_up, down, refinements=steps)
    # The plain module function gives the same result, typed by its stub.
    same: Tensor = _corelib.micro_virtual_forward_packed(x, gate_up[0], down[0], fused_cuda=False)
    assert same.shape == x.shape
    return y


def table(dim: int, height: int, width: int) -> Tensor:
    return ops.sincos2d(torch.empty(dim, dtype=torch.float64), height, width)


def main() -> None:
    version: str = tessarn.__version__
    compiled: bool = _imaging_core.has_cuda()
    images = torch.randn(2, 3, 16, 24)
    tokens, gh, gw = encode_images(images, 8, ScanKind.COLUMN_SNAKE, 1)
    mixed = mix(tokens, heads=8, causal=True)
    out = feed_forward(mixed, hidden=32, steps=2)
    back = decode_tokens(tokens, gh, gw, 8, 3, ScanKind.COLUMN_SNAKE, 1)
    registered: tuple[str, ...] = ffn.registered
    assert version and compiled and registered
    assert out.shape == tokens.shape == (2, 6, 192)
    assert back.shape == images.shape
    assert table(6, 2, 3).dtype == torch.float64


if __name__ == "__main__":
    main()
