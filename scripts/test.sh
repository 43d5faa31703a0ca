#!/usr/bin/env bash
# The whole test suite: sets up .venv, builds what changed, then runs three
# passes and reports each, whatever the others did:
#   1. pytest, plain;
#   2. every test that executes kernels on the stand-in, again with the
#      stand-in built under AddressSanitizer (a kernel reading or writing
#      outside its tensors aborts);
#   3. the CPU tests and the fuzz suite with both product modules' host code
#      (front functions, CPU implementations, bindings, CUDA host functions)
#      under AddressSanitizer and UndefinedBehaviorSanitizer.
# The fuzz suite (tests/test_fuzz.py) runs for about a minute in passes 1 and
# 3; scripts/fuzz.sh runs it longer.
# A sanitizer's report goes to build/logs and is printed after its pass, so
# pytest's output capture cannot swallow it. Arguments go to pytest and skip
# the sanitizer passes, e.g.
#   scripts/test.sh tests/test_sincos.py -k float8
# On a machine with an NVIDIA GPU, `scripts/test.sh --gpu` runs only the
# tests of the real CUDA kernels (the "cuda" target; skipped elsewhere).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$SECONDS
# What the plain tests need; the sanitizer variants are built below, while the
# plain pass runs.
scripts/build.sh product standin
py=.venv/bin/python

if [ "${1:-}" = "--gpu" ]; then
  shift
  exec "$py" -m pytest -m gpu "$@"
fi
if [ $# -gt 0 ]; then
  exec "$py" -m pytest "$@"
fi

logs="$root/build/logs"
mkdir -p "$logs"
failed=()

# run_pass <name> <command...>: runs one pass; a non-zero exit or a sanitizer
# report in build/logs/<name>.* marks it failed.
run_pass() {
  local name="$1" status=0 pass_start=$SECONDS
  shift
  rm -f "$logs/$name".*
  echo
  echo "== $name"
  "$@" || status=$?
  echo "== $name: $((SECONDS - pass_start)) s"
  local reports=("$logs/$name".*)
  if [ -e "${reports[0]}" ]; then
    # The logs may also hold warnings (ASan's note on makecontext); only an
    # error report fails the pass.
    grep -v "ASan doesn't fully support makecontext" "${reports[@]}" || true
    if grep -q -E "ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer)|runtime error:" \
        "${reports[@]}"; then
      echo "== $name: sanitizer report above"
      status=1
    fi
  fi
  if [ "$status" -ne 0 ]; then failed+=("$name (exit $status)"); fi
}

# libstdc++ is preloaded with the sanitizer runtime so that its exception
# interceptor finds the real __cxa_throw.
sanitized() {  # sanitized <log name> <command...>
  local name="$1"
  shift
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$logs/$name" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/$name" \
    "$@" 2> >(grep -v "ASan doesn't fully support makecontext" >&2)
}

# Two cores: the sanitizer variants build (one compile job) while the plain
# pass runs, then the two sanitizer passes run side by side. Each pass keeps
# its own output and is printed whole when it ends.
# test_sanitizers.py reads the sanitizer build, which is still being written
# during the plain pass: it runs in the host-code pass below instead.
echo "build: sanitizer variants, in the background (log: build/logs/build-sanitizers.log)"
( MAX_JOBS=1 scripts/build.sh standin-asan sanitize > "$logs/build-sanitizers.log" 2>&1 ) &
build_pid=$!

# Which instruction-set instances of the CPU layout loops this CPU can run;
# tests/test_cpu_capability.py skips the others, by name.
"$py" tests/test_cpu_capability.py
run_pass "plain" "$py" -m pytest --durations=15 --ignore=tests/test_sanitizers.py

build_status=0
wait "$build_pid" || build_status=$?
cat "$logs/build-sanitizers.log"
if [ "$build_status" -ne 0 ]; then
  failed+=("sanitizer builds (exit $build_status)")
  echo
  echo "== FAILED: ${failed[*]}"
  exit 1
fi

# The plain pass checked every thread order; here two orders (index and a
# shuffle) keep the sanitizer pass within a few minutes.
stand_in_asan() {
  sanitized "stand-in-asan" \
    env TESSARN_STANDIN_ONLY=1 TESSARN_STANDIN_ORDERS="index,shuffle:1" \
    PYTHONPATH="$root/build/standin-asan" \
    "$py" -m pytest -p no:cacheprovider --durations=15
}

# -P keeps the working directory off sys.path, so `tessarn` is the package in
# build/sanitize. Tests that read build products of the full build (device
# code, wheel, typing) or run kernels on the stand-in were covered above;
# benchmarks measure nothing under a sanitizer.
# The fuzz suite's worker here loads the sanitized product modules and the
# stand-in built with AddressSanitizer.
cpu_asan_ubsan() {
  sanitized "cpu-asan-ubsan" \
    env TESSARN_SANITIZED_PRODUCT=1 PYTHONPATH="$root/build/sanitize" \
    TESSARN_FUZZ_PYTHONPATH="$root/build/standin-asan" \
    "$py" -P -m pytest -p no:cacheprovider --durations=15 \
    --ignore=tests/test_module.py --ignore=tests/test_kernel_resources.py \
    --ignore=tests/test_wheel.py --ignore=tests/test_typing.py \
    --ignore=tests/test_benchmark_report.py --ignore=tests/tooling tests
}

# run_side_by_side <name> <function> <name> <function>: both passes at once,
# each into its own file, printed and judged (as run_pass does) in turn.
run_side_by_side() {
  local names=("$1" "$3") fns=("$2" "$4") pids=() k
  for k in 0 1; do
    ( failed=()
      run_pass "${names[$k]}" "${fns[$k]}"
      printf '%s\n' "${failed[@]}" > "$logs/failed-${names[$k]}.txt" ) \
      > "$logs/out-${names[$k]}.txt" 2>&1 &
    pids+=($!)
  done
  for k in 0 1; do
    wait "${pids[$k]}" || true
    cat "$logs/out-${names[$k]}.txt"
    while IFS= read -r line; do
      if [ -n "$line" ]; then failed+=("$line"); fi
    done < "$logs/failed-${names[$k]}.txt"
  done
}

run_side_by_side "stand-in-asan" stand_in_asan "cpu-asan-ubsan" cpu_asan_ubsan

echo
echo "== elapsed: $((SECONDS - start)) s in all"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
echo "== all passes succeeded"
