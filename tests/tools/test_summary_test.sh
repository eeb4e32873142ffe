#!/usr/bin/env bash
# tools/test-summary.sh on a JUnit file in ctest's format: counts, the
# reason each kind of skip gives (GoogleTest's message, a script's
# "SKIPPED:" line, none, disabled), XML escapes undone, and output of tests
# that passed or failed never taken for a reason.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
summary=$here/../../tools/test-summary.sh

expected='Skipped (needs CAP_SYS_NICE <root> & "rtprio"):
    Priorities/Case.Applied/FifoMax
    Priorities/Case.Applied/FifoMin
Skipped (no '"'"'qemu-system-x86_64'"'"' here):
    emulated_pc_ports
Skipped (no reason given):
    Quiet.SkipsWithoutSaying
Disabled in the code:
    RealTimer.ReportLatenessAt10ms
Failed:
    PpdevPort/Refusal.Fails/MissingDevice
    package_test
tests: 1 passed, 2 failed, 4 skipped, out of 7; 1 disabled'

actual=$("$summary" "$here/results.xml")
if [[ $actual != "$expected" ]]; then
    echo "summary differs; expected, then actual:"
    echo "$expected"
    echo "--"
    echo "$actual"
    exit 1
fi

# The total is ctest's own: a project with a passing, a skipped, a disabled
# and a failing test, run by this machine's ctest, and its "out of N"
# against the summary's.
work=$(mktemp -d "${TMPDIR:-/tmp}/trevask-summary.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(summary NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "exit 0")
add_test(NAME skips COMMAND sh -c "echo 'SKIPPED: a reason'; exit 77")
add_test(NAME disabled COMMAND sh -c "exit 0")
add_test(NAME fails COMMAND sh -c "exit 1")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
PROJECT
cmake -S "$work" -B "$work/build" >/dev/null
# (ctest fails: one test does.)
ctest_output=$(ctest --test-dir "$work/build" --output-junit "$work/results.xml" 2>&1) || true
ctest_total=$(sed -n 's/.* out of \([0-9]*\)$/\1/p' <<<"$ctest_output")
summary_line=$("$summary" "$work/results.xml" | tail -n 1)
if [[ $summary_line != "tests: 1 passed, 1 failed, 1 skipped, out of $ctest_total; 1 disabled" ]]; then
    echo "ctest counted $ctest_total tests; the summary says: $summary_line"
    exit 1
fi

# No file (ctest stopped early): said, and not taken for a clean run.
if "$summary" "$here/no-such-results.xml" >/dev/null; then
    echo "a missing results file was read as a run"
    exit 1
fi
echo "summary as expected"
