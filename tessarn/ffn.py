"""The Densora FFN passes as custom operators, for torch.compile and export.

``tessarn._corelib`` exposes the passes as plain pybind11 functions, which a
compiler cannot see into: ``torch.compile(fullgraph=True)`` stops at them. This
module registers each of them as an operator of the library
``tessarn_corelib`` (``torch.ops.tessarn_corelib.<name>``) that calls the
``_corelib`` function unchanged, with a fake implementation that gives the
output shapes from the input shapes alone. The typed functions below call
those operators.

The operators have no derivative: calling one with an input that requires a
gradient works, but a backward pass through it raises.

Shapes: ``D`` model width, ``H`` hidden width, ``S`` state width, ``E`` ESA
width, ``O`` output width, ``R`` refinement steps; ``...`` leading dimensions.
"""

from __future__ import annotations

import inspect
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


# ------------------------------------------------------------- shape inference
#
# For sizes that are symbolic (dynamic shapes): each gives the results'
# shapes, dtype and device as the composed path of the pass computes them,
# and checks what it reads with the pass's own message.

def _like_x(x: Tensor, shape: Sequence[Any]) -> Tensor:
    return x.new_empty(tuple(shape))


def _check_has_dimension(x: Tensor) -> None:
    torch._check(x.dim() >= 1,
                 lambda: "MicroVirtualFFN input must have at least one dimension")


def _check_refinements(refinements: int) -> None:
    torch._check(refinements > 0, lambda: "refinements must be positive")


def _micro_forward_fake(x: Tensor, gate_up_w: Tensor, down_w: Tensor,
                        fused_cuda: bool = True) -> Tensor:
    _check_has_dimension(x)
    return _like_x(x, x.shape)


def _micro_refine_fake(x: Tensor, gate_up_w: Tensor, down_w: Tensor, refinements: int,
                       fused_cuda: bool = True) -> Tensor:
    _check_refinements(refinements)
    _check_has_dimension(x)
    return _like_x(x, x.shape)


def _lead(t: Tensor) -> list[Any]:
    return list(t.shape[:-1])


# torch leaves broadcast_shapes unannotated.
_broadcast_shapes: Callable[..., torch.Size] = torch.broadcast_shapes


def _broadcast(*shapes: Sequence[Any]) -> list[Any]:
    return list(_broadcast_shapes(*(tuple(s) for s in shapes)))


def _linear(shape: Sequence[Any], weight: Tensor) -> list[Any]:
    """The shape of ``linear(t, weight)`` for ``t`` of ``shape``."""
    return [*shape[:-1], weight.shape[0]]


def _state_update_shape(x: Tensor, esa_update: Tensor, previous_esa: Tensor,
                        previous_state: Tensor, p: Sequence[Tensor]) -> tuple[list[Any],
                                                                              list[Any],
                                                                              list[Any]]:
    """Shapes of the next state, the scaled ESA change and the value path."""
    torch._check(len(p) == len(STATE_PACK),
                 lambda: f"StateAware packed backend expected 17 tensors, got {len(p)}")
    S = previous_state.shape[-1]
    torch._check(S > 0, lambda: "state_dim must be positive")
    (x_weight, _, state_weight, esa_candidate_w, esa_write_w, _, _, depth_candidate, depth_write,
     depth_value, retain_logit, _, retain_delta_scale, _, candidate_transition,
     write_transition, delta_scale) = p
    torch._check(x_weight.shape[0] == 3 * S, lambda: "packed x projection shape mismatch")
    torch._check(state_weight.shape[0] == 2 * S,
                 lambda: "packed state projection shape mismatch")
    x_part = [*_lead(x), S]
    state_part = [*_lead(previous_state), S]
    value_pre = _broadcast(x_part, depth_value.shape)
    esa_delta = _broadcast(esa_update.shape, previous_esa.shape)
    scaled_delta = _broadcast(delta_scale.shape, [*esa_delta[:-1], 1])
    candidate_esa = _broadcast(esa_update.shape, candidate_transition.shape, esa_delta)
    write_esa = _broadcast(esa_update.shape, write_transition.shape, esa_delta)
    candidate_pre = _broadcast(x_part, _linear(candidate_esa, esa_candidate_w), state_part,
                               depth_candidate.shape)
    write_pre = _broadcast(x_part, _linear(write_esa, esa_write_w), state_part,
                           depth_write.shape)
    retain_gate = _broadcast(retain_logit.shape, scaled_delta, retain_delta_scale.shape)
    next_state = _broadcast(write_pre, retain_gate, previous_state.shape, candidate_pre)
    return next_state, scaled_delta, value_pre


