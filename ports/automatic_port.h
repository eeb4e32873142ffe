#pragma once
// The port the program uses: for each base address, at its first use, the
// best backend this machine allows:
//   1. ppdev, if a kernel parport device has that base and can be claimed
//      (at one of the four known bases, or at any base the kernel lists that
//      port::isDrivableBase() accepts: a PCI or PCIe card's, such as 0xD010);
//   2. direct I/O, if the base is one of the four, the kernel lists no port
//      there and the start-up step took the grant for the base's three
//      registers (startup_grant.h); used even where no port answers there
//      (its report then says notFound for direct I/O, and nothing it was
//      sent counts as sent);
//   3. the simulated table otherwise.
// It remembers, for each base, which one it uses and what became of the
// better ones (report(): codes and facts, worded by window/presenter.h).
// Where the kernel lists no port at a base, the report also carries what
// the machine has instead, read at the choice: the kernel's ports at other
// bases, whether its parport_pc driver is loaded, its USB printer adapters
// (which can never drive step lines), whether the kernel offers direct
// port I/O at all, and whether the process is in group lp.
//
// Direct I/O is never asked for here: the grant can only be had while the
// process still holds CAP_SYS_RAWIO, which it gives up before anything else
// runs, so a base not granted at start never gets direct I/O later, and its
// report carries the start-up step's reason (kernelDrives,
// noCapability, refused ...). Nor is a grant ever given back here: the
// process has other threads by now, which would keep it. Where the kernel
// has come to drive a granted base since the start, the grant stays unused
// and the report says kernelDrives, as it does for a card's base whose
// device cannot be had. Any other address outside the four known bases only
// ever reaches a simulated table.
//
// The choice for a base is made at its first use; the calls after it only
// look up the chosen backend (the last base's is cached), so write16() and
// read8() allocate nothing, and report() formats no text: it copies what
// was tried, as the choice made it, and passes on the chosen backend's
// run-time failure. tryAgain() makes it again where a simulated table
// stands in and something it rests on has changed: the kernel lists a port
// at the base (its device may have been busy, or the driver loaded since),
// or the kernel's ports elsewhere, its parport_pc driver or the USB printer
// adapters differ from what the advice was made of. A table that still
// stands in keeps its position; one that gives way to the kernel's device
// is dropped with it.
// A missing openPpdev counts as a device refused with ENOENT, a missing
// takeDirectIo as no grant.
//
// Thread safety: one thread at a time. Direct I/O permission belongs to the
// thread that took it at start and to threads created after it; the program
// uses the port on its main thread, which took it.

#include "controller/port_io.h"
#include "ports/ppdev_port.h"
#include "ports/startup_grant.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

class SimulatedTable;

// The operating-system calls the choice makes, replaceable in tests so that
// nothing touches real ports there.
struct PortSystem {
    std::string procParportDir = "/proc/sys/dev/parport";
    // usblp's devices appear here as lpN (/dev/usb/lpN).
    std::string usbmiscClassDir = "/sys/class/usbmisc";
    // Present while the kernel's PC parallel-port driver is loaded (or built
    // in: it has parameters, so it is listed either way).
    std::string parportPcModuleDir = "/sys/module/parport_pc";
    // The running kernel's module list (/lib/modules/<release>/modules.dep):
    // loading parport_pc is advised only where it lists it, so a kernel
    // built without the driver (or a container with no modules) is never
    // sent to modprobe. "" or unreadable: it is not advised.
    std::string kernelModulesDep;
    // The running kernel's build configuration, read for whether it offers
    // ioperm: the plain file where there is one, else the kernel's own
    // gzip'd copy; "" or unreadable: it cannot be told.
    std::string kernelConfigPath;
    std::string kernelConfigGzPath;
    // Opens the kernel's device into `port`, as PpdevPort::open does.
    std::function<PortResult(const ParportDevice &, std::unique_ptr<PortBackend> &port)> openPpdev;
    // What the start-up step granted, and why not where it did not.
    DirectIoGrants directIoGrants;
    // The direct-I/O backend for a base granted at start, handed over once;
    // asked only for granted bases.
    std::function<std::unique_ptr<PortBackend>(std::uint16_t base)> takeDirectIo;
    // Whether a port answers at a base whose direct-I/O backend was just
    // taken (ok or notFound, as probeDirectIo() finds it), asked once, at
    // the base's first use, before anything is written there. Missing:
    // taken as answering.
    std::function<PortResult(std::uint16_t base)> probeDirectIo;
    // The binary a `setcap` advice names; a placeholder is shown if empty.
    std::string programPath;
    // Whether this process is in group lp (the group of the kernel's
    // parport devices), asked where the kernel lists no port at a base.
    // Missing: taken as not in it.
    std::function<bool()> inGroupLp;

