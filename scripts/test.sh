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
# The fuzz suite (tests/tooling/test_fuzz.py) runs for about a minute in
# passes 1 and 3; scripts/fuzz.sh runs it longer.
# Each pass spreads its tests over the machine's cores (pytest-xdist worker
# processes; see "Workers" below) and then checks that it ran exactly the tests
# a serial collection of the same pass lists.
# A sanitizer's report goes to build/logs and is printed after its pass, so
# pytest's output capture cannot swallow it. Arguments go to pytest and skip
# the sanitizer passes, e.g.
#   scripts/test.sh tests/vision/test_sincos.py -k float8
# On a machine with an NVIDIA GPU, `scripts/test.sh --gpu` runs only the
# tests of the real CUDA kernels (the "cuda" target; skipped elsewhere).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$SECONDS
# What the plain tests need, one compile job a core (nothing else runs yet);
# the sanitizer variants are built below, while the plain pass runs.
MAX_JOBS="${MAX_JOBS:-$(nproc)}" scripts/build.sh product standin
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

# Workers. A pass runs its tests in worker processes (pytest-xdist), so the
# stand-in's thread order, which is process-global, and the sanitizer runtimes
# are each worker's own; every test draws from the seed of its own id
# (tests/conftest.py), whichever worker runs it. While the plain pass runs,
# the sanitizer variants build with `build_jobs` compile jobs on the other
# cores; then the two sanitizer passes share the cores. A worker needs memory
# as well as a core: about 1 GiB in the plain pass, 2 GiB under the
# sanitizers, besides the 6 GiB the fuzz suite's worker process may take
# (more workers than the memory holds get killed). With one worker
# a pass runs in pytest's own process, as on a 2-core machine: one core for
# the plain pass and one for the build, then one for each sanitizer pass.
cores=$(nproc)
build_jobs=$(( cores >= 8 ? 3 : 1 ))
# workers_for <cores> <GiB a worker>: one a core and per that much of the
# memory available now, less the fuzz worker's, at least one.
workers_for() {
  local by_memory
  by_memory=$(( ($(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo) - 6) / $2 ))
  local n=$(( $1 < by_memory ? $1 : by_memory ))
  echo $(( n > 1 ? n : 1 ))
}
plain_workers=$(workers_for $(( cores - build_jobs )) 1)
echo "workers: $cores cores: plain pass $plain_workers, sanitizer builds $build_jobs jobs meanwhile"

