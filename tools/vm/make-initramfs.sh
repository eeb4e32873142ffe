#!/usr/bin/env bash
# Builds the emulated PC's initramfs: a static busybox, Debian's parallel-port
# and USB printer modules, the probe and the recorded move's words, with tools/vm/guest-init.sh
# as /init.
#
# Usage: tools/vm/make-initramfs.sh KERNEL_DIR PROBE WORDS OUT
#   KERNEL_DIR as printed by fetch-kernel.sh; OUT is a gzip'd newc cpio.
set -euo pipefail

kernel_dir=${1:?KERNEL_DIR} probe=${2:?PROBE} words=${3:?WORDS} out=${4:?OUT}
here=$(cd "$(dirname "$0")" && pwd)
busybox=$(command -v busybox)

# A dynamically linked busybox would find no C library in the guest.
if ! file_kind=$(LC_ALL=C readelf -d "$busybox" 2>&1) || grep -q NEEDED <<<"$file_kind"; then
    echo "make-initramfs: $busybox is not a static busybox (install busybox-static)" >&2
    exit 77
fi

root=$(mktemp -d "${out}.root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,modules,trevask}
cp "$busybox" "$root/bin/busybox"
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"
cp -r "$kernel_dir/modules/." "$root/modules/"
cp "$kernel_dir/load-order" "$root/modules/load-order"
# A kernel cached offline before the USB modules were wanted has none.
[[ ! -f $kernel_dir/usb-load-order ]] || cp "$kernel_dir/usb-load-order" "$root/modules/usb-load-order"
cp "$probe" "$root/trevask/trevask_vm_probe"
cp "$words" "$root/trevask/move-words.txt"

( cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet ) | gzip -1 > "$out.tmp"
mv "$out.tmp" "$out"
