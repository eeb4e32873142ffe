#!/usr/bin/env bash
# The attack, tried: a copy of the built program carrying a file capability,
# run by a local user without any privilege, who names code of their own for
# it to load. The program must have given up every capability before that
# code runs, and hold none once its window is up.
#
#   1. the environment route: QT_QPA_PLATFORM_PLUGIN_PATH + QT_QPA_PLATFORM
#      name a platform plugin that records CapEff/CapPrm from inside the
#      program and ends it: both must be 0;
#   2. the command-line route: -platformpluginpath DIR -platform NAME must
#      not even load the plugin (Qt gets no command line);
#   3. a normal start on a virtual X server, with the capabilities an older
#      README advised (cap_sys_rawio and cap_sys_nice): once the window is
#      up, no thread (/proc/PID/task/*/status) holds any capability;
#   4. root's route (`sudo trevask`, and a root login of its own): the same
#      plugin, named by root's environment, must find no capability in any
#      set (the bounding set too), no-new-privileges set, no way to raise
#      one again, and no reading of a file only another user may read; under
#      sudo it must run as the user who asked. Root's runs go through
#      WITHOUT_PORT_IO, so that the grant root asks for is refused and this
#      machine's ports stay out of reach.
#
# Usage: privilege_test.sh TREVASK PLUGIN WITHOUT_PORT_IO
# Needs root, to set the file capability and to make the test user
# trevask-priv (kept once made); exit 77 with the reason when it cannot run.
set -euo pipefail

