#!/usr/bin/env bash
# tools/run-window.sh without a display: the program gets a virtual X server
# it can draw on and a private runtime directory; its exit status comes
# back; and however it ends (the program exits, Ctrl+C, SIGTERM, SIGKILL of
# the script) the server is gone afterwards and, but for SIGKILL, so is
# every temporary file.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run_window=$here/../../tools/run-window.sh

for tool in Xvfb xauth xwininfo; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: no '$tool' here (tools/install-deps.sh run test)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The program the script starts: notes its display, checks it can reach it
# and that its runtime directory is as Qt wants it, then waits to be
# killed, or exits with the given status once told to.
program='
echo "$DISPLAY" >"$1.display"
xwininfo -root >/dev/null 2>&1 || exit 41
[ "$(stat -c %a "$XDG_RUNTIME_DIR")" = 700 ] && [ -O "$XDG_RUNTIME_DIR" ] || exit 42
[ "$2" = wait ] && exec sleep 120
i=0
while [ ! -e "$1.go" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
exit "$2"'

server_of() { # the Xvfb started by the script with this pid
    local stat fields
    for stat in /proc/[0-9]*/stat; do
        read -r -a fields 2>/dev/null <"$stat" || continue
        [[ ${fields[1]} == "(Xvfb)" && ${fields[3]} == "$1" ]] && { echo "${fields[0]}"; return 0; }
    done
    return 1
}

# Starts the script in a process group of its own, as a terminal's
# foreground job is, and waits for the program to be up.
start() {
    local name=$1 how=$2
    mkdir -p "$work/$name.tmp"
    set -m
    TMPDIR=$work/$name.tmp "$run_window" sh -c "$program" program "$work/$name" "$how" >"$work/$name.out" 2>&1 &
    pid=$!
    set +m
    for _ in $(seq 1 200); do
        [[ -s $work/$name.display ]] && server=$(server_of "$pid") && return 0
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
}

check_gone() { # name, whether temp files must be gone too
    local name=$1 temp=$2
    for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$server" 2>/dev/null && { fail "$name: the X server $server outlived the script"; kill "$server"; }
    if [[ $temp == yes && -n $(ls -A "$work/$name.tmp") ]]; then
        fail "$name: left $(ls -A "$work/$name.tmp")"
    fi
}

# name | the program's part | signal to send, if any | expected exit
cases=(
    "ExitsCleanly|0||0"
    "StatusComesBack|3||3"
    "CtrlC|wait|INT group|130"
    "Terminated|wait|TERM|143"
    "Killed|wait|KILL|137"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name how signal expected <<<"$row"
    server= sig=
    start "$name" "$how"
    # Xvfb catches SIGINT itself: in the terminal's foreground group it would
    # die at Ctrl+C before the program, which then reports a broken display.
    if [[ -n $server ]] && read -r -a fields 2>/dev/null <"/proc/$server/stat" && [[ ${fields[4]} == "$pid" ]]; then
        fail "$name: the X server is in the program's process group, where Ctrl+C reaches it"
    fi
    : >"$work/$name.go"
    if [[ -n $signal ]]; then
        sig=${signal%% *}
        if [[ $signal == *group ]]; then kill -"$sig" -- "-$pid"; else kill -"$sig" "$pid"; fi
    fi
    # A signal ends it at once, not when the window is closed.
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
        fail "$name: still running 10 s after ${sig:-its program ended}"
        kill -KILL -- "-$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    status=$?
    [[ $status == "$expected" ]] || fail "$name: exit $status, expected $expected; output: $(cat "$work/$name.out")"
    grep -q "virtual X server .*nobody can see.*Ctrl+C stops it" "$work/$name.out" ||
        fail "$name: no line about the virtual X server"
    [[ -n $server ]] || { fail "$name: no X server seen"; continue; }
    check_gone "$name" "$([[ $sig == KILL ]] && echo no || echo yes)"
    # After SIGKILL the program (here a sleep) is left; a real window goes
    # with its server.
    kill -KILL -- "-$pid" 2>/dev/null
done

[[ $failures -eq 0 ]] || exit 1
echo "the virtual X server and its files go with the program, however it ends"
