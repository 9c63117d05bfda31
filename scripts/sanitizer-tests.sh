#!/usr/bin/env bash
# Runs the tests of a sanitizer build and fails on any sanitizer report, also one made by a
# program that a test started (the gateway, which the tests run from the same build folder and
# hand these options: test::add_sanitizer_options). Reports go to <build>/sanitizer-reports/:
# AddressSanitizer's and ThreadSanitizer's whole (log_path), and for every report of any kind its
# summary line (report.<pid>, written by every program of the build whatever its environment:
# src/util/sanitizer_reports.cpp). They are printed and counted at the end. UndefinedBehavior-
# Sanitizer's report itself goes to standard error, which ctest shows for a failed test (GCC's
# separate UBSan runtime does not follow log_path). Used by `make test`.
#
#   scripts/sanitizer-tests.sh asan|tsan <build folder> [jobs]
#
# asan: the AddressSanitizer + UndefinedBehaviorSanitizer build, every C++ test and fuzz replay.
# tsan: the ThreadSanitizer build, the tests where threads meet (TELVANE_THREADED_TESTS in
#       tests/CMakeLists.txt; the build has no others).
set -euo pipefail

kind=$1
build=$(cd "$2" && pwd)
jobs=${3:-$(nproc)}
suppressions=$(cd "$(dirname "$0")" && pwd)/sanitizers
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"

# Every finding ends the process (the build also has -fno-sanitize-recover=all).
case $kind in
  asan)
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp"
    ;;
  tsan)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp:log_path=$reports/tsan"
    ;;
  *)
    echo "usage: $0 asan|tsan <build folder> [jobs]" >&2
    exit 2
    ;;
esac

# The C++ tests and the fuzz replays (tests/CMakeLists.txt, fuzz/CMakeLists.txt), not the browser
# and package tests.
labels='^(unit|sim|e2e|fault)$'
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 -L "$labels") || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "==== $report"
    cat "$report"
  done
  echo "$kind: $(cat "$reports"/report.* 2>/dev/null | wc -l) sanitizer report(s), listed above" >&2
  status=1
fi
exit $status
