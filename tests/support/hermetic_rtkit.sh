# Sourced by the rtkit test and the bench: brings up, in a private mount
# namespace, a system bus of its own (dbus-daemon), polkitd and rtkit-daemon,
# as on a desktop, with a polkit rule that grants RealtimeKit's actions to
# one user only (standing in for that user's login session). Nothing on the
# host changes: /run and /etc/polkit-1/rules.d are fresh tmpfs mounts that
# only this namespace sees. Everything started is stopped by its pid.
#
#   hermetic_rtkit_enter "$0" "$@"   re-runs the caller in a new mount
#                                    namespace unless it is in one already
#   hermetic_rtkit_start USER        starts the three daemons; USER is allowed
#   hermetic_rtkit_stop_rtkit        stops rtkit-daemon only (bus stays)
#   hermetic_rtkit_stop              stops whatever is still running
#   hermetic_rtkit_ensure_user USER  creates USER (no home, no login) if missing
#   hermetic_rtkit_isolation_problem prints why the namespace cannot be had
#
# Needs root; the caller checks that and says why it skips.

HERMETIC_RTKIT_POLKITD=/usr/lib/polkit-1/polkitd
HERMETIC_RTKIT_DAEMON=/usr/libexec/rtkit-daemon
hermetic_rtkit_pids=()
hermetic_rtkit_rtkit_pid=

hermetic_rtkit_enter() {
    if [[ -z "${TREVASK_HERMETIC_NS:-}" ]]; then
        export TREVASK_HERMETIC_NS=1
        exec unshare --mount --propagation private -- "$@"
    fi
}

# Why no private mount namespace can be had here, or nothing. In a chroot
# whose root is no mount point the kernel refuses to make it private, and
# without that the daemons' /run would show through to the host.
hermetic_rtkit_isolation_problem() {
    [[ -n "${TREVASK_HERMETIC_NS:-}" ]] && return 0
    local why
    why=$(unshare --mount --propagation private -- true 2>&1) ||
        echo "no private mount namespace here (${why:-unshare failed}), so the daemons could not be kept off the host"
}

hermetic_rtkit_missing_tools() {
    local tool missing=()
    for tool in unshare setpriv dbus-daemon dbus-send "$HERMETIC_RTKIT_POLKITD" "$HERMETIC_RTKIT_DAEMON"; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    echo "${missing[*]}"
}

hermetic_rtkit_ensure_user() {
    id "$1" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$1"
}

hermetic_rtkit_has_owner() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

hermetic_rtkit_wait_for() { # NAME
    local i
    for i in $(seq 100); do
        hermetic_rtkit_has_owner "$1" && return 0
        sleep 0.05
    done
    echo "hermetic rtkit: $1 did not come up on the bus" >&2
    return 1
}

hermetic_rtkit_start() { # USER
    local user=$1
    HERMETIC_RTKIT_DIR=/run/trevask-hermetic
    mount -t tmpfs -o mode=755 trevask-run /run
    mount -t tmpfs -o mode=755 trevask-polkit-rules /etc/polkit-1/rules.d
    mkdir -p /run/dbus "$HERMETIC_RTKIT_DIR"
    cat >/etc/polkit-1/rules.d/50-trevask-hermetic.rules <<RULES
// Stands in for a desktop login session of $user only.
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.RealtimeKit1.") === 0 && subject.user === "$user")
        return polkit.Result.YES;
});
RULES
    # A bus without service activation, so that nothing starts behind our
    # back; the packages' policies for polkit and RealtimeKit apply.
    cat >"$HERMETIC_RTKIT_DIR/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
CONF
    dbus-daemon --config-file="$HERMETIC_RTKIT_DIR/bus.conf" --fork --print-pid=3 3>"$HERMETIC_RTKIT_DIR/bus.pid"
    hermetic_rtkit_pids+=("$(cat "$HERMETIC_RTKIT_DIR/bus.pid")")
    "$HERMETIC_RTKIT_POLKITD" --no-debug >"$HERMETIC_RTKIT_DIR/polkitd.log" 2>&1 &
    hermetic_rtkit_pids+=("$!")
    hermetic_rtkit_wait_for org.freedesktop.PolicyKit1
    # rtkit-daemon sets RLIMIT_FSIZE to 0: a file as its stderr would kill it
    # with SIGXFSZ, so its log goes through a pipe.
    "$HERMETIC_RTKIT_DAEMON" --stderr 2> >(cat >"$HERMETIC_RTKIT_DIR/rtkit.log") &
    hermetic_rtkit_rtkit_pid=$!
    hermetic_rtkit_wait_for org.freedesktop.RealtimeKit1
}

hermetic_rtkit_stop_pid() {
    kill "$1" 2>/dev/null || return 0
    local i
    for i in $(seq 50); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$1" 2>/dev/null || true
}

hermetic_rtkit_stop_rtkit() {
    [[ -n "$hermetic_rtkit_rtkit_pid" ]] && hermetic_rtkit_stop_pid "$hermetic_rtkit_rtkit_pid"
    hermetic_rtkit_rtkit_pid=
}

hermetic_rtkit_stop() {
    hermetic_rtkit_stop_rtkit
    local i
    for ((i = ${#hermetic_rtkit_pids[@]} - 1; i >= 0; i--)); do
        hermetic_rtkit_stop_pid "${hermetic_rtkit_pids[i]}"
    done
    hermetic_rtkit_pids=()
}

# Runs a command as USER, without any capability, on the hermetic bus.
hermetic_rtkit_as() { # USER COMMAND...
    local user=$1
    shift
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --inh-caps=-all \
        env HOME="$HERMETIC_RTKIT_DIR" TREVASK_TEST_SYSTEM_BUS=1 QT_QPA_PLATFORM=offscreen "$@"
}
