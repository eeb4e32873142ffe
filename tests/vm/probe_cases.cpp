#include "tests/vm/probe_cases.h"

#include "controller/port_io.h"
#include "ports/automatic_port.h"
#include "ports/direct_io_port.h"
#include "ports/loopback_check.h"
#include "ports/ppdev_port.h"
#include "ports/simulated_table.h"
#include "ports/startup_grant.h"
#include "tests/vm/move_words.h"
#include "window/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/capability.h>
#include <linux/ppdev.h>
#include <linux/securebits.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using guest::Identity;

// Debian's lp group, which the guest's init gives the ppdev nodes as udev
// does on an installed system (group lp, mode 0660).
constexpr unsigned kLpGroup = 7;

const Identity kRoot{"root", 0, 0, {}, false};
const Identity kPlainUser{"plain user", 1000, 1000, {}, false};
const Identity kLpUser{"user in group lp", 1001, 1001, {kLpGroup}, false};
const Identity kRawIoUser{"user with CAP_SYS_RAWIO", 1002, 1002, {}, true};
const Identity kRawIoLpUser{"user in group lp with CAP_SYS_RAWIO", 1003, 1003, {kLpGroup}, true};
// Gets CAP_SYS_RAWIO only from the file it runs, as a user of a setcap'd
// program does.
const Identity kFileCapabilityUser{"user running a file with cap_sys_rawio+ep", 1004, 1004, {}, false};

constexpr std::uint64_t kRawIoCapabilityMask = std::uint64_t{1} << 17; // CAP_SYS_RAWIO

std::uint16_t at(std::uint16_t base, std::uint16_t offset) { return static_cast<std::uint16_t>(base + offset); }

std::uint8_t lowByte(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFFu); }

std::string devicePathFor(const ProbeSetup &setup, std::uint16_t base) {
    auto found = std::find(setup.kernelBases.begin(), setup.kernelBases.end(), base);
    return "/dev/parport" + std::to_string(found - setup.kernelBases.begin());
}

