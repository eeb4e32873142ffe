#pragma once
// A parallel port reached with the processor's own port instructions
// (x86 only): for a port the kernel's driver does not know, such as 0x268.
//
// Needs CAP_SYS_RAWIO, granted to the binary with setcap; it asks `ioperm`
// for exactly the port's three registers, never `iopl`. The program opens
// these only in its start-up step (startup_grant.h), before it gives the
// capability up, and for the life of the process: every thread started
// after the grant holds it too, and ioperm(…, 0) gives it back for the
// calling thread alone, so once there are other threads no give-back could
// reach them all.
//
// Thread safety: one thread at a time. I/O permission is per thread on
// Linux (threads created later inherit it), so the object must be opened on
// the thread that uses it, or on one that started it.

#include "controller/port_io.h"

#include <cstdint>
#include <memory>
#include <string>

// The running binary (from /proc/self/exe), empty if it cannot be told.
std::string runningProgramPath();

// Gives the calling thread's permission for base..base+2 back: one ioperm
// call, async-signal-safe (so fit for the child side of a fork), needing no
// capability. Other threads keep theirs. Does nothing off x86.
void giveBackPortRange(std::uint16_t base) noexcept;

// Whether a port answers at `base` (ports/data_latch_probe.h), through the
// port instructions on the calling thread's grant for base..base+2, which
// the caller must hold: ok, or notFound. notAPortAddress for any base but
// the four, unsupported off x86, with nothing touched.
PortResult probeDirectIo(std::uint16_t base);

class DirectIoPort final : public PortBackend {
public:
    // Who gives the permission back: the port when it is destroyed (on the
    // thread that destroys it), or nobody before the process ends (the
    // start-up grant, which startup_grant.h alone may give back).
    enum class Grant : std::uint8_t { forThePort, forTheProcess };

    // Asks for base..base+2 and, granted, puts the port into `port`.
    // Returns ok, or refused with ioperm's errno (`port` left empty). Only
    // the four known bases are ever asked for (notAPortAddress otherwise,
    // with nothing asked of the kernel). On a machine that is not x86 it
    // always returns unsupported.
    static PortResult open(std::uint16_t base, std::unique_ptr<DirectIoPort> &port, Grant grant = Grant::forThePort);
    ~DirectIoPort() override; // gives the permission back, for Grant::forThePort

    DirectIoPort(const DirectIoPort &) = delete;
    DirectIoPort &operator=(const DirectIoPort &) = delete;

    // One `outw` at the base; one `inb` at base + 1. Addresses outside the
    // granted range are never touched: writes are dropped, reads return 0xFF.
    void write16(std::uint16_t port, std::uint16_t value) override;
    std::uint8_t read8(std::uint16_t port) override;
    PortReport report(std::uint16_t base) override;

private:
    DirectIoPort(std::uint16_t base, Grant grant);
    std::uint16_t base_;
    Grant grant_;
};
