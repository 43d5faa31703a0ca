#!/usr/bin/env bash
# Sets up .venv if needed, then builds the variants asked for (all four without
# arguments), each only when it is stale:
#   scripts/build.sh [product] [standin] [standin-asan] [sanitize]
#   product       the extension modules in place (tessarn/_imaging_core, _corelib)
#   standin       the test-only stand-in module (build/standin)
#   standin-asan  the stand-in under AddressSanitizer (build/standin-asan)
#   sanitize      the product modules' host code under ASan+UBSan (build/sanitize)
# A variant is rebuilt when one of the sources it reads, setup.py or the pinned
# requirements (a new torch changes the C++ ABI) is newer than its module; the
# line "build: <variant> (<why>)" says which. Inside a build ninja recompiles
# only what changed, and ccache (installed by setup_env.sh, its cache in
# ~/.cache/ccache, outside the clone) gives a second clone on this machine the
# objects of the first. MAX_JOBS sets the parallel compile jobs (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# One build at a time in this tree: a second caller waits for the first.
mkdir -p build
exec 9>build/.lock
flock 9
scripts/setup_env.sh

py="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"   # ninja from .venv
export CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"
export MAX_JOBS="${MAX_JOBS:-2}"
# Paths under the clone are hashed relative to it, so another clone (CI's)
# hits the same cache entries.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(product standin standin-asan sanitize)

# The sources each variant reads (besides setup.py and requirements.txt).
sources_of() {
  case "$1" in
    product) echo common vision_csrc densora ;;
    standin | standin-asan) echo common vision_csrc densora standin ;;
    sanitize) echo common vision_csrc densora tests/native ;;
  esac
}
module_of() {
  case "$1" in
    product) echo tessarn/_imaging_core.*.so ;;
    standin) echo build/standin/tessarn_standin.*.so ;;
    standin-asan) echo build/standin-asan/tessarn_standin.*.so ;;
    sanitize) echo build/sanitize/tessarn/_imaging_core.*.so ;;
  esac
}

# Why the variant must be built, or nothing when it is up to date.
# (Loading torch for setup.py takes seconds: a fresh variant is skipped.)
stale_reason() {
  local module
  module=$(module_of "$1")
  [ -e "$module" ] || { echo "not built yet"; return; }
  local newer
  # shellcheck disable=SC2046
  newer=$(find setup.py requirements.txt $(sources_of "$1") -newer "$module" -type f \
            -print 2>/dev/null | head -3 | tr '\n' ' ')
  [ -z "$newer" ] || echo "changed: ${newer% }"
}

# build_variant <name> <temp dir> <lib dir or --inplace> [env...]: runs setup.py
# with ninja's [n/m] progress on the terminal and the full log in <temp>.log.
build_variant() {
  local name="$1" temp="$2" lib="$3"
  shift 3
  local out=(--inplace)
  [ "$lib" != "--inplace" ] && out=(--build-lib "$lib")
  local log="$temp.log" status start=$SECONDS
  mkdir -p "$temp"
  rm -f "$temp.status"
  { code=0
    env "$@" "$py" setup.py build_ext --build-temp "$temp" "${out[@]}" 2>&1 || code=$?
    echo "$code" > "$temp.status"; } \
    | tee "$log" \
    | sed -u -n 's|^\(\[[0-9]*/[0-9]*\]\) .* -c \([^ ]*\) .*|  '"$name"' \1 \2|p'
  status=$(cat "$temp.status" 2>/dev/null || echo 1)
  if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "build: $name FAILED after $((SECONDS - start)) s (log: $log)"
    return "$status"
  fi
  grep -i -E 'warning|error' "$log" | grep -v '^\[' || true
  echo "build: $name done in $((SECONDS - start)) s"
}

for target in "${targets[@]}"; do
  reason=$(stale_reason "$target")
  [ -n "$reason" ] || continue
  echo "build: $target ($reason)"
  case "$target" in
    product)
      build_variant product build/temp-tessarn --inplace
      touch tessarn/_*.so ;;
    standin)
      build_variant standin build/temp-standin build/standin TESSARN_BUILD=standin
      touch build/standin/tessarn_standin.*.so ;;
    standin-asan)
      build_variant standin-asan build/temp-standin-asan build/standin-asan \
        TESSARN_BUILD=standin TESSARN_STANDIN_ASAN=1
      touch build/standin-asan/tessarn_standin.*.so ;;
    sanitize)
      build_variant sanitize build/temp-sanitize build/sanitize TESSARN_BUILD=sanitize
      touch build/sanitize/tessarn/_*.so
      # The sanitizer build is importable as the package `tessarn` from
      # build/sanitize: its Python files are those of the tree.
      for f in tessarn/*.py tessarn/*.pyi tessarn/py.typed; do
        [ -e "$f" ] && ln -sfn "$root/$f" "build/sanitize/$f"
      done ;;
    *)
      echo "build: unknown target $target (product, standin, standin-asan, sanitize)" >&2
      exit 2 ;;
  esac
done

site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
printf '%s\n%s\n' "$root" "$root/build/standin" > "$site/tessarn-dev.pth"

# The package's metadata in .venv, as an editable install records it, so that
# importlib.metadata and pip see the package the .pth file makes importable:
# rewritten from setup.py's when setup.py, the README (the long description),
# the license or the version changed.
version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' tessarn/_version.py)
dist="$site/tessarn-$version.dist-info"
if [ ! -f "$dist/METADATA" ] ||
   [ -n "$(find setup.py README.md LICENSE tessarn/_version.py -newer "$dist/METADATA" 2>/dev/null)" ]; then
  rm -rf "$site"/tessarn-*.dist-info
  "$py" setup.py -q dist_info --output-dir "$site" >/dev/null 2>&1 ||
    { echo "build: writing the package metadata failed" >&2; exit 1; }
  echo "uv" > "$dist/INSTALLER"
  printf '{"url": "file://%s", "dir_info": {"editable": true}}\n' "$root" > "$dist/direct_url.json"
  # RECORD: the files that belong to this installation (pip uninstall removes them).
  { (cd "$site" && find "tessarn-$version.dist-info" -type f ! -name RECORD | sort |
       sed 's/$/,,/')
    echo "tessarn-dev.pth,,"
    echo "tessarn-$version.dist-info/RECORD,,"; } > "$dist/RECORD"
  echo "build: package metadata ($dist)"
fi
