"""Every entry point called from many Python threads at once gives, bit for
bit, the results (or the errors) of the same calls made one after another:
on the CPU, and on the stand-in, whose launches keep their scheduler state
and launch errors per thread.

Each thread has inputs of its own sizes, so a result computed from another
thread's call, or written into another thread's tensor, shows. All threads
make the same call at the same time (they meet at a barrier before each), a
few times over, so that state an operator shares between calls is used by
several at once. The vision operators release the GIL while they compute, so
there the calls really overlap.
"""

import os
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

import pytest
import torch

from tessarn import _corelib
from helpers.builders import cast, generator, randn, state_pack, virtual_pack
from fuzz.verdicts import describe_error, same_outcome
from helpers.support import ops

THREADS = 8
ROUNDS = 3
REPEAT = 4
JOIN_TIMEOUT = 600


class Call:
    def __init__(self, label, fn, *args, **kwargs):
        self.label, self.fn, self.args, self.kwargs = label, fn, args, kwargs

    def __call__(self):
        try:
            return self.fn(*self.args, **self.kwargs), None
        except Exception as error:
            return None, error


def vision_calls(fns, t, batch):
    """Calls of the vision operators (or their host functions, `fns` maps the
    operator's name to the function) with inputs of thread t's sizes, and
    batches of about `batch`."""
    g = generator(100 + t)
    dtype = (torch.float32, torch.float64, torch.float16, torch.bfloat16)[t % 4]
    h, w, D, B, P = 2 + t % 3, 3 + t % 4, 40 + t, batch + t, 1 + t % 3
    x = randn(g, B, h * w, D, dtype=dtype)
    image = randn(g, B, 8, 4 * P, 6 * P, dtype=dtype)
    H, R = 1 + t % 3, 4 + 2 * t
    q, u, gg = (randn(g, 1 + t % 2, 5 + t, H * R, dtype=dtype) for _ in range(3))
    calls = [
        Call("sincos2d", fns["sincos2d"], x, h, w),
        Call("add_sincos2d", fns["add_sincos2d"], x, h, w),
        Call("scan_reorder", fns["scan_reorder"], x, h, w, t % 4, t, t % 2 == 1),
        Call("patchify_layout", fns["patchify_layout"], image, P),
        Call("unpatchify", fns["unpatchify"], randn(g, B, 6, P * P * 8, dtype=dtype), 2, 3, P, 8),
        Call("bolt_full_fused", fns["bolt_full_fused"], q, u, gg, H, R, R, 1e-6, t % 2 == 0),
        # A refused call: its error must not leak into the other threads' calls.
        Call("sincos2d refused", fns["sincos2d"], x, 0, w),
    ]
    if "bolt_full" in fns:
        calls.append(Call("bolt_full", fns["bolt_full"], q, u, gg, H, R, R, 1e-6, t % 2 == 1))
    if "perspective_norm" in fns:
        groups = 1 + t % 3
        calls.append(Call("perspective_norm", fns["perspective_norm"],
                          randn(g, B, 3, groups * 4, scale=3.0, dtype=dtype),
                          randn(g, groups, 4, dtype=dtype), randn(g, groups, 4, dtype=dtype),
                          groups, 1e-5))
    return calls


def ffn_calls(module, t):
    """Calls of the FFN passes of `module` with inputs of thread t's sizes."""
    g = generator(200 + t)
    dtype = (torch.float32, torch.float64, torch.bfloat16, torch.float16)[t % 4]
    D, Hd, R, lead = 4 + t, 3 + t % 5, 1 + t % 3, (2, 1 + t % 4)
    x = randn(g, *lead, D, dtype=dtype)
    gate_up, down = randn(g, R, 2 * Hd, D, scale=D ** -0.5, dtype=dtype), \
        randn(g, R, D, Hd, scale=Hd ** -0.5, dtype=dtype)
    calls = [
        Call("micro_virtual_forward_packed", module.micro_virtual_forward_packed, x, gate_up[0],
             down[0]),
        Call("micro_virtual_refine_packed", module.micro_virtual_refine_packed, x, gate_up, down,
             R),
        Call("micro_virtual_refine_packed refused", module.micro_virtual_refine_packed, x,
             gate_up, down, R + 1),
    ]
    if hasattr(module, "state_aware_forward_packed"):
        S, E, O, Hv, steps = 3 + t % 4, 2 + t % 3, 2 + t % 5, 4, 1 + t % 3
        pack = cast(state_pack(D, S, E, O, seed=200 + t), dtype)
        virtual = cast(virtual_pack(D, S, E, Hv, steps, seed=200 + t), dtype)
        esa = randn(g, *lead, E, dtype=dtype)
        inputs = (x, esa, esa + randn(g, *lead, E, scale=0.3, dtype=dtype),
                  torch.tanh(randn(g, *lead, S, dtype=dtype)))
        calls += [
            Call("state_aware_forward_packed", module.state_aware_forward_packed, *inputs, pack),
            Call("virtual_state_aware_forward_packed",
                 module.virtual_state_aware_forward_packed, *inputs, pack, virtual, steps),
        ]
    return calls