    // The real system: PpdevPort, the start-up step's DirectIoPorts (taken
    // out of `start`), /proc/self/exe, /boot/config-<release> and
    // /lib/modules/<release>/modules.dep (as Debian installs them),
    // /proc/config.gz (a kernel built with IKCONFIG_PROC). Never built in a test: it reaches the host's real
    // ports.
    static PortSystem real(StartupGrant &start);
    // The same without a start-up step: direct I/O is never used.
    static PortSystem real();
};

// The kernel's USB printer adapters listed under `usbmiscClassDir` (its lpN
// entries), as their devices "/dev/usb/lpN", in number order; none if the
// directory is missing.
std::vector<std::string> listUsbPrinterAdapters(const std::string &usbmiscClassDir = "/sys/class/usbmisc");

// The id of group `groupName` in `groupFileText` (as /etc/group holds it:
// "lp:x:7:"); none where it is not listed or its id cannot be read.
std::optional<gid_t> groupIdIn(const std::string &groupFileText, std::string_view groupName);

// Whether the process is in `group`: its effective group or one of its
// supplementary groups (getgroups). false where they cannot be read.
bool processInGroup(gid_t group);

// What a kernel build configuration (`configText`, as /boot/config-<release>
// holds it) says of ioperm: refused with ENOSYS where it was built without
// it, ok otherwise (kernels before 5.5 always had it and lack the option).
PortResult directIoInKernelConfig(const std::string &configText);

class AutomaticPort final : public PortBackend {
public:
    explicit AutomaticPort(PortSystem system = PortSystem::real());
    ~AutomaticPort() override;

    void write16(std::uint16_t port, std::uint16_t value) override;
    std::uint8_t read8(std::uint16_t port) override;
    PortReport report(std::uint16_t base) override;
    void tryAgain(std::uint16_t base) override;
    // Where a simulated table stands in at `base`, its inputs.
    bool takesInputLevels(std::uint16_t base) override { return simulatedTableAt(base) != nullptr; }
    bool setInputLevel(std::uint16_t base, int pin, bool high) override;
    // Passed on to every backend chosen, now and later.
    void setStepEdge(StepEdge edge) override;

    // The backend chosen for `base` (choosing it now if not yet done).
    PortBackend &backendFor(std::uint16_t base);
    // The simulated table at `base`, or nullptr if a real port is used there.
    SimulatedTable *simulatedTableAt(std::uint16_t base);

private:
    // What was tried for one base and how it went.
    struct Choice {
        enum class Kind { ppdev, directIo, simulated };
        Kind kind = Kind::simulated;
        std::unique_ptr<PortBackend> backend;
        SimulatedTable *table = nullptr;              // set when backend is simulated
        std::string devicePath;                       // kernel device with this base, "" if none
        std::optional<std::string> kernelModes;       // that device's modes, as the kernel lists them
        PortResult ppdev;                             // what its open came to (notFound: no device)
        PortResult answer;                            // direct I/O: whether a port answers (notFound: nothing does)
        std::optional<PortReport::RoutesTried> tried; // what each route came to, as each report carries it
        bool driverLoaded = false;                    // parport_pc, as the kernel listed it at the choice
    };
    Choice &choose(std::uint16_t base);
    Choice makeChoice(std::uint16_t base, bool withTable) const;
    bool machineChanged(std::uint16_t base, const Choice &choice, const std::vector<ParportDevice> &kernelPorts) const;
    bool parportDriverLoaded() const;
    PortReport::RoutesTried routesTried(std::uint16_t base, const Choice &choice,
                                        PortReport::RoutesTried::MachineFacts machine) const;
    PortResult directIoAt(std::uint16_t base, const Choice &choice) const;
    PortReport::RoutesTried::MachineFacts machineFacts(std::uint16_t base,
                                                       const std::vector<ParportDevice> &kernelPorts) const;

    PortSystem system_;
    std::map<std::uint16_t, Choice> choices_;
    std::uint16_t lastBase_ = 0;
    PortBackend *lastBackend_ = nullptr; // backend of lastBase_, once chosen
    StepEdge stepEdge_ = StepEdge::falling;
};
