"""Faulty entry points that only exist with TESSARN_FUZZ_SELFTEST=1: the
harness's own tests use them to show that each kind of fault is caught. A
reproducer calls them by their names here, as faults.crash(t0) (run from
tests/)."""

import os

import torch

from helpers.references import scan_order

from .cases import INT64_MAX
from .verdicts import either
from .vision import sem_scan_reorder, sem_sincos2d


def crash(x):
    os.abort()


_POISONED = []


def poison(x):
    """Spoils the process for a later call, as a write out of bounds spoils the heap."""
    _POISONED.append(True)
    return x.clone()


def crash_if_poisoned(x):
    if _POISONED:
        os.abort()
    return x.clone()


def hang(x):
    import time
    time.sleep(3600)


def modify(x):
    x.add_(1)
    return x.clone()


def alias(x):
    return x.view(-1)


def value_error(x):
    raise ValueError("not one of the allowed exception types")


def silent(x):
    raise RuntimeError("   ")


def sanitizer_report(x):
    """Returns a right result, but a sanitizer that carries on (UBSan) said something."""
    os.write(2, b"ops.cpp:12:34: runtime error: signed integer overflow: "
                b"4611686018427387904 * 4 cannot be represented in type 'long int'\n")
    return x.clone()


def scan_off_by_one(x, height, width, scan_kind, phase, inverse=False):
    """scan_reorder whose last token is read one token too far."""
    order = scan_order(height, width, scan_kind, phase)
    if x.shape[1] > 1:
        order[-1] = (order[-1] + 1) % x.shape[1]
    return x[:, order].clone()


def sincos_wrapping(reference, height, width):
    """sincos2d whose token count wraps around 64 bits, as the issue reports."""
    n = (height * width) % 2 ** 64
    n = n - 2 ** 64 if n > INT64_MAX else n
    return torch.zeros(max(n, 0), reference.shape[-1], dtype=reference.dtype)


_X = [{"name": "x", "kind": "tensor"}]
SELFTEST = {
    "crash": (crash, _X), "hang": (hang, _X),
    "poison": (poison, _X), "crash_if_poisoned": (crash_if_poisoned, _X),
    "modify": (modify, _X), "alias": (alias, _X),
    "value_error": (value_error, _X), "silent": (silent, _X),
    "sanitizer_report": (sanitizer_report, _X),
    "scan_off_by_one": (scan_off_by_one, [
        {"name": "x", "kind": "tensor"}, {"name": "height", "kind": "int"},
        {"name": "width", "kind": "int"}, {"name": "scan_kind", "kind": "int"},
        {"name": "phase", "kind": "int"}, {"name": "inverse", "kind": "bool", "default": False}]),
    "sincos_wrapping": (sincos_wrapping, [
        {"name": "reference", "kind": "tensor"}, {"name": "height", "kind": "int"},
        {"name": "width", "kind": "int"}]),
}
SELFTEST_SEMANTICS = {
    "crash": lambda a, ctx: either("anything"), "hang": lambda a, ctx: either("anything"),
    "poison": lambda a, ctx: either("anything"),
    "crash_if_poisoned": lambda a, ctx: either("anything"),
    "modify": lambda a, ctx: either("anything"), "alias": lambda a, ctx: either("anything"),
    "value_error": lambda a, ctx: either("anything"), "silent": lambda a, ctx: either("anything"),
    "sanitizer_report": lambda a, ctx: either("anything"),
    "scan_off_by_one": sem_scan_reorder, "sincos_wrapping": sem_sincos2d,
}
