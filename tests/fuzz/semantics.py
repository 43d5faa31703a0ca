"""The verdict of one call: its arguments bound to the entry point's
parameters (or refused for their types and counts), then judged by the
semantics of its operator family."""

import torch

from .cases import INT64_MAX, INT64_MIN
from .faults import SELFTEST_SEMANTICS
from .fused import (sem_condition_silu, sem_read_mix, sem_residual_gate, sem_rms_norm,
                    sem_silu_mul, sem_silu_mul_packed, sem_state_mix, sem_transition_delta)
from .passes import sem_micro_forward, sem_micro_refine, sem_state_aware, sem_virtual_state_aware
from .verdicts import Context, either, empty_results, refuse
from .vision import (sem_add_sincos2d, sem_bolt, sem_patchify_layout, sem_perspective_norm,
                     sem_scan_reorder, sem_sincos2d, sem_unpatchify)

SEMANTICS = {
    "sincos2d": sem_sincos2d, "sincos2d_cuda": sem_sincos2d,
    "add_sincos2d": sem_add_sincos2d, "add_sincos2d_cuda": sem_add_sincos2d,
    "scan_reorder": sem_scan_reorder, "scan_reorder_cuda": sem_scan_reorder,
    "unpatchify": sem_unpatchify, "unpatchify_cuda": sem_unpatchify,
    "patchify_layout": sem_patchify_layout, "patchify_layout_cuda": sem_patchify_layout,
    "bolt_full": sem_bolt, "bolt_full_fused": sem_bolt, "bolt_full_fused_cuda": sem_bolt,
    "perspective_norm": sem_perspective_norm,
    "micro_virtual_forward_packed": sem_micro_forward,
    "micro_virtual_refine_packed": sem_micro_refine,
    "state_aware_forward_packed": sem_state_aware,
    "virtual_state_aware_forward_packed": sem_virtual_state_aware,
    "silu_mul_cuda": sem_silu_mul, "silu_mul_packed_cuda": sem_silu_mul_packed,
    "condition_silu_cuda": sem_condition_silu, "rms_norm_cuda": sem_rms_norm,
    "transition_delta_cuda": sem_transition_delta, "state_mix_cuda": sem_state_mix,
    "read_mix_cuda": sem_read_mix, "residual_gate_cuda": sem_residual_gate,
}


# ----------------------------------------------------------------- binding

def _type_status(kind, value):
    """"ok", "bad" (must be refused) or "odd" (a conversion may or may not accept it)."""
    if kind == "tensor":
        return "ok" if isinstance(value, torch.Tensor) else "bad"
    if kind == "tensors":
        if isinstance(value, (list, tuple)):
            return "ok" if all(isinstance(t, torch.Tensor) for t in value) else "bad"
        return "odd" if isinstance(value, torch.Tensor) else "bad"
    if kind == "int":
        if isinstance(value, bool) or isinstance(value, torch.Tensor):
            return "odd"
        if isinstance(value, int):
            return "ok" if INT64_MIN <= value <= INT64_MAX else "bad"
        return "bad"
    if kind == "float":
        if isinstance(value, bool) or isinstance(value, torch.Tensor):
            return "odd"
        if isinstance(value, int):
            return "ok" if abs(value) < 2 ** 53 else "odd"
        return "ok" if isinstance(value, float) else "bad"
    if kind == "bool":
        return "ok" if isinstance(value, bool) else "odd"
    return "odd"


def bind(params, args, kwargs):
    """(bound arguments, None) or (None, verdict) for a call that cannot bind."""
    if len(args) > len(params):
        return None, refuse("too many positional arguments")
    bound = {p.name: v for p, v in zip(params, args)}
    names = {p.name for p in params}
    for key, value in kwargs.items():
        if key not in names:
            return None, refuse(f"unknown keyword {key!r}")
        if key in bound:
            return None, refuse(f"{key!r} given twice")
        bound[key] = value
    odd = None
    for p in params:
        if p.name not in bound:
            if not p.has_default:
                return None, refuse(f"{p.name!r} missing")
            bound[p.name] = p.default
            continue
        status = _type_status(p.kind, bound[p.name])
        if status == "bad":
            return None, refuse(f"{p.name!r} of type {type(bound[p.name]).__name__}")
        if status == "odd":
            odd = odd or f"{p.name!r} of type {type(bound[p.name]).__name__}"
    if odd:
        return None, either(odd)
    return bound, None


def tensors_of(values):
    out = []
    for v in values:
        if isinstance(v, torch.Tensor):
            out.append(v)
        elif isinstance(v, (list, tuple)):
            out.extend(t for t in v if isinstance(t, torch.Tensor))
    return out


def classify(target, params, args, kwargs):
    """The verdict of one call, from its arguments."""
    bound, verdict = bind(params, args, kwargs)
    if verdict:
        return verdict
    family, name = target.rsplit(".", 1)
    tensors = tensors_of(bound.values())
    ctx = Context(family, name, tensors)
    if len(ctx.devices) > 1:
        return refuse(f"tensors on {sorted(ctx.devices)}")
    semantics = SEMANTICS.get(name)
    if family == "selftest":
        semantics = SELFTEST_SEMANTICS.get(name)
    if semantics is None:
        return either("an entry point without a reference")
    verdict = semantics(bound, ctx)
    if verdict.kind == "refuse" and ctx.family == "standin" and (
            getattr(verdict, "empty_is_harmless", False)
            or (tensors and all(t.numel() == 0 for t in tensors))):
        # A host function may return at once when there is nothing to read
        # or write: then an empty result is harmless.
        return either(f"{verdict.reason}; an empty result is harmless", empty_results)
    return verdict