// Case-blind, so that "0x3BC" and "0x3bc" are the same address.
bool contains(std::string text, std::string part) {
    auto lower = [](std::string &t) {
        for (char &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    lower(text);
    lower(part);
    return text.find(part) != std::string::npos;
}

// Word writes the data register must show low byte for low byte: the
// controller's own lines, the upper data lines it never drives, and high
// bytes that must not reach the register (they belong to the read-only status
// register on a word-wide write).
struct WordRow {
    const char *name;
    std::uint16_t word;
};
const WordRow kWordRows[] = {
    {"all lines low", 0x0000},
    {"X step", port::kXStep},
    {"X step clockwise", port::kXStep | port::kXDir},
    {"Y step clockwise", port::kYStep | port::kYDir},
    {"all four controller lines", port::kDataLines},
    {"upper data lines D4..D7", 0x00F0},
    {"alternating bits", 0x00A5},
    {"other alternating bits", 0x005A},
    {"high byte set, low byte 0x34", 0x1234},
    {"high byte only", 0xFF00},
    {"every bit", 0xFFFF},
};

std::string hexWord64(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string rowText(const WordRow &row) { return std::string(row.name) + " (" + hexWord(row.word) + ")"; }

template <typename Backend>
Backend *as(PortBackend &backend) {
    return dynamic_cast<Backend *>(&backend);
}

std::string backendKind(PortBackend &backend) {
    if (as<PpdevPort>(backend)) return "ppdev";
    if (as<DirectIoPort>(backend)) return "direct I/O";
    if (as<SimulatedTable>(backend)) return "simulated";
    return "unknown";
}

// A result as the probe's log shows it: the code's name, and its errno.
std::string resultText(PortResult result) {
    const char *name = "?";
    switch (result.code) {
    case PortCode::ok: name = "ok"; break;
    case PortCode::notAPortAddress: name = "not a port address"; break;
    case PortCode::notFound: name = "not found"; break;
    case PortCode::notAsked: name = "not asked"; break;
    case PortCode::kernelDrives: name = "the kernel drives it"; break;
    case PortCode::noCapability: name = "no capability"; break;
    case PortCode::noNewPrivileges: name = "no new privileges"; break;
    case PortCode::notRaised: name = "capability not raised"; break;
    case PortCode::unsupported: name = "unsupported"; break;
    case PortCode::heldExclusively: name = "held exclusively"; break;
    case PortCode::refused: name = "refused"; break;
    }
    return std::string(name) + (result.errnum != 0 ? " (" + std::string(std::strerror(result.errnum)) + ")" : "");
}

// A report's facts, for the log.
std::string reportText(const PortReport &report) {
    std::string text = "route " + std::to_string(static_cast<int>(report.route)) +
                       (report.device.empty() ? "" : " " + report.device) + (report.failing ? ", failing" : "");
    if (report.failure.code != PortCode::ok) text += ", failure " + resultText(report.failure);
    if (report.tried)
        text += "; ppdev " + resultText(report.tried->ppdev) + ", direct I/O " + resultText(report.tried->directIo);
    if (report.tried && !report.tried->machine.usbPrinterAdapters.empty()) {
        text += "; USB printer adapters";
        for (const std::string &adapter : report.tried->machine.usbPrinterAdapters) text += " " + adapter;
    }
    return text;
}

// What the start-up step left, for the log.
std::string leftText(const CapabilitiesLeft &left) {
    return "drop step " + std::to_string(static_cast<int>(left.failedStep)) + " (" + std::strerror(left.failedErrno) +
           "), held '" + left.held + "' by " + left.heldByThread + ", unreadable '" + left.unreadable + "'" +
           (left.noThreadFound ? ", no thread found" : "");
}

// The registers as the processor sees them, for a root case that granted
// itself the range.
struct Registers {
    std::uint8_t data, status, control;
};
Registers readRegisters(std::uint16_t base) {
    return {guest::inByte(base), guest::inByte(at(base, port::kStatusOffset)),
            guest::inByte(at(base, port::kControlOffset))};
}
std::string describe(const Registers &r) {
    return "data " + hexByte(r.data) + ", status " + hexByte(r.status) + ", control " + hexByte(r.control);
}

// --- discovery -------------------------------------------------------------

void listsKernelPorts(Check &check, const ProbeSetup &setup) {
    std::vector<ParportDevice> listed = listParports();
    std::string seen;
    for (const ParportDevice &device : listed)
        seen += " " + std::to_string(device.number) + "=" + hexWord(device.base) + "@" + device.devicePath;
    check.note("listed:" + seen);
    if (!check.expect(listed.size() == setup.kernelBases.size(), "lists " + std::to_string(listed.size()) +
                                                                     " ports, the kernel was given " +
                                                                     std::to_string(setup.kernelBases.size())))
        return;
    std::sort(listed.begin(), listed.end(),
              [](const ParportDevice &a, const ParportDevice &b) { return a.number < b.number; });
    for (std::size_t k = 0; k < listed.size(); ++k) {
        const std::uint16_t base = setup.kernelBases[k];
        check.expect(listed[k].number == static_cast<int>(k) && listed[k].base == base &&
                         listed[k].devicePath == "/dev/parport" + std::to_string(k),
                     "the kernel's port " + std::to_string(k) + " at " + hexWord(base) + " is listed as " +
                         std::to_string(listed[k].number) + " at " + hexWord(listed[k].base) + " (" +
                         listed[k].devicePath + ")");
        check.expect(access(listed[k].devicePath.c_str(), F_OK) == 0, listed[k].devicePath + " exists");
    }
    for (std::uint16_t other : setup.otherBases)
        for (const ParportDevice &device : listed)
            check.expect(device.base != other,
                         "the kernel was not told about " + hexWord(other) + ", yet it is listed");
    check.expect(listParports("/proc/sys/dev/no-such-dir").empty(), "a missing directory lists no ports");

    for (const std::string &line : guest::kernelLog())
        if (contains(line, "parport")) check.note("kernel: " + line);
    // What the registers hold before any case writes: firmware and the
    // kernel's probe have been there first.
    std::vector<std::uint16_t> all = setup.kernelBases;
    all.insert(all.end(), setup.otherBases.begin(), setup.otherBases.end());
    for (std::uint16_t base : all)
        check.note("at boot " + hexWord(base) + " holds data " + hexByte(guest::readThroughDevPort(base)) +
                   ", status " + hexByte(guest::readThroughDevPort(at(base, port::kStatusOffset))) + ", control " +
                   hexByte(guest::readThroughDevPort(at(base, port::kControlOffset))));
}

// --- ppdev -----------------------------------------------------------------

void ppdevWordsAsRoot(Check &check, const ProbeSetup &setup, std::uint16_t base) {
    const std::string device = devicePathFor(setup, base);
    if (!check.expect(guest::permitPorts(base, port::kRegisterCount, true) == 0, "ioperm for the read-back")) return;
    check.note("before the claim: " + describe(readRegisters(base)));
    const int filesBefore = guest::openFileCount();
    {
        std::unique_ptr<PpdevPort> ppdev;
        const PortResult opened = PpdevPort::open(device, base, ppdev);
        if (!check.expect(ppdev != nullptr, "open " + device + ": " + resultText(opened))) return;
        check.note("after the claim: " + describe(readRegisters(base)));

        for (const WordRow &row : kWordRows) {
            ppdev->write16(base, row.word);
            check.expectByte(ppdev->readData(), lowByte(row.word), rowText(row) + " through PPRDATA");
            check.expectByte(guest::inByte(base), lowByte(row.word), rowText(row) + " through inb");
        }

        const std::uint8_t status = guest::inByte(at(base, port::kStatusOffset));
        check.expectByte(ppdev->read8(at(base, port::kStatusOffset)), status, "status at base + 1");
        check.note("status byte " + hexByte(status) + " (the simulated table's idle status is " +
                   hexByte(SimulatedTable::kIdleStatus) + ")");

        // ppdev reaches only data and status: everything else is dropped, and
        // must leave the data and control registers as they were.
        ppdev->write16(base, 0x0055);
        const Registers before = readRegisters(base);
        for (std::uint16_t offset : {port::kStatusOffset, port::kControlOffset, std::uint16_t{3}})
            ppdev->write16(at(base, offset), 0x00AA);
        const Registers after = readRegisters(base);
        check.expect(after.data == before.data && after.control == before.control,
                     "writes beside the data register changed the port: " + describe(before) + " became " +
                         describe(after));
        for (std::uint16_t offset : {port::kDataOffset, port::kControlOffset, std::uint16_t{3}})
            check.expectByte(ppdev->read8(at(base, offset)), 0xFF, "read at base + " + std::to_string(offset));

        const PortReport report = ppdev->report(base);
        check.expect(!report.simulated && !report.failing && report.route == PortRoute::ppdev &&
                         report.device == device,
                     "report: " + reportText(report));
    }
    check.expect(guest::openFileCount() == filesBefore, "the device is closed when the port is destroyed");
    // A claim left behind would make this second claim wait for ever.
    std::unique_ptr<PpdevPort> again;
    const PortResult reopened = PpdevPort::open(device, base, again);
    check.expect(again != nullptr,
                 "the port can be claimed again after the first is destroyed: " + resultText(reopened));
}

void ppdevAsLpUser(Check &check, const ProbeSetup &setup, std::uint16_t base) {
    const std::string device = devicePathFor(setup, base);
    std::unique_ptr<PpdevPort> ppdev;
    const PortResult opened = PpdevPort::open(device, base, ppdev);
    if (!check.expect(ppdev != nullptr, "open " + device + " in group lp: " + resultText(opened))) return;
    for (const WordRow &row : kWordRows) {
        ppdev->write16(base, row.word);
        check.expectByte(ppdev->readData(), lowByte(row.word), rowText(row) + " through PPRDATA");
    }
}

void ppdevRefusedWithoutGroup(Check &check, const ProbeSetup &setup, std::uint16_t base) {
    const std::string device = devicePathFor(setup, base);
    std::unique_ptr<PpdevPort> ppdev;
    const PortResult opened = PpdevPort::open(device, base, ppdev);
    check.expect(ppdev == nullptr, "open " + device + " without group lp succeeded");
    check.expect(opened == PortResult::refusedWith(EACCES), resultText(opened) + ", expected refused with EACCES");

    AutomaticPort automatic;
    PortBackend &chosen = automatic.backendFor(base);
    const PortReport report = automatic.report(base);
    check.note("automatic choice: " + reportText(report));
    check.expect(as<SimulatedTable>(chosen) && automatic.simulatedTableAt(base) != nullptr && report.simulated,
                 "the automatic choice fell back to " + backendKind(chosen));
    check.expect(report.device == device && report.tried && report.tried->ppdev == PortResult::refusedWith(EACCES),
                 "the report says why " + device + " is not used");
}

// --- direct I/O -------------------------------------------------------------

void directIoAsRoot(Check &check, const ProbeSetup &setup, std::uint16_t base) {
    const bool kernelKnows = std::count(setup.kernelBases.begin(), setup.kernelBases.end(), base) > 0;
    // The kernel's view of the data register, independent of the processor's.
    std::unique_ptr<guest::KernelParport> kernelPort;
    if (kernelKnows) {
        kernelPort = std::make_unique<guest::KernelParport>(devicePathFor(setup, base));
        if (!check.expect(kernelPort->ok(), "kernel channel: " + kernelPort->error())) return;
    }
    auto kernelData = [&]() { return kernelPort ? kernelPort->readData() : guest::readThroughDevPort(base); };
    const std::string kernelChannel = kernelPort ? "PPRDATA" : "/dev/port";

    const int filesBefore = guest::openFileCount();
    {
        std::unique_ptr<DirectIoPort> direct;
        const PortResult opened = DirectIoPort::open(base, direct);
        if (!check.expect(direct != nullptr, "open: " + resultText(opened))) return;

        // Exactly the three registers are granted.
        for (int offset = -1; offset <= 3; ++offset) {
            const auto address = static_cast<std::uint16_t>(base + offset);
            const bool granted = guest::tryInByte(address).has_value();
            const bool wanted = offset >= 0 && offset < port::kRegisterCount;
            check.expect(granted == wanted, "base " + std::string(offset < 0 ? "- 1" : "+ " + std::to_string(offset)) +
                                                (granted ? " is granted" : " is not granted"));
        }

        const std::uint8_t control = guest::inByte(at(base, port::kControlOffset));
        for (const WordRow &row : kWordRows) {
            const std::uint8_t statusBefore = guest::inByte(at(base, port::kStatusOffset));
            direct->write16(base, row.word);
            check.expectByte(guest::inByte(base), lowByte(row.word), rowText(row) + " through inb");
            check.expectByte(kernelData(), lowByte(row.word), rowText(row) + " through " + kernelChannel);
            check.expectByte(guest::inByte(at(base, port::kStatusOffset)), statusBefore,
                             rowText(row) + ": the status register is read-only");
        }
        check.expectByte(guest::inByte(at(base, port::kControlOffset)), control,
                         "word writes leave the control register alone");

        const std::uint8_t status = guest::inByte(at(base, port::kStatusOffset));
        check.expectByte(direct->read8(at(base, port::kStatusOffset)), status, "status at base + 1");
        check.note("status byte " + hexByte(status));

        direct->write16(base, 0x0055);
        const Registers before = readRegisters(base);
        for (std::uint16_t offset : {port::kStatusOffset, port::kControlOffset, std::uint16_t{3}})
            direct->write16(at(base, offset), 0x00AA);
        const Registers after = readRegisters(base);
        check.expect(after.data == before.data && after.control == before.control,
                     "writes beside the data register changed the port: " + describe(before) + " became " +
                         describe(after));
        // Outside the grant a real inb would fault; the backend must not try.
        check.expectByte(direct->read8(at(base, 3)), 0xFF, "read at base + 3");
        check.expectByte(direct->read8(static_cast<std::uint16_t>(base - 1)), 0xFF, "read at base - 1");

        const PortReport report = direct->report(base);
        check.expect(!report.simulated && !report.failing && report.route == PortRoute::directIo,
                     "report: " + reportText(report));
    }
    check.expect(!guest::tryInByte(base).has_value(), "the permission is given back when the port is destroyed");
    check.expect(guest::openFileCount() == filesBefore, "no descriptor is left open");
}

void directIoRefusedWithoutRawIo(Check &check, const ProbeSetup &setup, std::uint16_t base) {
    const bool kernelKnows = std::count(setup.kernelBases.begin(), setup.kernelBases.end(), base) > 0;
    std::unique_ptr<DirectIoPort> direct;
    const PortResult opened = DirectIoPort::open(base, direct);
    check.expect(direct == nullptr, "direct I/O opened without CAP_SYS_RAWIO");
    check.expect(opened == PortResult::refusedWith(EPERM), resultText(opened) + ", expected refused with EPERM");

    StartupGrant start = takeStartupGrant();
    AutomaticPort automatic(PortSystem::real(start));
    PortBackend &chosen = automatic.backendFor(base);
    const PortReport report = automatic.report(base);
    check.note("automatic choice: " + reportText(report));
    check.expect(as<SimulatedTable>(chosen) && report.simulated,
                 "the automatic choice fell back to " + backendKind(chosen));
    // Where the kernel has the port, its device's refusal is the better
    // advice; elsewhere the report must say that direct I/O was refused.
    const bool says = report.tried && !report.tried->directIo.ok() &&
                      (kernelKnows ? report.device == devicePathFor(setup, base) && !report.tried->ppdev.ok()
                                   : report.tried->ppdev == PortResult{PortCode::notFound});
    check.expect(says, "the report says why no real port is used: " + reportText(report));
    check.expect(!guest::tryInByte(base).has_value(), "no port permission was taken");
}

// --- the automatic choice ---------------------------------------------------

// What AutomaticPort must pick at each emulated base for one identity.
struct Expected {
    const char *forKernelPorts;
    const char *forOtherPorts;
};

void automaticChoice(Check &check, const ProbeSetup &setup, Expected expected, bool ownReadBack) {
    if (ownReadBack)
        for (std::uint16_t base : setup.kernelBases) guest::permitPorts(base, port::kRegisterCount, true);
    // As the program starts: the grant, then no capability left.
    StartupGrant start = takeStartupGrant();
    check.expect(start.capabilitiesLeft.none(), "the start-up step: " + leftText(start.capabilitiesLeft));
    AutomaticPort automatic(PortSystem::real(start));
    auto judge = [&](std::uint16_t base, const std::string &wanted, bool hardwareThere) {
        PortBackend &chosen = automatic.backendFor(base);
        const PortReport report = automatic.report(base);
        check.note(hexWord(base) + ": " + reportText(report));
        if (!check.expect(backendKind(chosen) == wanted,
                          hexWord(base) + " uses " + backendKind(chosen) + ", expected " + wanted))
            return;
        check.expect(report.simulated == (wanted == "simulated"), hexWord(base) + ": report.simulated");
        if (wanted == "simulated") {
            check.expect(report.tried && !report.tried->ppdev.ok() && !report.tried->directIo.ok(),
                         hexWord(base) + ": the report says why no real port is used");
            check.expect(!guest::tryInByte(base).has_value(), hexWord(base) + ": no port permission was taken");
            SimulatedTable *table = automatic.simulatedTableAt(base);
            if (check.expect(table != nullptr, hexWord(base) + ": simulatedTableAt")) {
                automatic.write16(base, port::kXStep | port::kYDir);
                check.expect(table->dataRegister() == (port::kXStep | port::kYDir),
                             hexWord(base) + ": a write reaches the simulated table");
            }
            return;
        }
        if (wanted == "direct I/O") {
            // Found answering where the emulated PC has a port, and nothing
            // answering where it has none.
            const PortResult answer = hardwareThere ? PortResult{} : PortResult{PortCode::notFound};
            check.expect(report.tried && report.tried->directIo == answer,
                         hexWord(base) + ": direct I/O should say " + resultText(answer) + ": " + reportText(report));
        }
        if (wanted == "ppdev" && !ownReadBack)
            check.expect(!guest::tryInByte(base).has_value(),
                         hexWord(base) + ": no direct I/O permission is kept where ppdev drives the port");
        // A real port: the word must be on the hardware, where there is one.
        const bool readable = hardwareThere && (ownReadBack || wanted == "direct I/O"); // direct I/O holds its grant
        for (const WordRow &row : kWordRows) {
            automatic.write16(base, row.word);
            if (readable)
                check.expectByte(guest::tryInByte(base), lowByte(row.word), hexWord(base) + ": " + rowText(row));
        }
        if (readable) {
            const std::optional<std::uint8_t> status = guest::tryInByte(at(base, port::kStatusOffset));
            if (check.expect(status.has_value(), hexWord(base) + ": status register readable"))
                check.expectByte(automatic.read8(at(base, port::kStatusOffset)), *status, hexWord(base) + ": status");
        }
    };
    for (std::uint16_t base : setup.kernelBases) judge(base, expected.forKernelPorts, true);
    for (std::uint16_t base : setup.otherBases) judge(base, expected.forOtherPorts, true);
    // A known base with no port behind it at all: chosen like any base the
    // kernel did not find, and said to have nothing answering there.
    judge(port::kBase3BC, expected.forOtherPorts, false);
}

void rawIoIdentityHolds(Check &check) {
    auto caps = guest::effectiveCapabilities();
    check.expect(caps == kRawIoCapabilityMask,
                 "effective capabilities are CAP_SYS_RAWIO alone, not " + (caps ? std::to_string(*caps) : "unknown"));
}

// --- the start-up step -----------------------------------------------------

constexpr const char *kCapabilitySets[] = {"CapInh", "CapPrm", "CapEff", "CapAmb"};

// Every capability set of the calling thread is empty.
void holdsNoCapability(Check &check, const std::string &who) {
    for (const char *set : kCapabilitySets) {
        const std::optional<std::uint64_t> value = guest::threadCapabilities(set);
        check.expect(value == std::uint64_t{0}, who + " holds " + set + " " + (value ? hexWord64(*value) : "unknown"));
    }
}

// Where the emulated PC's init put the probe (tools/vm/make-initramfs.sh):
// a file with no capability, as a program a child execs is.
constexpr const char *kProbePath = "/trevask/trevask_vm_probe";

bool kernelDrives(const ProbeSetup &setup, std::uint16_t base) {
    return std::count(setup.kernelBases.begin(), setup.kernelBases.end(), base) > 0;
}

// How a child is made: by glibc's fork, which runs the fork handlers, as
// every fork in the program is (Qt's D-Bus thread's among them); or by the
// bare system call, which runs none, so that the check can be seen to find
// ports a child does hold.
enum class ChildBy { fork, bareSystemCall };

// Forks, execs the probe's port check on `bases` in the child, and returns
// its mask (bit k: the k-th base is readable there), or nullopt if the
// check could not tell.
std::optional<int> childHoldsPorts(Check &check, const std::vector<std::uint16_t> &bases, ChildBy by) {
    std::string list;
    for (std::uint16_t base : bases) list += (list.empty() ? "" : ",") + hexWord(base);
    std::fflush(stdout);
    const pid_t child = by == ChildBy::fork ? fork() : static_cast<pid_t>(syscall(SYS_fork));
    if (child == 0) {
        execl(kProbePath, kProbePath, kHoldsPortsOption, list.c_str(), static_cast<char *>(nullptr));
        _exit(kHoldsPortsFailed);
    }
    if (!check.expect(child > 0, std::string("fork: ") + std::strerror(errno))) return std::nullopt;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!check.expect(WIFEXITED(status) && WEXITSTATUS(status) != kHoldsPortsFailed,
                      "the child's port check on " + list + " ended with status " + std::to_string(status)))
        return std::nullopt;
    return WEXITSTATUS(status);
}

std::string basesIn(const std::vector<std::uint16_t> &bases, int mask) {
    std::string text;
    for (std::size_t k = 0; k < bases.size(); ++k)
        if ((mask >> k & 1) != 0) text += " " + hexWord(bases[k]);
    return text.empty() ? " none" : text;
}

// A child made by fork and exec holds none of `granted`, which this process
// holds; a child made without the fork handlers holds exactly those, so the
// check cannot pass for want of seeing a port (Debian's 6.1 kernel keeps the
// I/O bitmap across fork and exec).
void childrenHoldNoPort(Check &check, const std::vector<std::uint16_t> &granted, const std::string &after) {
    std::vector<std::uint16_t> bases(std::begin(port::kKnownBases), std::end(port::kKnownBases));
    int grantedMask = 0;
    for (std::size_t k = 0; k < bases.size(); ++k)
        if (std::count(granted.begin(), granted.end(), bases[k]) > 0) grantedMask |= 1 << k;
    const std::optional<int> forked = childHoldsPorts(check, bases, ChildBy::fork);
    if (forked)
        check.expect(*forked == 0, "a child made by fork and exec " + after + " holds" + basesIn(bases, *forked));
    const std::optional<int> bare = childHoldsPorts(check, bases, ChildBy::bareSystemCall);
    if (bare) {
        check.note("a child made by the bare fork system call " + after + " holds" + basesIn(bases, *bare));
        check.expect(*bare == grantedMask, "the check in a child without fork handlers saw" + basesIn(bases, *bare) +
                                               ", this process holds" + basesIn(bases, grantedMask));
    }
}

} // namespace

int holdsPortsExitCode(const std::string &list) {
    std::vector<std::uint16_t> bases;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        char *end = nullptr;
        const unsigned long value = std::strtoul(item.c_str(), &end, 0);
        if (item.empty() || *end != '\0' || value == 0 || value > 0xFFFF) return kHoldsPortsFailed;
        bases.push_back(static_cast<std::uint16_t>(value));
    }
    if (bases.empty() || bases.size() > 6) return kHoldsPortsFailed;
    int mask = 0;
    for (std::size_t k = 0; k < bases.size(); ++k)
        for (std::uint16_t offset = 0; offset < port::kRegisterCount; ++offset)
            if (guest::tryInByte(at(bases[k], offset)).has_value()) mask |= 1 << k;
    return mask;
}

