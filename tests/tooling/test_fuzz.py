"""A seeded, time-bounded fuzz of every public entry point: the vision
operators, the FFN passes (as _corelib functions and as operators), and every
CUDA host function and entry point of the stand-in. Each call must return a
result that matches an independent reference, or raise RuntimeError,
NotImplementedError, TypeError or IndexError with a message; never crash,
hang, change an input or return memory of an input. The calls run in a worker
process, so that a crash or a hang is reported with the code that reproduces
it. The package fuzz/ generates the calls, judges them and runs the worker.

Settings (environment):
  TESSARN_FUZZ_SECONDS  time for calls, default 60 (the worker's start is extra)
  TESSARN_FUZZ_SEED     seed of the run, default 0
  TESSARN_FUZZ_TIMEOUT  seconds one call may take before it counts as a hang, default 60
  TESSARN_FUZZ_ONLY     regular expression: fuzz only the entry points it matches
  TESSARN_FUZZ_REPORT   file for the full report (default: in pytest's temporary directory)
  TESSARN_FUZZ_PYTHONPATH  directories put first on the worker's PYTHONPATH
The worker imports the modules the environment gives it (PYTHONPATH,
LD_PRELOAD, ASAN_OPTIONS), so the same test fuzzes a sanitizer build when run
in the sanitizer's environment. scripts/fuzz.sh SECONDS SEED runs it longer.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import torch

from fuzz import cases, harness, verdicts
from fuzz.generator import Generator
from fuzz.plans import BUILDERS
from fuzz.semantics import SEMANTICS, classify
from fuzz.targets import discover

SECONDS = float(os.environ.get("TESSARN_FUZZ_SECONDS", "60"))
SEED = int(os.environ.get("TESSARN_FUZZ_SEED", "0"))
TIMEOUT = float(os.environ.get("TESSARN_FUZZ_TIMEOUT", "60"))
ONLY = os.environ.get("TESSARN_FUZZ_ONLY") or None
# Problem groups written out in full in the failure message (all are in the report).
SHOWN_GROUPS = 12


# Not a `standin` test although its worker calls the stand-in: scripts/test.sh
# runs it in the plain pass and in the pass of the sanitized product modules,
# whose worker also loads the stand-in built with AddressSanitizer.
def test_fuzz_every_entry_point(tmp_path_factory):
    log_dir = tmp_path_factory.mktemp("fuzz")
    run = harness.FuzzRun(SECONDS, SEED, log_dir, timeout=TIMEOUT, only=ONLY).run()
    report = Path(os.environ.get("TESSARN_FUZZ_REPORT") or log_dir / "report.txt")
    report.write_text(run.report())
    print(f"{run.summary()}\nfull report: {report}")

    # Every entry point with a reference was reached, and (given calls enough
    # for it) both through calls it must carry out, with values compared, and
    # through calls it must refuse.
    known = [t for t in run.targets() if t.rsplit(".", 1)[1] in SEMANTICS]
    assert known, "no entry point with a reference was offered by the worker"
    for target in known:
        stats = run.stats[target]
        assert stats["calls"] >= 1, f"{target} was never called"
        if stats["calls"] >= 60:
            assert stats["values checked"] >= 1, f"{target}: no result was compared"
            assert stats["refused"] >= 1, f"{target}: no call was refused"

    if run.problems:
        groups = list(run.grouped().items())
        shown = []
        for (target, kind, _), problems in groups[:SHOWN_GROUPS]:
            shortest = min(problems, key=lambda p: len(cases.reproducer(p.case)))
            shown.append(f"--- {len(problems)} x {kind} at {target}\n{shortest.text()}")
        pytest.fail(f"{run.summary()}\nfull report: {report}\n\n" + "\n".join(shown)
                    + (f"\n... and {len(groups) - SHOWN_GROUPS} more groups in the report"
                       if len(groups) > SHOWN_GROUPS else ""), pytrace=False)


# ------------------------------------------------------ the harness itself

def _case(target, tensors, args, kwargs=None, case_id="selftest"):
    return {"id": case_id, "target": target, "tensors": tensors, "args": args,
            "kwargs": kwargs or {}, "notes": []}


X = {"t0": "torch.arange(12.0).view(1, 6, 2)"}


@pytest.fixture(scope="module")
def faulty_worker(tmp_path_factory):
    """A worker that also offers the faulty entry points of fuzz/faults.py
    (none of which crashes it)."""
    log_dir = tmp_path_factory.mktemp("fuzz-selftest")
    env = harness._env({"TESSARN_FUZZ_SELFTEST": "1"})
    worker = harness.Worker(log_dir / "worker.log", env).launch()
    worker.ready(600)
    yield worker
    worker.stop()


@pytest.mark.parametrize("target,message", [
    ("selftest.modify", "memory changed"),
    ("selftest.alias", "shares memory with an input"),
    ("selftest.value_error", "only RuntimeError"),
    ("selftest.silent", "without a message"),
])
def test_each_kind_of_fault_is_reported(faulty_worker, target, message):
    outcome = faulty_worker.call(_case(target, X, [{"$t": "t0"}]), 60)
    assert outcome["status"] == "problem" and message in outcome["detail"], outcome


def test_wrong_values_and_wrapped_sizes_are_reported(faulty_worker):
    worker = faulty_worker
    # A scan that reads its last token one too far.
    outcome = worker.call(_case("selftest.scan_off_by_one", X, [{"$t": "t0"}, 2, 3, 3, 0]), 60)
    assert outcome["status"] == "problem" and "differ from the reference" in outcome["detail"]
    # A table whose size wraps around 2^64 (3 * 6148914691236517207 = 2^64 + 5).
    ref = {"t0": "torch.zeros(4)"}
    outcome = worker.call(_case("selftest.sincos_wrapping", ref,
                                [{"$t": "t0"}, 3, 6148914691236517207]), 60)
    assert outcome["status"] == "problem" and "must refuse" in outcome["detail"], outcome
    # The same two operators right: no problem.
    outcome = worker.call(_case("ops.scan_reorder", X, [{"$t": "t0"}, 2, 3, 3, 0]), 60)
    assert outcome["status"] == "result" and outcome["checked"], outcome


def test_a_sanitizer_report_without_a_crash_is_reported(faulty_worker, tmp_path):
    # UBSan reports and carries on: the harness reads the worker's log after each call.
    run = harness.FuzzRun(0, 0, tmp_path)
    run.worker = faulty_worker
    faulty_worker.new_output()  # what it said before
    run.one(_case("selftest.sanitizer_report", X, [{"$t": "t0"}]))
    run.one(_case("ops.scan_reorder", X, [{"$t": "t0"}, 2, 3, 3, 0]))
    assert len(run.problems) == 1 and "runtime error: signed integer overflow" in \
        run.problems[0].detail


def test_crash_and_hang_are_reported_with_a_reproducer(faulty_worker, tmp_path):
    # The module's worker is the first to go (this test comes last).
    run = harness.FuzzRun(0, 0, tmp_path, timeout=5,
                               env={"TESSARN_FUZZ_SELFTEST": "1"})
    run.worker = faulty_worker
    run.standby = run._launch()
    try:
        # A crash that the call causes by itself: it crashes again alone.
        run.one(_case("selftest.crash", X, [{"$t": "t0"}], case_id="crash"))
        # A crash that an earlier call prepared: made again alone, it does not
        # crash, and the report lists the calls before it.
        run.one(_case("selftest.poison", X, [{"$t": "t0"}], case_id="poison"))
        run.one(_case("selftest.crash_if_poisoned", X, [{"$t": "t0"}], case_id="late"))
        run.one(_case("selftest.hang", X, [{"$t": "t0"}], case_id="hang"))
        # The next worker took over: a good call still gets its outcome.
        outcome = run.one(_case("ops.scan_reorder", X, [{"$t": "t0"}, 2, 3, 3, 0]))
    finally:
        run.worker.kill()
        run.standby.kill()
    assert [p.kind for p in run.problems] == ["crash", "crash after earlier calls", "hang"]
    crash, late, hang = run.problems
    assert "SIGABRT" in crash.detail and "no answer within 5 s" in hang.detail
    assert "faults.crash(t0)" in crash.text() and "t0 = torch.arange(12.0)" in crash.text()
    assert "faults.poison(t0)" in late.detail
    assert outcome["status"] == "result"


def test_reproducer_makes_the_same_call(tmp_path):
    """A generated case written out as a script computes what the worker computed."""
    generator = Generator(5, _signatures())
    case = next(c for k in range(50) for c in [generator.case("ops.scan_reorder", k)]
                if not c["notes"])
    script = cases.reproducer(case) + "\nprint(result.double().sum().item())\n"
    run = subprocess.run([sys.executable, "-c", script], cwd=harness.TESTS,
                         capture_output=True, text=True, timeout=600,
                         env=harness._env())
    assert run.returncode == 0, run.stderr
    targets = discover()
    fn, params = targets["ops.scan_reorder"]
    namespace = {"torch": torch}
    for name, expression in case["tensors"].items():
        namespace[name] = eval(expression, namespace)
    args = [cases.decode(v, namespace) for v in case["args"]]
    kwargs = {k: cases.decode(v, namespace) for k, v in case["kwargs"].items()}
    assert float(run.stdout.split()[-1]) == fn(*args, **kwargs).double().sum().item()


def _signatures():
    return {t: params for t, (fn, params) in discover().items()}


def test_generation_is_reproducible():
    signatures = _signatures()
    a, b = Generator(7, signatures), Generator(7, signatures)
    for target in sorted(signatures):
        assert json.dumps(a.case(target, 3)) == json.dumps(b.case(target, 3))
    assert json.dumps(a.case("ops.sincos2d", 1)) != json.dumps(a.case("ops.sincos2d", 2))


def test_unmutated_calls_are_valid():
    """The generator's starting points are calls the references accept (and
    mostly compare), so the fuzz checks results rather than only refusals."""
    signatures = _signatures()
    targets = discover()
    generator = Generator(11, signatures)
    for target in sorted(signatures):
        name = target.rsplit(".", 1)[1]
        if name not in BUILDERS:
            continue
        kinds = []
        for k in range(40):
            case = generator.case(target, k)
            if case["notes"]:
                continue
            namespace = {"torch": torch}
            for t, expression in case["tensors"].items():
                namespace[t] = eval(expression, namespace)
            args = [cases.decode(v, namespace) for v in case["args"]]
            kwargs = {k: cases.decode(v, namespace) for k, v in case["kwargs"].items()}
            params = [cases.Param.from_json(p) for p in targets[target][1]]
            kinds.append(classify(target, params, args, kwargs).kind)
        assert kinds and "refuse" not in kinds and "valid" in kinds, (target, kinds)


def test_huge_shapes_are_views_of_one_element():
    tspec = cases.TensorSpec((2 ** 40, 3, 2 ** 20), "float16", seed=1)
    tensor = eval(tspec.expression(), {"torch": torch})
    assert tensor.shape == (2 ** 40, 3, 2 ** 20) and tensor.untyped_storage().nbytes() <= 2
    empty = eval(cases.TensorSpec((0, 2 ** 62, 2), seed=2).expression(), {"torch": torch})
    assert empty.shape == (0, 2 ** 62, 2) and empty.untyped_storage().nbytes() == 0


# What each layout must give a [2, 3, 4, 5] float32 tensor.
LAYOUT_PROPERTIES = {
    "contiguous": lambda t: t.is_contiguous(),
    "transposed": lambda t: not t.is_contiguous(),
    "permuted": lambda t: not t.is_contiguous(),
    "expanded": lambda t: 0 in t.stride(),
    "channels_last": lambda t: t.is_contiguous(memory_format=torch.channels_last)
    and not t.is_contiguous(),
    "sliced": lambda t: not t.is_contiguous(),
    "offset": lambda t: t.storage_offset() > 0,
    "neg_view": lambda t: t.is_neg() and t.is_contiguous(),
    "conj_imag": lambda t: t.is_neg(),
    "overlapping": lambda t: len(set(_addresses(t))) < t.numel(),
}


def _addresses(t):
    """The storage offset of every element of t."""
    offsets = torch.zeros((), dtype=torch.long)
    for size, stride in zip(t.shape, t.stride()):
        offsets = offsets.unsqueeze(-1) + torch.arange(size) * stride
    return (offsets + t.storage_offset()).flatten().tolist()


@pytest.mark.parametrize("layout", cases.LAYOUTS)
def test_layouts_are_what_they_say(layout):
    tspec = cases.TensorSpec((2, 3, 4, 5), "float32", layout=layout, seed=3)
    tensor = eval(tspec.expression(), {"torch": torch})
    assert tensor.shape == (2, 3, 4, 5) and tensor.dtype == torch.float32
    assert tspec.written_layout == layout
    assert LAYOUT_PROPERTIES[layout](tensor), (layout, tensor.stride())


@pytest.mark.parametrize("dims,fits", [
    ((2 ** 63 - 1,), True), ((2 ** 63,), False), ((1, 0, 2 ** 62), True),
    ((0, 2 ** 61, 2), True), ((0, 2 ** 62, 2), False), ((2 ** 32, 2 ** 31 - 1), True),
    ((2 ** 32, 2 ** 31), False), ((2 ** 62, 4, 0), False), ((4, 0, 2 ** 62), True),
])
def test_size_arithmetic_is_exact(dims, fits):
    """fits() says which result shapes exist, as torch itself does."""
    assert verdicts.fits(dims) is fits
    try:
        torch.empty(dims, dtype=torch.uint8, device="meta")
    except (RuntimeError, TypeError):  # TypeError: a size beyond int64
        assert not fits
    else:
        assert fits
