#!/usr/bin/env bash
# The real binary as a user starts it: its command line (what it prints
# where, and its exit status), and start-up with too few file descriptors.
# For the command line no display is offered (and Qt is pointed at an X
# server that is not there): --help, --version and a refusal must come
# before any Qt object exists.
# Usage: program_start_test.sh PATH/TO/trevask EXPECTED_VERSION [run|skip]
#   skip leaves out the descriptor checks, for a binary built with the
#   undefined-behaviour sanitizer (its type checks need descriptors too).
set -u
program=$1
version=$2
starved=${3:-run}
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR ARG...
check() {
    local name=$1 status=$2 out=$3 err=$4
    shift 4
    env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" "$@" >"$work/out" 2>"$work/err" </dev/null
    local got=$?
    local ok=1
    [[ $got -eq $status ]] || { echo "$name: exit status $got, expected $status"; ok=0; }
    if [[ $out != '*' && "$(cat "$work/out")" != "$out" ]]; then
        echo "$name: stdout was:"; cat "$work/out"; ok=0
    fi
    if [[ "$(cat "$work/err")" != "$err" ]]; then
        echo "$name: stderr was:"; cat "$work/err"; ok=0
    fi
    if [[ $ok -eq 1 ]]; then echo "ok   $name"; else failures=$((failures + 1)); fi
}

check "--version" 0 "trevask $version" "" --version
check "--help" 0 '*' "" --help
grep -q '^Usage: trevask \[OPTION\]\.\.\.$' "$work/out" || { echo "--help: no usage line"; failures=$((failures + 1)); }
for option in --simulate --invert-step --help --version; do
    grep -q -- "$option" "$work/out" || { echo "--help: $option not listed"; failures=$((failures + 1)); }
done
check "unknown option" 2 "" $'trevask: unknown option \'--bogus\'\nTry \'trevask --help\'.' --bogus
check "Qt's -reverse" 2 "" $'trevask: unknown option \'-reverse\'\nTry \'trevask --help\'.' -reverse
check "a word after --simulate" 2 "" $'trevask: unknown option \'now\'\nTry \'trevask --help\'.' --simulate now

# A full standard output is an error, not a silent success.
if [[ -w /dev/full ]]; then
    "$program" --version >/dev/full 2>"$work/err"
    status=$?
    if [[ $status -eq 1 ]] && grep -q 'cannot write to standard output' "$work/err"; then
        echo "ok   --version into a full disk"
    else
        echo "--version >/dev/full: status $status, stderr: $(cat "$work/err")"; failures=$((failures + 1))
    fi
fi

# Out of file descriptors: under a rising open-file limit the program either
# says what it could not make and exits 1, or starts (and is stopped by the
# timeout); it never aborts. Below some limit the dynamic loader itself
# fails, before the program runs. The simulated ports only: no real port is
# touched here.
said_timer=0
limits=$(seq 3 40)
if [[ $starved == skip ]]; then
    echo "skip start-up without descriptors: the sanitizer's own checks need them"
    limits=
    said_timer=1
fi
for limit in $limits; do
    (ulimit -n "$limit" && exec env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
        timeout 3 "$program" --simulate) >"$work/out" 2>"$work/err" </dev/null
    status=$?
    if [[ $status -eq 124 ]]; then
        echo "ok   starts with $limit descriptors"
        break
    elif [[ $status -eq 127 ]] && grep -q 'error while loading shared libraries' "$work/err"; then
        continue
    elif [[ $status -eq 1 ]] && grep -q '^trevask: cannot ' "$work/err"; then
        grep -q '^trevask: cannot create the .* timer: .*Too many open files$' "$work/err" && said_timer=1
        continue
    fi
    echo "with $limit descriptors: exit status $status, stderr:"; cat "$work/err"
    failures=$((failures + 1))
    break
done
if [[ $starved == skip ]]; then
    :
elif [[ $said_timer -eq 1 ]]; then
    echo "ok   a timer without a descriptor is named"
else
    echo "no open-file limit made a timer fail by name"; failures=$((failures + 1))
fi

[[ $failures -eq 0 ]] || { echo "$failures check(s) failed"; exit 1; }