def _read_shape(next_state: Sequence[Any], scaled_delta: Sequence[Any],
                value_pre: Sequence[Any], p: Sequence[Tensor]) -> list[Any]:
    read_gate = _broadcast(p[11].shape, scaled_delta, p[13].shape)
    mixed = _broadcast(next_state, value_pre, read_gate)
    return _linear(mixed, p[5])


def _state_aware_fake(x: Tensor, esa_update: Tensor, previous_esa: Tensor,
                      previous_state: Tensor, params: list[Tensor],
                      fused_cuda: bool = True) -> tuple[Tensor, Tensor]:
    next_state, scaled_delta, value_pre = _state_update_shape(x, esa_update, previous_esa,
                                                              previous_state, params)
    update = _read_shape(next_state, scaled_delta, value_pre, params)
    return _like_x(x, update), _like_x(x, next_state)


def _virtual_state_aware_fake(x: Tensor, esa_update: Tensor, previous_esa: Tensor,
                              previous_state: Tensor, params: list[Tensor],
                              virtual_params: list[Tensor], refinements: int,
                              rms_eps: float = 1e-6,
                              fused_cuda: bool = True) -> tuple[Tensor, Tensor]:
    vp = virtual_params
    torch._check(len(vp) == len(VIRTUAL_PACK),
                 lambda: f"Virtual packed backend expected 9 tensors, got {len(vp)}")
    _check_refinements(refinements)
    state, scaled_delta, value_pre = _state_update_shape(x, esa_update, previous_esa,
                                                         previous_state, params)
    norm_w, state_up_w, state_up_b, x_cond_w, esa_cond_w, down_w, down_b, pass_embedding, \
        gate_logit = vp
    # One refinement step; the next ones keep its shape.
    normed = _broadcast(state, norm_w.shape)
    hidden = _broadcast(_linear(normed, state_up_w), state_up_b.shape,
                        _linear(x.shape, x_cond_w), _linear(esa_update.shape, esa_cond_w),
                        pass_embedding.shape[1:])
    delta = _broadcast(_linear(hidden, down_w), down_b.shape)
    state = _broadcast(state, gate_logit.shape[1:], delta)
    update = _read_shape(state, scaled_delta, value_pre, params)
    return _like_x(x, update), _like_x(x, state)


# ------------------------------------------------------------- registration

def _micro_forward(x: Tensor, gate_up_w: Tensor, down_w: Tensor,
                   fused_cuda: bool = True) -> Tensor:
    out: Tensor = _corelib.micro_virtual_forward_packed(x, gate_up_w, down_w, fused_cuda)
    return out


def _micro_refine(x: Tensor, gate_up_w: Tensor, down_w: Tensor, refinements: int,
                  fused_cuda: bool = True) -> Tensor:
    out: Tensor = _corelib.micro_virtual_refine_packed(x, gate_up_w, down_w, refinements,
                                                       fused_cuda)
    return out


def _state_aware(x: Tensor, esa_update: Tensor, previous_esa: Tensor, previous_state: Tensor,
                 params: list[Tensor], fused_cuda: bool = True) -> tuple[Tensor, Tensor]:
    update, state = _corelib.state_aware_forward_packed(x, esa_update, previous_esa,
                                                        previous_state, params, fused_cuda)
    return update, state


def _virtual_state_aware(x: Tensor, esa_update: Tensor, previous_esa: Tensor,
                         previous_state: Tensor, params: list[Tensor],
                         virtual_params: list[Tensor], refinements: int, rms_eps: float = 1e-6,
                         fused_cuda: bool = True) -> tuple[Tensor, Tensor]:
    update, state = _corelib.virtual_state_aware_forward_packed(
        x, esa_update, previous_esa, previous_state, params, virtual_params, refinements,
        rms_eps, fused_cuda)
    return update, state


