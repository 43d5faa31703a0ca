#!/usr/bin/env bash
# The fuzz suite for longer than the test suite's minute:
#   scripts/fuzz.sh [SECONDS [SEED]] [pytest args...]
# e.g. scripts/fuzz.sh 600 7, or scripts/fuzz.sh 120 3 -x. Builds what changed
# first. TESSARN_FUZZ_ONLY (a regular expression over entry points such as
# "standin.scan_reorder_cuda") and TESSARN_FUZZ_TIMEOUT work here as in
# tests/tooling/test_fuzz.py; the report with every problem's reproducer is written to
# build/fuzz-SEED.txt unless TESSARN_FUZZ_REPORT names another file.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-600}"
seed="${2:-$RANDOM}"
shift $(( $# < 2 ? $# : 2 ))
scripts/build.sh product standin
echo "fuzz: $seconds s, seed $seed"
TESSARN_FUZZ_SECONDS="$seconds" TESSARN_FUZZ_SEED="$seed" \
TESSARN_FUZZ_REPORT="${TESSARN_FUZZ_REPORT:-$root/build/fuzz-$seed.txt}" \
  exec .venv/bin/python -m pytest -p no:cacheprovider -s \
    "tests/tooling/test_fuzz.py::test_fuzz_every_entry_point" "$@"
