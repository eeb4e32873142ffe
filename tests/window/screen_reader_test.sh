#!/usr/bin/env bash
# The real window as a screen reader reads it: the program started as a
# normal user on a virtual X server with a session bus of its own and the
# accessibility bus on it, read through AT-SPI by screen_reader_probe.py
# (Debian's pyatspi, as Orca reads a desktop).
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
[[ ${TREVASK_SANITIZE-} == *address* ]] && export ASAN_OPTIONS=${ASAN_OPTIONS-}:strict_string_checks=0

timeout 120 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -ac -noreset" \
    env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" "${user_prefix[@]}" dbus-run-session -- sh -c '
        QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$1" --simulate >/dev/null 2>&1 &
        program=$!
        /usr/bin/python3 "$2"
        status=$?
        kill $program
        wait $program 2>/dev/null
        exit $status' probe "$user_program" "$work/probe.py"
