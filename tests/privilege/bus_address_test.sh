#!/usr/bin/env bash
# The system bus a user names must never reach a program started with a
# file capability: a copy of a probe that asks RealtimeKit as the timers do
# (bus_address_probe.cpp), given a file capability and started by a user
# with DBUS_SYSTEM_BUS_ADDRESS pointing at the test's own socket, must
# never connect to it. The same probe without the capability must (the
# variable is honoured where the process is not AT_SECURE), or the attack
# was never tried.
#
# Usage: bus_address_test.sh PROBE
# Needs root, to set the file capability and to make the test user
# trevask-priv (kept once made); exit 77 with the reason when it cannot run.
set -euo pipefail

probe=${1:?usage: bus_address_test.sh PROBE}
readonly user=trevask-priv

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root to set a file capability and to make the test user $user; \`sudo make test\` runs it, in build-root"
for tool in setcap setpriv useradd mount; do
    command -v "$tool" >/dev/null || skip "no '$tool' here (tools/install-deps.sh test installs libcap2-bin)"
done
id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
uid=$(id -u "$user")
gid=$(id -g "$user")

dir=$(mktemp -d /var/tmp/trevask-bus-address.XXXXXX)
chmod 0755 "$dir"
mounted=
listener=
cleanup() {
    [[ -n "$listener" ]] && { kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; }
    [[ -n "$mounted" ]] && umount "$dir" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

as_user() {
    setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
        env -i PATH=/usr/bin:/bin LANG=C.UTF-8 DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" "$@"
}
setup_files() {
    cp "$probe" "$dir/probe"
    cp "$probe" "$dir/probe-capable"
    chmod 0755 "$dir/probe" "$dir/probe-capable"
    setcap cap_sys_nice+ep "$dir/probe-capable"
}
secure_of() { sed -n 's/^AT_SECURE //p' <<<"$1"; }

setup_files
capable=$(as_user "$dir/probe-capable" ask 2>&1) || fail "the capable probe failed: $capable"
if [[ $(secure_of "$capable") != 1 ]]; then
    echo "file capabilities do not take effect under /var/tmp here; trying a tmpfs"
    rm -rf "${dir:?}"/*
    mount -t tmpfs -o mode=0755,size=64m trevask-bus-address "$dir" || skip "cannot mount a tmpfs for the test"
    mounted=yes
    setup_files
    capable=$(as_user "$dir/probe-capable" ask 2>&1) || fail "the capable probe failed: $capable"
    [[ $(secure_of "$capable") == 1 ]] || skip "a file capability does not take effect for $user on this machine"
fi

"$dir/probe" listen "$dir/bus" 60 >"$dir/connections" 2>&1 &
listener=$!
for _ in $(seq 1 100); do grep -q '^listening$' "$dir/connections" 2>/dev/null && break; sleep 0.1; done
grep -q '^listening$' "$dir/connections" || fail "the test's own bus did not start: $(cat "$dir/connections")"
connections() { grep -c '^connection$' "$dir/connections" || true; }

# The control: without AT_SECURE the variable is the bus.
plain=$(as_user "$dir/probe" ask 2>&1) || fail "the plain probe failed: $plain"
[[ $(secure_of "$plain") == 0 ]] || fail "the plain probe runs with AT_SECURE: $plain"
for _ in $(seq 1 50); do [[ $(connections) -ge 1 ]] && break; sleep 0.1; done
[[ $(connections) -eq 1 ]] || fail "the plain probe did not ask the bus DBUS_SYSTEM_BUS_ADDRESS named ($(connections) connections): $plain"
echo "control: without a capability the probe asked the test's own bus ($(tr '\n' ' ' <<<"$plain"))"

# The attack.
capable=$(as_user "$dir/probe-capable" ask 2>&1) || fail "the capable probe failed: $capable"
[[ $(secure_of "$capable") == 1 ]] || fail "the capable probe runs without AT_SECURE: $capable"
sleep 1
[[ $(connections) -eq 1 ]] || fail "with a file capability the probe connected to the bus a user named: $capable"
echo "PASS: with a file capability the probe never connected to the bus the user named ($(tr '\n' ' ' <<<"$capable"))"