namespace {

// The step main() takes first, as one identity: what it grants, that nothing
// is left of any capability afterwards, that no new grant can be had, and,
// where it granted, that the recorded move lands through the grant.
void startupStep(Check &check, const ProbeSetup &setup, PortCode expected) {
    std::vector<std::uint16_t> emulated = setup.kernelBases;
    emulated.insert(emulated.end(), setup.otherBases.begin(), setup.otherBases.end());

    StartupGrant start = takeStartupGrant();
    check.expect(start.capabilitiesLeft.none(),
                 "the step says capabilities are left: " + leftText(start.capabilitiesLeft));
    holdsNoCapability(check, "after the step the main thread");
    check.expect(prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) == 0, "keep-caps is still on");

    std::vector<std::uint16_t> granted;
    for (std::uint16_t base : port::kKnownBases) {
        const PortResult outcome = start.grants.outcome(base);
        // A port the kernel drives gets no grant, whoever runs.
        const PortCode wanted = kernelDrives(setup, base) ? PortCode::kernelDrives : expected;
        check.note(hexWord(base) + ": " + resultText(outcome));
        check.expect(outcome == PortResult{wanted},
                     hexWord(base) + ": " + resultText(outcome) + ", expected " + resultText({wanted}));
        check.expect((start.ports.count(base) == 1) == (wanted == PortCode::ok),
                     hexWord(base) + ": a port object for exactly the granted bases");
        if (wanted == PortCode::ok) granted.push_back(base);
        // Exactly the three registers, at the bases with a port behind them.
        for (int offset = -1; offset <= 3; ++offset) {
            const auto address = static_cast<std::uint16_t>(base + offset);
            const bool held = wanted == PortCode::ok && offset >= 0 && offset < port::kRegisterCount;
            check.expect(guest::tryInByte(address).has_value() == held,
                         hexWord(address) + (held ? " is not granted" : " is granted"));
        }
    }
    childrenHoldNoPort(check, granted, "after the step");
    // The capability is gone, so no further grant can be had, not even again
    // for a granted base; giving a grant up needs none.
    for (std::uint16_t base : {port::kBase268, std::uint16_t{0x3F8}})
        check.expect(guest::permitPorts(base, port::kRegisterCount, true) == EPERM,
                     "ioperm at " + hexWord(base) + " after the step did not fail with EPERM");