def fused_op_calls(standin, t):
    """The FFN's fused operations on the stand-in, with thread t's sizes."""
    g = generator(300 + t)
    dtype = (torch.float32, torch.float16, torch.float64, torch.bfloat16)[t % 4]
    W, rows = 3 + 37 * t, (2, 1 + t)
    a, b, c = (randn(g, *rows, W, scale=2.0, dtype=dtype) for _ in range(3))
    col = randn(g, W, dtype=dtype)
    one = randn(g, 1, dtype=dtype)
    row = randn(g, *rows, 1, dtype=dtype)
    return [
        Call("silu_mul_cuda", standin.silu_mul_cuda, a, b),
        Call("silu_mul_packed_cuda", standin.silu_mul_packed_cuda, torch.cat([a, b], -1), W),
        Call("condition_silu_cuda", standin.condition_silu_cuda, a, b, c, col),
        Call("rms_norm_cuda", standin.rms_norm_cuda, a, col, 1e-6),
        Call("transition_delta_cuda", standin.transition_delta_cuda, a, b, one, one * 0.5,
             one.abs()),
        Call("state_mix_cuda", standin.state_mix_cuda, a, b, c, row, col, col.abs()),
        Call("read_mix_cuda", standin.read_mix_cuda, a, b, row, col, col.abs()),
        Call("residual_gate_cuda", standin.residual_gate_cuda, a, b, col),
        # A launch that faults: its error belongs to this thread's call only.
        Call("faulty launch", standin.selftest_faulty_launch, "throw"),
        Call("selftest_fill", standin.selftest_fill, 1000 + 77 * t, 64),
    ]


def snapshot(calls):
    def copy(v):
        if isinstance(v, torch.Tensor):
            return v.clone()
        if isinstance(v, list):
            return [copy(x) for x in v]
        return v
    return [[copy(a) for a in c.args] for c in calls]


def run_together(per_thread):
    """All threads make the same call (each with its own inputs) at the same
    time, REPEAT times over, call after call, ROUNDS times in different
    orders; returns, per thread, the (label, outcome) of every call."""
    count = len(per_thread[0])
    assert all([c.label for c in calls] == [c.label for c in per_thread[0]]
               for calls in per_thread)
    barrier = threading.Barrier(len(per_thread))
    outcomes = [[] for _ in per_thread]
    failures = []

    def work(i):
        try:
            calls = per_thread[i]
            for r in range(ROUNDS):
                order = list(range(count))[r % count:] + list(range(count))[:r % count]
                if r % 2:
                    order.reverse()
                for k in order:
                    barrier.wait()  # every thread starts this call at once
                    for _ in range(REPEAT):
                        outcomes[i].append((calls[k].label, calls[k]()))
        except BaseException as error:  # reported by the main thread
            failures.append(f"thread {i}: {describe_error(error)}")
            barrier.abort()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(per_thread))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    assert not failures, failures
    return outcomes


def check_same_as_serial(per_thread):
    before = [snapshot(calls) for calls in per_thread]
    serial = [{c.label: c() for c in calls} for calls in per_thread]
    # The calls are deterministic when made one after another...
    for calls, expected in zip(per_thread, serial):
        for c in calls:
            assert same_outcome(expected[c.label], c()) is None, c.label
    # ... and, made from all threads at once, give the same outcomes.
    together = run_together(per_thread)
    problems = []
    for i, (outcomes, expected) in enumerate(zip(together, serial)):
        assert len(outcomes) == ROUNDS * REPEAT * len(per_thread[i])
        for label, outcome in outcomes:
            difference = same_outcome(expected[label], outcome)
            if difference:
                problems.append(f"thread {i}, {label}: {difference}")
    assert not problems, "\n".join(problems[:20])
    # The inputs are as they were.
    for calls, saved in zip(per_thread, before):
        for c, args in zip(calls, saved):
            now, then = tensors_in(c.args), tensors_in(args)
            assert same_outcome((now, None), (then, None)) is None, f"{c.label} changed an input"
    return serial


