#!/usr/bin/env bash
# --record FILE with the real binary, started as a normal user: a path it
# cannot write is refused before any window; the file is made with the
# user's umask and replaces one that was there; Ctrl+C, SIGTERM and SIGHUP leave a
# complete file, SIGKILL one that still parses. Where a virtual X server and
# xdotool are at hand, a real move (X 5 cw, Y 3 ccw) is made through the
# window's own controls and read back, by the parser below and, where it is
# installed, by sigrok-cli's stepper_motor decoder.
# The file is read by a small VCD parser of this script's own (awk), never by
# the writer's code.
# Usage: record_test.sh PATH/TO/trevask
set -u
program=$1
failures=0
skipped=()
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../support/normal_user.sh
source "$(dirname "$0")/../support/normal_user.sh"
normal_user "$work" "$program"
out=$work/out
mkdir -m 777 "$out"

fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}
pass() { echo "ok   $*"; }

# vcd_summary FILE: parses FILE as a VCD and prints, on one line,
#   ok=1|0 closed=1|0 x_steps=N x_dir=L y_steps=N y_dir=L
# where a step is a falling edge of the STEP wire (the drivers' edge as
# sent) and *_dir the DIR level at the last of them; ok=0 with the reason
# when the file breaks the format (no header end, a time going back, an
# unknown identifier, a value that is not 0, 1 or x).
vcd_summary() {
    awk '
    function bad(why) { if (ok) { ok = 0; reason = why } }
    BEGIN { ok = 1; header = 1; last = -1; closed = 0 }
    header && $1 == "$var" { name[$4] = $5; next }
    header && $1 == "$enddefinitions" { header = 0; next }
    header { next }
    $1 == "$comment" { incomment = 1; tail = 1; next }
    incomment { if ($1 == "$end") incomment = 0; if ($0 ~ /Recording closed/) closed = 1; next }
    $1 == "$dumpvars" || $1 == "$end" { if (tail) bad("a value after the closing comment"); next }
    /^#[0-9]+$/ {
        if (tail) bad("a time after the closing comment")
        t = substr($1, 2) + 0
        if (t <= last) bad("time " t " after " last)
        last = t; next
    }
    /^[01xX]./ {
        v = substr($1, 1, 1); id = substr($1, 2)
        if (!(id in name)) { bad("unknown identifier " id); next }
        n = name[id]
        if (n == "x_step" && level[n] == "1" && v == "0") { xs++; xd = level["x_dir"] }
        if (n == "y_step" && level[n] == "1" && v == "0") { ys++; yd = level["y_dir"] }
        level[n] = v; next
    }
    NF > 0 { bad("line " NR ": " $0) }
    END {
        if (header) bad("no $enddefinitions")
        printf "ok=%d closed=%d x_steps=%d x_dir=%s y_steps=%d y_dir=%s%s\n", ok, closed, xs, xd, ys, yd,
            ok ? "" : " (" reason ")"
    }' "$1"
}

