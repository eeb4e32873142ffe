#!/usr/bin/env bash
# The RLIMIT_RTTIME safety net on the kernel's real-time routes, in processes
# started as a launcher may start the program: SIGXCPU blocked (inherited by
# every thread), an RLIMIT_RTTIME of the parent's (soft = hard kills at the
# hard limit with no SIGXCPU first; too short a hard limit kills at the first
# scheduler tick), SCHED_FIFO by CAP_SYS_NICE or by an RLIMIT_RTPRIO, and
# root after the start-up step has dropped every capability. A stalling
# real-time thread must be demoted and the process live (the probe's cases,
# realtime_start_probe.cpp); the program's own timers must get what the
# kernel allows, read from the kernel (chrt -p).
#
# Usage: realtime_start_test.sh PROBE PROGRAM
# Exit: 0 passed, 1 a check failed, 77 nothing could run here (reasons said).
set -u
probe=$1
program=$2
failures=0
ran=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
runtime=$work/runtime
mkdir -m 700 "$runtime"

fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}
skip() { echo "skip $*"; }

# The kernel's answer, not ours: may this process (or PREFIX...) take
# SCHED_FIFO 10?
fifo_allowed() { "$@" chrt -f 10 true 2>/dev/null; }
# Whether root may raise an rtprio limit for a child (CAP_SYS_RESOURCE,
# which some containers withhold from root).
rtprio_can_be_raised() { prlimit --rtprio=20:20 true 2>/dev/null; }

sigxcpu_blocked=(env --block-signal=SIGXCPU)
if ! env --block-signal=SIGXCPU true 2>/dev/null; then
    echo "note: this env cannot block a signal (coreutils 8.31 or later can): SIGXCPU is left unblocked"
    sigxcpu_blocked=(env)
fi

# probe_case NAME EXPECT PREFIX...: runs the probe under PREFIX with
# SIGXCPU blocked at start; EXPECT is realtime, too-short, or "" (skip the
# cases that find no real-time route).
probe_case() {
    local name=$1 expect=$2
    shift 2
    "$@" "${sigxcpu_blocked[@]}" TREVASK_PROBE_EXPECT="$expect" XDG_RUNTIME_DIR="$runtime" \
        "${probe_env[@]}" "$runner" >"$work/out" 2>&1 </dev/null
    local status=$?
    if [[ $status -eq 137 || $status -eq 152 ]]; then
        fail "$name: the process was killed (status $status: SIGKILL or SIGXCPU's default)"
        tail -20 "$work/out"
    elif [[ $status -ne 0 ]]; then
        fail "$name: exit status $status"
        tail -30 "$work/out"
    elif grep -q '^\[  SKIPPED \]' "$work/out"; then
        skip "$name: $(grep -m1 -A1 'Skipped$' "$work/out" | tail -1)"
    else
        echo "ok   $name"
        ran=$((ran + 1))
    fi
}

# The probe where every user can run it.
install -m 755 "$probe" "$work/probe"
runner=$work/probe
probe_env=()
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --)
if [[ $EUID -eq 0 ]]; then
    chown 65534:65534 "$runtime"
else
    as_nobody=()
fi

# 1. SCHED_FIFO as this process is allowed it (root: CAP_SYS_NICE; a user:
#    an rtprio limit of 10 or more).
expect=
if fifo_allowed; then expect=realtime; fi
[[ -n $expect ]] || skip "the kernel route as $(id -un): this user may not take SCHED_FIFO 10 (ulimit -r is $(ulimit -r))"
if [[ -n $expect ]]; then
    probe_env=()
    [[ $EUID -eq 0 ]] && chown 0:0 "$runtime"
    probe_case "SIGXCPU blocked, RLIMIT_RTTIME unlimited (as $(id -un))" "$expect"
    probe_case "SIGXCPU blocked, soft = hard RLIMIT_RTTIME 200 ms from the parent (as $(id -un))" "$expect" \
        prlimit --rttime=200000:200000 --
    probe_case "SIGXCPU blocked, hard RLIMIT_RTTIME 10 ms from the parent (as $(id -un))" too-short \
        prlimit --rttime=10000:10000 --
fi

# 2. A normal user whose real-time priority limit root has set (the
#    README's advice for group lp), and 3. root after the start-up step, which
#    drops CAP_SYS_NICE: both by the rtprio route only.
if [[ $EUID -ne 0 ]]; then
    skip "the rtprio route as another user, and root after the start-up step: need root"
elif ! rtprio_can_be_raised; then
    skip "the rtprio route: this root may not raise RLIMIT_RTPRIO (no CAP_SYS_RESOURCE, as in some containers), so neither a user's limit nor root's own after the start-up step can be had here"
    # What root then gets: the process lives, its timers at normal priority.
    chown 0:0 "$runtime"
    probe_env=(TREVASK_PROBE_START=program)
    probe_case "root after the start-up step, without CAP_SYS_RESOURCE: normal priority, alive" ""