def tensors_in(values):
    out = []
    for v in values:
        if isinstance(v, torch.Tensor):
            out.append(v)
        elif isinstance(v, (list, tuple)):
            out.extend(tensors_in(v))
    return out


# ------------------------------------------------------------- scenarios
# Each runs in a child process (see run_scenario): a call that corrupts the
# heap when made from several threads may crash, and must then fail only
# its own test.

def vision_on_cpu():
    fns = {name: getattr(ops, name) for name in (
        "sincos2d", "add_sincos2d", "scan_reorder", "patchify_layout", "unpatchify",
        "bolt_full", "bolt_full_fused", "perspective_norm")}
    # Batches large enough that a call computes for a while (a buffer that
    # several calls use at once is then all but certain to show).
    serial = check_same_as_serial([vision_calls(fns, t, 256) for t in range(THREADS)])
    # The refused call raised in every thread, with the front function's message.
    assert all(outcomes["sincos2d refused"][1] is not None for outcomes in serial)


def ffn_of_corelib():
    check_same_as_serial([ffn_calls(_corelib, t) for t in range(THREADS)])


def ffn_operators():
    check_same_as_serial([ffn_calls(torch.ops.tessarn_corelib, t) for t in range(THREADS)])


def standin_host_functions():
    import tessarn_standin as raw  # one thread order (index): orders are process-wide
    fns = {"sincos2d": raw.sincos2d_cuda, "add_sincos2d": raw.add_sincos2d_cuda,
           "scan_reorder": raw.scan_reorder_cuda, "patchify_layout": raw.patchify_layout_cuda,
           "unpatchify": raw.unpatchify_cuda, "bolt_full_fused": raw.bolt_full_fused_cuda}
    per_thread = [vision_calls(fns, t, 2) + fused_op_calls(raw, t) + ffn_calls(raw, t)
                  for t in range(THREADS)]
    serial = check_same_as_serial(per_thread)
    assert all("boom" in str(outcomes["faulty launch"][1]) for outcomes in serial)
    assert all(outcomes["selftest_fill"][1] is None for outcomes in serial)


SCENARIOS = {f.__name__: f for f in (vision_on_cpu, ffn_of_corelib, ffn_operators,
                                     standin_host_functions)}


def run_scenario(name):
    """Scenario `name` in a child process, which inherits the environment (and
    so the module builds and any sanitizer); fails with its report."""
    tests = Path(__file__).resolve().parents[1]  # where the helpers are
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (str(tests), os.environ.get("PYTHONPATH", "")) if p))
    out = subprocess.run([sys.executable, __file__, name], cwd=Path(__file__).parent, env=env,
                         capture_output=True, text=True, timeout=JOIN_TIMEOUT)
    if out.returncode != 0:
        how = f"killed by signal {-out.returncode}" if out.returncode < 0 else "failed"
        pytest.fail(f"{name} {how}:\n{out.stdout[-6000:]}\n{out.stderr[-6000:]}",
                    pytrace=False)


def test_vision_operators_on_cpu_from_many_threads():
    run_scenario("vision_on_cpu")


@pytest.mark.parametrize("module", ["_corelib", "tessarn_corelib operators"])
def test_ffn_passes_on_cpu_from_many_threads(module):
    if module == "_corelib":
        run_scenario("ffn_of_corelib")
    elif not hasattr(torch.ops.tessarn_corelib, "micro_virtual_forward_packed"):
        pytest.skip("the FFN passes are not registered as operators")
    else:
        run_scenario("ffn_operators")


def test_host_functions_on_the_standin_from_many_threads(standin):
    # (`standin`: this test runs kernels on the stand-in, so the sanitizer
    # pass of scripts/test.sh runs it too.)
    run_scenario("standin_host_functions")


def test_a_call_sharing_state_between_threads_is_caught():
    """The check itself: a function that keeps its scratch buffer in one
    place for all callers gives other threads' values, and fails it."""

    shared = torch.zeros(64)

    def racy(x):
        shared.copy_(x)
        time.sleep(0.002)  # another thread's call comes in between
        return shared.clone()

    per_thread = [[Call("racy", racy, torch.full((64,), float(t)))] for t in range(THREADS)]
    with pytest.raises(AssertionError, match="racy"):
        check_same_as_serial(per_thread)


if __name__ == "__main__":
    try:
        SCENARIOS[sys.argv[1]]()
    except AssertionError:
        traceback.print_exc(file=sys.stdout)
        sys.exit(1)
