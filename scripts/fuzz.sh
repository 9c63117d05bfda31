#!/usr/bin/env bash
# Runs each fuzz target of a TELVANE_FUZZ build for a while (see fuzz/README.md). Used by
# `make fuzz`.
#
#   scripts/fuzz.sh <build folder> <seconds per target> <target>... [-- <libFuzzer flags>]
#
# Each target starts from its seeds (fuzz/corpus/<target>/, never written to) and from what earlier
# runs found (<build>/fuzz-runs/<target>/corpus/), with its dictionary (fuzz/<target>.dict). An
# input that fails is saved in <build>/fuzz-runs/<target>/artifacts/; copied into
# fuzz/regressions/<target>/ it becomes a test of `make test`.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  targets+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# A smaller quarantine than the default 256 MiB: one input's frees are caught all the same, and
# the targets run about three times as fast.
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:quarantine_size_mb=32}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=()
for target in "${targets[@]}"; do
  run=$build/fuzz-runs/$target
  mkdir -p "$run/corpus" "$run/artifacts"
  dictionary=()
  [ -f "$source_dir/fuzz/$target.dict" ] && dictionary=(-dict="$source_dir/fuzz/$target.dict")
  echo "== $target: ${seconds}s"
  # A single input that takes 10 s is a hang, and fails like a crash.
  if ! "$build/fuzz/${target}_fuzz" "$run/corpus" "$source_dir/fuzz/corpus/$target" "${dictionary[@]}" \
      -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$run/artifacts/" "$@"; then
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}; the inputs are in $build/fuzz-runs/<target>/artifacts/" >&2
  echo "fuzz: once fixed, copy each into fuzz/regressions/<target>/ so that make test replays it" >&2
  exit 1
fi