else
    chown 65534:65534 "$runtime"
    probe_env=()
    probe_case "nobody with rtprio 20, SIGXCPU blocked, RLIMIT_RTTIME unlimited" realtime \
        prlimit --rtprio=20:20 -- "${as_nobody[@]}"
    probe_case "nobody with rtprio 20, SIGXCPU blocked, soft = hard RLIMIT_RTTIME 200 ms" realtime \
        prlimit --rtprio=20:20 --rttime=200000:200000 -- "${as_nobody[@]}"
    chown 0:0 "$runtime"
    probe_env=(TREVASK_PROBE_START=program)
    probe_case "root after the start-up step (rtprio raised, every capability dropped)" realtime
    probe_case "root after the start-up step, soft = hard RLIMIT_RTTIME 200 ms" realtime \
        prlimit --rttime=200000:200000 --
fi

# The program itself: its two axis timers' workers at SCHED_FIFO 10 where
# the kernel route is there for it, all at SCHED_OTHER otherwise (no
# RealtimeKit: the system bus is pointed nowhere).
# timers_of PID: "POLICY PRIORITY" of each timer worker, once every worker
# has applied its priority (up to 10 s).
timers_of() {
    local pid=$1 tries
    for tries in $(seq 100); do
        local got=() t
        for t in /proc/"$pid"/task/*; do
            [[ $(cat "$t/comm" 2>/dev/null) == 'trevask timer' ]] || continue
            got+=("$(chrt -p "${t##*/}" | awk -F': ' '/policy/ { p = $2 } /priority/ { print p, $2 }')")
        done
        local fifo=0 line
        for line in "${got[@]}"; do [[ $line == 'SCHED_FIFO 10' ]] && fifo=$((fifo + 1)); done
        if [[ ${#got[@]} -eq 3 && ( $fifo -eq 2 || $tries -eq 100 ) ]]; then
            printf '%s\n' "${got[@]}" | sort
            return
        fi
        kill -0 "$pid" 2>/dev/null || return
        sleep 0.1
    done
}
# program_case NAME WANT PREFIX...: WANT is "fifo" (two workers at
# SCHED_FIFO 10, one at SCHED_OTHER) or "normal" (all three SCHED_OTHER).
program_case() {
    local name=$1 want=$2
    shift 2
    "${root_guard[@]}" "$@" "${sigxcpu_blocked[@]}" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" \
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/trevask-test/system_bus_socket \
        "$work/trevask" --simulate </dev/null >"$work/out" 2>&1 &
    local pid=$!
    local expected
    if [[ $want == fifo ]]; then
        expected=$'SCHED_FIFO 10\nSCHED_FIFO 10\nSCHED_OTHER 0'
    else
        expected=$'SCHED_OTHER 0\nSCHED_OTHER 0\nSCHED_OTHER 0'
    fi
    local got
    got=$(timers_of "$pid")
    if [[ $got == "$expected" ]]; then
        echo "ok   $name: the timer workers run $(echo "$got" | tr '\n' ',' | sed 's/,$//')"
        ran=$((ran + 1))
    else
        fail "$name: the timer workers run: $(echo "$got" | tr '\n' ','); expected $(echo "$expected" | tr '\n' ',')"
        grep -i -e 'realtime' /proc/"$pid"/limits 2>/dev/null
        cat "$work/out"
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}
install -m 755 "$program" "$work/trevask"
# As root the program asks for the port grant: ioperm and iopl kept out of
# its reach (tests/support/without_port_io.cpp), inherited by the user a
# case then becomes.
root_guard=()
if [[ $EUID -eq 0 ]]; then
    [[ -x ${TREVASK_WITHOUT_PORT_IO-} ]] || { fail "TREVASK_WITHOUT_PORT_IO is not set"; exit 1; }
    root_guard=("$TREVASK_WITHOUT_PORT_IO")
fi
if [[ $EUID -eq 0 ]]; then
    chown 0:0 "$runtime"
    if rtprio_can_be_raised; then
        program_case "root" fifo
        chown 65534:65534 "$runtime"
        program_case "nobody with rtprio 20" fifo prlimit --rtprio=20:20 -- "${as_nobody[@]}"
        program_case "nobody without an rtprio limit" normal "${as_nobody[@]}"
    else
        program_case "root without CAP_SYS_RESOURCE (its rtprio limit cannot be raised)" normal
    fi
elif fifo_allowed; then
    program_case "$(id -un) with rtprio $(ulimit -r)" fifo
else
    program_case "$(id -un) without an rtprio limit" normal
fi

[[ $failures -eq 0 ]] || { echo "$failures check(s) failed"; exit 1; }
if [[ $ran -eq 0 ]]; then
    echo "SKIPPED: no real-time route could be tried here (reasons above)"
    exit 77
fi
