#!/usr/bin/env bash
# The real binary as a user starts it: its command line (what it prints
# where, and its exit status), and the process a launcher hands it: too few
# file descriptors, standard descriptors closed, SIGXCPU blocked, a setuid
# or setgid program file.
# For the command line no display is offered (and Qt is pointed at an X
# server that is not there): --help, --version and a refusal must come
# before any Qt object exists.
# Usage: program_start_test.sh PATH/TO/trevask EXPECTED_VERSION [run|skip]
#   skip leaves out the descriptor limit checks, for a binary built with the
#   undefined-behaviour sanitizer (its type checks need descriptors too).
set -u
program=$1
version=$2
starved=${3:-run}
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The window is started as a normal user (nobody, when run as root).
# shellcheck source=../support/normal_user.sh
source "$(dirname "$0")/../support/normal_user.sh"
normal_user "$work" "$program"
# as_user ARG...: execs the program as that user on Qt's offscreen platform,
# with the caller's limits and redirections; in a subshell, so that its pid
# is the program's.
as_user() {
    exec env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" "$user_program" "$@"
}
# as_user_for SECONDS ARG...: the same, stopped after SECONDS (status 124)
# if it is still running then.
as_user_for() {
    local seconds=$1
    shift
    exec timeout "$seconds" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" \
        "$user_program" "$@"
}
# window_up PID: waits until the program has made its window (its timer
# threads run), up to 10 s; fails if it ended first.
window_up() {
    for _ in $(seq 100); do
        grep -qx 'trevask timer' /proc/"$1"/task/*/comm 2>/dev/null && return 0
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
# stop PID: ends a program started in the background.
stop() {
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
fail() {
    echo "$*"
    failures=$((failures + 1))
}

# check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR ARG...
check() {
    local name=$1 status=$2 out=$3 err=$4
    shift 4
    "${root_guard[@]}" env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" "$@" >"$work/out" 2>"$work/err" </dev/null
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
for option in --simulate --invert-step --check-loopback --help --version; do
    grep -q -- "$option" "$work/out" || { echo "--help: $option not listed"; failures=$((failures + 1)); }
done
check "unknown option" 2 "" $'trevask: unknown option \'--bogus\'\nTry \'trevask --help\'.' --bogus
check "Qt's -reverse" 2 "" $'trevask: unknown option \'-reverse\'\nTry \'trevask --help\'.' -reverse
check "a word after --simulate" 2 "" $'trevask: unknown option \'now\'\nTry \'trevask --help\'.' --simulate now

# --check-loopback on the simulated port, with no display (the check opens
# no window), a plug faked as only tests fake one (TREVASK_SIMULATED_PLUG,
# ports/simulated_plug.h): 0 only when every line answers.
# check_loopback NAME PLUG STATUS WORDS ARG...: WORDS a line of its report.
check_loopback() {
    local name=$1 plug=$2 status=$3 words=$4
    shift 4
    if [[ -n $plug ]]; then export TREVASK_SIMULATED_PLUG=$plug; else unset TREVASK_SIMULATED_PLUG; fi
    check "$name" "$status" '*' "" --check-loopback --simulate "$@"
    unset TREVASK_SIMULATED_PLUG
    grep -qxF -- "$words" "$work/out" || fail "$name: no line '$words' in: $(cat "$work/out")"
}
check_loopback "--check-loopback with no plug" "" 1 \
    "Loopback check of the port at 0x378 (simulated (--simulate)): no loopback plug is fitted: no status input followed any data line. Fit a plug wired pin 2 to 15, 3 to 13, 4 to 12, 5 to 10 and 6 to 11, then check again; with one fitted, no data line works: use another port."
check_loopback "--check-loopback with a whole plug" good 0 \
    "Every line answers: D0 to D4 and the five status inputs work."
check_loopback "--check-loopback with BUSY's line stuck" stuck-low=D4 1 \
    "D4 (pin 6 to pin 11, BUSY): stuck low: pin 11 stays low whatever D4 is"
check_loopback "--check-loopback with two lines joined" joined=D0+D2 1 \
    "D2 (pin 4 to pin 12, PAPER OUT): joined to D0 (pin 2): pin 12 follows it too"
# The plug is on --port's base, and the check goes there.
check_loopback "--check-loopback on --port's base" good 0 \
    "Loopback check of the port at 0x278 (simulated (--simulate)):" --port 278
export TREVASK_SIMULATED_PLUG=D9
check "--check-loopback with a plug that is none" 2 "" \
    "trevask: TREVASK_SIMULATED_PLUG: 'D9' is no plug (good, or stuck-high=Dn, stuck-low=Dn, joined=Dn+Dm, joined by commas; n in 0..4)" \
    --check-loopback --simulate
unset TREVASK_SIMULATED_PLUG
check "--check-loopback with --record" 2 "" $'trevask: --record cannot be used with --check-loopback\nTry \'trevask --help\'.' \
    --check-loopback --simulate --record "$work/check.vcd"

# A full standard output is an error, not a silent success.
if [[ -w /dev/full ]]; then
    "${root_guard[@]}" "$program" --version >/dev/full 2>"$work/err"
    status=$?
    if [[ $status -eq 1 ]] && grep -q 'cannot write to standard output' "$work/err"; then
        echo "ok   --version into a full disk"
    else
        echo "--version >/dev/full: status $status, stderr: $(cat "$work/err")"; failures=$((failures + 1))
    fi
fi

# So is a closed one: it is /dev/null by the time --help is printed.
for option in --help --version; do
    "${root_guard[@]}" "$program" "$option" >&- 2>"$work/err"
    status=$?
    if [[ $status -eq 1 ]] && grep -qx 'trevask: cannot write to standard output: Bad file descriptor' "$work/err"; then
        echo "ok   $option to a closed standard output"
    else
        fail "$option >&-: status $status, stderr: $(cat "$work/err")"
    fi
done

# An option is never taken for --record's file: `--record --simulate` wrote
# into a file named "--simulate" and started on the real port.
(cd "$work" && "${root_guard[@]}" env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" --record --simulate \
    >"$work/out" 2>"$work/err" </dev/null)
status=$?
if [[ $status -eq 2 && ! -e $work/--simulate && ! -s $work/out ]] && grep -q "^trevask: option '--record' needs a file, not '--simulate' (name a file that begins with '-' as ./--simulate)$" "$work/err"; then
    echo "ok   --record --simulate is refused and writes nothing"
else
    fail "--record --simulate: status $status, --simulate written: $([[ -e $work/--simulate ]] && echo yes || echo no), stderr: $(cat "$work/err")"
fi

# A word echoed back reaches the terminal escaped and cut: an escape
# sequence typed or pasted as an option is not obeyed, and a long one does
# not fill the screen.
"${root_guard[@]}" "$program" --port $'\e]0;owned\a'"$(printf 'x%.0s' $(seq 10000))" >"$work/out" 2>"$work/err" </dev/null
status=$?
if [[ $status -eq 2 ]] && ! grep -q $'\e' "$work/err" && (( $(wc -c <"$work/err") < 300 )) &&
    grep -q "^trevask: --port: '\\\\e\]0;owned\\\\x07x*\.\.\.' is neither" "$work/err"; then
    echo "ok   a word with an escape sequence is echoed escaped and cut"
else
    fail "an escape sequence as --port's word: status $status, stderr: $(cat -v "$work/err" | head -c 400)"
fi

# `--` ends the options: alone it starts the window as without it; any word
# after it is an operand, and the program takes none.
check "--version, then --" 0 "trevask $version" "" --version --
check "an option after --" 2 "" $'trevask: extra operand \'--version\'\nTry \'trevask --help\'.' -- --version
check "a word after --" 2 "" $'trevask: extra operand \'now\'\nTry \'trevask --help\'.' --simulate -- now
(as_user --simulate --) </dev/null >"$work/out" 2>"$work/err" &
pid=$!
if window_up "$pid"; then
    echo "ok   -- alone starts the window"
else
    fail "--simulate --: no window; stderr: $(cat "$work/err")"
fi
stop "$pid"

# --port: a word that is no address is a usage error; an address with no
# port behind it (0xC011 never is one: not 4-aligned) is refused before any
# window, naming what this machine's kernel has, whatever that is; a good
# one starts the window (simulated: no real port is touched here).
check "--port with no address" 2 "" \
    $'trevask: --port: \'xyz\' is neither a port address in hex (D010, 0xD010) nor /dev/parportN\nTry \'trevask --help\'.' \
    --port xyz
"${root_guard[@]}" env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" --port 0xC011 >"$work/out" 2>"$work/err" </dev/null
status=$?
if [[ $status -eq 2 && ! -s $work/out ]] &&
    grep -Eqx 'trevask: --port: no parallel port at 0xC011 \(the kernel (has .*|drives no parallel port)\)' "$work/err"; then
    echo "ok   --port where no port is"
else
    fail "--port 0xC011: status $status, stdout $(cat "$work/out"), stderr: $(cat "$work/err")"
fi
# --stop-on: a pin that is no status input, or a level that is neither low
# nor high, is a usage error before any window.
stop_on_refusal=" is no stop input: give a status pin, 10, 11, 12, 13 or 15, alone or with :low or :high (PIN alone stops at high)"
check "--stop-on a data pin" 2 "" $'trevask: --stop-on: \'14\''"$stop_on_refusal"$'\nTry \'trevask --help\'.' \
    --stop-on 14
check "--stop-on a level sideways" 2 "" \
    $'trevask: --stop-on: \'10:sideways\''"$stop_on_refusal"$'\nTry \'trevask --help\'.' --stop-on 10:sideways
(as_user --simulate --port 268) </dev/null >"$work/out" 2>"$work/err" &
pid=$!
if window_up "$pid"; then
    echo "ok   --port 268 starts the window"
else
    fail "--simulate --port 268: no window; stderr: $(cat "$work/err")"
fi
stop "$pid"

# Out of file descriptors: below the floor the program names the limit and
# the floor and exits 1, before anything else runs (below some limit the
# dynamic loader itself fails, before the program runs); at the floor the
# window starts whole (nothing it could not open) and stays up. The
# simulated ports only: no real port is touched here.
limits=$(seq 3 64)
floor_seen=0
if [[ $starved == skip ]]; then
    echo "skip start-up without descriptors: the sanitizer's own checks need them"
    limits=
    floor_seen=1
fi
refused_up_to=0
floor=
for limit in $limits; do
    (ulimit -n "$limit" && as_user_for 3 --simulate) >"$work/out" 2>"$work/err" </dev/null
    status=$?
    said=$(cat "$work/err")
    refusal="^trevask: the open-file limit is $limit and the window needs at least ([0-9]+) descriptors: "
    refusal+="raise it \\(\`ulimit -n 1024\` is the usual limit\\) and start Trevask again\$"
    if [[ $status -eq 127 && $refused_up_to -eq 0 ]] && grep -q 'error while loading shared libraries' "$work/err"; then
        continue
    elif [[ $status -eq 1 && $said =~ $refusal ]]; then
        floor=${floor:-${BASH_REMATCH[1]}}
        if [[ ${BASH_REMATCH[1]} != "$floor" || $limit -ge $floor ]]; then
            fail "with $limit descriptors: refused, although the floor said before was $floor: $said"
            break
        fi
        refused_up_to=$limit
        continue
    elif [[ $status -eq 124 && -n $floor && $limit -eq $floor && $refused_up_to -eq $((floor - 1)) ]] &&
        ! grep -q -e 'Too many open files' -e 'Fontconfig error' "$work/err"; then
        echo "ok   refused with $refused_up_to descriptors, starts and stays up with $floor"
        floor_seen=1
        break
    fi
    fail "with $limit descriptors (floor ${floor:-not said}): exit status $status, stderr:"$'\n'"$said"
    floor_seen=1
    break
done
[[ $floor_seen -eq 1 ]] || fail "no limit up to 64 descriptors either started the window or was refused by name"

# Standard descriptors closed: each is opened on /dev/null, so that the
# timers' eventfds do not take their place, and one left open is left as it
# is. starved_limit is just below the floor found above, or, where that was
# skipped, 20: the window on an X server needs more than that.
starved_limit=$(( ${floor:-21} - 1 ))
(as_user --simulate) <&- >&- 2>&- &
pid=$!
if window_up "$pid"; then
    standard=$(readlink /proc/"$pid"/fd/0 /proc/"$pid"/fd/1 /proc/"$pid"/fd/2 | tr '\n' ' ')
    if [[ $standard == '/dev/null /dev/null /dev/null ' ]]; then
        echo "ok   0, 1 and 2 closed at start are /dev/null in the running window"
    else
        fail "0, 1 and 2 closed at start are now: $standard"
    fi
else
    fail "started with 0, 1 and 2 closed: no window"
fi
stop "$pid"
(ulimit -n "$starved_limit" && as_user_for 10 --simulate) <&- >&- 2>&-
status=$?
[[ $status -eq 1 ]] && echo "ok   too few descriptors with 0, 1 and 2 closed: exit 1" ||
    fail "too few descriptors with 0, 1 and 2 closed: exit status $status, expected 1"
(as_user_for 10 --bogus) <&- >&- 2>&-
status=$?
[[ $status -eq 2 ]] && echo "ok   an unknown option with 0, 1 and 2 closed: exit 2" ||
    fail "an unknown option with 0, 1 and 2 closed: exit status $status, expected 2"
(ulimit -n "$starved_limit" && as_user_for 10 --simulate) <&- >&- 2>"$work/err"
status=$?
if [[ $status -eq 1 ]] && grep -q "^trevask: the open-file limit is $starved_limit and " "$work/err"; then
    echo "ok   0 and 1 closed, 2 open: the refusal is on standard error"
else
    fail "0 and 1 closed, too few descriptors: exit status $status, stderr: $(cat "$work/err")"
fi

# SIGXCPU blocked by the launcher: the real-time safety net demotes a
# stalled thread on SIGXCPU, so no thread of the running program may block
# it; another signal the launcher blocked stays blocked (SIGUSR2, bit 11 of
# SigBlk; SIGXCPU is bit 23). The kernel sends RLIMIT_RTTIME's SIGXCPU to the
# process, so a helper thread that blocks every signal of its own accord (a
# sanitizer's runtime, GLib's worker) takes none and is left out: one that
# blocks SIGHUP, SIGINT, SIGQUIT, SIGUSR1 and SIGTERM too (bits 0, 1, 2, 9
# and 14), which no launcher here blocked.
if ! env --block-signal=SIGXCPU true 2>/dev/null; then
    echo "skip SIGXCPU blocked at start: this env cannot block a signal (coreutils 8.31 or later can)"
else
    (exec env --block-signal=SIGXCPU --block-signal=SIGUSR2 QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" \
        "${user_prefix[@]}" "$user_program" --simulate) </dev/null >/dev/null 2>&1 &
    pid=$!
    if window_up "$pid"; then
        blocking=
        for task in /proc/"$pid"/task/*; do
            mask=$(awk '/^SigBlk:/ { print $2 }' "$task/status")
            (( (16#$mask & 0x4207) == 0x4207 )) && continue
            (( (16#$mask >> 23) & 1 )) && blocking+=" $(cat "$task/comm")"
        done
        main_mask=$(awk '/^SigBlk:/ { print $2 }' /proc/"$pid"/status)
        if [[ -n $blocking ]]; then
            fail "SIGXCPU blocked at start is still blocked in:$blocking"
        elif (( ((16#$main_mask >> 11) & 1) == 0 )); then
            fail "SIGUSR2 blocked at start was unblocked too (SigBlk $main_mask)"
        else
            echo "ok   SIGXCPU blocked at start is unblocked in every thread, SIGUSR2 stays blocked"
        fi
    else
        fail "started with SIGXCPU blocked: no window"
    fi
    stop "$pid"
fi

# SIGTERM, SIGINT and SIGHUP blocked by the launcher: `kill`, Ctrl+C and
# the terminal closing must still end the program. Each is sent to a
# program started with all three blocked, which must then be gone.
if env --block-signal=SIGTERM true 2>/dev/null; then
    for signal in TERM INT HUP; do
        (exec env --block-signal=SIGTERM --block-signal=SIGINT --block-signal=SIGHUP QT_QPA_PLATFORM=offscreen \
            XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" "$user_program" --simulate) </dev/null >/dev/null 2>&1 &
        pid=$!
        if window_up "$pid"; then
            kill -"$signal" "$pid"
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            if kill -0 "$pid" 2>/dev/null; then
                fail "SIG$signal blocked at start: the program is still running 5 s after kill -$signal"
                kill -KILL "$pid"
            else
                echo "ok   SIG$signal blocked at start still ends the program"
            fi
            wait "$pid" 2>/dev/null
        else
            fail "started with SIGTERM, SIGINT and SIGHUP blocked: no window"
            stop "$pid"
        fi
    done
fi

# A setuid or setgid copy of the program is refused before anything runs,
# --version included. The copies belong to ids no one holds (65533), so
# that even a program that ran on could reach nothing with them.
setid_said='trevask: the program file is setuid or setgid: '
setid_said+='remove that (chmod u-s,g-s) and grant the port with setcap instead'
if [[ $EUID -ne 0 ]]; then
    echo "skip setuid and setgid copies: only root can make a copy that runs with another user's or group's id"
elif findmnt -n -o OPTIONS -T "$work" | tr ',' '\n' | grep -qx nosuid; then
    echo "skip setuid and setgid copies: $work is on a nosuid mount, where the bits do nothing"
else
    for kind in setgid setuid; do
        mkdir -m 755 "$work/$kind"
        copy=$work/$kind/trevask
        cp "$program" "$copy"
        if [[ $kind == setgid ]]; then
            chown 65534:65533 "$copy" && chmod 2755 "$copy"
        else
            chown 65533:65534 "$copy" && chmod 4755 "$copy"
        fi
        for args in --version --simulate; do
            env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" timeout 5 \
                setpriv --reuid=65534 --regid=65534 --clear-groups -- "$copy" $args \
                >"$work/out" 2>"$work/err" </dev/null
            status=$?
            # A process with another's id is not dumpable: the leak checker
            # of a sanitizer build cannot look at it at exit and says so in
            # lines of its own ("==pid=="), which are not the program's.
            said=$(grep -v '^==[0-9]*==' "$work/err")
            if [[ $status -eq 1 && ! -s $work/out && $said == "$setid_said" ]]; then
                echo "ok   a $kind copy refuses $args"
            else
                fail "a $kind copy, $args: exit status $status, stdout: $(cat "$work/out"), stderr: $(cat "$work/err")"
            fi
        done
    done
fi

[[ $failures -eq 0 ]] || { echo "$failures check(s) failed"; exit 1; }