# The passes by name: the call of the _corelib function and its shape inference.
_PASSES: dict[str, tuple[Callable[..., Any], Callable[..., Any]]] = {
    "micro_virtual_forward_packed": (_micro_forward, _micro_forward_fake),
    "micro_virtual_refine_packed": (_micro_refine, _micro_refine_fake),
    "state_aware_forward_packed": (_state_aware, _state_aware_fake),
    "virtual_state_aware_forward_packed": (_virtual_state_aware, _virtual_state_aware_fake),
}


def _tensor_arguments(args: Sequence[Any]) -> list[Tensor]:
    """The tensors among ``args``, those of the packs included."""
    found: list[Tensor] = []
    for a in args:
        if isinstance(a, Tensor):
            found.append(a)
        elif isinstance(a, (list, tuple)):
            found.extend(t for t in a if isinstance(t, Tensor))
    return found


def _check_one_device(name: str, x: Tensor, tensors: Sequence[Tensor]) -> None:
    # The fake kernel also serves real meta tensors: a call that mixes them
    # with CPU or CUDA tensors lands here, and must be refused as _corelib
    # refuses it rather than answered with shapes.
    for t in tensors:
        torch._check(t.device == x.device,
                     lambda: f"{name} expects every tensor on the device of x, got x on "
                             f"{x.device} and a tensor on {t.device}")


def _has_static_shape(tensors: Sequence[Tensor]) -> bool:
    return all(isinstance(n, int) for t in tensors for n in (*t.shape, *t.stride()))


def _on_meta(a: Any) -> Any:
    if isinstance(a, Tensor):
        return torch.empty_strided(a.shape, a.stride(), dtype=a.dtype, device="meta")
    if isinstance(a, (list, tuple)):
        return [_on_meta(t) for t in a]
    return a


def _fake_kernel(name: str, infer_shapes: Callable[..., Any]) -> Callable[..., Any]:
    """The fake kernel of a pass.

    With concrete sizes it runs the ``_corelib`` function itself on meta
    tensors, so that it refuses what the pass refuses, with the same
    message, and gives exactly its result shapes and dtypes. Symbolic sizes
    (dynamic shapes) cannot reach C++ code: ``infer_shapes`` then derives the
    shapes from the formulas and checks what it reads.
    """
    run = getattr(_corelib, name)
    signature = inspect.signature(infer_shapes)

    def fake(*args: Any, **kwargs: Any) -> Any:
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        x, *rest = bound.args
        tensors = _tensor_arguments(rest)
        # The pass's own checks first (in its order), then the one-device
        # check, as _corelib runs them.
        if isinstance(x, Tensor) and not _has_static_shape([x, *tensors]):
            shapes = infer_shapes(*bound.args)
            _check_one_device(name, x, tensors)
            return shapes
        # (Anything but a tensor as x: _corelib refuses it with its TypeError.)
        result = run(*(_on_meta(a) for a in bound.args))
        _check_one_device(name, x, tensors)
        if isinstance(result, Tensor):
            return x.new_empty(result.shape, dtype=result.dtype)
        return tuple(x.new_empty(r.shape, dtype=r.dtype) for r in result)

    return fake


def _register() -> tuple[str, ...]:
    """Registers an operator for every pass the built _corelib has."""
    names = []
    for name, (impl, infer_shapes) in _PASSES.items():
        if not hasattr(_corelib, name):
            continue
        op = torch.library.custom_op(f"{LIBRARY}::{name}", impl, mutates_args=())
        op.register_fake(_fake_kernel(name, infer_shapes))
        names.append(name)
    return tuple(names)


#: The names of the passes registered as operators, in ``_corelib``'s order.
registered: tuple[str, ...] = _register()

# The operators are attributes created at run time: untyped for a checker.
_ops: Any = getattr(torch.ops, LIBRARY)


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
