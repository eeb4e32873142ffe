#include "ports/direct_io_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

std::string directIoGrantCommand(const std::string &program) {
    return "`sudo setcap cap_sys_rawio+ep " + (program.empty() ? std::string("<path to trevask>") : program) + "`";
}

std::string directIoOpenProblem(std::uint16_t base, int errnum, const std::string &program) {
    switch (errnum) {
    case EPERM:
    case EACCES:
        return "no direct I/O permission for " + port::addressText(base) + ": grant it with " + directIoGrantCommand(program);
    case ENOSYS:
#if TREVASK_HAS_PORT_INSTRUCTIONS
        // An x86 kernel built without ioperm support (as some virtual
        // machines' kernels are).
        return "this kernel offers no direct port I/O (it was built without ioperm)";
#else
        return "direct port I/O exists only on x86 PCs";
#endif
    case EINVAL:
        return port::addressText(base) + " is not a parallel port address (Trevask drives 0x378, 0x3BC, 0x278 or 0x268)";
    default:
        return "direct I/O at " + port::addressText(base) + " refused: " + std::strerror(errnum);
    }
}

std::unique_ptr<DirectIoPort> DirectIoPort::open(std::uint16_t base, PortOpenError &error) {
    // Raw access to any other address could reach the DMA or interrupt
    // controllers, so only the four parallel-port bases are ever asked for.
    if (!port::isKnownBase(base)) {
        error = PortOpenError{EINVAL, directIoOpenProblem(base, EINVAL, {})};
        return nullptr;
    }
#if TREVASK_HAS_PORT_INSTRUCTIONS
    if (::ioperm(base, port::kRegisterCount, 1) != 0) {
        const int errnum = errno;
        error = PortOpenError{errnum, directIoOpenProblem(base, errnum, runningProgramPath())};
        return nullptr;
    }
    error = PortOpenError{};
    return std::unique_ptr<DirectIoPort>(new DirectIoPort(base));
#else
    error = PortOpenError{ENOSYS, directIoOpenProblem(base, ENOSYS, {})};
    return nullptr;
#endif
}

DirectIoPort::DirectIoPort(std::uint16_t base) : base_(base) {}

DirectIoPort::~DirectIoPort() {
#if TREVASK_HAS_PORT_INSTRUCTIONS
    ::ioperm(base_, port::kRegisterCount, 0);
#endif
}

void DirectIoPort::write16(std::uint16_t port, std::uint16_t value) {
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

PortReport DirectIoPort::report(std::uint16_t base) {
    (void)base;
    PortReport result;
    result.backend = "direct I/O";
    return result;
}
