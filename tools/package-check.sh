#!/usr/bin/env bash
# Installs the Debian package the way a user would, into a fresh Debian 12
# root, and starts it there:
#   1. a minimal Debian root made once with debootstrap and kept as a
#      tarball in the build tree (later runs unpack a fresh copy of it);
#   2. `apt-get install ./trevask_<version>_amd64.deb` inside it, which
#      fetches exactly the dependencies the package declares;
#   3. the installed /usr/bin/trevask started inside that root, shown on a
#      virtual X server of this machine, and photographed by
#      tools/screenshot.sh after a short move on the simulated port.
#
# Usage: tools/package-check.sh [BUILD_DIR]     (as root: debootstrap, chroot)
# Environment: TREVASK_MIRROR overrides the Debian mirror (default: the first
# one this machine's apt uses); KEEP_ROOT=1 keeps the installed root.
#
# Nothing in the root can reach a parallel port: it has no /dev/parport*
# and the program runs there as root, so it never tries direct I/O; and the
# script refuses to run on a machine that has a parallel port.
set -euo pipefail

build_dir=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
suite=bookworm

[[ $(id -u) -eq 0 ]] || { echo "package-check: run as root (debootstrap and chroot need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "package-check: debootstrap is missing (tools/install-deps.sh package-check)" >&2; exit 1; }
if compgen -G '/dev/parport*' >/dev/null; then
    echo "package-check: this machine has a parallel port; not starting Trevask here" >&2
    exit 1
fi

deb=$(ls -t "$build_dir"/trevask_*_amd64.deb 2>/dev/null | head -n 1) || true
[[ -n "$deb" ]] || { echo "package-check: no package in $build_dir; run make package" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)

work="$build_dir/package-check"
root="$work/root"
base="$work/$suite-minbase.tar"
archives="$work/archives"
mkdir -p "$work" "$archives"

# The root's /proc is this machine's: it is unmounted before anything is
# removed, and a root it cannot be unmounted from is left as it is rather
# than removed through it.
unmount_proc() {
    if mountpoint -q "$root/proc" 2>/dev/null; then
        umount "$root/proc" 2>/dev/null || umount --lazy "$root/proc" ||
            { echo "package-check: cannot unmount $root/proc" >&2; return 1; }
    fi
}
cleanup() {
    unmount_proc || return
    if [[ "${KEEP_ROOT:-0}" != 1 && -d "$root" ]]; then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT

# The mirror this machine's apt already uses, so that the check reaches the
# same package registry as everything else here.
mirror_of_host() {
    local uri=
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    fi
    if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
        uri=$(awk '$1 == "deb" && $3 == "'"$suite"'" {print $2; exit}' /etc/apt/sources.list)
    fi
    echo "$uri"
}

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN {printf "%.1f s", b - a}'; }

if [[ ! -f "$base" ]]; then
    mirror=${TREVASK_MIRROR:-$(mirror_of_host)}
    echo "package-check: making a minimal $suite root with debootstrap (once; kept as $base)"
    start=$(seconds)
    rm -rf "$work/base"
    debootstrap --variant=minbase "$suite" "$work/base" ${mirror:+"$mirror"} >"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log"; echo "package-check: debootstrap failed" >&2; exit 1; }
    tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$work/base"
    echo "package-check: base root made in $(elapsed "$start")"
fi

unmount_proc
rm -rf --one-file-system "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
# As a booted system has it: maintainer scripts and the program itself read
# /proc (the start-up step checks every thread's capabilities there).
mount -t proc proc "$root/proc"

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

# Downloaded packages are kept between runs; apt checks them as usual.
cp -a "$archives/." "$root/var/cache/apt/archives/" 2>/dev/null || true
cp "$deb" "$root/tmp/"
echo "package-check: apt-get install ./$(basename "$deb") in a fresh $suite root"
start=$(seconds)
in_root sh -c "cd /tmp && apt-get update -qq && apt-get install -y -qq --no-install-recommends ./$(basename "$deb")" \
    >"$work/install.log" 2>&1 ||
    { tail -n 30 "$work/install.log"; echo "package-check: the package did not install" >&2; exit 1; }
echo "package-check: installed in $(elapsed "$start"), root now $(du -shx "$root" | cut -f1)"
cp -a "$root/var/cache/apt/archives/"*.deb "$archives/" 2>/dev/null || true

installed=$(in_root dpkg-query -W -f='${Status} ${Version}' trevask)
[[ "$installed" == "install ok installed $version" ]] ||
    { echo "package-check: trevask is '$installed', not installed at $version" >&2; exit 1; }
for file in /usr/bin/trevask /usr/share/applications/org.trevask.Trevask.desktop \
    /usr/share/icons/hicolor/scalable/apps/trevask.svg /usr/share/metainfo/org.trevask.Trevask.metainfo.xml \
    /usr/share/man/man1/trevask.1.gz; do
    [[ -f "$root$file" ]] || { echo "package-check: $file was not installed" >&2; exit 1; }
done
# The package grants no capability: the installed program has none.
if command -v getcap >/dev/null && [[ -n "$(getcap "$root/usr/bin/trevask")" ]]; then
    echo "package-check: the installed program has capabilities: $(getcap "$root/usr/bin/trevask")" >&2
    exit 1
fi

# The X server runs on this machine; the program in the root reaches it
# through the server's abstract socket, with a copy of its cookie.
picture="$work/trevask-installed.png"
# shellcheck disable=SC2016
"$here/screenshot.sh" "$picture" sh -c '
    cp "$XAUTHORITY" "$1/tmp/xauthority"
    chown 65534:65534 "$1/tmp/xauthority"
    exec chroot --userspec=65534:65534 "$1" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 \
        DISPLAY="$DISPLAY" XAUTHORITY=/tmp/xauthority /usr/bin/trevask' run-in-root "$root"
echo "package-check: trevask $version installed from $(basename "$deb") and started; picture: $picture"
