#!/usr/bin/env bash
# Builds everything with the sanitizers (the ci preset) and runs every test.
# Exits non-zero on any failure; the last line is CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" test
cd "$root"
jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=build/ci/ctest.log
set +e
ctest --preset ci -j "$jobs" >"$log" 2>&1
status=$?
set -e
# Passing tests are one line each; show everything else (failures come with their output).
grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ *Start +[0-9]+: |^Test project |^ *$' "$log" | grep -vE 'tests passed, [0-9]+ tests failed out of' || true
grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1 || echo "ctest did not run (status $status)"
exit "$status"