    // A thread started after the step, as the timers' workers are: port
    // access inherited, no capability.
    if (expected == PortCode::ok) {
        std::thread later([&check] {
            check.expect(guest::tryInByte(port::kBase268).has_value(), "a thread started later has no port access");
            holdsNoCapability(check, "a thread started later");
        });
        later.join();
    }

    std::string error;
    auto words = move_words::load(setup.wordsPath, error);
    if (!check.expect(words.has_value() && !words->empty(), "the recorded move: " + error)) return;
    AutomaticPort automatic(PortSystem::real(start));
    for (std::uint16_t base : emulated) {
        PortBackend &chosen = automatic.backendFor(base);
        const PortReport report = automatic.report(base);
        check.note(hexWord(base) + ": " + reportText(report));
        if (expected == PortCode::ok && kernelDrives(setup, base)) {
            // Not in group lp: the kernel's port stays out of reach, and says why.
            check.expect(as<DirectIoPort>(chosen) == nullptr, hexWord(base) + " uses " + backendKind(chosen));
            check.expect(report.tried && report.tried->directIo == PortResult{PortCode::kernelDrives},
                         hexWord(base) + ": " + reportText(report));
            continue;
        }
        if (expected != PortCode::ok) {
            // Root may still open the kernel's devices; the other ports have
            // nothing but direct I/O.
            if (std::count(setup.kernelBases.begin(), setup.kernelBases.end(), base) > 0) continue;
            check.expect(as<SimulatedTable>(chosen) != nullptr, hexWord(base) + " uses " + backendKind(chosen));
            check.expect(report.tried && report.tried->directIo == PortResult{expected},
                         hexWord(base) + ": the report does not carry the step's reason: " + reportText(report));
            continue;
        }
        if (!check.expect(as<DirectIoPort>(chosen) != nullptr, hexWord(base) + " uses " + backendKind(chosen)))
            continue;
        std::size_t mismatches = 0;
        for (std::uint16_t word : *words) {
            automatic.write16(base, word);
            const std::optional<std::uint8_t> seen = guest::tryInByte(base);
            if (seen != lowByte(word) && ++mismatches <= 3)
                check.expect(false, hexWord(base) + ": " + hexWord(word) + " read back as " + hexByte(seen));
        }
        check.expect(mismatches == 0, hexWord(base) + ": " + std::to_string(mismatches) + " of " +
                                          std::to_string(words->size()) + " words did not land");
        check.note(hexWord(base) + ": " + std::to_string(words->size()) + " words replayed through the start-up grant");
    }
}

// After the automatic choice took the kernel's ports through ppdev and the
// others through the grant: no thread holds a kernel base (it was never
// granted, so a thread that already ran holds none either), and a child
// holds nothing at all.
void childrenAfterPpdev(Check &check, const ProbeSetup &setup) {
    StartupGrant start = takeStartupGrant();
    check.expect(start.capabilitiesLeft.none(), "the start-up step: " + leftText(start.capabilitiesLeft));
    std::vector<std::uint16_t> granted;
    for (std::uint16_t base : port::kKnownBases)
        if (start.grants.granted(base)) granted.push_back(base);

    // A thread of the program's own (a timer's, Qt's) running before the
    // choice, which a give-back on the main thread would never reach.
    std::mutex mutex;
    std::condition_variable wake;
    bool chosen = false;
    std::string seenByThread;
    std::thread earlier([&] {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return chosen; });
        for (std::uint16_t base : port::kKnownBases)
            if (guest::tryInByte(base).has_value()) seenByThread += " " + hexWord(base);
    });

    AutomaticPort automatic(PortSystem::real(start));
    for (std::uint16_t base : setup.kernelBases) {
        PortBackend &backend = automatic.backendFor(base);
        check.expect(as<PpdevPort>(backend) != nullptr, hexWord(base) + " uses " + backendKind(backend));
        automatic.write16(base, port::kXStep);
    }
    for (std::uint16_t base : setup.otherBases) {
        PortBackend &backend = automatic.backendFor(base);
        check.expect(as<DirectIoPort>(backend) != nullptr, hexWord(base) + " uses " + backendKind(backend));
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        chosen = true;
    }
    wake.notify_one();
    earlier.join();

    std::string expectedSeen;
    for (std::uint16_t base : port::kKnownBases)
        if (std::count(granted.begin(), granted.end(), base) > 0) expectedSeen += " " + hexWord(base);
    check.expect(seenByThread == expectedSeen, "a thread running before ppdev took the kernel's ports holds" +
                                                   seenByThread + ", expected" + expectedSeen);
    for (std::uint16_t base : setup.kernelBases)
        check.expect(!guest::tryInByte(base).has_value(), hexWord(base) + ": the main thread holds it beside ppdev");
    childrenHoldNoPort(check, granted, "after ppdev took the kernel's ports");
}

// What main() does for --simulate right after the command line: every
// grant back at once, while the process has one thread, so that neither it,
// nor a thread started later, nor any child holds a port.
void simulateGivesBack(Check &check, const ProbeSetup &setup) {
    StartupGrant start = takeStartupGrant();
    for (std::uint16_t base : port::kKnownBases)
        if (!check.expect(start.grants.granted(base) != kernelDrives(setup, base),
                          hexWord(base) + " at the step: " + resultText(start.grants.outcome(base))))
            return;
    giveBackStartupGrant(start);
    check.expect(start.ports.empty(), "ports are left after the give-back");
    for (std::uint16_t base : port::kKnownBases) {
        check.expect(start.grants.outcome(base) == PortResult{PortCode::notAsked},
                     hexWord(base) + " after the give-back: " + resultText(start.grants.outcome(base)));
        for (std::uint16_t offset = 0; offset < port::kRegisterCount; ++offset)
            check.expect(!guest::tryInByte(at(base, offset)).has_value(),
                         hexWord(at(base, offset)) + " is still held by the main thread");
    }
    std::thread later([&check] {
        for (std::uint16_t base : port::kKnownBases)
            check.expect(!guest::tryInByte(base).has_value(), hexWord(base) + " is held by a thread started later");
    });
    later.join();
    // Given back in the process itself: even a child without fork handlers holds nothing.
    childrenHoldNoPort(check, {}, "after the give-back");
}

std::string basesText(const std::vector<std::uint16_t> &bases) {
    std::string text;
    for (std::uint16_t base : bases) text += (text.empty() ? "" : ",") + hexWord(base);
    return text;
}

// Root's side of startup.file-capability: the copy with the capability on a
// file system that keeps it, then the user's exec of it.
void execWithFileCapability(Check &check, const ProbeSetup &setup) {
    const std::string dir = "/file-capability";
    const std::string copy = dir + "/trevask_vm_probe";
    std::string error = guest::mountTmpfs(dir);
    if (!check.expect(error.empty(), "a tmpfs for the copy: " + error)) return;
    error = guest::copyWithFileCapability("/proc/self/exe", copy, CAP_SYS_RAWIO);
    if (!check.expect(error.empty(), "the copy with cap_sys_rawio+ep: " + error)) return;

    std::vector<std::string> args = {copy,      kFileCapabilityOption, "--kernel-ports", basesText(setup.kernelBases),
                                     "--words", setup.wordsPath};
    if (!setup.otherBases.empty()) {
        args.push_back("--other-ports");
        args.push_back(basesText(setup.otherBases));
    }
    check.note("runs " + copy + " as " + kFileCapabilityUser.name + " (uid " + std::to_string(kFileCapabilityUser.uid) +
               ")");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const std::string becoming = guest::become(kFileCapabilityUser);
        if (!becoming.empty()) {
            check.expect(false, "becoming " + kFileCapabilityUser.name + ": " + becoming);
            _exit(1);
        }
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(copy.c_str(), argv.data());
        check.expect(false, "exec " + copy + ": " + std::strerror(errno));
        _exit(1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    check.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                 "the copy's checks failed (status " + std::to_string(status) + ")");
}

} // namespace

// The copy's side: the capability comes from the file alone, and the step
// leaves nothing of it.
void startupWithFileCapability(Check &check, const ProbeSetup &setup) {
    check.expect(getuid() == kFileCapabilityUser.uid && geteuid() == kFileCapabilityUser.uid,
                 "runs as uid " + std::to_string(geteuid()));
    for (const char *set : {"CapPrm", "CapEff"}) {
        const std::optional<std::uint64_t> value = guest::threadCapabilities(set);
        if (!check.expect(value == kRawIoCapabilityMask, std::string("before the step ") + set + " is " +
                                                             (value ? hexWord64(*value) : "unknown") +
                                                             ", not the file's CAP_SYS_RAWIO"))
            return;
    }
    check.expect(prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) == 0, "keep-caps is on before the step");
    startupStep(check, setup, PortCode::ok);
}

