#!/usr/bin/env bash
# The real window as a screen reader reads it: the program started as a
# normal user on a virtual X server with a session bus of its own and the
# accessibility bus on it, read through AT-SPI by screen_reader_probe.py
# (Debian's pyatspi, as Orca reads a desktop); then the stop input tried
# dry the same way (stop_input_probe.py), its recording read by a reader of
# the test's own (vcd_stop_check.py).
# Usage: screen_reader_test.sh PATH/TO/trevask
set -u
program=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=../support/normal_user.sh
source "$here/../support/normal_user.sh"
normal_user "$work" "$program"

if [[ ${TREVASK_SANITIZE-} == *thread* ]]; then
    echo "SKIPPED: ThreadSanitizer cannot see Qt GUI's own synchronisation on X"
    exit 77
fi
for tool in xvfb-run dbus-run-session /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null || { echo "missing $tool (tools/install-deps.sh test)"; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "missing python3-pyatspi (tools/install-deps.sh test)"; exit 1; }
install -m 644 "$here/screen_reader_probe.py" "$work/probe.py"
install -m 644 "$here/atspi_reader.py" "$work/atspi_reader.py"
[[ ${TREVASK_SANITIZE-} == *address* ]] && export ASAN_OPTIONS=${ASAN_OPTIONS-}:strict_string_checks=0

status=0
timeout 120 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -ac -noreset" \
    env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" dbus-run-session -- sh -c '
        QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$1" --simulate >/dev/null 2>&1 &
        program=$!
        /usr/bin/python3 "$2"
        status=$?
        kill $program
        wait $program 2>/dev/null
        exit $status' probe "$user_program" "$work/probe.py" || status=1

# The stop input tried dry: pin 10 set low in the pin view stops a move of
# X 300, and the recording shows no STEP edge more than 12 ms after it.
install -m 644 "$here/stop_input_probe.py" "$work/stop_probe.py"
record=$runtime/stop.vcd
timeout 120 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -ac -noreset" \
    env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" dbus-run-session -- sh -c '
        QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$1" --simulate --stop-on 10:low --record "$3" >/dev/null 2>&1 &
        program=$!
        /usr/bin/python3 "$2"
        status=$?
        kill $program
        wait $program 2>/dev/null
        exit $status' probe "$user_program" "$work/stop_probe.py" "$record" || status=1
result=$(/usr/bin/python3 "$here/vcd_stop_check.py" "$record")
after=${result##*last_step_after_us=}
if [[ $result == ack_low_us=* ]] && (( after <= 12000 )); then
    echo "ok   the recording: $result (no STEP edge more than 12 ms after ACK went low)"
else
    echo "FAIL the recording: $result"
    status=1
fi
exit $status