program=${1:?usage: privilege_test.sh TREVASK PLUGIN WITHOUT_PORT_IO} plugin=${2-} without_port_io=${3-}
readonly user=trevask-priv
readonly plugin_key=trevaskcaps
readonly recorded_exit=42 # capability_record_plugin.cpp
readonly wait_seconds=60

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root to set a file capability and to make the test user $user; \`sudo make test\` runs it, in build-root"
[[ -n "$plugin" && -f "$plugin" ]] ||
    skip "the test plugin was not built: Qt's platform-plugin headers are missing (qt6-base-private-dev, tools/install-deps.sh test)"
[[ -n "$without_port_io" && -x "$without_port_io" ]] || skip "the wrapper that keeps root's runs off this machine's ports was not built"
"$without_port_io" true ||
    skip "the wrapper cannot keep ioperm out of reach here (no seccomp filter), so root's run is not tried"
for tool in setcap getcap setpriv useradd Xvfb xwininfo mount; do
    command -v "$tool" >/dev/null || skip "no '$tool' here (tools/install-deps.sh test installs libcap2-bin, xvfb and x11-utils)"
done

id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
uid=$(id -u "$user")
gid=$(id -g "$user")

# A private directory the user can reach (the build tree and /tmp may not
# be), removed with everything in it however the test ends.
dir=$(mktemp -d /var/tmp/trevask-privilege.XXXXXX)
chmod 0755 "$dir"
mounted=
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [[ -n "$mounted" ]] && umount "$dir" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Replaces the calling shell, so call it in a subshell: "( as_user ... )",
# "as_user ... &" (then $! is the program itself) or in a pipeline.
as_user() {
    exec setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
        env -i HOME="$dir/home" XDG_RUNTIME_DIR="$dir/home/runtime" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}

setup_files() {
    mkdir -p "$dir/platforms" "$dir/home/runtime" "$dir/out"
    cp "$program" "$dir/trevask"
    cp "$plugin" "$dir/platforms/libtrevaskcaps.so"
    cp "$(command -v grep)" "$dir/control-grep"
    chmod 0755 "$dir/trevask" "$dir/control-grep" "$dir/platforms"
    chown -R "$uid:$gid" "$dir/home" "$dir/out"
    chmod 0700 "$dir/home/runtime"
    setcap cap_sys_rawio+ep "$dir/control-grep"
}

# A file capability takes effect only where the file system keeps it and the
# mount allows it (not nosuid): a copy of grep with the capability shows it
# to the user, or the attack could not even be tried here.
capability_takes_effect() {
    as_user "$dir/control-grep" '^CapEff:' /proc/self/status 2>/dev/null | grep -q '0000000000020000$'
}
setup_files
if ! capability_takes_effect; then
    echo "file capabilities do not take effect under /var/tmp here; trying a tmpfs"
    rm -rf "${dir:?}"/*
    mount -t tmpfs -o mode=0755,size=256m trevask-privilege "$dir" || skip "cannot mount a tmpfs for the test"
    mounted=yes
    setup_files
    capability_takes_effect || skip "a file capability does not take effect for $user on this machine"
fi
echo "control: a copy of grep with cap_sys_rawio+ep runs as $user with CapEff 0000000000020000"

zero=0000000000000000

# --- 1. the environment route ---------------------------------------------------
setcap cap_sys_rawio+ep "$dir/trevask"
echo "program: $(getcap "$dir/trevask")"
record=$dir/out/environment.txt
set +e
( as_user QT_QPA_PLATFORM_PLUGIN_PATH="$dir/platforms" QT_QPA_PLATFORM="$plugin_key" TREVASK_CAPS_RECORD="$record" \
    timeout "$wait_seconds" "$dir/trevask" >"$dir/environment.log" 2>&1 )
status=$?
set -e
[[ -f "$record" ]] && grep -q '^loaded$' "$record" ||
    fail "the plugin named by the environment did not load (exit $status), so the attack was not tried: $(cat "$dir/environment.log")"
[[ $status -eq $recorded_exit ]] || fail "the plugin loaded but the program exited $status"
sed 's/^/  plugin saw: /' "$record"
for line in "thread CapEff" "thread CapPrm" "process CapEff" "process CapPrm" "thread CapAmb"; do
    value=$(sed -n "s/^$line:[[:space:]]*//p" "$record")
    [[ $value == "$zero" ]] || fail "inside the program the user's plugin saw $line $value"
done
echo "PASS environment route: the plugin ran with no capability"

# --- a virtual X server for the rest ----------------------------------------
# Local clients without a cookie (-ac, no TCP), so that the user's program
# can draw on a server root started. -noreset: by default the server resets
# when its last client leaves and refuses whoever connects meanwhile, and
# window_up's xwininfo leaves just as the program connects (measured: 1 to 3
# of 300 such connections refused, "could not connect to display").
Xvfb -displayfd 3 -nolisten tcp -ac -noreset -screen 0 1024x768x24 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!
pids+=("$xvfb_pid")
for _ in $(seq 1 $((wait_seconds * 10))); do
    [[ -s "$dir/display" ]] && break
    sleep 0.1
done
[[ -s "$dir/display" ]] || fail "the virtual X server did not start: $(cat "$dir/xvfb.log")"
display=:$(head -n 1 "$dir/display")

# The X server's state, for a program that could not reach it.
xvfb_state() {
    if kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "the X server on $display still runs"
    else
        echo "the X server on $display has gone (something else on this machine may have ended it): $(cat "$dir/xvfb.log")"
    fi
}

# Waits until the program's window is on the display (returns 0) or the
# program has ended (returns 1).
window_up() {
    local pid=$1
    for _ in $(seq 1 $((wait_seconds * 10))); do
        xwininfo -display "$display" -root -tree 2>/dev/null | grep -q '"Trevask"' && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    fail "no Trevask window after $wait_seconds s"
}

# Every thread of `pid`: none may hold any capability. Sets thread_count.
thread_count=0
threads_hold_none() {
    local pid=$1 task set value
    thread_count=0
    for task in /proc/"$pid"/task/*; do
        thread_count=$((thread_count + 1))
        for set in CapInh CapPrm CapEff CapAmb; do
            value=$(sed -n "s/^$set:[[:space:]]*//p" "$task/status")
            [[ $value == "$zero" ]] ||
                fail "thread $(basename "$task") ($(sed -n 's/^Name:[[:space:]]*//p' "$task/status")) holds $set ${value:-unreadable}"
        done
    done
}

stop() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# --- 2. the command-line route ----------------------------------------------
record=$dir/out/command-line.txt
as_user DISPLAY="$display" TREVASK_CAPS_RECORD="$record" \
    "$dir/trevask" -platformpluginpath "$dir/platforms" -platform "$plugin_key" >"$dir/command-line.log" 2>&1 &
pid=$!
pids+=("$pid")
if window_up "$pid"; then
    how="the window came up on the normal platform"
    threads_hold_none "$pid"
    stop "$pid"
else
    set +e
    wait "$pid"
    status=$?
    set -e
    [[ $status -ne $recorded_exit ]] || fail "the plugin named on the command line was loaded"
    how="the program refused the options and exited $status"
fi
[[ ! -e "$record" ]] || fail "the plugin named on the command line was loaded: $(cat "$record")"
echo "PASS command-line route: the plugin was not loaded ($how)"

# --- 3. a normal start, with the capabilities of the older advice -------------
setcap cap_sys_rawio,cap_sys_nice+ep "$dir/trevask"
echo "program: $(getcap "$dir/trevask")"
as_user DISPLAY="$display" "$dir/trevask" >"$dir/normal.log" 2>&1 &
pid=$!
pids+=("$pid")
window_up "$pid" || fail "the program ended before its window came up: $(cat "$dir/normal.log"); $(xvfb_state)"
threads_hold_none "$pid"
[[ $thread_count -ge 2 ]] || fail "only $thread_count thread: the timers' workers were expected too"
stop "$pid"
echo "PASS normal start: none of the program's $thread_count threads holds a capability once the window is up"

# --- 4. root's route -------------------------------------------------------------
# The file carries no capability: root holds them all by being root.
setcap -r "$dir/trevask"
mkdir -m 0755 "$dir/root-out"
echo "only root may read this" >"$dir/root-secret"
chmod 0600 "$dir/root-secret"
echo "only $user may read this" >"$dir/out/user-secret"
chown "$uid:$gid" "$dir/out/user-secret"
chmod 0600 "$dir/out/user-secret"

# root_case NAME RECORD SECRET WANT_UID VAR=VALUE...: root starts the program
# with the plugin named by its environment; the plugin's record must show
# no capability anywhere and the uid wanted.
root_case() {
    local name=$1 record=$2 secret=$3 want_uid=$4
    shift 4
    set +e
    env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 "$@" \
        QT_QPA_PLATFORM_PLUGIN_PATH="$dir/platforms" QT_QPA_PLATFORM="$plugin_key" \
        TREVASK_CAPS_RECORD="$record" TREVASK_CAPS_SECRET="$secret" \
        timeout "$wait_seconds" "$without_port_io" "$dir/trevask" >"$dir/root.log" 2>&1
    local status=$?
    set -e
    [[ -f "$record" ]] && grep -q '^loaded$' "$record" ||
        fail "$name: the plugin did not load (exit $status), so the attack was not tried: $(cat "$dir/root.log")"
    [[ $status -eq $recorded_exit ]] || fail "$name: the plugin loaded but the program exited $status"
    sed "s/^/  plugin saw: /" "$record"
    local line value
    for line in "thread CapInh" "thread CapPrm" "thread CapEff" "thread CapAmb" "thread CapBnd" \
        "process CapPrm" "process CapEff"; do
        value=$(sed -n "s/^$line:[[:space:]]*//p" "$record")
        [[ $value == "$zero" ]] || fail "$name: inside the program the plugin saw $line ${value:-nothing}"
    done
    value=$(sed -n 's/^thread NoNewPrivs:[[:space:]]*//p' "$record")
    [[ $value == 1 ]] || fail "$name: no-new-privileges is ${value:-unknown}, so a setuid program could give root back"
    value=$(sed -n 's/^thread Uid:[[:space:]]*//p' "$record" | tr -s '[:space:]' ' ' | sed 's/ $//')
    [[ $value == "$want_uid $want_uid $want_uid $want_uid" ]] || fail "$name: the plugin ran with uids '$value', expected $want_uid"
    grep -qx 'secret: denied' "$record" || fail "$name: the plugin read $secret"
    grep -qx 'ambient raise: refused' "$record" || fail "$name: the plugin raised a capability again"
}

root_case "sudo trevask" "$dir/out/sudo.txt" "$dir/root-secret" "$uid" \
    SUDO_UID="$uid" SUDO_GID="$gid" SUDO_USER="$user"
echo "PASS root route under sudo: the plugin ran as $user, with no capability and none to be had again"
root_case "a root login" "$dir/root-out/root.txt" "$dir/out/user-secret" 0
echo "PASS root route in a root login: the plugin ran as uid 0 with no capability, and could not read $user's file"