namespace {

// --- root's start ------------------------------------------------------------

// After root's step: no capability in any set, the bounding set empty,
// nothing to bring one back at exec or a uid change, and the uid expected.
void rootLeftBehind(Check &check, unsigned uid) {
    holdsNoCapability(check, "after root's step the main thread");
    const std::optional<std::uint64_t> bounding = guest::threadCapabilities("CapBnd");
    check.expect(bounding == std::uint64_t{0},
                 "the bounding set is " + (bounding ? hexWord64(*bounding) : std::string("unknown")));
    check.expect(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1, "no-new-privileges is not set");
    const int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    constexpr int locked = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED |
                           SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    check.expect(bits == locked, "securebits are " + std::to_string(bits) + ", expected " + std::to_string(locked));
    uid_t real = 0, effective = 0, saved = 0;
    getresuid(&real, &effective, &saved);
    check.expect(real == uid && effective == uid && saved == uid,
                 "uids are " + std::to_string(real) + "/" + std::to_string(effective) + "/" + std::to_string(saved) +
                     ", expected " + std::to_string(uid));
    // Nothing can be had again, not even by the uid root now is.
    check.expect(setresuid(0, 0, 0) != 0 || uid == 0, "became root again");
    check.expect(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_RAWIO, 0, 0) != 0,
                 "raised CAP_SYS_RAWIO into the ambient set");
}

// sudo's user: root's step becomes that user, with its groups and home, and
// the grant taken as root stays with the process.
void rootBecomesInvokingUser(Check &check, const ProbeSetup &setup) {
    const InvokingUser user{1005, 1005, {1005, kLpGroup}, "/home/invoker"};
    StartupGrant start = takeStartupGrant("/proc/sys/dev/parport", DirectIoPort::open, &user);
    check.expect(start.capabilitiesLeft.none(), "the step: " + leftText(start.capabilitiesLeft));
    rootLeftBehind(check, user.uid);
    gid_t groups[8];
    const int count = getgroups(8, groups);
    // The kernel keeps them sorted.
    check.expect(count == 2 && groups[0] == kLpGroup && groups[1] == 1005 && getgid() == 1005 && getegid() == 1005,
                 "groups are not the user's (" + std::to_string(count) + " groups, gid " + std::to_string(getgid()) +
                     ")");
    const char *home = std::getenv("HOME");
    check.expect(home != nullptr && std::string(home) == user.home, "HOME is not the user's");
    AutomaticPort automatic(PortSystem::real(start));
    for (std::uint16_t base : setup.otherBases) {
        PortBackend &chosen = automatic.backendFor(base);
        check.expect(as<DirectIoPort>(chosen) != nullptr, hexWord(base) + " uses " + backendKind(chosen));
        automatic.write16(base, port::kXStep | port::kYDir);
        check.expectByte(guest::tryInByte(base), port::kXStep | port::kYDir, hexWord(base) + ": the word landed");
    }
    // The kernel's ports, now as the user in group lp.
    for (std::uint16_t base : setup.kernelBases) {
        PortBackend &chosen = automatic.backendFor(base);
        check.expect(as<PpdevPort>(chosen) != nullptr, hexWord(base) + " uses " + backendKind(chosen));
    }
}

// The kernel's ports as /proc/sys/dev/parport lists them, but for the one at
// `hidden`: as a machine where parport_pc was not told of that port.
std::string parportViewWithout(Check &check, const ProbeSetup &setup, std::uint16_t hidden) {
    const std::string view = "/parport-view";
    mkdir(view.c_str(), 0755);
    for (std::size_t k = 0; k < setup.kernelBases.size(); ++k) {
        if (setup.kernelBases[k] == hidden) continue;
        const std::string entry = "parport" + std::to_string(k);
        mkdir((view + "/" + entry).c_str(), 0755);
        std::ifstream from("/proc/sys/dev/parport/" + entry + "/base-addr");
        std::ofstream to(view + "/" + entry + "/base-addr");
        to << from.rdbuf();
        check.expect(static_cast<bool>(to), "copying " + entry + "/base-addr");
    }
    return view;
}

// A real port where the kernel drives none is found answering at its first
// use, and the probe leaves the latch as it found it: at 0x378 (the kernel's
// listing without it; parport_pc idle behind it) and at 0x268, which
// parport_pc was never told of; at 0x3BC, with no port, nothing answers.
void answersWhereAPortIs(Check &check, const ProbeSetup &setup) {
    // Lines as a move may leave them: both STEP lines high, Y DIR high, and
    // one of the upper lines the probe varies.
    constexpr std::uint8_t kLeft = port::kXStep | port::kYStep | port::kYDir | 0x40;
    std::vector<std::uint16_t> bases = {port::kBase378, port::kBase3BC};
    bases.insert(bases.end(), setup.otherBases.begin(), setup.otherBases.end());
    for (std::uint16_t base : bases) {
        if (!check.expect(guest::permitPorts(base, 1, true) == 0, "ioperm to set the lines up")) return;
        guest::outByte(base, kLeft);
        guest::permitPorts(base, 1, false);
    }
    const std::string view = parportViewWithout(check, setup, port::kBase378);
    StartupGrant start = takeStartupGrant(view);
    check.expect(start.capabilitiesLeft.none(), "the step: " + leftText(start.capabilitiesLeft));
    PortSystem system = PortSystem::real(start);
    system.procParportDir = view;
    AutomaticPort automatic(std::move(system));
    for (std::uint16_t base : bases) {
        const bool portThere = base != port::kBase3BC;
        PortBackend &chosen = automatic.backendFor(base);
        const PortReport report = automatic.report(base);
        check.note(hexWord(base) + ": " + reportText(report));
        if (!check.expect(as<DirectIoPort>(chosen) != nullptr, hexWord(base) + " uses " + backendKind(chosen)))
            continue;
        const PortResult answer = portThere ? PortResult{} : PortResult{PortCode::notFound};
        check.expect(report.tried && report.tried->directIo == answer,
                     hexWord(base) + ": expected " + resultText(answer) + ": " + reportText(report));
        if (portThere) check.expectByte(guest::tryInByte(base), kLeft, hexWord(base) + ": the lines after the probe");
    }
    // How long the upper lines are away from their level, as noted (this
    // emulator's timing, not a PC's ISA timing: never judged).
    const auto started = std::chrono::steady_clock::now();
    const PortResult again = probeDirectIo(port::kBase268);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
    check.expect(again.ok(), "0x268 probed again: " + resultText(again));
    check.note("one probe at 0x268 took " + std::to_string(took.count()) + " us under emulation");
}

// --- the recorded move ------------------------------------------------------

// `readsStatusFirst`: each word after a read of the status register, as the
// window's ticks read a stop input before they write.
void replayMove(Check &check, const ProbeSetup &setup, std::uint16_t base, bool throughPpdev,
                bool readsStatusFirst = false) {
    std::string error;
    auto words = move_words::load(setup.wordsPath, error);
    if (!check.expect(words.has_value() && !words->empty(), "the recorded move: " + error)) return;

    std::unique_ptr<PortBackend> backend;
    std::unique_ptr<guest::KernelParport> kernelPort;
    std::function<std::optional<std::uint8_t>()> readBack;
    PortResult opened;
    const bool kernelKnows = std::count(setup.kernelBases.begin(), setup.kernelBases.end(), base) > 0;
    if (throughPpdev) {
        std::unique_ptr<PpdevPort> ppdev;
        opened = PpdevPort::open(devicePathFor(setup, base), base, ppdev);
        backend = std::move(ppdev);
        // Read back with the processor's own instruction.
        check.expect(guest::permitPorts(base, port::kRegisterCount, true) == 0, "ioperm for the read-back");
        readBack = [base] { return guest::tryInByte(base); };
    } else {
        if (kernelKnows) {
            kernelPort = std::make_unique<guest::KernelParport>(devicePathFor(setup, base));
            if (!check.expect(kernelPort->ok(), "kernel channel: " + kernelPort->error())) return;
            readBack = [&kernelPort] { return kernelPort->readData(); };
        } else {
            readBack = [base] { return guest::readThroughDevPort(base); };
        }
        std::unique_ptr<DirectIoPort> direct;
        opened = DirectIoPort::open(base, direct);
        backend = std::move(direct);
    }
    if (!check.expect(backend != nullptr, "open: " + resultText(opened))) return;

    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < words->size(); ++k) {
        const std::uint16_t word = (*words)[k];
        if (readsStatusFirst) (void)backend->read8(at(base, port::kStatusOffset));
        backend->write16(base, word);
        const std::optional<std::uint8_t> seen = readBack();
        if (seen != lowByte(word) && ++mismatches <= 5)
            check.expect(false, "word " + std::to_string(k) + " " + hexWord(word) + " read back as " + hexByte(seen));
    }
    check.expect(mismatches == 0, std::to_string(mismatches) + " of " + std::to_string(words->size()) +
                                      " words did not reach the data register");

    SimulatedTable model(base);
    for (std::uint16_t word : *words) model.write16(base, word);
    check.note(std::to_string(words->size()) + " words replayed; on a table they move it to x " +
               std::to_string(model.xPosition()) + ", y " + std::to_string(model.yPosition()));
}

// --- a port another program holds ------------------------------------------

