#!/usr/bin/env bash
# The real program started short of threads, at every step of its start:
# each start either ends within seconds with one line of its own on stderr
# and exit 1, or opens its window whole; none may wait for ever for a thread
# that never started (the toolkit's accessibility bridge did, inside the
# first label it drew).
# - As a normal user at a process limit of 3 (RLIMIT_NPROC, which the
#   kernel does not enforce for root).
# - With the N-th thread the process asks for failing, N = 1, 2, ... (the
#   preloaded tests/support/thread_failure.cpp), on a virtual X server with
#   a session bus and the accessibility bridge on, as on a desktop, until a
#   start gets all it asks for.
# Usage: thread_shortage_test.sh PATH/TO/trevask PATH/TO/libthread_failure.so
set -u
program=$1
failing_library=$2
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../support/normal_user.sh
source "$(dirname "$0")/../support/normal_user.sh"
normal_user "$work" "$program"
install -m 755 "$failing_library" "$work/libthread_failure.so"

fail() {
    echo "$*"
    failures=$((failures + 1))
}
# one_line FILE: the file holds exactly one line, the program's own.
one_line() {
    [[ $(wc -l <"$1") -eq 1 ]] && grep -q '^trevask: cannot ' "$1"
}

# --- At the process limit. The limit counts every process of the user,
# and other tests run as the same user meanwhile; a sanitizer's runtime
# starts threads of its own before main(), which the limit refuses first.
if [[ -n ${TREVASK_SANITIZE-} ]]; then
    echo "skip at a process limit of 3: a sanitizer's runtime starts threads of its own first"
else
    (exec timeout 20 env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" \
        "${user_prefix[@]}" prlimit --nproc=3:3 "$user_program" --simulate) </dev/null >/dev/null 2>"$work/err"
    status=$?
    if [[ $status -eq 1 ]] && one_line "$work/err" && grep -q 'ulimit -u' "$work/err"; then
        echo "ok   at a process limit of 3: one line and exit 1"
    else
        fail "at a process limit of 3: exit status $status (124: still waiting after 20 s), stderr: $(cat "$work/err")"
    fi
fi

# --- The N-th thread failing.
if [[ -n ${TREVASK_SANITIZE-} ]]; then
    echo "skip the N-th thread failing: a sanitizer's runtime must come first among preloaded libraries"
elif ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
    fail "the N-th thread failing: xvfb-run or dbus-run-session missing (tools/install-deps.sh test)"
else
    # start N: the program with its N-th thread failing; prints "exit S"
    # once it ended by itself within 20 s, or "window" when its three timers
    # ran and it was stopped.
    start() {
        timeout 60 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -ac -noreset" \
            env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" dbus-run-session -- \
            env ERR="$ERR" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LD_PRELOAD="$work/libthread_failure.so" TREVASK_FAIL_THREAD="$1" \
            sh -c '
                "$@" </dev/null >/dev/null 2>"$ERR" &
                program=$!
                for _ in $(seq 200); do
                    if ! kill -0 $program 2>/dev/null; then wait $program; echo "exit $?"; exit 0; fi
                    names=$(cat /proc/$program/task/*/comm 2>/dev/null)
                    if [ "$(echo "$names" | grep -cx "trevask timer")" = 3 ] && echo "$names" | grep -qx QDBusConnection; then
                        kill $program; wait $program 2>/dev/null; echo window; exit 0
                    fi
                    sleep 0.1
                done
                kill -KILL $program; echo "still starting after 20 s"' start "$user_program" --simulate
    }
    after_own_check=0
    before=$failures
    for n in $(seq 1 40); do
        outcome=$(ERR=$runtime/err start "$n")
        cp "$runtime/err" "$work/err" 2>/dev/null || : >"$work/err"
        if [[ $outcome == window ]]; then
            # The failing thread was one the start does without, or none
            # was left to fail: the window came up whole.
            grep -q 'Thread creation error' "$work/err" && fail "thread $n failing: the toolkit's warning, yet a window"
            [[ $n -gt 7 ]] && break
        elif [[ $outcome == "exit 1" ]] && one_line "$work/err"; then
            grep -q 'threads the window needs' "$work/err" || after_own_check=$((after_own_check + 1))
        else
            fail "thread $n failing: $outcome, stderr: $(head -c 300 "$work/err")"
        fi
    done
    [[ $n -lt 40 ]] || fail "still no whole window with thread 40 failing"
    # The start's own check catches the first ones; the toolkit's and the
    # timers' own threads come after it and must end the start as well.
    if [[ $after_own_check -ge 2 && $failures -eq $before ]]; then
        echo "ok   the N-th thread failing, N = 1 to $n: each start ends with one line and exit 1, or opens whole"
    elif [[ $after_own_check -lt 2 ]]; then
        fail "the N-th thread failing: only $after_own_check failures after the start's own check (expected the toolkit's and the timers')"
    fi
fi

[[ $failures -eq 0 ]] || { echo "$failures check(s) failed"; exit 1; }
