#!/usr/bin/env bash
# The emulated-PC test: boots Debian's own kernel in QEMU (software emulation,
# one CPU, 256 MB) on a PC with three ISA parallel ports, and runs the port
# backends there against the kernel's real parport/parport_pc/ppdev driver
# and the processor's real port instructions. Run by ctest; nothing here
# touches this machine's own ports.
#
# Usage: tools/vm/run-emulated-pc.sh [--machine classic|cards|no-port|usb] --work DIR --probe BIN --words-from CMD...
#   --machine     classic (the default): ports at 0x378, 0x278, 0x268, the
#                 first two given to parport_pc; cards: ports at cards'
#                 addresses (0x3010, 0xE800, 0xD010) and none at the four,
#                 which parport_pc finds by itself through ACPI PnP;
#                 no-port: no parallel port at all (parport_pc loaded, finding
#                 none), as most PCs of the last fifteen years; usb: no
#                 parallel port at all and a USB printer adapter, Debian's
#                 printer gadget on its emulated USB controllers (dummy_hcd)
#   --work DIR    build-tree directory: initramfs, console log, and the
#                 kernel cache when the user's own (fetch-kernel.sh) cannot
#                 be written
#   --probe BIN   the static trevask_vm_probe
#   --words-from  the rest of the line is a command that writes the recorded
#                 move's words to the file named by its last argument
#
# Exit: 0 every case passed; 77 skipped (reason printed: the emulator or the
# kernel cannot be had here); 1 anything else, the console log printed.
set -euo pipefail

readonly skipped=77
# What the emulator's exit status means (the probe's isa-debug-exit codes).
readonly emulator_passed=33 emulator_failed=35
# Boot takes 6 to 11 s under software emulation on a loaded 2-core machine;
# the cases a few more. Past this the guest is taken to be hung.
readonly emulator_seconds=${TREVASK_VM_TIMEOUT:-240}

# Where the emulated ports sit. parport_pc is told of the first two, in this
# order, so /dev/parport0 is 0x378 and /dev/parport1 is 0x278: probe order,
# not address order. 0x268 is never probed by the PC driver unless told.
# 0x3BC is left out: QEMU 7.2's ISA port placed at 0x3BC decodes its
# registers 4 higher. Written and read back through /dev/port in a guest,
# 0x3BC..0x3BE read 0xFF and drop writes, while 0x3C0 holds the data written
# to it, 0x3C1 reads a status byte and 0x3C2 a control register; told of
# 0x3BC, parport_pc warns "DATA: wrote 0xaa, read 0xff ... there is probably
# no parallel port there!". No backend could pass on it, and QEMU offers only
# three ISA parallel ports, all used here.
work= probe= machine=classic
words_from=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --machine) machine=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --probe) probe=$2; shift 2 ;;
        --words-from) shift; words_from=("$@"); break ;;
        *) echo "run-emulated-pc: unknown argument $1" >&2; exit 2 ;;
    esac
done
[[ -n "$work" && -n "$probe" && ${#words_from[@]} -gt 0 ]] ||
    { echo "usage: run-emulated-pc.sh --work DIR --probe BIN --words-from CMD..." >&2; exit 2; }
case $machine in
    classic)
        kernel_ports=0x378,0x278
        other_ports=0x268
        all_ports=(0x378 0x278 0x268)
        guest_ports="trevask.kernel_ports=$kernel_ports trevask.other_ports=$other_ports" ;;
    # A PCI or PCIe card's port as firmware places it. QEMU has no PCI
    # parallel card, but its ISA port takes any address and appears in the
    # ACPI tables, so the kernel finds it as it finds a card's.
    cards)
        all_ports=(0x3010 0xE800 0xD010)
        guest_ports="trevask.card_ports=$(IFS=,; echo "${all_ports[*]}")" ;;
    no-port)
        all_ports=()
        guest_ports="trevask.absent_ports=0x378,0x3BC,0x278,0x268" ;;
    # What a user with only a USB printer cable has: parport_pc and ppdev
    # loaded, no port for them, and usblp's /dev/usb/lp0.
    usb)
        all_ports=()
        guest_ports="trevask.usb_printer=1" ;;
    *) echo "run-emulated-pc: unknown machine $machine" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

skip() { echo "SKIPPED: $*"; exit "$skipped"; }
now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

started=$(now)
for tool in qemu-system-x86_64 busybox cpio gzip timeout setpriv; do
    command -v "$tool" >/dev/null ||
        skip "no '$tool' here; 'tools/install-deps.sh vm' installs the emulator, busybox-static and cpio"
done

# --- kernel -----------------------------------------------------------------
phase=$(now)
set +e
kernel_dir=$("$here/fetch-kernel.sh" --fallback "$work/kernel" 2>"$work/fetch.log")
fetched=$?
set -e
cat "$work/fetch.log"
[[ $fetched -eq $skipped ]] && skip "Debian's kernel cannot be had here: $(tail -n 1 "$work/fetch.log")"
[[ $fetched -eq 0 ]] || { echo "run-emulated-pc: fetching the kernel failed ($fetched)"; exit 1; }
echo "kernel: $(basename "$kernel_dir") ($(since "$phase") s)"
# Offline, a kernel cached before the USB modules were wanted still serves.
[[ $machine != usb || -f $kernel_dir/usb-load-order ]] ||
    skip "the cached kernel has no USB modules and no new one can be had"

