/*
 * Builds port reports by hand, without opening a port, and pairs each with the exact strings
 * expected for it. chosen() makes a report from a route and the results of the two real routes,
 * machineWith() supplies the machine facts that some reports carry, and all() combines them into
 * the rows. Three reports are altered after chosen() returns, because a failing port, a stopped
 * recording and another program path are not among its parameters. Each call of all() returns a
 * fresh list, so a caller may change its copy freely.
 */
#pragma once
// The port's situations an operator meets, one for each row of the README's
// Troubleshooting table and the few beside it, as a backend reports them:
// what the port line must lead with in each (its advice in full and in
// brief) and how it names the port after it. The presenter's table judges
// the words; the window's judges that they fit.

#include "controller/port_io.h"
#include "controller/stop_input.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The rows in all() fill this by position, so the order of the members is part of the table: a
// member added in the middle shifts every later value. It has to stay an aggregate, without
// constructors of its own, for those brace lists to compile.
struct PortSituation {
    std::string name;
    // The report holds no base address here, so this must agree with the address written out in
    // the port text, as 0x268 does with "0x268 simulated".
    std::uint16_t base = 0x378;
    PortReport report;
    // 0x78 is 0111 1000 in binary. Bit 3, which carries pin 15 (ERROR) on a PC parallel port, is
    // set, so the rows that choose pin 15 stop on a high level. Rows that pass {} keep the
    // defaults of StopInput.
    StopInput stop;       // chosen, and at its stopping level in the status byte 0x78
    // The only input that separates the two pin 15 rows: true expects word of the stopped move,
    // false expects word that Run is held.
    bool stopped = false; // the stop input stopped the last move
    std::string full;     // the advice as the fullest way leads with it
    std::string brief;    // as the shortest way says it
    std::string port;     // the port after the advice: "0x378 simulated"
};

