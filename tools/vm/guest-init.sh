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
#   trevask.usb_printer=1              instead of all these: no parallel port,
#                                      and a USB printer adapter (/dev/usb/lp0)
#                                      made of Debian's printer gadget on its
#                                      emulated USB controller pair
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
usb_printer=$(cmdline_value trevask.usb_printer)
# No interrupts: the controller polls, and the emulated ports share one line.
no_irqs=$(echo "$kernel_ports" | sed 's/[^,][^,]*/none/g')

for module in $(cat /modules/load-order); do
    options=
    case $module in
        # Cards are found, not named, and with none at all the driver
        # probes the usual bases and finds nothing: no io= then.
        */parport_pc.ko) [ -z "$kernel_ports" ] || options="io=$kernel_ports irq=$no_irqs" ;;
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

if [ -n "$usb_printer" ]; then
    # As a user plugs a USB printer cable in: usblp binds to the printer the
    # gadget offers on the emulated bus.
    for module in $(cat /modules/usb-load-order); do
        insmod "/modules/$module" || { say "FAIL init: insmod $module"; stop; }
    done
    mount -t configfs configfs /sys/kernel/config || { say "FAIL init: mount configfs"; stop; }
    gadget=/sys/kernel/config/usb_gadget/printer
    mkdir "$gadget" "$gadget/functions/printer.usb0" "$gadget/configs/c.1"
    echo 0x1d6b > "$gadget/idVendor"   # the Linux Foundation's ids, as the kernel's own gadgets use
    echo 0x0104 > "$gadget/idProduct"
    echo "MFG:Trevask;MDL:Emulated adapter;CLS:PRINTER;" > "$gadget/functions/printer.usb0/pnp_string"
    ln -s "$gadget/functions/printer.usb0" "$gadget/configs/c.1/"
    ls /sys/class/udc | head -n 1 > "$gadget/UDC" || { say "FAIL init: no UDC to bind the gadget to"; stop; }
    tries=0
    while [ ! -c /dev/usb/lp0 ] && [ "$tries" -lt 50 ]; do
        usleep 100000
        tries=$((tries + 1))
    done
    [ -c /dev/usb/lp0 ] || { say "FAIL init: no /dev/usb/lp0"; dmesg | grep -i -e usb -e gadget; stop; }
    # Debian's udev gives usblp's nodes to group lp, as ppdev's.
    chgrp 7 /dev/usb/lp0 && chmod 0660 /dev/usb/lp0
    /trevask/trevask_vm_probe --usb-printer-adapters /dev/usb/lp0 --words /trevask/move-words.txt
elif [ -n "$absent_ports" ]; then
    /trevask/trevask_vm_probe --absent-ports "$absent_ports" --words /trevask/move-words.txt
elif [ -n "$card_ports" ]; then
    /trevask/trevask_vm_probe --card-ports "$card_ports" --words /trevask/move-words.txt
else
    /trevask/trevask_vm_probe --kernel-ports "$kernel_ports" --other-ports "$other_ports" \
        --words /trevask/move-words.txt
fi
say "FAIL init: the probe ended (status $?) without stopping the emulator"
stop
