#!/usr/bin/env bash
# Runs ctest on a build tree for `make test`: one short line per result, the
# output of every test that did not pass, and at the end tools/test-summary.sh's
# lines (what was skipped and why, what failed, and the counts).
#
# ctest pads every result line to its longest test name; here the result
# comes first and the name last, unpadded. The "Start" lines, the label
# summary and ctest's list of tests that did not run (the summary says it
# with the reasons) are left out.
#
# Usage: tools/run-tests.sh BUILD_DIR [CTEST_ARG...]
# Exit:  ctest's status.
set -uo pipefail

build=${1:?usage: run-tests.sh BUILD_DIR [CTEST_ARG...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
results=$(cd "$build" && pwd)/Testing/results.xml
rm -f "$results"

ctest --test-dir "$build" --output-on-failure --no-label-summary --output-junit "$results" "$@" 2>&1 |
awk '
    /^Internal ctest changing into directory: / { next }
    /^ *Start +[0-9]+: / { next }
    /^The following tests did not run:$/ { dropping = 1; next }
    dropping && /^\t/ { next }
    dropping && /^$/ { dropping = 0; next }
    { dropping = 0 }
    match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) {
        head = substr($0, 1, RLENGTH); rest = substr($0, RLENGTH + 1)
        sub(/ Test +#[0-9]+: $/, "", head); sub(/^ +/, "", head)
        # name, one space, dots, then the result and the time
        if (match(rest, / \.+ *(   |\*\*\*)/)) {
            name = substr(rest, 1, RSTART - 1); result = substr(rest, RSTART + RLENGTH)
            sub(/^\*+/, "", result)
            if (result ~ /^Not Run \(Disabled\)/) result = "Disabled"
            time = ""
            if (match(result, / +[0-9.]+ sec$/)) {
                time = substr(result, RSTART); result = substr(result, 1, RSTART - 1)
                gsub(/^ +| sec$/, "", time); time = time " s"
            }
            emit(sprintf("%9s %-8s %8s  %s", head, result, time, name))
            next
        }
    }
    { emit($0) }
    # Blank lines are held back until more follows, so that none ends the run.
    function emit(line) {
        if (line == "") { blanks++; return }
        for (; blanks > 0; blanks--) print ""
        print line
        fflush()
    }
'
status=${PIPESTATUS[0]}
echo
"$here/test-summary.sh" "$results" || true
exit "$status"