# run_pass <name> <workers> <pytest arguments...>: runs one pass, in that many
# worker processes, each with one torch thread (the workers fill the cores;
# the project's own CPU code runs on the calling thread anyway), or in pytest's
# own process for one worker. A non-zero exit, a sanitizer report in
# build/logs/<name>.*, or a parallel run whose tests are not those of a serial
# collection of the same arguments marks it failed. The array `with` holds
# what goes before the interpreter (an environment), `python_flags` the
# interpreter's options.
with=()
python_flags=()
run_pass() {
  local name="$1" workers="$2" status=0 pass_start=$SECONDS
  shift 2
  rm -f "$logs/$name".* "$logs/ids-$name".*
  echo
  echo "== $name"
  if [ "$workers" -gt 1 ]; then
    "${with[@]}" "$py" "${python_flags[@]}" -m pytest --collect-only -q "$@" \
      > "$logs/ids-$name.collected" 2>&1 \
      || { cat "$logs/ids-$name.collected"; status=1; }
    "${with[@]}" env OMP_NUM_THREADS=1 TESSARN_RAN_IDS="$logs/ids-$name.ran" \
      "$py" "${python_flags[@]}" -m pytest -n "$workers" --dist loadgroup --durations=15 "$@" \
      || status=$?
  else
    "${with[@]}" "$py" "${python_flags[@]}" -m pytest --durations=15 "$@" || status=$?
  fi
  echo "== $name: $((SECONDS - pass_start)) s"
  if [ "$workers" -gt 1 ]; then
    if [ ! -e "$logs/ids-$name.ran" ]; then
      echo "== $name: no list of the tests run"
      status=1
    elif grep '::' "$logs/ids-$name.collected" | sort | diff - "$logs/ids-$name.ran" \
        > "$logs/ids-$name.diff"; then
      echo "== $name: $workers workers ran the $(wc -l < "$logs/ids-$name.ran") tests of a" \
           "serial collection"
    else
      echo "== $name: the tests run differ from a serial collection (< serial, > run):"
      head -20 "$logs/ids-$name.diff"
      status=1
    fi
  fi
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

# sanitized <log name>: the environment of a sanitizer pass, for `with`.
# libstdc++ is preloaded with the sanitizer runtime so that its exception
# interceptor finds the real __cxa_throw. The worker processes inherit the
# environment, sanitizer runtime included.
sanitized() {
  with=(env "LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$logs/$1"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/$1" "${@:2}")
}

echo "build: sanitizer variants, in the background (log: build/logs/build-sanitizers.log)"
( MAX_JOBS=$build_jobs scripts/build.sh standin-asan sanitize > "$logs/build-sanitizers.log" 2>&1 ) &
build_pid=$!

# Which instruction-set instances of the CPU layout loops this CPU can run;
# tests/platform/test_cpu_capability.py skips the others, by name.
"$py" tests/platform/test_cpu_capability.py
# The tests marked sanitize_only read the sanitizer builds, still being
# written now: they run in the host-code pass below.
# The tests marked timed compare times: where the plain pass fills every core,
# they run apart, beside the sanitizer passes, which leave cores idle.
if [ "$plain_workers" -gt 1 ]; then
  run_pass "plain" "$plain_workers" -m "not sanitize_only and not timed"
else
  run_pass "plain" 1 -m "not sanitize_only"
fi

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
  sanitized "stand-in-asan" TESSARN_STANDIN_ONLY=1 TESSARN_STANDIN_ORDERS="index,shuffle:1" \
    PYTHONPATH="$root/build/standin-asan"
  run_pass "stand-in-asan" "$standin_workers" -p no:cacheprovider
}

# -P keeps the working directory off sys.path (pytest-xdist's workers take
# the path of the process that starts them), so `tessarn` is the package in
# build/sanitize; tests/conftest.py refuses a run that imported another. Tests marked
# plain_only read build products of the full build (device code, wheel,
# typing) or measure nothing under a sanitizer (benchmarks, the cost model);
# those that run kernels on the stand-in were covered above.
# The fuzz suite's worker here loads the sanitized product modules and the
# stand-in built with AddressSanitizer.
cpu_asan_ubsan() {
  sanitized "cpu-asan-ubsan" TESSARN_SANITIZED_PRODUCT=1 PYTHONPATH="$root/build/sanitize" \
    TESSARN_FUZZ_PYTHONPATH="$root/build/standin-asan"
  python_flags=(-P)
  run_pass "cpu-asan-ubsan" "$host_workers" -p no:cacheprovider -m "not plain_only"
}

timed() {
  run_pass "timed" 1 -m "timed and not sanitize_only"
}

# run_side_by_side <name> <function> ...: the passes at once, each into its
# own file, printed and judged (as run_pass does) in turn.
run_side_by_side() {
  local names=() fns=() pids=() k
  while [ $# -gt 0 ]; do names+=("$1"); fns+=("$2"); shift 2; done
  for k in "${!names[@]}"; do
    ( failed=()
      "${fns[$k]}"
      printf '%s\n' "${failed[@]}" > "$logs/failed-${names[$k]}.txt" ) \
      > "$logs/out-${names[$k]}.txt" 2>&1 &
    pids+=($!)
  done
  for k in "${!names[@]}"; do
    wait "${pids[$k]}" || true
    grep -v "ASan doesn't fully support makecontext" "$logs/out-${names[$k]}.txt" || true
    while IFS= read -r line; do
      if [ -n "$line" ]; then failed+=("$line"); fi
    done < "$logs/failed-${names[$k]}.txt"
  done
}

# The host-code pass has the more work (the fuzz suite's minute among it):
# three workers in five.
sanitizer_workers=$(workers_for "$cores" 2)
standin_workers=$(( sanitizer_workers * 2 / 5 > 1 ? sanitizer_workers * 2 / 5 : 1 ))
host_workers=$(( sanitizer_workers - standin_workers > 1 ? sanitizer_workers - standin_workers : 1 ))
echo
echo "workers: stand-in-asan $standin_workers and cpu-asan-ubsan $host_workers, side by side"
if [ "$plain_workers" -gt 1 ]; then
  run_side_by_side "stand-in-asan" stand_in_asan "cpu-asan-ubsan" cpu_asan_ubsan "timed" timed
else
  run_side_by_side "stand-in-asan" stand_in_asan "cpu-asan-ubsan" cpu_asan_ubsan
fi

echo
echo "== elapsed: $((SECONDS - start)) s in all"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
echo "== all passes succeeded"
