#!/usr/bin/env bash
# Takes the README's picture of the Trevask window: starts the program on a
# virtual X server, enters a two-axis move with the keyboard (X 100 steps,
# Y 50 steps), presses Run, waits for the move to end and captures the
# window, so the picture shows real timer labels, a status reading and the
# position readout with the table's position.
#
# Usage: tools/screenshot.sh OUTPUT.png [COMMAND...]
#   QT_SCALE_FACTOR=2 in the environment draws the window twice as large (the
#   virtual screen has room for it).
#   COMMAND starts the program (default: build/trevask); tools/package-check.sh
#   passes one that runs the packaged program inside its chroot.
#
# The program is run with the simulated port only: the script refuses to run
# on a machine that has a kernel parallel port, and it starts the program as
# nobody, never as root, whose start takes direct I/O.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 OUTPUT.png [COMMAND...]" >&2; exit 2; }
output=$1
shift
if [[ $# -eq 0 ]]; then
    set -- "$PWD/build/trevask"
    # The picture shows what a normal user sees, not a root session's port line.
    if [[ $(id -u) -eq 0 ]]; then
        set -- setpriv --reuid=65534 --regid=65534 --clear-groups \
            env HOME=/tmp XDG_RUNTIME_DIR=/tmp "$@"
    fi
fi

for tool in xvfb-run xdotool import; do
    command -v "$tool" >/dev/null || {
        echo "screenshot: '$tool' is missing (tools/install-deps.sh screenshot)" >&2
        exit 1
    }
done
if compgen -G '/dev/parport*' >/dev/null; then
    echo "screenshot: this machine has a parallel port; not starting Trevask here" >&2
    exit 1
fi

mkdir -p "$(dirname "$output")"
output=$(realpath "$output")

# The part that runs on the virtual display. The server takes local clients
# without a cookie (-ac, no TCP), so a program run as another user can draw,
# and does not reset when its last client leaves (-noreset): a reset refuses
# whoever connects meanwhile, and the polling xdotool leaves as the program
# connects.
# The move's counts are entered through the arrow controls' keyboard: from
# the first count box, Shift+Tab reaches the Y arrows, again the X arrows;
# four Tabs on from there is Run.
# shellcheck disable=SC2016
# What the program says is kept and shown should it end or fail to show
# its window: its own one line says why (a start it refused, no display).
drive='
set -eu
said=$(mktemp)
"$@" >"$said" 2>&1 &
program=$!
trap "kill $program 2>/dev/null || true; rm -f \"$said\"" EXIT
what_it_said() { sed "s/^/    /" "$said" >&2; }
window=
for _ in $(seq 1 80); do
    window=$(xdotool search --name "^Trevask\$" 2>/dev/null | head -n 1) || true
    [ -n "$window" ] && break
    if ! kill -0 "$program" 2>/dev/null; then
        status=0
        wait "$program" || status=$?
        echo "screenshot: Trevask exited early (status $status); it said:" >&2
        what_it_said
        exit 1
    fi
    sleep 0.25
done
[ -n "$window" ] || { echo "screenshot: no Trevask window appeared; the program said:" >&2; what_it_said; exit 1; }
# No window manager runs here, so give the window focus ourselves: that is
# the activation a desktop gives a new window.
xdotool windowfocus --sync "$window"
sleep 0.5
xdotool key --delay 30 shift+Tab shift+Tab  # past the port line, the last in the tab order
xdotool key --delay 5 --repeat 50 Up
xdotool key --delay 30 shift+Tab
xdotool key --delay 5 --repeat 100 Up
xdotool key --delay 50 Tab Tab Tab Tab Tab space
# X: 100 steps of two 11 ms ticks, Y: 50 of two 22 ms ticks, about 2.2 s
# each; then a status poll (every 200 ms) for the port line.
sleep 4
import -window "$window" "$OUTPUT"
'
OUTPUT=$output xvfb-run -a -s "-screen 0 2048x1536x24 -nolisten tcp -ac -noreset" \
    env -u QT_QPA_PLATFORM sh -c "$drive" drive "$@"
echo "screenshot: $output"
