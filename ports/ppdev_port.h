#pragma once
// A parallel port reached through the Linux ppdev driver (/dev/parportN):
// works as a normal user in group `lp`, with the kernel's parport driver
// owning the hardware.
//
// Only the data register's low byte exists on the wire: the high byte of a
// word write would land on the read-only status register, so it is dropped.
//
// Thread safety: one thread at a time.

#include "controller/port_io.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A port the kernel's parport driver found, as listed under
// /proc/sys/dev/parport/parportN/base-addr.
struct ParportDevice {
    int number = 0;         // N of parportN: probe order, not address order
    std::uint16_t base = 0; // first number of base-addr
    std::string devicePath; // "/dev/parportN"
};

// Lists the ports under `procDir` (normally /proc/sys/dev/parport). Entries
// whose base-addr cannot be read or parsed are skipped; a missing directory
// lists none.
std::vector<ParportDevice> listParports(const std::string &procDir = "/proc/sys/dev/parport");

// The modes the kernel lists for port `number` under `procDir`, as the first
// line of its parportN/modes ("PCSPP,TRISTATE"); "" if it cannot be read.
std::string parportModes(const std::string &procDir, int number);

// The kernel's port the program drives at `base`, from `kernelPorts` as
// listParports() gives them: the first one probed there, if the base is one
// port::isDrivableBase() accepts; nullptr otherwise.
const ParportDevice *kernelPortAt(const std::vector<ParportDevice> &kernelPorts, std::uint16_t base);

// The ports the program can drive at bases other than the four (a PCI or
// PCIe card's), one per base as kernelPortAt() picks it, in address order:
// what the "Port setting" menu offers after the four.
std::vector<ParportDevice> kernelPortsBeyondKnownBases(const std::vector<ParportDevice> &kernelPorts);

class PpdevPort final : public PortBackend {
public:
    // Opens and claims `devicePath`, which drives the port at `base`, into
    // `port`. Returns ok, or refused with the errno of the open or the claim
    // (`port` left empty); never throws, never aborts. A port that another
    // program holds is waited for kClaimWaitMs at most, then refused with
    // EBUSY. A claim that gives ENXIO once the device opened is
    // heldExclusively (port_io.h): ppdev opens any minor without looking for
    // its port and registers the device only at the claim, which finds the
    // port held exclusively or gone.
    static constexpr long kClaimWaitMs = 1000;
    static PortResult open(const std::string &devicePath, std::uint16_t base, std::unique_ptr<PpdevPort> &port);
    ~PpdevPort() override; // releases the claim and closes the device

    PpdevPort(const PpdevPort &) = delete;
    PpdevPort &operator=(const PpdevPort &) = delete;

    // Writes at the base go to the data register (low byte); reads at
    // base + 1 return the status register. Other addresses are not reachable
    // through ppdev: writes are dropped and reads return 0xFF. A failing
    // ioctl (device gone, EIO) is remembered for report() and a failed read
    // returns 0xFF; neither blocks nor throws.
    void write16(std::uint16_t port, std::uint16_t value) override;
    std::uint8_t read8(std::uint16_t port) override;
    PortReport report(std::uint16_t base) override;

    // Reads the data register back through the kernel (PPRDATA), for tests.
    std::uint8_t readData();

private:
    PpdevPort(int fd, std::string devicePath, std::uint16_t base);

    int fd_;
    std::string devicePath_;
    std::uint16_t base_;
    // The last run-time failure, 0 while all is well. Kept, not cleared by a
    // later success, so that a passing fault still shows in report().
    int failedErrno_ = 0;
    bool failedOnWrite_ = false;
};
