#!/usr/bin/env bash
# Starts a window program for `make run`: on the user's display when there
# is one, otherwise on a virtual X server of its own (Xvfb) that nobody can
# see, which is still enough to try a move on the simulated port or to drive
# the window from a script. Whatever ends it (the window closed, Ctrl+C, a
# signal to this script, even SIGKILL), the server goes with it, and so do
# its temporary files except after a SIGKILL.
#
# Usage: tools/run-window.sh PROGRAM [ARG...]
# Exit:  the program's status; 130 after Ctrl+C.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: run-window.sh PROGRAM [ARG...]" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trevask-run.XXXXXX")
server_pid= program_pid=
cleanup() {
    if [[ -n $server_pid ]]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
# A signal to this script (Ctrl+C reaches it with the program; a plain kill
# reaches only the script) ends the program first, then the server.
stop() {
    if [[ -n $program_pid ]]; then
        kill -TERM "$program_pid" 2>/dev/null || true
        wait "$program_pid" 2>/dev/null || true
    fi
    exit "$1"
}
trap cleanup EXIT
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP

# Qt keeps its sockets and locks in XDG_RUNTIME_DIR and warns without a
# usable one (root, su, a chroot, ssh without a login session): it must be
# the user's own, mode 0700.
runtime=${XDG_RUNTIME_DIR:-}
if [[ -z $runtime || ! -d $runtime || ! -O $runtime || $(stat -c %a "$runtime") != 700 ]]; then
    mkdir -m 0700 "$scratch/runtime"
    export XDG_RUNTIME_DIR=$scratch/runtime
fi

# The program runs as a job of this script, which waits for it: a shell
# runs no trap while a command runs in the foreground, so a signal to the
# script alone would wait for the window to be closed.
run_program() {
    "$@" &
    program_pid=$!
    local status=0
    wait "$program_pid" || status=$?
    program_pid=
    return "$status"
}

if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
    run_program "$@" || exit
    exit 0
fi

for tool in Xvfb xauth; do
    command -v "$tool" >/dev/null ||
        { echo "run: no display and no '$tool' (tools/install-deps.sh run installs it)" >&2; exit 1; }
done

# The server lets in only clients that show this cookie. It reads every
# cookie in its file whatever display number the entry names; clients look
# theirs up by number, so their entry is added once the number is known.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export XAUTHORITY=$scratch/Xauthority
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

# -displayfd: the server picks a free display number and writes it once it
# takes clients, so no number is guessed and nothing polls. Xvfb catches
# SIGINT itself, and Ctrl+C reaches every process of the terminal's
# foreground group: in a session of its own the server never sees it, so
# the program ends first and the server after it (cleanup). The
# parent-death signal ends it should this script be killed outright.
ready=$scratch/ready
mkfifo "$ready"
setpriv --pdeathsig TERM -- setsid \
    Xvfb -displayfd 3 -nolisten tcp -auth "$XAUTHORITY" -screen 0 1280x1024x24 \
    3>"$ready" </dev/null >"$scratch/xvfb.log" 2>&1 &
server_pid=$!
display=
read -r display <"$ready" || true
if [[ ! $display =~ ^[0-9]+$ ]]; then
    echo "run: the virtual X server did not start:" >&2
    sed 's/^/    /' "$scratch/xvfb.log" >&2
    exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$display" MIT-MAGIC-COOKIE-1 "$cookie"
export DISPLAY=:$display

echo "run: no display here, so the window is on a virtual X server (DISPLAY=:$display) that nobody can see; Ctrl+C stops it."
run_program "$@" || exit
