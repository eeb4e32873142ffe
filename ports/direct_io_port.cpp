/*
 * Turns port reads and writes into x86 port instructions, with stubs on other processors. open()
 * obtains the kernel's permission before an object exists, so write16() and read8() issue their
 * instructions without asking again; with no grant these would fault. probeDirectIo() needs no
 * DirectIoPort, only the calling thread's grant.
 */
#include "ports/direct_io_port.h"

#include "ports/data_latch_probe.h"

#include <cerrno>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#define TREVASK_HAS_PORT_INSTRUCTIONS 1
#include <sys/io.h>
#else
#define TREVASK_HAS_PORT_INSTRUCTIONS 0
#endif

#include <unistd.h>

std::string runningProgramPath() {
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

void giveBackPortRange(std::uint16_t base) noexcept {
#if TREVASK_HAS_PORT_INSTRUCTIONS
    ::ioperm(base, port::kRegisterCount, 0);
#else
    (void)base;
#endif
}

PortResult probeDirectIo(std::uint16_t base) {
    if (!port::isKnownBase(base)) return {PortCode::notAPortAddress};
#if TREVASK_HAS_PORT_INSTRUCTIONS
    // Lets probeDataLatch() run its byte-wide pattern test on the real register; write16() would
    // also send a high byte to the next address.
    class Instructions final : public DataRegister {
    public:
        explicit Instructions(std::uint16_t address) : address_(address) {}
        std::uint8_t read() override { return inb(address_); }
        void write(std::uint8_t value) override { outb(value, address_); }

    private:
        std::uint16_t address_;
    };
    Instructions data(static_cast<std::uint16_t>(base + port::kDataOffset));
    return probeDataLatch(data);
#else
    return {PortCode::unsupported};
#endif
}

PortResult DirectIoPort::open(std::uint16_t base, std::unique_ptr<DirectIoPort> &port, Grant grant) {
    port.reset();
    // Raw access to any other address could reach the DMA or interrupt
    // controllers, so only the four parallel-port bases are ever asked for.
    if (!port::isKnownBase(base)) return {PortCode::notAPortAddress};
#if TREVASK_HAS_PORT_INSTRUCTIONS
    if (::ioperm(base, port::kRegisterCount, 1) != 0) return PortResult::refusedWith(errno);
    // The constructor is private, so std::make_unique could not call it.
    port.reset(new DirectIoPort(base, grant));
    return {};
#else
    return {PortCode::unsupported};
#endif
}

DirectIoPort::DirectIoPort(std::uint16_t base, Grant grant) : base_(base), grant_(grant) {}

DirectIoPort::~DirectIoPort() {
    if (grant_ == Grant::forThePort) giveBackPortRange(base_);
}

void DirectIoPort::write16(std::uint16_t port, std::uint16_t value) {
    // The sum is an int, so it cannot wrap at 16 bits. With base 0x378, a write to 0x37A is
    // dropped.
    if (port != base_ + port::kDataOffset) return;
#if TREVASK_HAS_PORT_INSTRUCTIONS
    // One word-wide output: the low byte lands on the data register, the
    // high byte on the read-only status register, where it does nothing.
    outw(value, port);
#else
    (void)value;
#endif
}

std::uint8_t DirectIoPort::read8(std::uint16_t port) {
    if (port != base_ + port::kStatusOffset) return 0xFF;
#if TREVASK_HAS_PORT_INSTRUCTIONS
    return inb(port);
#else
    return 0xFF;
#endif
}

// Port instructions return no status, so there is no run-time failure to pass on.
PortReport DirectIoPort::report(std::uint16_t base) {
    (void)base;
    PortReport result;
    result.route = PortRoute::directIo;
    return result;
}
