"""The Densora FFN passes as typed functions over their operators.

``tessarn._corelib`` exposes the passes as plain pybind11 functions, which a
compiler cannot see into. Loading it also defines each pass as an operator of
the library ``tessarn_corelib`` (``torch.ops.tessarn_corelib.<name>``), with
kernels for CPU, CUDA and meta tensors, so ``torch.compile(fullgraph=True)``,
export and dynamic shapes trace through them. The typed functions below call
those operators; the parameter packs are described by ``STATE_PACK`` and
``VIRTUAL_PACK``.

The passes are differentiable through either door: a call that autograd
records (grad mode on and a tensor of the call requiring a gradient) takes
the composed path of ATen operators on every device, which autograd
differentiates; the fused CUDA kernels serve calls that need no gradient.
Under ``torch.autocast`` both doors cast every tensor of a call (the packs
included) to the autocast dtype, and return their outputs in it.

Shapes: ``D`` model width, ``H`` hidden width, ``S`` state width, ``E`` ESA
width, ``O`` output width, ``R`` refinement steps; ``...`` leading dimensions.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import torch
from torch import Tensor

from . import _corelib

__all__ = [
    "LIBRARY",
    "STATE_PACK",
    "VIRTUAL_PACK",
    "PackEntry",
    "pack_shapes",
    "micro_virtual_forward_packed",
    "micro_virtual_refine_packed",
    "registered",
    "state_aware_forward_packed",
    "virtual_state_aware_forward_packed",
]

LIBRARY = "tessarn_corelib"


class PackEntry(NamedTuple):
    """One tensor of a parameter pack: its name and its shape, each dimension
    a size letter with an optional factor ("3S") or a number ("1")."""

    name: str
    shape: tuple[str, ...]


#: The 17 tensors of ``params`` of the state-aware passes, in order. ``D``
#: model width, ``S`` state width, ``E`` ESA width, ``O`` output width. The
#: last three are one-element factors (any shape with one element).
STATE_PACK: tuple[PackEntry, ...] = (
    PackEntry("x_weight", ("3S", "D")),
    PackEntry("x_bias", ("3S",)),
    PackEntry("state_weight", ("2S", "S")),
    PackEntry("esa_candidate_w", ("S", "E")),
    PackEntry("esa_write_w", ("S", "E")),
    PackEntry("output_w", ("O", "S")),
    PackEntry("output_b", ("O",)),
    PackEntry("depth_candidate", ("S",)),
    PackEntry("depth_write", ("S",)),
    PackEntry("depth_value", ("S",)),
    PackEntry("retain_logit", ("S",)),
    PackEntry("read_logit", ("S",)),
    PackEntry("retain_delta_scale", ("S",)),
    PackEntry("read_delta_scale", ("S",)),
    PackEntry("candidate_transition", ("1",)),
    PackEntry("write_transition", ("1",)),
    PackEntry("delta_scale", ("1",)),
)

#: The 9 tensors of ``virtual_params`` of the refinement loop, in order. ``H``
#: the refinement block's hidden width, ``R`` the refinement steps it holds.
VIRTUAL_PACK: tuple[PackEntry, ...] = (
    PackEntry("norm_w", ("S",)),
    PackEntry("state_up_w", ("H", "S")),
    PackEntry("state_up_b", ("H",)),
    PackEntry("x_cond_w", ("H", "D")),
    PackEntry("esa_cond_w", ("H", "E")),
    PackEntry("down_w", ("S", "H")),
    PackEntry("down_b", ("S",)),
    PackEntry("pass_embedding", ("R", "H")),
    PackEntry("gate_logit", ("R", "S")),
)

_DIMENSION = re.compile(r"(\d*)([A-Z]?)")


def pack_shapes(pack: Sequence[PackEntry], **sizes: int) -> list[tuple[int, ...]]:
    """The shape of every tensor of ``pack`` for the given sizes, e.g.
    ``pack_shapes(STATE_PACK, D=16, S=12, E=8, O=10)``."""
    def size(dim: str) -> int:
        match = _DIMENSION.fullmatch(dim)
        if match is None or not any(match.groups()):
            raise ValueError(f"not a pack dimension: {dim!r}")
        factor, letter = match.groups()
        if letter and letter not in sizes:
            raise TypeError(f"pack_shapes() needs the size {letter}")
        return (int(factor) if factor else 1) * (sizes[letter] if letter else 1)

    return [tuple(size(d) for d in entry.shape) for entry in pack]


def _describe(pack: Sequence[PackEntry]) -> str:
    return "; ".join(f"``{e.name}`` ``[{', '.join(e.shape)}]``" for e in pack)


# ------------------------------------------------------------- operators

# Loading _corelib defines the operators (densora/csrc/ops.cpp): the passes
# for CPU, CUDA and meta tensors, their checks and shape logic in C++.
_PASSES = ("micro_virtual_forward_packed", "micro_virtual_refine_packed",
           "state_aware_forward_packed", "virtual_state_aware_forward_packed")

# The operators are attributes created at run time: untyped for a checker.
_ops: Any = getattr(torch.ops, LIBRARY)

#: The names of the passes registered as operators, in ``_corelib``'s order.
registered: tuple[str, ...] = tuple(
    name for name in _PASSES if hasattr(_corelib, name) and hasattr(_ops, name))


# ------------------------------------------------------------ typed face

def micro_virtual_forward_packed(x: Tensor, gate_up_w: Tensor, down_w: Tensor,
                                 fused_cuda: bool = True) -> Tensor:
    """One SiLU-gated feed-forward block with packed gate/up weights.

    Args:
        x: ``[..., D]``.
        gate_up_w: ``[2H, D]``, the H gate rows, then the H value rows.
        down_w: ``[D, H]``.
        fused_cuda: run the gating in the fused CUDA kernel when ``x`` is on
            a GPU and all dtypes agree.

    Returns:
        ``[..., D]``: ``(silu(x @ gate.T) * (x @ up.T)) @ down_w.T``.
    """
    out: Tensor = _ops.micro_virtual_forward_packed(x, gate_up_w, down_w, fused_cuda)
    return out


def micro_virtual_refine_packed(x: Tensor, gate_up_w: Tensor, down_w: Tensor, refinements: int,
                                fused_cuda: bool = True) -> Tensor:
    """``refinements`` residual steps ``x = x + block_i(x)``, blocks from a stack.

    Args:
        x: ``[..., D]``.
        gate_up_w: ``[R, 2H, D]``, at least ``refinements`` blocks.
        down_w: ``[R, D, H]``.
        refinements: the number of steps, positive.
        fused_cuda: as for ``micro_virtual_forward_packed``.

    Returns:
        ``[..., D]``.
    """
    out: Tensor = _ops.micro_virtual_refine_packed(x, gate_up_w, down_w, refinements,
                                                   fused_cuda)
    return out


def state_aware_forward_packed(x: Tensor, esa_update: Tensor, previous_esa: Tensor,
                               previous_state: Tensor, params: Sequence[Tensor],
                               fused_cuda: bool = True) -> tuple[Tensor, Tensor]:
    """One step of the state-aware FFN: a new recurrent state and its read-out.

    Args:
        x: ``[..., D]``, the input of this step.
        esa_update: ``[..., E]``, the ESA vector of this step.
        previous_esa: ``[..., E]``, the ESA vector of the previous step.
        previous_state: ``[..., S]``, the state the previous step returned.
        params: the 17 tensors of ``STATE_PACK``, in its order.
        fused_cuda: run the fused CUDA kernels where the inputs allow.

    Returns:
        ``(update [..., O], next_state [..., S])``.
    """
    update, state = _ops.state_aware_forward_packed(x, esa_update, previous_esa, previous_state,
                                                    list(params), fused_cuda)
    return update, state


def virtual_state_aware_forward_packed(x: Tensor, esa_update: Tensor, previous_esa: Tensor,
                                       previous_state: Tensor, params: Sequence[Tensor],
                                       virtual_params: Sequence[Tensor], refinements: int,
                                       rms_eps: float = 1e-6,
                                       fused_cuda: bool = True) -> tuple[Tensor, Tensor]:
    """``state_aware_forward_packed`` with ``refinements`` refinement steps of the state.

    Each step adds a gated residual, computed from the RMS-normalised state
    conditioned on ``x``, the ESA vector and the step's embedding.

    Args:
        x, esa_update, previous_esa, previous_state, params: as for
            ``state_aware_forward_packed``.
        virtual_params: the 9 tensors of ``VIRTUAL_PACK``, in its order.
        refinements: the number of steps, positive, at most R.
        rms_eps: added to the mean square of the state.
        fused_cuda: as for ``state_aware_forward_packed``.

    Returns:
        ``(update [..., O], next_state [..., S])``, both from the refined state.
    """
    update, state = _ops.virtual_state_aware_forward_packed(
        x, esa_update, previous_esa, previous_state, list(params), list(virtual_params),
        refinements, rms_eps, fused_cuda)
    return update, state



def _document_packs(fn: Callable[..., Any], *packs: tuple[str, Sequence[PackEntry]]) -> None:
    """Appends the packs' tensors, from their tables, to a pass's docstring."""
    # (Python 3.13 strips a docstring's indentation when it compiles it.)
    lines = [f"    ``{name}``: {_describe(pack)}." for name, pack in packs]
    fn.__doc__ = (fn.__doc__ or "").rstrip() + "\n\nPacks:\n" + "\n".join(lines) + "\n"


_document_packs(state_aware_forward_packed, ("STATE_PACK", STATE_PACK))
_document_packs(virtual_state_aware_forward_packed, ("STATE_PACK", STATE_PACK),
                ("VIRTUAL_PACK", VIRTUAL_PACK))
