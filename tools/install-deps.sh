#!/usr/bin/env bash
# Installs the Debian packages a build, a run or a test needs, and nothing
# else. As root it runs apt-get itself; as a normal user it prints the exact
# command to run and stops, so that nothing is ever installed behind a
# user's back.
#
# Usage: tools/install-deps.sh GROUP...
#   build          compile Trevask
#   run            open its window, on a virtual X server if need be
#   test           the unit and window tests (the rtkit test runs its own
#                  system bus, polkitd and rtkit-daemon; util-linux, which
#                  every Debian has, gives it unshare and setpriv)
#   vm             the emulated-PC test (below)
#   package        build the Debian package and check it (its validators,
#                  dpkg-shlibdeps, a virtual X server to start it)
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
    [build]="g++ make cmake pkg-config qt6-base-dev"
    [run]="qt6-qpa-plugins fonts-liberation2 xvfb xauth"
    [test]="libgtest-dev libgmock-dev xvfb xauth dbus-daemon dbus-bin polkitd rtkit"
    [vm]="qemu-system-x86 busybox-static cpio xz-utils"
    [package]="dpkg-dev file desktop-file-utils appstream man-db binutils xvfb xauth x11-utils"
    [screenshot]="xvfb xauth xdotool imagemagick fonts-liberation2"
    [package-check]="debootstrap"
)

wanted=()
for group in "$@"; do
    [[ -n "${packages[$group]+x}" ]] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
    # shellcheck disable=SC2206
    wanted+=(${packages[$group]})
done

missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
    [[ "$status" == ii* ]] || missing+=("$pkg")
done
# One package may be named by several groups.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
    echo "Trevask needs these Debian packages first:" >&2
    echo "    sudo apt-get install ${missing[*]}" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
