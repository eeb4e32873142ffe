#!/usr/bin/env bash
# The RealtimeKit route with the real daemons, hermetically (see
# tests/support/hermetic_rtkit.sh): a normal user's real-time timer gets
# SCHED_RR through the program's own request code; a refused user and a bus
# without RealtimeKit leave the timers ticking at normal priority; a spinning
# real-time thread is demoted by the SIGXCPU safety net and the process lives.
#
# Usage: rtkit_test.sh ROUTE_TEST_BINARY REALTIME_KIT_TEST_BINARY
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIPPED: needs root, to start a system bus, polkitd and rtkit-daemon of its own; \`sudo make test\` runs it, in build-root"
    exit 77
fi
# Qt and libdbus are not built with the thread sanitizer, which cannot see
# their own synchronisation: every D-Bus round trip reports races inside
# them. The address sanitizer runs it; the thread sanitizer runs the safety
# net and the unprivileged routes in the other timer tests.
if ldd "$1" 2>/dev/null | grep -q libtsan; then
    echo "SKIPPED: under the thread sanitizer, QtDBus and libdbus are not instrumented"
    exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/hermetic_rtkit.sh
. "$here/../support/hermetic_rtkit.sh"
missing=$(hermetic_rtkit_missing_tools)
if [[ -n "$missing" ]]; then
    echo "rtkit test: missing $missing (tools/install-deps.sh test installs them)" >&2
    exit 1
fi
isolation=$(hermetic_rtkit_isolation_problem)
if [[ -n "$isolation" ]]; then
    echo "SKIPPED: $isolation"
    exit 77
fi
hermetic_rtkit_enter bash "$0" "$@"

user=trevask-rt
hermetic_rtkit_ensure_user "$user"
trap hermetic_rtkit_stop EXIT
hermetic_rtkit_start "$user"

# The users must be able to run the binaries wherever the build tree is.
cp "$1" "$2" "$HERMETIC_RTKIT_DIR/"
route=$HERMETIC_RTKIT_DIR/$(basename "$1")
net=$HERMETIC_RTKIT_DIR/$(basename "$2")

echo "== $user, RealtimeKit allows it"
hermetic_rtkit_as "$user" TREVASK_RTKIT_EXPECT=granted "$route"
hermetic_rtkit_as "$user" "$net" --gtest_filter='RtTimeSafetyNet.*'
echo "== nobody, RealtimeKit refuses (no session, no rule)"
hermetic_rtkit_as nobody TREVASK_RTKIT_EXPECT=refused "$route"
echo "== $user, the bus without RealtimeKit"
hermetic_rtkit_stop_rtkit
hermetic_rtkit_as "$user" TREVASK_RTKIT_EXPECT=absent "$route"
echo "== rtkit-daemon's log"
cat "$HERMETIC_RTKIT_DIR/rtkit.log" || true
