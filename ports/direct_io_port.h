#pragma once
// A parallel port reached with the processor's own port instructions
// (x86 only): for a port the kernel's driver does not know, such as 0x268.
//
// Needs CAP_SYS_RAWIO, granted to the binary with setcap; it asks `ioperm`
// for exactly the port's three registers, never `iopl`, and gives the
// permission back in its destructor. The program opens these only in its
// start-up step (startup_grant.h), before it gives the capability up.
//
// Thread safety: one thread at a time. I/O permission is per thread on
// Linux (threads created later inherit it), so the object must be opened on
// the thread that uses it, or on one that started it.

#include "controller/port_io.h"
#include "ports/ppdev_port.h" // PortOpenError

#include <cstdint>
#include <memory>
#include <string>

// The sentence for a refused direct-I/O open with `errnum`, with what the
// user can do; `program` is the binary to grant (a placeholder if empty).
std::string directIoOpenProblem(std::uint16_t base, int errnum, const std::string &program);

// The command that grants `program` direct I/O, quoted in backticks:
// "`sudo setcap cap_sys_rawio+ep /usr/bin/trevask`".
std::string directIoGrantCommand(const std::string &program);

// The running binary (from /proc/self/exe), empty if it cannot be told.
std::string runningProgramPath();

class DirectIoPort final : public PortBackend {
public:
    // Asks for base..base+2. On failure returns nullptr and fills `error`.
    // Only the four known bases are ever asked for (EINVAL otherwise, with
    // nothing asked of the kernel). On a machine that is not x86 it always
    // fails with ENOSYS.
    static std::unique_ptr<DirectIoPort> open(std::uint16_t base, PortOpenError &error);
    ~DirectIoPort() override; // drops the I/O permission

    DirectIoPort(const DirectIoPort &) = delete;
    DirectIoPort &operator=(const DirectIoPort &) = delete;

    // One `outw` at the base; one `inb` at base + 1. Addresses outside the
    // granted range are never touched: writes are dropped, reads return 0xFF.
    void write16(std::uint16_t port, std::uint16_t value) override;
    std::uint8_t read8(std::uint16_t port) override;
    PortReport report(std::uint16_t base) override;

private:
    explicit DirectIoPort(std::uint16_t base);
    std::uint16_t base_;
};