# --- the recorded move --------------------------------------------------------
phase=$(now)
words=$work/move-words.txt
# The recorder is a Qt program: a private runtime directory where there is
# no usable one, so that Qt has no cause to warn.
runtime=${XDG_RUNTIME_DIR:-}
if [[ -z $runtime || ! -d $runtime || ! -O $runtime || $(stat -c %a "$runtime") != 700 ]]; then
    runtime=$work/runtime
    rm -rf "$runtime"
    mkdir -m 0700 "$runtime"
fi
XDG_RUNTIME_DIR=$runtime "${words_from[@]}" "$words" ||
    { echo "run-emulated-pc: recording the move failed"; exit 1; }
echo "move: $(grep -vc '^#' "$words") words recorded ($(since "$phase") s)"

# --- initramfs ----------------------------------------------------------------
phase=$(now)
initramfs=$work/initramfs.cpio.gz
set +e
"$here/make-initramfs.sh" "$kernel_dir" "$probe" "$words" "$initramfs" 2>"$work/initramfs.log"
made=$?
set -e
cat "$work/initramfs.log"
[[ $made -eq $skipped ]] && skip "the guest's tools are missing: $(tail -n 1 "$work/initramfs.log")"
[[ $made -eq 0 ]] || { echo "run-emulated-pc: building the initramfs failed"; exit 1; }
echo "initramfs: $(du -k "$initramfs" | cut -f1) KiB ($(since "$phase") s)"

# --- boot ---------------------------------------------------------------------
console=$work/console.log
fifo=$work/console.fifo
rm -f "$fifo" "$console"
mkfifo "$fifo"

devices=(-device isa-debug-exit,iobase=0xf4,iosize=0x04)
for k in "${!all_ports[@]}"; do
    devices+=(-chardev "null,id=lpt$k" -device "isa-parallel,index=$k,iobase=${all_ports[$k]},chardev=lpt$k")
done

emulator_pid=
stop_emulator() {
    # The emulator never outlives the test, however the test ends.
    if [[ -n "$emulator_pid" ]] && kill -0 "$emulator_pid" 2>/dev/null; then
        kill -TERM "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
    fi
    rm -f "$fifo"
}
trap stop_emulator EXIT
trap 'exit 1' INT TERM HUP

boot_started=$(now)
# -no-reboot with panic=-1: a kernel panic ends the emulator at once instead
# of booting again; timeout ends a guest that hangs. timeout runs in a process
# group of its own, so that a test killed outright would not take it along:
# each link is tied to its parent's life instead (parent-death signal), this
# script -> timeout -> emulator.
setpriv --pdeathsig KILL -- timeout --kill-after=5 "$emulator_seconds" \
    setpriv --pdeathsig KILL -- qemu-system-x86_64 -accel tcg -machine pc -cpu qemu64 -smp 1 -m 256 \
        -nodefaults -display none -monitor none -no-reboot \
        -serial stdio \
        -kernel "$kernel_dir/vmlinuz" -initrd "$initramfs" \
        -append "console=ttyS0 panic=-1 quiet trevask.emulated_pc=1 $guest_ports" \
        "${devices[@]}" \
        </dev/null >"$fifo" 2>&1 &
emulator_pid=$!

# Each console line with the host's time since the boot began, so that boot
# and case times can be told apart.
probe_started=
while IFS= read -r line; do
    line=${line%$'\r'}
    printf '%s\n' "$line" >>"$console"
    if [[ -z "$probe_started" && $line == "TREVASK-VM: START"* ]]; then
        probe_started=$(now)
    fi
done <"$fifo"

set +e
wait "$emulator_pid"
status=$?
set -e
emulator_pid=
finished=$(now)

boot_seconds=unknown
[[ -n "$probe_started" ]] &&
    boot_seconds=$(awk -v a="$boot_started" -v b="$probe_started" 'BEGIN { printf "%.1f", b - a }')

grep '^TREVASK-VM: ' "$console" | sed 's/^TREVASK-VM: //' || true
summary=$(grep '^TREVASK-VM: SUMMARY' "$console" | tail -n 1 || true)
echo "boot to probe: $boot_seconds s; emulator: $(awk -v a="$boot_started" -v b="$finished" 'BEGIN { printf "%.1f", b - a }') s; total: $(since "$started") s"

verdict=
case $status in
    "$emulator_passed")
        if [[ $summary == *" failed=0 "* ]] && ! grep -q '^TREVASK-VM: FAIL' "$console"; then
            verdict=passed
        else
            verdict="the emulator says passed but the console does not agree"
        fi ;;
    "$emulator_failed") verdict="cases failed" ;;
    124|137) verdict="the guest hung: stopped after $emulator_seconds s" ;;
    0) verdict="the guest stopped without a verdict (kernel panic or the probe died)" ;;
    *) verdict="the emulator failed with status $status" ;;
esac

if [[ $verdict == passed ]]; then
    echo "emulated PC: all cases passed"
    exit 0
fi
echo "emulated PC: $verdict; the whole console:"
sed 's/^/  | /' "$console"
exit 1
