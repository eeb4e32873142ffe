#!/usr/bin/env bash
# The closing lines of a test run, from the JUnit file ctest wrote
# (--output-junit): every test that did not pass, by name, with the reason a
# skipped one gave, then one line that counts them all.
#
#   Skipped (needs CAP_SYS_NICE):
#       Priorities/ThreadPriorityCase.IsWhatTheKernelApplied/FifoMax
#   Failed:
#       PpdevPort/PpdevRefusal.FailsWithTheOsReasonAndKeepsNoDescriptor/MissingDevice
#   Disabled in the code:
#       RealTimer.ReportLatenessAt10ms
#   tests: 210 passed, 1 failed, 11 skipped, out of 222; 1 disabled
#
# A skip's reason is what the test said: GoogleTest's GTEST_SKIP() message
# (the line after "...: Skipped"), or a script's "SKIPPED: reason" line
# before it exited 77. A test disabled in the code is not run and, as in
# ctest's own "out of N", not counted among the tests: it is named and
# counted apart.
#
# Usage: tools/test-summary.sh RESULTS.xml
# Exit:  0 when the file was read, 1 when there is none.
set -euo pipefail

results=${1:?usage: test-summary.sh RESULTS.xml}
if [[ ! -s $results ]]; then
    echo "tests: no results (ctest stopped before it wrote $results)"
    exit 1
fi

awk '
function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
    return s
}
function attribute(line, key,    m) {
    if (match(line, " " key "=\"[^\"]*\"")) {
        m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
        return unescape(m)
    }
    return ""
}
function finish_case() {
    if (name == "") return
    if (status == "run") passed++
    else if (status == "fail") failed_names[++failed] = name
    else if (status == "disabled") disabled_names[++disabled] = name
    else {
        if (why == "") why = (skip_message != "" ? skip_message : "no reason given")
        skipped++
        if (!(why in reason_index)) { reason_index[why] = ++reasons; reason_text[reasons] = why }
        r = reason_index[why]
        reason_names[r] = reason_names[r] "\n    " name
    }
    name = ""
}
/<testcase / {
    finish_case()
    name = attribute($0, "name"); status = attribute($0, "status")
    why = ""; skip_message = ""; after_skipped = 0; in_output = 0
}
# ctest'"'"'s own words for how it saw the skip are no reason.
/<skipped / { skip_message = attribute($0, "message"); if (skip_message ~ /^SKIP_/) skip_message = "" }
{
    line = $0
    if (line ~ /<system-out>/) { in_output = 1; sub(/.*<system-out>/, "", line) }
    if (!in_output) next
    ended = sub(/<\/system-out>.*/, "", line)
    line = unescape(line)
    if (why == "") {
        if (after_skipped && line !~ /^[[:space:]]*$/) {
            why = (line ~ /^\[  SKIPPED \]/) ? "" : line
            after_skipped = 0
        } else if (line ~ /: Skipped$/) {
            after_skipped = 1
        } else if (line ~ /^SKIPPED: /) {
            why = substr(line, 10)
        }
    }
    if (ended) in_output = 0
}
END {
    finish_case()
    for (r = 1; r <= reasons; r++) printf "Skipped (%s):%s\n", reason_text[r], reason_names[r]
    if (disabled) {
        print "Disabled in the code:"
        for (i = 1; i <= disabled; i++) print "    " disabled_names[i]
    }
    if (failed) {
        print "Failed:"
        for (i = 1; i <= failed; i++) print "    " failed_names[i]
    }
    printf "tests: %d passed, %d failed, %d skipped, out of %d", passed, failed, skipped, passed + failed + skipped
    if (disabled) printf "; %d disabled", disabled
    printf "\n"
}
' "$results"
