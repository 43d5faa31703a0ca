#!/usr/bin/env bash
# The whole test suite: sets up .venv, builds what changed, runs pytest.
# Extra arguments go to pytest, e.g. scripts/test.sh tests/test_sincos.py -k float8
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/build.sh
exec .venv/bin/python -m pytest "$@"