namespace port_situations {

// Goes both into the reports and into the expected setcap command, so the two cannot drift apart.
inline const std::string kProgram = "/opt/trevask/bin/trevask";

// A report as the automatic choice makes it.
inline PortReport chosen(PortRoute route, std::string device, PortResult ppdev, PortResult directIo,
                         PortReport::RoutesTried::MachineFacts machine = {}) {
    // ppdev and directIo have the same type and sit side by side, so swapping them compiles but
    // describes another situation: EACCES from ppdev calls for joining group lp, EACCES from
    // direct I/O for the setcap grant.
    PortReport report;
    report.route = route;
    report.device = std::move(device);
    // Derived from the route, so that the flag and the route cannot contradict each other.
    report.simulated = route == PortRoute::simulated;
    if (report.simulated) report.table = PortReport::Position{0, 0};
    // Set for every route, which is what lets all() reach through tried without testing it first.
    report.tried = PortReport::RoutesTried{ppdev, directIo, kProgram, std::move(machine)};
    return report;
}

// The defaults describe a machine with its driver loaded, the user in group lp and no USB adapter,
// so a row names only what differs. The two flags are easily swapped: machineWith({}, true, false)
// means the driver is missing and the user is outside lp.
inline PortReport::RoutesTried::MachineFacts machineWith(std::vector<PortReport::KernelPort> elsewhere,
                                                         bool driverMissing = false, bool inGroupLp = true,
                                                         std::vector<std::string> usb = {}) {
    PortReport::RoutesTried::MachineFacts machine;
    machine.kernelPortsElsewhere = std::move(elsewhere);
    machine.parportDriverMissing = driverMissing;
    machine.inGroupLp = inGroupLp;
    machine.usbPrinterAdapters = std::move(usb);
    return machine;
}

// Reports that need altering or serve several rows are built first; the others are built inside
// their row.
inline std::vector<PortSituation> all() {
    using R = PortResult;
    const R none{PortCode::notFound};
    // Kept apart from refusedWith(EACCES) for direct I/O: the rows with EACCES there expect the
    // setcap command, and no row with this code does.
    const R noGrant{PortCode::noCapability};
    const std::string bios = "Enable the port in the BIOS, or choose its address in Port setting";
    // Also the brief advice of the row where nothing answers, although that row's full advice is a
    // sentence of its own.
    const std::string biosBrief = "Enable the port in BIOS, or choose another";
    // Stands alone as the brief advice; the full advice appends the reason, which differs between
    // EPERM and ENOSYS.
    const std::string kernels = "Use a port the kernel drives";
    // The route taken is ppdev itself, so its result stays at the default, while direct I/O
    // reports that the kernel drives the port.
    PortReport failingPpdev = chosen(PortRoute::ppdev, "/dev/parport0", {}, {PortCode::kernelDrives});
    // Accounts for the ", failing" expected after "0x378 ppdev".
    failingPpdev.failing = true;
    failingPpdev.failure = R::refusedWith(EIO);
    failingPpdev.failedOnWrite = true;
    PortReport recording = chosen(PortRoute::ppdev, "/dev/parport0", {}, {PortCode::kernelDrives});
    // Only the recording ended, so the port text stays "0x378 ppdev" with no failing mark. The
    // expected words contain the C library's English message for ENOSPC.
    recording.recordingStopped = PortReport::RecordingStopped{"move.vcd", R::refusedWith(ENOSPC)};
    // Shared by three rows. Without a stop input it calls for the BIOS advice; with pin 15 high
    // the same report must lead with the stop input instead, so these rows also fix which advice
    // comes first.
    const PortReport simulated = chosen(PortRoute::simulated, "", none, noGrant);
    // At 85 characters against 24 for kProgram, it stretches the full advice, while the brief
    // advice names no path and stays the same.
    const std::string longProgram =
        "/home/someone/src/machines/workshop/trevask-checkout/build/RelWithDebInfo/bin/trevask";
    PortReport longGrant = chosen(PortRoute::simulated, "", none, R::refusedWith(EACCES));
    longGrant.tried->programPath = longProgram;

    // In the kernel port pairs the first number is the parport index and the second the address:
    // {2, 0xD010} becomes "D010 (parport2)". An address that the menu already offers is named by
    // its device instead, so {0, 0x278} becomes "278" (/dev/parport0). The code counts as well as
    // the errno: ENXIO with heldExclusively asks to close a program, while a plain ENXIO refusal
    // asks to load parport_pc.
    return {
        {"the kernel's port on a card",
         0x378,
         chosen(PortRoute::simulated, "", none, noGrant, machineWith({{2, 0xD010}})),
         {},
         false,
         "Choose \"D010 (parport2)\" in the Port setting menu",
         "Choose \"D010 (parport2)\" in Port setting",
         "0x378 simulated"},
        {"the kernel's ports on two cards",
         0x378,
         chosen(PortRoute::simulated, "", none, noGrant, machineWith({{0, 0x3010}, {1, 0xE800}})),
         {},
         false,
         "Choose a kernel port in Port setting: \"3010 (parport0)\", \"E800 (parport1)\"",
         "Choose a kernel port in Port setting",
         "0x378 simulated"},
        {"the kernel's port at another of the four",
         0x378,
         chosen(PortRoute::simulated, "", none, noGrant, machineWith({{0, 0x278}})),
         {},
         false,
         "Choose \"278\" (/dev/parport0) in the Port setting menu",
         "Choose \"278\" (/dev/parport0) in Port setting",
         "0x378 simulated"},
        {"no driver, in group lp",
         0x378,
         chosen(PortRoute::simulated, "", none, noGrant, machineWith({}, true, true)),
         {},
         false,
         "Load the driver: sudo modprobe -a parport_pc ppdev",
         "Load the parallel-port driver",
         "0x378 simulated"},
        {"no driver, not in group lp",
         0x378,
         chosen(PortRoute::simulated, "", none, noGrant, machineWith({}, true, false)),
         {},
         false,
         "Load the driver (sudo modprobe -a parport_pc ppdev), join group lp",
         "Load the port driver, join group lp",
         "0x378 simulated"},
        {"a USB printer adapter",
         0x378,
         chosen(PortRoute::simulated, "", none, noGrant, machineWith({}, true, true, {"/dev/usb/lp0"})),
         {},
         false,
         "Use a port on the board or a PCI card: a USB printer adapter cannot step",
         "Use a board port or card, not USB",
         "0x378 simulated"},
        {"no kernel port and no grant", 0x378, simulated, {}, false, bios, biosBrief, "0x378 simulated"},
        {"no permission for the device",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", R::refusedWith(EACCES), noGrant),
         {},
         false,
         "Add your user to group lp, then log out and in",
         "Join group lp, log in again",
         "0x378 simulated"},
        {"the device claimed",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", R::refusedWith(EBUSY), {PortCode::kernelDrives}),
         {},
         false,
         "Close the program or lp driver holding /dev/parport0, then choose the port again",
         "Free /dev/parport0, then choose it again",
         "0x378 simulated"},
        {"the device held exclusively",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", {PortCode::heldExclusively, ENXIO}, {PortCode::kernelDrives}),
         {},
         false,
         "Close the program holding /dev/parport0, then choose the port again",
         "Free /dev/parport0, then choose it again",
         "0x378 simulated"},
        {"no device node",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", R::refusedWith(ENOENT), {PortCode::notAsked}),
         {},
         false,
         "Load the ppdev driver: sudo modprobe ppdev",
         "Load the ppdev driver",
         "0x378 simulated"},
        {"no port behind the device",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", R::refusedWith(ENXIO), R::refusedWith(EIO)),
         {},
         false,
         "Load parport_pc and enable the port in the BIOS",
         "Load parport_pc, enable the port in BIOS",
         "0x378 simulated"},
        {"no direct I/O permission",
         0x268,
         chosen(PortRoute::simulated, "", none, R::refusedWith(EACCES)),
         {},
         false,
         "Grant direct I/O: sudo setcap cap_sys_rawio+ep " + kProgram,
         "Grant direct I/O (Ctrl+I shows how)",
         "0x268 simulated"},
        {"a grant naming a program deep in a home",
         0x268,
         longGrant,
         {},
         false,
         "Grant direct I/O: sudo setcap cap_sys_rawio+ep " + longProgram,
         "Grant direct I/O (Ctrl+I shows how)",
         "0x268 simulated"},
        {"the kernel drove the port at start",
         0x378,
         chosen(PortRoute::simulated, "", none, {PortCode::kernelDrives}),
         {},
         false,
         "Start Trevask again to use the kernel's port",
         "Start Trevask again",
         "0x378 simulated"},
        {"no-new-privileges, the device denied",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", R::refusedWith(EACCES), {PortCode::noNewPrivileges}),
         {},
         false,
         "Add your user to group lp, then log out and in",
         "Join group lp, log in again",
         "0x378 simulated"},
        {"Secure Boot lockdown",
         0x3BC,
         chosen(PortRoute::simulated, "", none, R::refusedWith(EPERM)),
         {},
         false,
         kernels + ": the kernel's lockdown refuses direct I/O",
         kernels,
         "0x3BC simulated"},
        {"a kernel without ioperm",
         0x3BC,
         chosen(PortRoute::simulated, "", none, R::refusedWith(ENOSYS)),
         {},
         false,
         kernels + ": this kernel has no direct I/O",
         kernels,
         "0x3BC simulated"},
        {"writing to the device failed",
         0x378,
         failingPpdev,
         {},
         false,
         "Check the port and its cable, then restart Trevask",
         "Check the cable, restart Trevask",
         "0x378 ppdev, failing"},
        {"nothing answers",
         0x378,
         chosen(PortRoute::directIo, "", none, {PortCode::notFound}),
         {},
         false,
         "Nothing answers at 0x378: enable the port in the BIOS, or choose its address in Port setting",
         biosBrief,
         "0x378 direct I/O"},
        {"the recording stopped",
         0x378,
         recording,
         {},
         false,
         "Recording to move.vcd stopped (No space left on device)",
         "Recording stopped (No space left on device)",
         "0x378 ppdev"},
        {"the stop input stopped the move", 0x378, simulated, StopInput{15, PinLevel::high}, true,
         "Pin 15 (ERROR) stopped the move; Run starts nothing while it is high", "Pin 15 (ERROR) stopped the move",
         "0x378 simulated"},
        {"the stop input holds Run", 0x378, simulated, StopInput{15, PinLevel::high}, false,
         "Stop input pin 15 (ERROR) is high: Run starts nothing until it is low",
         "Stop input pin 15 (ERROR) is high: Run waits", "0x378 simulated"},
        {"not a port address",
         0x370,
         chosen(PortRoute::simulated, "", {PortCode::notAPortAddress}, {PortCode::notAPortAddress}),
         {},
         false,
         "Choose 378, 3BC, 278 or 268 in the Port setting menu",
         "Choose 378, 3BC, 278 or 268",
         "0x370 simulated"},
    };
}

} // namespace port_situations
