"""Typed face of the vision operators.

Each function calls the operator of the same name in
``torch.ops.tessarn_imaging_core`` with its arguments unchanged, so it works
wherever the operator does: on CPU and CUDA tensors, on meta and fake tensors
(``torch.compile``, ``torch.export``), in float64, float32, float16 and
bfloat16. Every function returns a new tensor and is differentiable
(``sincos2d``'s table is a constant). A bad argument raises
``RuntimeError`` with the operator's message; an unsupported dtype raises
``NotImplementedError``.

Shapes use B for the batch, N for tokens, D for features, H x W for images and
P for the patch side.
"""

from __future__ import annotations

import enum
from typing import Any

import torch
from torch import Tensor

from . import _imaging_core  # noqa: F401  (registers the operators)

__all__ = [
    "ScanKind",
    "add_sincos2d",
    "bolt_full",
    "bolt_full_fused",
    "patchify_layout",
    "perspective_norm",
    "scan_reorder",
    "sincos2d",
    "unpatchify",
]

# The operators are attributes created at run time: untyped for a checker.
_ops: Any = torch.ops.tessarn_imaging_core


class ScanKind(enum.IntEnum):
    """The scan orders of ``scan_reorder``; an odd phase reverses each."""

    #: Walks through the four snakes with ``phase % 4``: row, reversed row,
    #: column, reversed column.
    ALTERNATING = 0
    #: Even rows left to right, odd rows right to left.
    ROW_SNAKE = 1
    #: Even columns downwards, odd columns upwards.
    COLUMN_SNAKE = 2
    #: Row-major order.
    RASTER = 3


def sincos2d(reference: Tensor, height: int, width: int) -> Tensor:
    """The 2D sin-cos position table of a ``height`` x ``width`` token grid.

    Args:
        reference: any tensor of at least one dimension; its last size is the
            embedding dimension D, and it gives the dtype and device of the
            table. Its values are not read.
        height, width: the grid, both positive.

    Returns:
        ``[height*width, D]``: row ``r*width + c`` encodes the grid cell
        ``(r, c)``, its first ``D//2`` features the row, the rest the column.
    """
    out: Tensor = _ops.sincos2d(reference, height, width)
    return out


def add_sincos2d(x: Tensor, height: int, width: int) -> Tensor:
    """``x`` plus the ``sincos2d`` table of its token grid, for every sequence.

    Args:
        x: ``[B, N, D]`` tokens with ``N == height*width``, floating point.
        height, width: the token grid, both positive.

    Returns:
        ``[B, N, D]`` in the dtype of ``x``.
    """
    out: Tensor = _ops.add_sincos2d(x, height, width)
    return out


def patchify_layout(image: Tensor, patch: int) -> Tensor:
    """Cuts images into ``patch`` x ``patch`` patch tokens.

    Args:
        image: ``[B, C, H, W]``, H and W divisible by ``patch``.
        patch: the patch side P, positive.

    Returns:
        ``[B, (H/P)*(W/P), P*P*C]``: patches in row-major grid order, each with
        its pixels row by row and the channel fastest. ``unpatchify`` inverts
        it bit for bit.

    A ``torch.channels_last`` image, or a slice of one, is read where it lies
    (no copy; the same bits), and its gradient is channels_last, as
    ``conv2d``'s. Other layouts are made contiguous first.
    """
    out: Tensor = _ops.patchify_layout(image, patch)
    return out


def unpatchify(patches: Tensor, gh: int, gw: int, patch: int, channels: int) -> Tensor:
    """Puts patch tokens back together into images; inverse of ``patchify_layout``.

    Args:
        patches: ``[B, gh*gw, patch*patch*channels]``.
        gh, gw: the patch grid (rows, columns), positive.
        patch: the patch side P, positive.
        channels: the image channels C, positive.

    Returns:
        ``[B, C, gh*P, gw*P]``.
    """
    out: Tensor = _ops.unpatchify(patches, gh, gw, patch, channels)
    return out


def scan_reorder(x: Tensor, height: int, width: int, scan_kind: int, phase: int,
                 inverse: bool = False) -> Tensor:
    """Reorders the tokens of a grid into a scan order, or back.

    Args:
        x: ``[B, N, D]`` tokens in row-major grid order (in scan order when
            ``inverse``), ``N == height*width``, floating point.
        height, width: the token grid, both positive.
        scan_kind: a ``ScanKind`` (0..3).
        phase: for ``ScanKind.ALTERNATING`` it picks the snake (mod 4); for
            every kind an odd phase reverses the order. Negative phases count
            mod 4 too.
        inverse: take tokens in scan order back to grid order.

    Returns:
        ``[B, N, D]``: token ``t`` of the result is the token at position
        ``t`` of the scan (grid position ``t`` when ``inverse``).
    """
    out: Tensor = _ops.scan_reorder(x, height, width, scan_kind, phase, inverse)
    return out


def bolt_full(q: Tensor, u: Tensor, g: Tensor, heads: int, latent_dim: int, head_dim: int,
              eps: float, causal: bool) -> Tensor:
    """The Bolt mixer: multi-head softmax attention over gated content.

    Keys and values are the gated content ``c = u * (1 + tanh(g))``; keys are
    scaled by their inverse RMS (with ``eps``), scores by
    ``1/sqrt(head_dim)``; the ``q . c`` products in the input dtype (a
    float16 one overflows past 65504), then scores and softmax in float32.
    Differentiable.

    Args:
        q, u, g: ``[B, T, heads*latent_dim]`` each, one dtype and device.
        heads: the number of heads; latent_dim: the features per head.
        head_dim: the dimension of the score scale, positive.
        eps: added to the mean square of each key.
        causal: a token attends only to itself and earlier tokens.

    Returns:
        ``[B, T, heads*latent_dim]`` in the dtype of ``q``.
    """
    out: Tensor = _ops.bolt_full(q, u, g, heads, latent_dim, head_dim, eps, causal)
    return out


def bolt_full_fused(q: Tensor, u: Tensor, g: Tensor, heads: int, latent_dim: int,
                    head_dim: int, eps: float, causal: bool) -> Tensor:
    """``bolt_full`` on fused CUDA kernels (``latent_dim <= 64``); elsewhere ``bolt_full``.

    On CUDA a ``latent_dim`` above 64 is refused, with or without a gradient.
    Same arguments and result as ``bolt_full``, and differentiable: off CUDA
    it is ``bolt_full``, graph included. On the fused path the forward keeps
    one float32 per row and the backward runs fused kernels that recompute
    the attention weights tile by tile, with no ``T x T`` tensor; a gradient
    taken with ``create_graph=True`` is ``bolt_full``'s, recomputed through
    its composite, so that it can be differentiated again.
    """
    out: Tensor = _ops.bolt_full_fused(q, u, g, heads, latent_dim, head_dim, eps, causal)
    return out


def perspective_norm(x: Tensor, weight: Tensor, bias: Tensor, groups: int,
                     eps: float) -> Tensor:
    """Group normalisation of the last dimension with a per-feature affine.

    Args:
        x: ``[..., C]``, at least two dimensions, ``C`` divisible by ``groups``.
        weight, bias: ``[groups, C/groups]`` on the device of ``x``.
        groups: the number of groups the last dimension is split into.
        eps: added to each group's variance.

    Returns:
        The shape of ``x``: each group normalised with float32 mean and
        variance, then ``* weight + bias``. Differentiable.
    """
    out: Tensor = _ops.perspective_norm(x, weight, bias, groups, eps)
    return out
