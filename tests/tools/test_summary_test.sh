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
Skipped (disabled in the code):
    RealTimer.ReportLatenessAt10ms
Failed:
    PpdevPort/Refusal.Fails/MissingDevice
    package_test
tests: 1 passed, 2 failed, 5 skipped'

actual=$("$summary" "$here/results.xml")
if [[ $actual != "$expected" ]]; then
    echo "summary differs; expected, then actual:"
    echo "$expected"
    echo "--"
    echo "$actual"
    exit 1
fi

# No file (ctest stopped early): said, and not taken for a clean run.
if "$summary" "$here/no-such-results.xml" >/dev/null; then
    echo "a missing results file was read as a run"
    exit 1
fi
echo "summary as expected"
