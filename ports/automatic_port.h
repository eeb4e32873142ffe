#pragma once
// The port the program uses: for each base address, at its first use, the
// best backend this machine allows:
//   1. ppdev, if a kernel parport device has that base and can be claimed;
//   2. direct I/O, if `ioperm` is granted for the base's three registers;
//   3. the simulated table otherwise.
// It remembers, for each base, which one it uses and why the better ones were
// not available, in words a user can act on (report()).
//
// Direct I/O is never tried while running as root: Trevask needs no root, and
// grants of raw port access belong to the binary (setcap cap_sys_rawio+ep),
// not to a whole root session. Addresses outside the four known bases only
// ever reach a simulated table.
//
// The choice for a base is made once; the calls after it only look up the
// chosen backend (the last base's is cached), so they allocate nothing and
// format no text. report() passes on the chosen backend's run-time failure.
// A missing openPpdev/openDirectIo/runningAsRoot counts as "not available" /
// "not root".
//
// Thread safety: one thread at a time. A base's choice is made on the
// thread of its first use; direct I/O permission belongs to that thread, so
// it must be the thread that goes on using the port.

#include "controller/port_io.h"
#include "ports/ppdev_port.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class SimulatedTable;

// The operating-system calls the choice makes, replaceable in tests so that
// nothing touches real ports there.
struct PortSystem {
    std::string procParportDir = "/proc/sys/dev/parport";
    std::function<std::unique_ptr<PortBackend>(const ParportDevice &, PortOpenError &)> openPpdev;
    std::function<std::unique_ptr<PortBackend>(std::uint16_t base, PortOpenError &)> openDirectIo;
    std::function<bool()> runningAsRoot;
    // The binary a `setcap` advice names; a placeholder is shown if empty.
    std::string programPath;

    // The real system: PpdevPort, DirectIoPort, geteuid(), /proc/self/exe.
    // Never built in a test: it reaches the host's real ports.
    static PortSystem real();
};

class AutomaticPort final : public PortBackend {
public:
    explicit AutomaticPort(PortSystem system = PortSystem::real());
    ~AutomaticPort() override;

    void write16(std::uint16_t port, std::uint16_t value) override;
    std::uint8_t read8(std::uint16_t port) override;
    PortReport report(std::uint16_t base) override;
    // Passed on to every backend chosen, now and later.
    void setStepEdge(StepEdge edge) override;

    // The backend chosen for `base` (choosing it now if not yet done).
    PortBackend &backendFor(std::uint16_t base);
    // The simulated table at `base`, or nullptr if a real port is used there.
    SimulatedTable *simulatedTableAt(std::uint16_t base);

private:
    // What was tried for one base and how it went; the sentences are made
    // from it only when report() asks.
    struct Choice {
        enum class Kind { ppdev, directIo, simulated };
        Kind kind = Kind::simulated;
        std::unique_ptr<PortBackend> backend;
        SimulatedTable *table = nullptr; // set when backend is simulated
        std::string devicePath;          // kernel device with this base, "" if none
        int ppdevErrno = 0;              // why that device could not be claimed
        bool skippedAsRoot = false;
        int directErrno = 0; // why direct I/O was refused
    };
    Choice &choose(std::uint16_t base);
    std::string reasonFor(std::uint16_t base, const Choice &choice) const;

    PortSystem system_;
    std::map<std::uint16_t, Choice> choices_;
    std::uint16_t lastBase_ = 0;
    PortBackend *lastBackend_ = nullptr; // backend of lastBase_, once chosen
    StepEdge stepEdge_ = StepEdge::falling;
};