// The kernel does not refuse a claim on a port that another ppdev user holds:
// it waits, for as long as the holder keeps it. The backend must give up and
// say so instead of hanging the program at its first write.
void ppdevPortHeldElsewhere(Check &check, const ProbeSetup &setup, std::uint16_t base) {
    const std::string device = devicePathFor(setup, base);
    const int filesBefore = guest::openFileCount();
    {
        guest::KernelParport holder(device);
        if (!check.expect(holder.ok(), "the other program's claim: " + holder.error())) return;

        const auto started = std::chrono::steady_clock::now();
        std::unique_ptr<PpdevPort> ppdev;
        const PortResult opened = PpdevPort::open(device, base, ppdev);
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
        check.note("the open gave up after " + std::to_string(waited.count()) + " s: " + resultText(opened));
        check.expect(ppdev == nullptr, "a port held elsewhere was claimed");
        check.expect(opened == PortResult::refusedWith(EBUSY), resultText(opened) + ", expected refused with EBUSY");

        AutomaticPort automatic;
        PortBackend &chosen = automatic.backendFor(base);
        const PortReport report = automatic.report(base);
        check.expect(as<SimulatedTable>(chosen) && report.simulated,
                     "the automatic choice used " + backendKind(chosen));
        check.expect(report.device == device && report.tried && report.tried->ppdev == PortResult::refusedWith(EBUSY),
                     "the report names the busy device: " + reportText(report));
    }
    check.expect(guest::openFileCount() == filesBefore, "the refused opens left no descriptor open");
    std::unique_ptr<PpdevPort> later;
    const PortResult reopened = PpdevPort::open(device, base, later);
    check.expect(later != nullptr, "once the other program lets go the port can be claimed: " + resultText(reopened));
}

// Another program that holds the port exclusively (PPEXCL before its
// claim): the kernel then registers no device of ours on it and our claim
// gives ENXIO, as for a port number it does not have. The choice must call
// it busy, and once the holder lets go, asking again (as a Run or a choice
// in the menu does) must get the port: the recorded move then reaches the
// data register whole, read back with the processor's own instruction.
void ppdevPortHeldExclusively(Check &check, const ProbeSetup &setup, std::uint16_t base) {
    // The device as the kernel lists it: a card's number follows discovery,
    // not the order of the machine's bases.
    const std::vector<ParportDevice> listed = listParports();
    const ParportDevice *kernelPort = kernelPortAt(listed, base);
    if (!check.expect(kernelPort != nullptr, "the kernel lists a port at " + hexWord(base))) return;
    const std::string device = kernelPort->devicePath;
    int toHolder[2], fromHolder[2];
    if (!check.expect(::pipe2(toHolder, O_CLOEXEC) == 0 && ::pipe2(fromHolder, O_CLOEXEC) == 0, "pipes")) return;
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Its copy of the write end would keep its own read from ever ending.
        ::close(toHolder[1]);
        ::close(fromHolder[0]);
        // 0 claimed exclusively, 1 no PPEXCL, 2 no claim, 3 no open.
        const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        char held = 3;
        if (fd >= 0) held = ::ioctl(fd, PPEXCL) != 0 ? 1 : ::ioctl(fd, PPCLAIM) != 0 ? 2 : 0;
        (void)!::write(fromHolder[1], &held, 1);
        char release = 0;
        (void)!::read(toHolder[0], &release, 1);
        if (held == 0) ::ioctl(fd, PPRELEASE);
        ::_exit(0);
    }
    ::close(toHolder[0]);
    ::close(fromHolder[1]);
    char held = 9;
    const bool heard = ::read(fromHolder[0], &held, 1) == 1;
    ::close(fromHolder[0]);
    auto letGo = [&] {
        const char release = 1;
        (void)!::write(toHolder[1], &release, 1);
        ::close(toHolder[1]);
        int status = 0;
        ::waitpid(holder, &status, 0);
    };
    if (!check.expect(heard && held == 0, "the holder's exclusive claim: step " + std::to_string(held))) {
        letGo();
        return;
    }

    AutomaticPort automatic(PortSystem::real());
    PortBackend &chosen = automatic.backendFor(base);
    const PortReport busy = automatic.report(base);
    check.note("held exclusively: " + reportText(busy));
    check.expect(as<SimulatedTable>(chosen) != nullptr, "while held the choice used " + backendKind(chosen));
    check.expect(busy.device == device && busy.tried &&
                     busy.tried->ppdev == PortResult{PortCode::heldExclusively, ENXIO},
                 "the report calls the device held exclusively: " + reportText(busy));
    letGo();

    automatic.tryAgain(base);
    PortBackend &again = automatic.backendFor(base);
    const PortReport freed = automatic.report(base);
    check.note("after the holder left: " + reportText(freed));
    if (!check.expect(as<PpdevPort>(again) != nullptr && freed.route == PortRoute::ppdev,
                      "asked again, the choice uses " + backendKind(again)))
        return;
    check.expect(freed.tried && freed.tried->ppdev.ok(), "the report says ppdev is used: " + reportText(freed));

    std::string error;
    auto words = move_words::load(setup.wordsPath, error);
    if (!check.expect(words.has_value() && !words->empty(), "the recorded move: " + error)) return;
    if (!check.expect(guest::permitPorts(base, port::kRegisterCount, true) == 0, "ioperm for the read-back")) return;
    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < words->size(); ++k) {
        automatic.write16(base, (*words)[k]);
        const std::optional<std::uint8_t> seen = guest::tryInByte(base);
        if (seen != lowByte((*words)[k]) && ++mismatches <= 5)
            check.expect(false,
                         "word " + std::to_string(k) + " " + hexWord((*words)[k]) + " read back as " + hexByte(seen));
    }
    check.expect(mismatches == 0, std::to_string(mismatches) + " of " + std::to_string(words->size()) +
                                      " words did not reach the data register");
    check.expect(!automatic.report(base).failing, "the port failed during the move");
}

// The loopback check on a real port of the kernel's, by ppdev or by the
// port instructions. The emulated port has no plug (nothing is attached, so
// its status inputs follow no data line): the check must say so, and leave
// the data register holding the word last written, read back by a channel
// other than the backend's.
void loopbackWithoutPlug(Check &check, const ProbeSetup &setup, std::uint16_t base, bool throughPpdev) {
    if (!check.expect(guest::permitPorts(base, port::kRegisterCount, true) == 0, "ioperm for the read-back")) return;
    std::unique_ptr<PpdevPort> ppdev;
    std::unique_ptr<DirectIoPort> direct;
    PortBackend *used = nullptr;
    if (throughPpdev) {
        const PortResult opened = PpdevPort::open(devicePathFor(setup, base), base, ppdev);
        if (!check.expect(ppdev != nullptr, "open the device: " + resultText(opened))) return;
        used = ppdev.get();
    } else {
        const PortResult opened = DirectIoPort::open(base, direct);
        if (!check.expect(direct != nullptr, "open: " + resultText(opened))) return;
        used = direct.get();
    }
    // D0, D2, D5 and D7 high: lines in the patterns and beside them.
    constexpr std::uint16_t kLastWord = 0x00A5;
    used->write16(base, kLastWord);
    const std::uint8_t control = guest::inByte(at(base, port::kControlOffset));
    const LoopbackReport report = checkLoopback(*used, base, kLastWord);
    std::string reads;
    for (std::uint8_t status : report.statusRead) reads += " " + hexByte(status);
    check.note("status after each pattern:" + reads);
    check.expect(!report.plugFitted, "the check found a plug where none is fitted");
    check.expect(!report.allAnswer(), "the check passed a port with no plug");
    check.expectByte(guest::inByte(base), lowByte(kLastWord), "the data register after the check, through inb");
    if (ppdev)
        check.expectByte(ppdev->readData(), lowByte(kLastWord), "the data register after the check, through PPRDATA");
    check.expectByte(guest::inByte(at(base, port::kControlOffset)), control,
                     "the check leaves the control register alone");
    check.expect(!used->report(base).failing, "the port failed during the check");
}

} // namespace

