#!/usr/bin/env bash
# The real binary started where it cannot open its window: one line of its
# own on standard error and exit status 1, none of Qt's own messages. With
# no display named at all, the line says so; with a display that is not
# there, it gives the connection's reason.
# Usage: no_display_test.sh PATH/TO/trevask
set -u
program=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A normal user's start (nobody, when run as root).
# shellcheck source=../support/normal_user.sh
source "$(dirname "$0")/../support/normal_user.sh"
normal_user "$work" "$program"

# refused NAME EXPECTED_STDERR ENV-ARG...: the program, with the environment
# changed as given (env's own -u and NAME=VALUE), ends with status 1 and
# exactly EXPECTED_STDERR, within 10 s.
refused() {
    local name=$1 expected=$2
    shift 2
    timeout 10 env "$@" XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" "$user_program" --simulate \
        >"$work/out" 2>"$work/err" </dev/null
    local status=$?
    if [[ $status -eq 1 && "$(cat "$work/err")" == "$expected" && ! -s "$work/out" ]]; then
        echo "ok   $name"
    else
        echo "$name: exit status $status, stdout: $(cat "$work/out")"$'\n'"stderr:"; cat "$work/err"
        failures=$((failures + 1))
    fi
}

none='trevask: cannot open the window: no display (DISPLAY and WAYLAND_DISPLAY are not set)'
refused "no display, the default platform" "$none" -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
refused "no display, X11 asked for" "$none" -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb
refused "no display, Wayland asked for" "$none" -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=wayland
refused "empty variables are none" "$none" DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=xcb

# A display no server answers on: the highest X display number, whose
# socket a test machine does not have.
display=:32767
if [[ -e /tmp/.X11-unix/X32767 ]]; then
    echo "skip a display that is not there: $display exists here"
else
    refused "a display that is not there" "trevask: cannot open the window: could not connect to display $display" \
        -u WAYLAND_DISPLAY DISPLAY=$display QT_QPA_PLATFORM=xcb
fi

# A platform that needs no display still starts without one.
timeout 3 env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" \
    "$user_program" --simulate >"$work/out" 2>"$work/err" </dev/null
status=$?
if [[ $status -eq 124 ]]; then
    echo "ok   offscreen without a display starts"
else
    echo "offscreen without a display: exit status $status, stderr: $(cat "$work/err")"
    failures=$((failures + 1))
fi

[[ $failures -eq 0 ]]
