"""The fuzz suite's worker: makes each generated call and judges it.

Run as `python -m fuzz.worker` from tests/ (by harness.Worker), it reads one
case per line on stdin (JSON, see cases.py) and answers one outcome per
line. For every call it first takes the verdict of what the entry point must
do (semantics.py), then makes the call and checks, whatever the verdict, that
an exception is a RuntimeError, NotImplementedError, TypeError or IndexError
with a message, that no input tensor changed (its storage compared byte for
byte), and that no result shares memory with an input. Some stand-in calls
run again in other thread orders and must give the same bits. A crash or
hang of this process is the harness's to report.

The modules are imported by name: PYTHONPATH decides which build is tested
(the sanitizer pass puts build/standin-asan first, as scripts/test.sh does).
"""

import importlib
import json
import os
import sys
import traceback

import torch

from .cases import Param, decode
from .semantics import classify, tensors_of
from .targets import discover, module_files, tessarn_standin
from .verdicts import describe_error, outcome_of, same_outcome, skip, summary

ALLOWED_ERRORS = (RuntimeError, NotImplementedError, TypeError, IndexError)
# Calls that may go ahead are not made with inputs of more elements than this.
HUGE_INPUT = 1 << 20
# The worker's heap is limited to this (when no sanitizer manages it), so that
# a call allocating without bound fails instead of exhausting the machine.
HEAP_LIMIT = 6 << 30
# One stand-in call in this many (by case) runs again in other thread orders.
ORDER_SAMPLE = 6
OTHER_ORDERS = (("reverse", 0), ("shuffle", 3))


def _storage_span(t):
    s = t.untyped_storage()
    return s.data_ptr(), s.nbytes()


def snapshot(tensors):
    """What the call must leave as it is: every input's metadata, and the
    bytes of every storage behind them (a broadcast view's storage is small)."""
    meta = [(t.shape, t.stride(), t.storage_offset(), t.dtype, t.is_neg(), t.is_conj())
            for t in tensors]
    storages = {}
    for t in tensors:
        if t.device.type == "cpu":
            ptr, nbytes = _storage_span(t)
            if nbytes and ptr not in storages:
                raw = torch.empty(0, dtype=torch.uint8).set_(t.untyped_storage())
                storages[ptr] = raw.clone()
    return meta, storages


def changed_inputs(tensors, before):
    meta, storages = before
    for i, (t, m) in enumerate(zip(tensors, meta)):
        now = (t.shape, t.stride(), t.storage_offset(), t.dtype, t.is_neg(), t.is_conj())
        if now != m:
            return f"input tensor {i} changed its metadata: {m} -> {now}"
    for t in tensors:
        if t.device.type != "cpu":
            continue
        ptr, nbytes = _storage_span(t)
        if ptr in storages:
            raw = torch.empty(0, dtype=torch.uint8).set_(t.untyped_storage())
            if raw.shape != storages[ptr].shape or not torch.equal(raw, storages[ptr]):
                return "an input tensor's memory changed"
    return None


def aliased(results, tensors):
    spans = [_storage_span(t) for t in tensors if t.device.type == "cpu"]
    for i, r in enumerate(results):
        if r.device.type != "cpu":
            continue
        ptr, nbytes = _storage_span(r)
        if not nbytes:
            continue
        for p, n in spans:
            if n and ptr < p + n and p < ptr + nbytes:
                return f"result {i} shares memory with an input"
    return None


def is_out_of_memory(error):
    """A valid call may still need more memory than there is, or than torch
    can describe (an empty batch of a huge table, say): the allocator's
    refusal is a clear error, not a fault of the operator."""
    return isinstance(error, RuntimeError) and any(
        text in str(error) for text in ("can't allocate memory",
                                        "Storage size calculation overflowed"))


