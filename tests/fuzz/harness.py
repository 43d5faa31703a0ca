"""The fuzz suite's supervisor: a worker process that makes the calls
(worker.py), fed one generated case at a time (generator.py), and restarted
when a call crashes it or hangs past the timeout, so that a crash or a hang
is reported with the reproducer of the call that caused it.

The worker inherits this process's environment: PYTHONPATH decides which
builds of the modules it imports, and LD_PRELOAD and ASAN_OPTIONS carry a
sanitizer run over to it. TESSARN_FUZZ_PYTHONPATH puts directories in front
for the worker only (a fault-injected build in another tree, say).
"""

import collections
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import time
import traceback
from pathlib import Path

from .cases import dumps, reproducer
from .generator import Generator

TESTS = Path(__file__).resolve().parent.parent
# The worker's module, run from TESTS.
WORKER = "fuzz.worker"


class WorkerFailed(Exception):
    """The worker died (`kind` "crash") or did not answer in time ("hang")."""

    def __init__(self, kind, detail):
        super().__init__(f"{kind}: {detail}")
        self.kind, self.detail = kind, detail


def _env(extra=None):
    env = dict(os.environ)
    paths = [p for p in (os.environ.get("TESSARN_FUZZ_PYTHONPATH", ""), str(TESTS),
                         env.get("PYTHONPATH", "")) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.setdefault("PYTHONFAULTHANDLER", "1")
    if env.get("ASAN_OPTIONS") or "asan" in env.get("LD_PRELOAD", ""):
        # An allocation beyond the limit fails (torch raises) instead of
        # aborting the process or exhausting the machine's memory.
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS", ""),
                                                   "allocator_may_return_null=1",
                                                   "max_allocation_size_mb=6144") if o)
    env.update(extra or {})
    return env


# Where a sanitizer's or the fault handler's report starts in a log.
REPORT_START = re.compile(r"==\d+==ERROR: |runtime error: |Fatal Python error: |"
                          r"terminate called|double free|corrupted|free\(\): ")


def _essence(text, limit=6000):
    """The part of a crashed worker's log that tells what happened: from the
    first sanitizer or fault-handler report on, without the per-case lines,
    the list of extension modules and the sanitizer's shadow-byte tables."""
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if REPORT_START.search(line)),
                 max(0, len(lines) - 60))
    keep, skipping = [], False
    for line in lines[start:]:
        if line.startswith("Shadow bytes around") or line.startswith("Shadow byte legend"):
            skipping = True
        elif skipping and not line.startswith((" ", "\t", "=>")):
            skipping = False
        if skipping or line.startswith(("case ", "Extension modules:")):
            continue
        keep.append(line)
    out = "\n".join(keep)
    return out if len(out) <= limit else out[:limit] + "\n[...]"


def _sanitizer_logs(pid):
    """Reports the sanitizer wrote to files (ASAN_OPTIONS=log_path=...) for a process."""
    texts = []
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        m = re.search(r"(?:^|:)log_path=([^:]+)", os.environ.get(key, ""))
        if m:
            path = Path(f"{m.group(1)}.{pid}")
            if path.exists():
                texts.append(f"--- {path}\n" + path.read_text(errors="replace")[-6000:])
    return "\n".join(texts)