std::vector<ProbeCase> probeCases(const ProbeSetup &setup) {
    std::vector<ProbeCase> cases;
    auto add = [&](std::string name, const Identity &who, std::function<void(Check &)> run) {
        cases.push_back({std::move(name), who, std::move(run)});
    };
    std::vector<std::uint16_t> allBases = setup.kernelBases;
    allBases.insert(allBases.end(), setup.otherBases.begin(), setup.otherBases.end());

    add("discovery", kRoot, [&setup](Check &c) { listsKernelPorts(c, setup); });
    for (std::uint16_t base : setup.kernelBases) {
        const std::string at = "." + hexWord(base);
        add("ppdev.root" + at, kRoot, [&setup, base](Check &c) { ppdevWordsAsRoot(c, setup, base); });
        add("ppdev.lp-user" + at, kLpUser, [&setup, base](Check &c) { ppdevAsLpUser(c, setup, base); });
        add("ppdev.plain-user" + at, kPlainUser,
            [&setup, base](Check &c) { ppdevRefusedWithoutGroup(c, setup, base); });
        add("ppdev.held-elsewhere" + at, kRoot, [&setup, base](Check &c) { ppdevPortHeldElsewhere(c, setup, base); });
        add("ppdev.held-exclusively" + at, kRoot,
            [&setup, base](Check &c) { ppdevPortHeldExclusively(c, setup, base); });
        add("loopback.ppdev" + at, kRoot, [&setup, base](Check &c) { loopbackWithoutPlug(c, setup, base, true); });
    }
    for (std::uint16_t base : allBases) {
        const std::string at = "." + hexWord(base);
        add("direct-io.root" + at, kRoot, [&setup, base](Check &c) { directIoAsRoot(c, setup, base); });
        add("direct-io.plain-user" + at, kPlainUser,
            [&setup, base](Check &c) { directIoRefusedWithoutRawIo(c, setup, base); });
        add("loopback.direct-io" + at, kRoot, [&setup, base](Check &c) { loopbackWithoutPlug(c, setup, base, false); });
    }

    // Root takes the grant as a holder of CAP_SYS_RAWIO does, then keeps no
    // capability; the kernel's ports it still opens through ppdev (the
    // nodes are root's own).
    add("automatic.root", kRoot, [&setup](Check &c) { automaticChoice(c, setup, {"ppdev", "direct I/O"}, true); });
    add("automatic.lp-user", kLpUser, [&setup](Check &c) { automaticChoice(c, setup, {"ppdev", "simulated"}, false); });
    // Not in group lp: the kernel's ports are out of reach, never driven beside the kernel.
    add("automatic.rawio-user", kRawIoUser, [&setup](Check &c) {
        rawIoIdentityHolds(c);
        automaticChoice(c, setup, {"simulated", "direct I/O"}, false);
    });
    add("automatic.rawio-lp-user", kRawIoLpUser, [&setup](Check &c) {
        rawIoIdentityHolds(c);
        automaticChoice(c, setup, {"ppdev", "direct I/O"}, false);
    });
    add("startup.rawio-user", kRawIoUser, [&setup](Check &c) {
        rawIoIdentityHolds(c);
        startupStep(c, setup, PortCode::ok);
    });
    add(kFileCapabilityCase, kRoot, [&setup](Check &c) { execWithFileCapability(c, setup); });
    add("grant.children-after-ppdev", kRawIoLpUser, [&setup](Check &c) {
        rawIoIdentityHolds(c);
        childrenAfterPpdev(c, setup);
    });
    add("grant.simulate-gives-back", kRawIoUser, [&setup](Check &c) {
        rawIoIdentityHolds(c);
        simulateGivesBack(c, setup);
    });
    add("startup.plain-user", kPlainUser, [&setup](Check &c) { startupStep(c, setup, PortCode::noCapability); });
    add("startup.root", kRoot, [&setup](Check &c) {
        startupStep(c, setup, PortCode::ok);
        rootLeftBehind(c, 0);
    });
    add("startup.root-becomes-invoking-user", kRoot, [&setup](Check &c) { rootBecomesInvokingUser(c, setup); });
    add("direct-io.answers-at-0x378.root", kRoot, [&setup](Check &c) { answersWhereAPortIs(c, setup); });
    add("automatic.plain-user", kPlainUser, [&setup](Check &c) {
        automaticChoice(c, setup, {"simulated", "simulated"}, false);
    });

    for (std::uint16_t base : setup.kernelBases)
        add("move.ppdev." + hexWord(base), kRoot, [&setup, base](Check &c) { replayMove(c, setup, base, true); });
    for (std::uint16_t base : allBases)
        add("move.direct-io." + hexWord(base), kRoot, [&setup, base](Check &c) { replayMove(c, setup, base, false); });
    // With a stop input set, every tick reads the status register before it
    // writes: the words still reach the data register exact.
    for (std::uint16_t base : setup.kernelBases) {
        add("move.ppdev.stop-input." + hexWord(base), kRoot,
            [&setup, base](Check &c) { replayMove(c, setup, base, true, true); });
        add("move.direct-io.stop-input." + hexWord(base), kRoot,
            [&setup, base](Check &c) { replayMove(c, setup, base, false, true); });
    }

    return cases;
}

// --- ports at cards' addresses -------------------------------------------------

namespace {

// The menu's items after the four, built as the window builds them (the
// window's wording is not linked into this static program: the same
// caption, written here).
void cardsListedAsTheMenuLists(Check &check, const ProbeSetup &setup) {
    const std::vector<ParportDevice> listed = listParports();
    std::string seen;
    for (const ParportDevice &device : listed)
        seen += " " + std::to_string(device.number) + "=" + hexWord(device.base) + "@" + device.devicePath;
    check.note("listed:" + seen);
    for (const std::string &line : guest::kernelLog())
        if (contains(line, "parport")) check.note("kernel: " + line);

    std::vector<std::uint16_t> expected = setup.cardBases;
    std::sort(expected.begin(), expected.end());
    std::vector<std::uint16_t> offered;
    std::string menu;
    for (const ParportDevice &device : kernelPortsBeyondKnownBases(listed)) {
        offered.push_back(device.base);
        char caption[32];
        std::snprintf(caption, sizeof caption, "%X (parport%d)", static_cast<unsigned>(device.base), device.number);
        menu += std::string(menu.empty() ? "" : ", ") + caption;
        check.expect(access(device.devicePath.c_str(), F_OK) == 0, device.devicePath + " exists");
        std::ifstream modes("/proc/sys/dev/parport/parport" + std::to_string(device.number) + "/modes");
        std::string mode;
        std::getline(modes, mode);
        check.note(device.devicePath + " modes " + mode);
    }
    check.note("the menu after the four: " + menu);
    std::string want;
    for (std::uint16_t base : expected) want += " " + hexWord(base);
    std::string got;
    for (std::uint16_t base : offered) got += " " + hexWord(base);
    check.expect(offered == expected, "the menu offers" + got + ", expected" + want + " in address order");
    check.expect(listed.size() == setup.cardBases.size(), "no other port is listed");
}

// The recorded move chosen on the card at `base`: every word through the
// automatic choice, each read back through the kernel (PPRDATA on the
// device; as root also /dev/port), in order; the other cards untouched.
void moveOnCard(Check &check, const ProbeSetup &setup, std::uint16_t base, bool asRoot) {
    std::string error;
    auto words = move_words::load(setup.wordsPath, error);
    if (!check.expect(words.has_value() && !words->empty(), "the recorded move: " + error)) return;
    std::vector<std::optional<std::uint8_t>> othersBefore;
    if (asRoot)
        for (std::uint16_t other : setup.cardBases) othersBefore.push_back(guest::readThroughDevPort(other));

    AutomaticPort automatic(PortSystem::real());
    PortBackend &chosen = automatic.backendFor(base);
    auto *ppdev = dynamic_cast<PpdevPort *>(&chosen);
    const PortReport report = automatic.report(base);
    if (!check.expect(ppdev != nullptr && report.route == PortRoute::ppdev, "the automatic choice at " + hexWord(base) +
                                                                                " used " + backendKind(chosen) + ": " +
                                                                                reportText(report)))
        return;
    check.note("driven through " + report.device);

    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < words->size(); ++k) {
        const std::uint16_t word = (*words)[k];
        automatic.write16(base, word);
        const std::optional<std::uint8_t> latched = ppdev->readData();
        const std::optional<std::uint8_t> onPort = asRoot ? guest::readThroughDevPort(base) : latched;
        if ((latched != lowByte(word) || onPort != lowByte(word)) && ++mismatches <= 5)
            check.expect(false, "word " + std::to_string(k) + " " + hexWord(word) + " read back as " +
                                    hexByte(latched) + " (PPRDATA), " + hexByte(onPort) + " (/dev/port)");
    }
    check.expect(mismatches == 0, std::to_string(mismatches) + " of " + std::to_string(words->size()) +
                                      " words did not reach " + hexWord(base));
    check.expect(!automatic.report(base).failing, "the port reports no failure");
    if (asRoot)
        for (std::size_t k = 0; k < setup.cardBases.size(); ++k)
            if (setup.cardBases[k] != base)
                check.expect(guest::readThroughDevPort(setup.cardBases[k]) == othersBefore[k],
                             hexWord(setup.cardBases[k]) + " changed during the move");
    SimulatedTable model(base);
    for (std::uint16_t word : *words) model.write16(base, word);
    check.note(std::to_string(words->size()) + " words at " + hexWord(base) + "; on a table they move it to x " +
               std::to_string(model.xPosition()) + ", y " + std::to_string(model.yPosition()));
}

// `--port` as a card user starts the program (a desktop entry's
// `trevask --port D010`): the address or the device resolves against the
// kernel's own list to the card's base, which the automatic choice then
// drives through its device; an address beside it is refused.
void portOptionStartsOnTheCard(Check &check, const ProbeSetup &setup) {
    const std::vector<ParportDevice> listed = listParports();
    for (std::uint16_t base : setup.cardBases) {
        const ParportDevice *device = nullptr;
        for (const ParportDevice &d : listed)
            if (d.base == base) device = &d;
        if (!check.expect(device != nullptr, "the kernel lists " + hexWord(base))) continue;
        char address[8];
        std::snprintf(address, sizeof address, "%X", static_cast<unsigned>(base));
        for (const std::string &asked : {std::string(address), "0x" + std::string(address), device->devicePath}) {
            const char *argv[] = {"trevask", "--port", asked.c_str()};
            const CommandLine line = parseCommandLine(3, argv);
            const std::optional<std::uint16_t> chosen = portOptionBase(line.port, listed);
            if (!check.expect(line.action == CommandLine::Action::run && chosen == base,
                              "--port " + asked + " gives " + (chosen ? hexWord(*chosen) : std::string("nothing")) +
                                  ", expected " + hexWord(base)))
                continue;
            AutomaticPort automatic(PortSystem::real());
            const PortReport report = automatic.report(*chosen);
            check.expect(report.route == PortRoute::ppdev && report.device == device->devicePath,
                         "--port " + asked + " starts on " + reportText(report));
        }
        char beside[8];
        std::snprintf(beside, sizeof beside, "%X", static_cast<unsigned>(base + 1));
        const char *argv[] = {"trevask", "--port", beside};
        check.expect(!portOptionBase(parseCommandLine(3, argv).port, listed),
                     "--port " + std::string(beside) + " is refused");
    }
}

} // namespace