def run_case(case, targets):
    """The outcome of one case: {"status": "result" | "refused" | "skipped" |
    "problem", "verdict": ..., "detail": ...}."""
    target = case["target"]
    if target not in targets:
        return {"status": "problem", "verdict": "-", "detail": f"no entry point {target}"}
    fn, params = targets[target]
    namespace = {"torch": torch}
    for name, expression in case["tensors"].items():
        namespace[name] = eval(expression, namespace)  # noqa: S307  (our own generator's code)
    args = [decode(v, namespace) for v in case["args"]]
    kwargs = {k: decode(v, namespace) for k, v in case["kwargs"].items()}
    params = [p if isinstance(p, Param) else Param.from_json(p) for p in params]
    verdict = classify(target, params, args, kwargs)
    report = {"verdict": verdict.kind, "reason": verdict.reason}
    inputs = tensors_of(args) + tensors_of(kwargs.values())
    if verdict.kind != "refuse" and any(t.numel() > HUGE_INPUT for t in inputs):
        # A call that may go ahead with an input this large (a broadcast view)
        # would compute, and allocate, in proportion to it.
        verdict = skip("an input too large to compute with")
    if verdict.kind == "skip":
        return dict(report, status="skipped", detail=verdict.reason)
    before = snapshot(inputs)
    result, error = outcome_of(lambda: fn(*args, **kwargs))
    problems = []
    changed = changed_inputs(inputs, before)
    if changed:
        problems.append(changed)
    if error is not None:
        status = "refused"
        if not isinstance(error, ALLOWED_ERRORS):
            problems.append(f"raised {describe_error(error)}; only RuntimeError, "
                            f"NotImplementedError, TypeError and IndexError are allowed")
        elif not str(error).strip():
            problems.append(f"raised {type(error).__name__} without a message")
        elif verdict.kind == "valid" and not is_out_of_memory(error):
            problems.append(f"refused a valid call ({verdict.reason}): {describe_error(error)}")
        detail = describe_error(error)
    else:
        status = "result"
        results = list(result) if isinstance(result, (list, tuple)) else [result]
        tensors = [r for r in results if isinstance(r, torch.Tensor)]
        if verdict.kind == "refuse":
            problems.append(f"returned a result where it must refuse ({verdict.reason}): "
                            f"{summary(result)}")
        else:
            alias = aliased(tensors, inputs)
            if alias:
                problems.append(alias)
            if verdict.check is not None:
                try:
                    problem = verdict.check(result)
                except Exception as check_error:
                    problem = (f"result could not be checked: {describe_error(check_error)}"
                               f"\n{traceback.format_exc(limit=3)}")
                if problem:
                    problems.append(problem)
        detail = summary(result)
    if case["target"].startswith("standin.") and not problems and _order_sample(case):
        problem = _thread_orders(fn, args, kwargs, (result, error))
        if problem:
            problems.append(problem)
        report["orders"] = True
    if problems:
        return dict(report, status="problem", detail="; ".join(problems), outcome=status)
    return dict(report, status=status, detail=detail,
                checked=verdict.check is not None and status == "result" and
                verdict.kind == "valid")


def _order_sample(case):
    return sum(map(ord, case["id"])) % ORDER_SAMPLE == 0


def _thread_orders(fn, args, kwargs, first):
    """The call again in other thread orders of the stand-in: the same outcome."""
    try:
        for order in OTHER_ORDERS:
            tessarn_standin.set_thread_order(*order)
            again = outcome_of(lambda: fn(*args, **kwargs))
            difference = same_outcome(first, again)
            if difference:
                return (f"thread order {order} gives another outcome than index order: "
                        f"{difference}")
    finally:
        tessarn_standin.set_thread_order("index", 0)
    return None


def limit_memory():
    """Heap limit without a sanitizer; with one, its allocator's own limits
    (the harness sets allocator_may_return_null and max_allocation_size_mb)."""
    if "asan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("ASAN_OPTIONS"):
        return
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
    if hard == resource.RLIM_INFINITY or hard > HEAP_LIMIT:
        resource.setrlimit(resource.RLIMIT_DATA, (HEAP_LIMIT, hard))


def main():
    limit_memory()
    # The protocol has fd 1 to itself; anything else written there (C++
    # code, warnings) goes to stderr, which the harness keeps in a log.
    protocol = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    targets = discover()
    signatures = {t: params for t, (fn, params) in targets.items()}
    # The first computation on meta tensors imports torch's Python meta
    # kernels, and the first call of an operator defined in Python imports
    # torch._dynamo (seconds each): done here, before the harness's clock.
    torch.ones(2, 2, device="meta") @ torch.ones(2, 2, device="meta")
    importlib.import_module("torch._dynamo")
    protocol.write(json.dumps({"targets": signatures, "modules": module_files(),
                               "pid": os.getpid()}, default=str) + "\n")
    for line in sys.stdin:
        case = json.loads(line)
        print(f"case {case['id']} {case['target']}", file=sys.stderr, flush=True)
        try:
            outcome = run_case(case, targets)
        except Exception:
            outcome = {"status": "problem", "verdict": "-",
                       "detail": "the harness failed on this case:\n" + traceback.format_exc()}
        protocol.write(json.dumps(outcome) + "\n")


if __name__ == "__main__":
    main()