class Worker:
    """One worker process: `launch()` starts it, `ready()` waits for it to
    have imported everything, `call(case)` returns an outcome or raises
    WorkerFailed (after which the process is gone)."""

    def __init__(self, log_path, env):
        self.log_path = Path(log_path)
        self.env = env
        self.proc = None
        self.buffer = b""

    def launch(self):
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log, env=self.env, cwd=str(TESTS), start_new_session=True)
        return self

    def ready(self, timeout):
        return self._read(timeout, "start")

    def _read(self, timeout, what):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while b"\n" not in self.buffer:
                left = deadline - time.monotonic()
                if left <= 0:
                    self.kill()
                    raise WorkerFailed("hang", f"no answer within {timeout:g} s ({what})")
                if not sel.select(left):
                    continue
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    code = self.proc.wait()
                    raise WorkerFailed("crash", self._death(code))
                self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)

    def _death(self, code):
        if code < 0:
            try:
                how = f"killed by {signal.Signals(-code).name}"
            except ValueError:
                how = f"killed by signal {-code}"
        else:
            how = f"exited with status {code}"
        self.log.flush()
        text = self.log_path.read_text(errors="replace")
        logs = _sanitizer_logs(self.proc.pid)
        return f"{how}\n{_essence(text)}" + (f"\n{_essence(logs)}" if logs else "")

    def new_output(self):
        """What the worker wrote to its log since the last call."""
        self.log.flush()
        with open(self.log_path, "rb") as f:
            f.seek(getattr(self, "seen", 0))
            data = f.read()
        self.seen = getattr(self, "seen", 0) + len(data)
        return data.decode(errors="replace")

    def call(self, case, timeout):
        try:
            self.proc.stdin.write((dumps(case) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            code = self.proc.wait()
            raise WorkerFailed("crash", self._death(code)) from None
        return self._read(timeout, case["id"])

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()


# ------------------------------------------------------------------- runs

class Problem:
    def __init__(self, case, kind, detail):
        self.case, self.kind, self.detail = case, kind, detail

    def key(self):
        """Problems of one kind at one entry point are reported together."""
        detail = re.sub(r"[-+]?\d[\d.e+-]*", "#", self.detail.split("\n")[0])[:80]
        return self.case["target"], self.kind, detail

    def text(self):
        notes = ", ".join(self.case.get("notes", ())) or "none"
        return (f"[{self.kind}] {self.case['target']} (case {self.case['id']}; mutations: "
                f"{notes})\n{self.detail}\n--- reproducer (run from tests/):\n"
                f"{reproducer(self.case)}\n")


class FuzzRun:
    """Cases for `seconds`, round robin over the entry points the worker
    offers (restricted to those matching `only`, a regular expression)."""

    def __init__(self, seconds, seed, log_dir, timeout=60.0, only=None, env=None,
                 startup_timeout=600.0):
        self.seconds, self.seed, self.timeout, self.only = seconds, seed, timeout, only
        self.log_dir, self.env = Path(log_dir), _env(env)
        self.startup_timeout = startup_timeout
        self.starts = 0
        self.problems = []
        self.stats = collections.defaultdict(collections.Counter)
        self.classes = collections.Counter()
        self.calls = 0
        self.elapsed = 0.0
        # The last calls made by the current worker, for a crash they caused.
        self.history = collections.deque(maxlen=6)

    def targets(self):
        names = sorted(self.signatures)
        if self.only:
            names = [n for n in names if re.search(self.only, n)]
        return names

    def run(self):
        self.worker = self._launch()
        hello = self.worker.ready(self.startup_timeout)
        # A second worker imports torch meanwhile, to take over at once when
        # a call crashes the first.
        self.standby = self._launch()
        # The budget is for calls: the first start (importing torch) is not in it.
        start = time.monotonic()
        self.modules = hello["modules"]
        self.signatures = hello["targets"]
        generator = Generator(self.seed, self.signatures)
        targets = self.targets()
        counters = collections.Counter()
        try:
            while targets and time.monotonic() - start < self.seconds:
                for target in targets:
                    if time.monotonic() - start >= self.seconds:
                        break
                    try:
                        case = generator.case(target, counters[target])
                    except Exception:
                        case = {"id": f"{self.seed}:{target}:{counters[target]}",
                                "target": target, "tensors": {}, "args": [], "kwargs": {}}
                        self.problems.append(Problem(case, "generator", traceback.format_exc()))
                        continue
                    finally:
                        counters[target] += 1
                    self.one(case)
        finally:
            self.elapsed = time.monotonic() - start
            self.worker.stop()
            self.standby.kill()
        return self

    def _replace_worker(self):
        self.worker, self.standby = self.standby, self._launch()
        self.worker.ready(self.startup_timeout)
        self.history.clear()

    def _confirm(self, case, detail, earlier):
        """A crash made again alone in a fresh worker: either it crashes again,
        or the memory it tripped over was spoilt by an earlier call (a write
        out of bounds shows only when the allocator next looks there)."""
        try:
            self.worker.call(case, self.timeout)
        except WorkerFailed as again:
            self._replace_worker()
            return "crash", again.detail if again.kind == "crash" else detail
        self.history.append(case)
        listing = "\n".join(f"--- earlier call {i + 1} of {len(earlier)}:\n"
                            f"{reproducer(c)}" for i, c in enumerate(earlier))
        return "crash after earlier calls", (
            f"{detail}\nMade again alone, this call does not crash: one of the calls "
            f"before it in the same process most likely wrote out of bounds (the sanitizer "
            f"build names it). The calls before it:\n{listing}")

    def _launch(self):
        self.starts += 1
        return Worker(self.log_dir / f"worker-{self.starts}.log", self.env).launch()

    def one(self, case):
        stats = self.stats[case["target"]]
        self.calls += 1
        stats["calls"] += 1
        began = time.monotonic()
        try:
            outcome = self.worker.call(case, self.timeout)
            stats["ms"] += int(1000 * (time.monotonic() - began))
        except WorkerFailed as failure:
            earlier = list(self.history)
            self._replace_worker()
            kind, detail = failure.kind, failure.detail
            if kind == "crash" and not re.search(r"==\d+==ERROR: ", detail):
                # (A sanitizer's report names the call that did it.)
                kind, detail = self._confirm(case, detail, earlier)
            stats[kind] += 1
            self.problems.append(Problem(case, kind, detail))
            return None
        self.history.append(case)
        said = self.worker.new_output()
        if re.search(r"runtime error: |==\d+==ERROR: ", said):
            # A sanitizer that reports and carries on (UBSan by default).
            outcome = dict(outcome, status="problem",
                           detail=f"the sanitizer reported during the call:\n{_essence(said)}")
        status = outcome["status"]
        stats[status] += 1
        stats[f"verdict {outcome.get('verdict')}"] += 1
        if outcome.get("checked"):
            stats["values checked"] += 1
        if outcome.get("orders"):
            stats["thread orders"] += 1
        if status == "problem":
            self.problems.append(Problem(case, "wrong", outcome["detail"]))
        if status != "skipped":
            for c in case.get("classes", ()):
                self.classes[c] += 1
        return outcome

    # ------------------------------------------------------------ reports

    def grouped(self):
        groups = collections.OrderedDict()
        for p in self.problems:
            groups.setdefault(p.key(), []).append(p)
        return groups

    def summary(self):
        lines = [f"fuzz: {self.calls} calls in {self.elapsed:.0f} s (seed {self.seed}), "
                 f"{len(self.problems)} problems in {len(self.grouped())} groups, "
                 f"{self.starts} worker processes"]
        return "\n".join(lines)

    def report(self):
        lines = [self.summary(), "", "modules: " + json.dumps(self.modules), "",
                 "per entry point: calls, results, refusals, skipped, values checked, "
                 "thread-order reruns, problems"]
        for target in sorted(self.stats):
            s = self.stats[target]
            lines.append(f"  {target}: {s['calls']} calls, {s['result']} results, "
                         f"{s['refused']} refused, {s['skipped']} skipped, "
                         f"{s['values checked']} checked, {s['thread orders']} reordered, "
                         f"{s['problem'] + s['crash'] + s['hang'] + s['crash after earlier calls']} problems, {s['ms'] / 1000:.1f} s")
        lines += ["", "input classes (calls):"]
        lines += [f"  {name}: {count}" for name, count in sorted(self.classes.items())]
        for key, problems in self.grouped().items():
            shortest = sorted(problems, key=lambda p: len(reproducer(p.case)))
            lines += ["", f"=== {len(problems)} x {key[1]} at {key[0]}: {key[2]}"]
            lines += [p.text() for p in shortest[:3]]
        return "\n".join(lines)
