#!/usr/bin/env bash
# Installs the Debian packages a build, a run or a test needs, and nothing
# else. As root it runs apt-get itself; as a normal user it prints the exact
# command to run and stops, so that nothing is ever installed behind a
# user's back.
#
# Usage: tools/install-deps.sh [--log FILE] GROUP...
#   --log FILE     where apt-get's and dpkg's output goes (default
#                  build/install-deps.log); the console gets one line, and
#                  the log's path and last lines if installing fails
#   build          compile Trevask
#   run            open its window: Qt's platform plugins and its font, and
#                  a virtual X server only where there is no display
#                  (DISPLAY and WAYLAND_DISPLAY unset, as tools/run-window.sh
#                  decides)
#   test           the unit and window tests (locales, from which a test
#                  builds the comma and Turkish locales a machine lacks;
#                  clang-format, which checks that the tree stays formatted),
#                  the privilege test (setcap,
#                  Qt's platform-plugin headers for its test plugin, xwininfo)
#                  and the rtkit test (its own system bus, polkitd and
#                  rtkit-daemon; util-linux, which every Debian has, gives it
#                  unshare and setpriv); the --record test (sigrok-cli, whose
#                  stepper_motor decoder reads a recorded move; xdotool, which
#                  makes the move through the window); the screen-reader
#                  test (the accessibility bus and Debian's pyatspi, which
#                  reads the window as Orca does)
#   vm             the emulated-PC test (below)
#   package        build the Debian package (cpack's DEB generator runs
#                  dpkg-shlibdeps, which needs file and objdump)
#   package-test   check the built package (its validators, a virtual X
#                  server to start it)
#   screenshot     take the README's picture (tools/screenshot.sh)
#   package-check  install the package into a fresh Debian root
#                  (tools/package-check.sh)
#
# Group vm is what the emulated-PC test needs to boot Debian's kernel with
# its parport drivers: the emulator, a static shell for the guest, and cpio
# for its initramfs. The kernel itself is never installed on this machine;
# the test downloads and unpacks its package into the build tree.
set -euo pipefail

declare -A packages=(
    [build]="g++ make cmake pkg-config qt6-base-dev zlib1g-dev libsystemd-dev"
    [run]="qt6-qpa-plugins fonts-liberation2"
    [test]="libgtest-dev libgmock-dev clang-format locales xvfb xauth libcap2-bin qt6-base-private-dev x11-utils dbus-daemon dbus-bin polkitd rtkit sigrok-cli xdotool at-spi2-core python3-pyatspi"
    [vm]="qemu-system-x86 busybox-static cpio xz-utils"
    [package]="dpkg-dev file binutils"
    [package-test]="desktop-file-utils appstream man-db lintian xvfb xauth x11-utils"
    [screenshot]="xvfb xauth xdotool imagemagick fonts-liberation2"
    [package-check]="debootstrap"
)

log=build/install-deps.log
if [[ ${1:-} == --log ]]; then
    log=${2:?install-deps: --log needs a file}
    shift 2
fi

wanted=()
for group in "$@"; do
    [[ -n "${packages[$group]+x}" ]] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
    # shellcheck disable=SC2206
    wanted+=(${packages[$group]})
    if [[ $group == run && -z ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
        wanted+=(xvfb xauth)
    fi
done

missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
    [[ "$status" == ii* ]] || missing+=("$pkg")
done
# One package may be named by several groups.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

[[ ${#missing[@]} -eq 0 ]] && exit 0

# The same for a user's sudo line as for root's own install below: no
# recommended packages (they add half as many again).
install_args="--no-install-recommends ${missing[*]}"

if [[ $(id -u) -ne 0 ]]; then
    # Package lists that do not know a package (never read, as on a fresh
    # root, or too old) need reading first, or the install finds nothing.
    update=
    if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null ||
        ! apt-cache show "${missing[@]}" >/dev/null 2>&1; then
        update="sudo apt-get update && "
    fi
    echo "Trevask needs these Debian packages first; run this line, then the same make command again:" >&2
    echo "    ${update}sudo apt-get install $install_args" >&2
    exit 1
fi

mkdir -p "$(dirname "$log")"
echo "install-deps: installing ${missing[*]} (log: $log)"
export DEBIAN_FRONTEND=noninteractive
{
    echo "== $(date '+%F %T') install-deps $*: ${missing[*]}"
    # Another apt (a desktop's update notifier) may hold the lock for a while.
    apt-get update -o DPkg::Lock::Timeout=120 &&
        apt-get install -y -o DPkg::Lock::Timeout=120 $install_args
} >>"$log" 2>&1 || {
    echo "install-deps: installing failed; the last lines of $log:" >&2
    tail -n 15 "$log" | sed 's/^/    /' >&2
    exit 1
}