# start_up NAME COMMAND...: COMMAND (the program, as the normal user) in the
# background on the offscreen platform, stderr to $work/err; sets pid once
# its window is up (its recording and timer threads running), or fails.
start_up() {
    local name=$1
    shift
    (umask 027 && exec env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" "$@") 2>"$work/err" &
    pid=$!
    for _ in $(seq 100); do
        if grep -qx 'trevask record' /proc/"$pid"/task/*/comm 2>/dev/null &&
            grep -qx 'trevask timer' /proc/"$pid"/task/*/comm 2>/dev/null; then return 0; fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "$name: the window never came up"
    cat "$work/err"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 1
}

# stop_with NAME SIGNAL EXPECTED_STATUS: sends SIGNAL to the program
# start_up started; fails unless it ends with EXPECTED_STATUS.
stop_with() {
    local name=$1 signal=$2 expected=$3
    kill -"$signal" "$pid"
    wait "$pid"
    local status=$?
    [[ $status -eq $expected ]] || fail "$name: exit status $status, expected $expected"
}

# run_until_signal NAME SIGNAL EXPECTED_STATUS FILE: the program on the
# offscreen platform, recording to FILE, sent SIGNAL once its window is up.
run_until_signal() {
    local name=$1 signal=$2 expected=$3 file=$4
    start_up "$name" "${user_prefix[@]}" "$user_program" --simulate --record "$file" || return 1
    sleep 1.5 # a status poll or more into the file
    stop_with "$name" "$signal" "$expected"
    return 0
}

# --- A path that cannot be written: refused before any Qt object (no display is offered).
locked=$work/locked
mkdir -m 755 "$locked"
# refusal NAME PATH REASON [SHOWN_PATH]: refused at once (an open that
# waits is cut short), the path shown as SHOWN_PATH where given; under a
# German locale, whose words the program must not take.
refusal() {
    local name=$1 path=$2 reason=$3 shown=${4-$2}
    env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" LANG=de_DE.UTF-8 \
        timeout 20 "${user_prefix[@]}" "$user_program" --simulate --record "$path" >"$work/out.txt" 2>"$work/err" </dev/null
    local status=$?
    local expected="trevask: cannot record to $shown: $reason"
    if [[ $status -eq 1 && "$(cat "$work/err")" == "$expected" && ! -s "$work/out.txt" ]]; then
        pass "$name"
    else
        fail "$name: status $status, stderr: $(cat "$work/err")"
    fi
}
# The directory is the test's: root's (the program runs as nobody), or this
# user's with write taken away.
[[ $EUID -eq 0 ]] || chmod 555 "$locked"
if [[ $EUID -eq 0 || ! -w $locked ]]; then
    refusal "a directory the user cannot write" "$locked/move.vcd" "Permission denied"
    [[ -e $locked/move.vcd ]] && fail "the refused file was made"
else
    skipped+=("the permission refusal: this user can write everywhere")
fi
refusal "a directory that does not exist" "$out/no/such/move.vcd" "No such file or directory"
refusal "a directory as the file" "$out" "Is a directory"
refusal "a path with a newline, shown on one line" "$out/no"$'\n'"such/move.vcd" "No such file or directory" \
    "$out/no\\nsuch/move.vcd"
mkfifo -m 666 "$out/nobody-reads"
refusal "a FIFO that no program reads" "$out/nobody-reads" \
    "it is a FIFO that no program reads; start the program that reads it first, then Trevask"

# --- Two programs recording to one file: the second is refused, naming the
# first, and the first one's file stays whole.
file=$out/same.vcd
if start_up "a file recorded to twice" "${user_prefix[@]}" "$user_program" --simulate --record "$file"; then
    first=$pid
    refusal "a file another program records to" "$file" \
        "process $first is recording to it (it holds the file's lock); end that recording first, or record to another file"
    pid=$first
    sleep 0.5
    stop_with "the first of two recordings" TERM 143
    summary=$(vcd_summary "$file")
    [[ $summary == "ok=1 closed=1 "* ]] && pass "the first of two recordings keeps its file whole" ||
        fail "the first of two recordings: $summary"
fi

# --- A reader that goes away: the recording stops as on a full disk, the
# program goes on and ends as asked, never of SIGPIPE (exit 141).
# A FIFO read by `head -c 200`, opened read-write so that it is a reader
# before the program starts, and the program's own standard output read by
# `head -c 1000` (a pipe the normal user made, as a shell of theirs would).
fifo=$out/leaving
mkfifo -m 666 "$fifo"
head -c 200 <>"$fifo" >"$work/fifo-head" &
reader=$!
for _ in $(seq 50); do [[ $(readlink /proc/$reader/fd/0 2>/dev/null) == "$fifo" ]] && break; sleep 0.1; done
# shellcheck disable=SC2016
stdout_piped='exec > >(head -c 1000 >"$1"); exec "$0" --simulate --record /dev/stdout'
for how in fifo stdout; do
    if [[ $how == fifo ]]; then
        name="a FIFO's reader that leaves after 200 bytes"
        start_up "$name" "${user_prefix[@]}" "$user_program" --simulate --record "$fifo" || continue
        kept=$work/fifo-head
        wanted=200
    else
        name="standard output's reader that leaves after 1000 bytes"
        start_up "$name" "${user_prefix[@]}" bash -c "$stdout_piped" "$user_program" "$out/stdout-head" || continue
        kept=$out/stdout-head
        wanted=1000
    fi
    sleep 2 # the reader gone, and a status poll's batch or the closing written after it
    if kill -0 "$pid" 2>/dev/null; then
        stop_with "$name" TERM 143
        size=$(stat -c %s "$kept")
        [[ $size -eq $wanted ]] && pass "$name: the program goes on, ends as asked" ||
            fail "$name: the reader got $size bytes"
    else
        wait "$pid"
        fail "$name: the program ended by itself, status $?, stderr: $(cat "$work/err")"
    fi
done
wait "$reader" 2>/dev/null

# --- SIGTERM, Ctrl+C, SIGKILL; the umask and a file replaced.
file=$out/term.vcd
if run_until_signal "SIGTERM" TERM 143 "$file"; then
    summary=$(vcd_summary "$file")
    [[ $summary == "ok=1 closed=1 "* ]] && pass "SIGTERM leaves a complete file" || fail "SIGTERM: $summary"
    mode=$(stat -c %a "$file")
    [[ $mode == 640 ]] && pass "made with the umask (027: 640)" || fail "mode $mode under umask 027"
fi
file=$out/int.vcd
printf 'an older file, much longer than nothing %.0s' $(seq 400) >"$file"
chmod 666 "$file"
[[ $EUID -eq 0 ]] && chown 65534:65534 "$file"
if run_until_signal "Ctrl+C" INT 130 "$file"; then
    summary=$(vcd_summary "$file")
    [[ $summary == "ok=1 closed=1 "* ]] && pass "Ctrl+C leaves a complete file" || fail "Ctrl+C: $summary"
    grep -q 'an older file' "$file" && fail "the older file's text is still there"
    mode=$(stat -c %a "$file")
    [[ $mode == 666 ]] && pass "an existing file replaced in place, as > does" || fail "replaced file's mode $mode"
fi
# The terminal it was started from closing (SIGHUP) ends it as SIGTERM does.
file=$out/hup.vcd
if run_until_signal "SIGHUP" HUP 129 "$file"; then
    summary=$(vcd_summary "$file")
    [[ $summary == "ok=1 closed=1 "* ]] && pass "SIGHUP leaves a complete file" || fail "SIGHUP: $summary"
fi
file=$out/kill.vcd
if run_until_signal "SIGKILL" KILL 137 "$file"; then
    summary=$(vcd_summary "$file")
    [[ $summary == "ok=1 closed=0 "* ]] && pass "SIGKILL leaves a file that parses" || fail "SIGKILL: $summary"
fi

# --- A real move through the window's controls, on a virtual X server.
# The counts through the arrow controls' keyboard (tools/screenshot.sh does
# the same), Y ccw by a click on its button; then SIGTERM (no window manager
# here to close the window) once the move is over, or mid-move.
# shellcheck disable=SC2016
drive='
set -u
"$@" >/dev/null 2>&1 &
program=$!
window=
for _ in $(seq 1 80); do
    window=$(xdotool search --name "^Trevask\$" 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.25
done
[ -n "$window" ] || { kill -KILL $program; exit 3; }
xdotool windowfocus --sync "$window"
sleep 0.5
xdotool mousemove --window "$window" 160 281 click 1   # Y ccw
sleep 0.2
xdotool mousemove --window "$window" 130 83 click 1    # back to the first count
sleep 0.2
xdotool key --delay 30 shift+Tab shift+Tab  # past the port line, the last in the tab order
xdotool key --delay 5 --repeat "$Y_STEPS" Up
xdotool key --delay 30 shift+Tab
xdotool key --delay 5 --repeat "$X_STEPS" Up
xdotool key --delay 50 Tab Tab Tab Tab Tab space
sleep "$THEN"
kill -"$SIGNAL" $program
wait $program
'
move() {
    local file=$1 x=$2 y=$3 then=$4 signal=$5
    X_STEPS=$x Y_STEPS=$y THEN=$then SIGNAL=$signal timeout 120 xvfb-run -a \
        -s "-screen 0 1024x768x24 -nolisten tcp -ac -noreset" \
        env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" sh -c "$drive" drive \
        "${user_prefix[@]}" "$user_program" --simulate --record "$file"
}
# On X the window goes through Qt's xcb plugin and libxkbcommon, which
# AddressSanitizer's strict string checks refuse (a strndup of a keymap
# name that is not NUL-terminated, as strndup allows) and whose Qt GUI
# ThreadSanitizer cannot see into.
[[ ${TREVASK_SANITIZE-} == *address* ]] && export ASAN_OPTIONS=${ASAN_OPTIONS-}:strict_string_checks=0
if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then
    skipped+=("the moves through the window: xvfb-run or xdotool missing (tools/install-deps.sh test)")
elif [[ ${TREVASK_SANITIZE-} == *thread* ]]; then
    skipped+=("the moves through the window: ThreadSanitizer cannot see Qt GUI's own synchronisation on X")
else
    file=$out/move.vcd
    move "$file" 5 3 2 TERM
    summary=$(vcd_summary "$file")
    if [[ $summary == "ok=1 closed=1 x_steps=5 x_dir=1 y_steps=3 y_dir=0" ]]; then
        pass "X 5 cw, Y 3 ccw: every step in the file"
    else
        fail "X 5 cw, Y 3 ccw: $summary"
    fi
    if command -v sigrok-cli >/dev/null; then
        # The decoder puts each position between one rising STEP edge and
        # the next, so the last one (5, -3) is where its last annotation
        # ends: N steps read as positions 1 .. N-1.
        positions() {
            sigrok-cli -i "$file" -I vcd -P "stepper_motor:step=$1:dir=$2" -A stepper_motor=position 2>&1 |
                sed -n 's/^stepper_motor-1: \(-\{0,1\}[0-9]*\) steps$/\1/p' | tr '\n' ' '
        }
        x=$(positions x_step x_dir)
        y=$(positions y_step y_dir)
        if [[ $x == "1 2 3 4 " && $y == "-1 -2 " ]]; then
            pass "sigrok-cli's stepper_motor decoder reads X to +5 and Y to -3"
        else
            fail "stepper_motor decoder: X '$x', Y '$y'"
        fi
    else
        skipped+=("sigrok-cli's decoder: sigrok-cli not installed (tools/install-deps.sh test)")
    fi
    # mid_move NAME SIGNAL CLOSED WHAT: a 200 x 200 move ended by SIGNAL
    # part-way; the file must parse, closed or not as CLOSED says, with some
    # but not all of the steps.
    mid_move() {
        local name=$1 signal=$2 closed_wanted=$3 what=$4
        file=$out/midmove-$signal.vcd
        move "$file" 200 200 1.5 "$signal"
        summary=$(vcd_summary "$file")
        read -r okay closed xs _ <<<"$summary"
        steps=${xs#x_steps=}
        if [[ $okay == ok=1 && $closed == "closed=$closed_wanted" && $steps -gt 0 && $steps -lt 200 ]]; then
            pass "$name mid-move: $what, $steps of 200 steps in it"
        else
            fail "$name mid-move: $summary"
        fi
    }
    mid_move SIGKILL KILL 0 "the file parses"
    mid_move SIGTERM TERM 1 "a complete file"
fi

# One line the test summary reads, every part left out named on it.
if [[ ${#skipped[@]} -gt 0 ]]; then
    printf -v left_out '%s; ' "${skipped[@]}"
    echo "SKIPPED: ${left_out%; }"
fi
[[ $failures -eq 0 ]] || exit 1
[[ ${#skipped[@]} -eq 0 ]] || exit 77
exit 0
