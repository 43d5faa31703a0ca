"""FLOP counts of the operators for ``torch.utils.flop_counter.FlopCounterMode``.

Importing ``tessarn`` registers them. As PyTorch counts only matrix products
(2 FLOPs per multiply-add), so do these formulas: the element-wise work
(gating, softmax, normalisations) is not counted.

FlopCounterMode sees an operator only when a call reaches it as one call: a
call that autograd records through an ATen composition (``bolt_full``
always, the FFN passes and ``bolt_full_fused`` off CUDA when a gradient is
taken) is counted through the matrix products of that composition instead,
which give the same figures, and its backward likewise. The formulas below
serve the calls that reach the operators themselves: inference, the fused
CUDA routes, graphs of ``torch.export``.

Bolt counts the composition's two products whatever ``causal`` is (as
PyTorch counts ``scaled_dot_product_attention``); the fused backward counts
the recomputed scores and the four gradient products.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import torch
from torch.utils.flop_counter import register_flop_formula

from . import _corelib, _imaging_core  # noqa: F401  (define the operators)

__all__ = [
    "bolt_flops",
    "micro_virtual_flops",
    "state_aware_flops",
    "virtual_state_aware_flops",
]

Shape = Sequence[int]


def _rows(shape: Shape) -> int:
    rows = 1
    for size in shape[:-1]:
        rows *= size
    return rows


def bolt_flops(q_shape: Shape, heads: int, latent_dim: int) -> int:
    """The two products of Bolt's forward, scores ``q c^T`` and ``p c``:
    ``4 B heads T^2 latent_dim``."""
    B, T = q_shape[0], q_shape[1]
    return 4 * B * heads * T * T * latent_dim


def micro_virtual_flops(x_shape: Shape, down_shape: Shape, blocks: int = 1) -> int:
    """``blocks`` SiLU-gated blocks on N rows of width D with hidden width H:
    the packed gate/up product (2H x D) and the down product (D x H),
    ``6 N D H`` a block."""
    N, D, H = _rows(x_shape), x_shape[-1], down_shape[-1]
    return blocks * 6 * N * D * H


def state_aware_flops(x_shape: Shape, esa_shape: Shape, state_shape: Shape,
                      output_w_shape: Shape) -> int:
    """The state update's products (x into 3S, state into 2S, the two ESA
    projections into S) and the read-out's (S into O), for N rows."""
    N, D, E, S = _rows(x_shape), x_shape[-1], esa_shape[-1], state_shape[-1]
    O = output_w_shape[0]
    return 2 * N * (3 * S * D + 2 * S * S + 2 * S * E + O * S)


def virtual_state_aware_flops(x_shape: Shape, esa_shape: Shape, state_shape: Shape,
                              output_w_shape: Shape, up_w_shape: Shape,
                              refinements: int) -> int:
    """``state_aware_flops`` plus the two conditioning products (x and the ESA
    vector into H, once) and, per refinement step, the up (S into H) and down
    (H into S) products."""
    N, D, E, S = _rows(x_shape), x_shape[-1], esa_shape[-1], state_shape[-1]
    H = up_w_shape[0]
    return (state_aware_flops(x_shape, esa_shape, state_shape, output_w_shape)
            + 2 * N * H * (D + E) + refinements * 4 * N * S * H)


_vision = torch.ops.tessarn_imaging_core
_grad = torch.ops.tessarn_imaging_grad
_ffn = torch.ops.tessarn_corelib


# FlopCounterMode calls a formula with the operator's arguments, each tensor
# replaced by its shape (a list of tensors by a list of shapes).

@register_flop_formula([_vision.bolt_full, _vision.bolt_full_fused, _grad.bolt_fused_forward])
def _bolt_forward(q: Shape, u: Shape, g: Shape, heads: int, latent_dim: int,
                  *rest: Any, **kwargs: Any) -> int:
    return bolt_flops(q, heads, latent_dim)


@register_flop_formula(_grad.bolt_fused_backward)
def _bolt_backward(grad_out: Shape, q: Shape, u: Shape, g: Shape, out: Shape, stats: Shape,
                   heads: int, latent_dim: int, *rest: Any, **kwargs: Any) -> int:
    # The scores recomputed (one product), then dP = dY c^T, dc += P^T dY,
    # dq = dS c and dc += dS^T q: five products of the forward's size each.
    return 5 * bolt_flops(q, heads, latent_dim) // 2


@register_flop_formula(_ffn.micro_virtual_forward_packed)
def _micro_forward(x: Shape, gate_up_w: Shape, down_w: Shape, *rest: Any,
                   **kwargs: Any) -> int:
    return micro_virtual_flops(x, down_w)


@register_flop_formula(_ffn.micro_virtual_refine_packed)
def _micro_refine(x: Shape, gate_up_w: Shape, down_w: Shape, refinements: int, *rest: Any,
                  **kwargs: Any) -> int:
    return micro_virtual_flops(x, down_w, refinements)


@register_flop_formula(_ffn.state_aware_forward_packed)
def _state_aware(x: Shape, esa_update: Shape, previous_esa: Shape, previous_state: Shape,
                 params: Sequence[Shape], *rest: Any, **kwargs: Any) -> int:
    return state_aware_flops(x, esa_update, previous_state, params[5])


@register_flop_formula(_ffn.virtual_state_aware_forward_packed)
def _virtual_state_aware(x: Shape, esa_update: Shape, previous_esa: Shape,
                         previous_state: Shape, params: Sequence[Shape],
                         virtual_params: Sequence[Shape], refinements: int, *rest: Any,
                         **kwargs: Any) -> int:
    return virtual_state_aware_flops(x, esa_update, previous_state, params[5],
                                     virtual_params[1], refinements)
