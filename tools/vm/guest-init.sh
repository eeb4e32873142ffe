#!/bin/busybox sh
# /init of the emulated PC that tools/vm/run-emulated-pc.sh boots: loads
# Debian's parallel-port driver for the ports the host names on the kernel
# command line, gives the device nodes to group lp as udev would on an
# installed system, runs the probe and leaves the verdict to it.
#
# Kernel command line it reads:
#   trevask.kernel_ports=0x378,0x278   ports given to parport_pc, in order
#   trevask.other_ports=0x268          emulated ports the driver is not told of
#   trevask.card_ports=0x3010,...      instead of the two above: ports at cards'
#                                      addresses, which parport_pc finds by
#                                      itself (ACPI PnP), numbered as found
#   trevask.absent_ports=0x378,...     instead: no port at all, the bases the
#                                      probe tries (parport_pc finds none)
/bin/busybox --install -s /bin
export PATH=/bin

say() { echo "TREVASK-VM: $*"; }
stop() { poweroff -f; sleep 10; }
cmdline_value() { tr ' ' '\n' < /proc/cmdline | sed -n "s/^$1=//p"; }

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

kernel_ports=$(cmdline_value trevask.kernel_ports)
other_ports=$(cmdline_value trevask.other_ports)
card_ports=$(cmdline_value trevask.card_ports)
absent_ports=$(cmdline_value trevask.absent_ports)
# No interrupts: the controller polls, and the emulated ports share one line.
no_irqs=$(echo "$kernel_ports" | sed 's/[^,][^,]*/none/g')

for module in $(cat /modules/load-order); do
    options=
    case $module in
        # Cards are found, not named: no io= at all.
        */parport_pc.ko) [ -n "$card_ports$absent_ports" ] || options="io=$kernel_ports irq=$no_irqs" ;;
    esac
    # shellcheck disable=SC2086
    insmod "/modules/$module" $options || { say "FAIL init: insmod $module $options"; stop; }
done

# ppdev's nodes appear as devtmpfs gets to them.
count=$(echo "$kernel_ports,$card_ports" | tr ',' '\n' | grep -c .)
k=0
while [ "$k" -lt "$count" ]; do
    tries=0
    while [ ! -c "/dev/parport$k" ] && [ "$tries" -lt 50 ]; do
        usleep 100000
        tries=$((tries + 1))
    done
    [ -c "/dev/parport$k" ] || { say "FAIL init: no /dev/parport$k"; dmesg | grep -i parport; stop; }
    chgrp 7 "/dev/parport$k" && chmod 0660 "/dev/parport$k"
    k=$((k + 1))
done

if [ -n "$absent_ports" ]; then
    /trevask/trevask_vm_probe --absent-ports "$absent_ports" --words /trevask/move-words.txt
elif [ -n "$card_ports" ]; then
    /trevask/trevask_vm_probe --card-ports "$card_ports" --words /trevask/move-words.txt
else
    /trevask/trevask_vm_probe --kernel-ports "$kernel_ports" --other-ports "$other_ports" \
        --words /trevask/move-words.txt
fi
say "FAIL init: the probe ended (status $?) without stopping the emulator"
stop