std::vector<ProbeCase> cardCases(const ProbeSetup &setup) {
    std::vector<ProbeCase> cases;
    cases.push_back({"cards.menu", kLpUser, [&setup](Check &c) { cardsListedAsTheMenuLists(c, setup); }});
    // The kernel log needs root; the listing itself any user can read.
    cases.push_back({"cards.menu.root", kRoot, [&setup](Check &c) { cardsListedAsTheMenuLists(c, setup); }});
    cases.push_back({"cards.port-option", kLpUser, [&setup](Check &c) { portOptionStartsOnTheCard(c, setup); }});
    for (std::uint16_t base : setup.cardBases) {
        cases.push_back({"cards.move.lp-user." + hexWord(base), kLpUser,
                         [&setup, base](Check &c) { moveOnCard(c, setup, base, false); }});
        cases.push_back({"cards.move.root." + hexWord(base), kRoot,
                         [&setup, base](Check &c) { moveOnCard(c, setup, base, true); }});
        // A card another program holds exclusively: busy, and the move after
        // it lets go arrives whole.
        cases.push_back({"cards.held-exclusively." + hexWord(base), kRoot,
                         [&setup, base](Check &c) { ppdevPortHeldExclusively(c, setup, base); }});
    }
    return cases;
}

// --- a PC with no parallel port at all -------------------------------------------

namespace {

// The start-up step on a PC without a port: every known base is granted
// (the kernel found none), and at each the automatic choice uses direct I/O
// and says that nothing answers, so the window counts nothing as sent; the
// recorded move then reads back as the empty bus it went to.
void nothingAnswers(Check &check, const ProbeSetup &setup) {
    const std::vector<ParportDevice> listed = listParports();
    check.expect(listed.empty(), "the kernel lists " + std::to_string(listed.size()) + " ports");
    StartupGrant start = takeStartupGrant();
    check.expect(start.capabilitiesLeft.none(), "the step: " + leftText(start.capabilitiesLeft));
    holdsNoCapability(check, "after the step the main thread");
    std::string error;
    auto words = move_words::load(setup.wordsPath, error);
    if (!check.expect(words.has_value() && !words->empty(), "the recorded move: " + error)) return;
    AutomaticPort automatic(PortSystem::real(start));
    for (std::uint16_t base : setup.absentBases) {
        check.expect(start.grants.granted(base), hexWord(base) + ": " + resultText(start.grants.outcome(base)));
        PortBackend &chosen = automatic.backendFor(base);
        const PortReport report = automatic.report(base);
        check.note(hexWord(base) + ": " + reportText(report));
        check.expect(as<DirectIoPort>(chosen) != nullptr && report.route == PortRoute::directIo,
                     hexWord(base) + " uses " + backendKind(chosen));
        check.expect(report.tried && report.tried->directIo == PortResult{PortCode::notFound},
                     hexWord(base) + ": nothing answers, yet the report says " + reportText(report));
        std::size_t echoed = 0;
        for (std::uint16_t word : *words) {
            automatic.write16(base, word);
            if (guest::tryInByte(base) != std::uint8_t{0xFF}) ++echoed;
        }
        check.expect(echoed == 0, hexWord(base) + ": " + std::to_string(echoed) + " words read back from an empty bus");
        check.expect(automatic.report(base) == report, hexWord(base) + ": the report changed during the move");
    }
}

} // namespace

std::vector<ProbeCase> absentPortCases(const ProbeSetup &setup) {
    return {
        {"absent.startup.root", kRoot, [&setup](Check &c) { nothingAnswers(c, setup); }},
        {"absent.startup.rawio-user", kRawIoUser,
         [&setup](Check &c) {
             rawIoIdentityHolds(c);
             nothingAnswers(c, setup);
         }},
    };
}

// --- only a USB printer adapter -------------------------------------------------

namespace {

// What the printer gadget behind the adapter has been sent, read without
// waiting: nothing may ever reach it. nullopt if it cannot be read.
std::optional<std::size_t> bytesAtThePrinter() {
    const int fd = ::open("/dev/g_printer0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    const int error = errno;
    ::close(fd);
    if (got >= 0) return static_cast<std::size_t>(got);
    return error == EAGAIN ? std::optional<std::size_t>(0) : std::nullopt;
}

// The automatic choice on a machine whose only "parallel port" is a USB
// printer adapter: every base is a simulated table (so the port line counts
// no step as sent), and the report names the adapter for the window to say
// what it cannot do. The recorded move goes to the table, none of it to the
// adapter.
void choiceBesideAUsbPrinterAdapter(Check &check, const ProbeSetup &setup, bool asRoot) {
    for (const std::string &adapter : setup.usbPrinterAdapters)
        check.expect(access(adapter.c_str(), F_OK) == 0, adapter + " exists");
    const std::vector<ParportDevice> listed = listParports();
    check.expect(listed.empty(), std::to_string(listed.size()) + " kernel parallel ports listed, expected none");
    check.expect(listUsbPrinterAdapters() == setup.usbPrinterAdapters,
                 "the adapters are listed as the kernel has them");

    AutomaticPort automatic(PortSystem::real());
    for (std::uint16_t base : port::kKnownBases) {
        PortBackend &chosen = automatic.backendFor(base);
        const PortReport report = automatic.report(base);
        check.note(hexWord(base) + ": " + reportText(report));
        check.expect(backendKind(chosen) == "simulated" && report.route == PortRoute::simulated,
                     hexWord(base) + " uses " + backendKind(chosen) + ", expected simulated");
        check.expect(report.table.has_value(),
                     hexWord(base) + ": the report has a table, so no step is counted as sent");
        if (!check.expect(report.tried.has_value(), hexWord(base) + ": the report says what was tried")) continue;
        const PortReport::RoutesTried::MachineFacts &machine = report.tried->machine;
        check.expect(report.tried->ppdev == PortResult{PortCode::notFound}, hexWord(base) + ": no kernel port");
        check.expect(machine.usbPrinterAdapters == setup.usbPrinterAdapters,
                     hexWord(base) + ": the report names the adapters (" +
                         std::to_string(machine.usbPrinterAdapters.size()) + " named)");
        check.expect(machine.kernelPortsElsewhere.empty(), hexWord(base) + ": no kernel port elsewhere");
        check.expect(!machine.parportDriverMissing, hexWord(base) + ": parport_pc is loaded");
    }

    std::string error;
    auto words = move_words::load(setup.wordsPath, error);
    if (!check.expect(words.has_value() && !words->empty(), "the recorded move: " + error)) return;
    const std::optional<std::size_t> before = asRoot ? bytesAtThePrinter() : std::nullopt;
    for (std::uint16_t word : *words) automatic.write16(port::kBase378, word);
    SimulatedTable model(port::kBase378);
    for (std::uint16_t word : *words) model.write16(port::kBase378, word);
    SimulatedTable *table = automatic.simulatedTableAt(port::kBase378);
    if (check.expect(table != nullptr, "0x378 is a simulated table"))
        check.expect(table->xPosition() == model.xPosition() && table->yPosition() == model.yPosition(),
                     "the move went to the table: x " + std::to_string(table->xPosition()) + ", y " +
                         std::to_string(table->yPosition()));
    if (asRoot) {
        const std::optional<std::size_t> after = bytesAtThePrinter();
        if (before && after)
            check.expect(*before == 0 && *after == 0, "bytes reached the printer: " + std::to_string(*after));
        else
            check.note("the printer gadget's /dev/g_printer0 could not be read");
    }
}

// What the notes measured: the adapter is no parallel-port device, so the
// kernel's parport calls are refused (ENOTTY), and nothing reaches the printer.
void adapterIsNoParportDevice(Check &check, const ProbeSetup &setup) {
    for (const std::string &adapter : setup.usbPrinterAdapters) {
        std::unique_ptr<PpdevPort> port;
        const PortResult opened = PpdevPort::open(adapter, port::kBase378, port);
        check.expect(opened == PortResult::refusedWith(ENOTTY) && port == nullptr,
                     adapter + " opened as a parport: " + resultText(opened));
    }
    const std::optional<std::size_t> bytes = bytesAtThePrinter();
    check.expect(!bytes || *bytes == 0, "bytes reached the printer: " + std::to_string(bytes.value_or(0)));
}

} // namespace

std::vector<ProbeCase> usbPrinterCases(const ProbeSetup &setup) {
    return {
        {"usb.choice.lp-user", kLpUser, [&setup](Check &c) { choiceBesideAUsbPrinterAdapter(c, setup, false); }},
        {"usb.choice.root", kRoot, [&setup](Check &c) { choiceBesideAUsbPrinterAdapter(c, setup, true); }},
        {"usb.adapter-is-no-parport", kRoot, [&setup](Check &c) { adapterIsNoParportDevice(c, setup); }},
    };
}
