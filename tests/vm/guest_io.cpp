/*
 * Port reads take three independent paths: the inb instruction, a pread on /dev/port, and ioctls
 * on a claimed ppdev descriptor. The instruction path needs permitPorts first, and tryInByte turns
 * a missing permission into nullopt through a temporary signal handler and a shared jump buffer.
 * The remaining functions change or inspect the process and the kernel around it. An errno, an
 * empty optional or a non-empty string tells the caller what failed, so a case can log it and go
 * on.
 */
#include "tests/vm/guest_io.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <linux/ppdev.h>
#include <sstream>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace guest {
namespace {

// QEMU's isa-debug-exit device, placed here by the test's emulator command.
constexpr std::uint16_t kDebugExitPort = 0xF4;

// Filled by tryInByte and jumped to by onFault. There is one buffer for the whole process, so two
// tryInByte calls must not overlap.
sigjmp_buf faultJump;

void onFault(int) { siglongjmp(faultJump, 1); }

std::string errnoText(const char *what, int errnum) { return std::string(what) + ": " + std::strerror(errnum); }

} // namespace

int permitPorts(std::uint16_t from, std::uint16_t count, bool on) {
    return ioperm(from, count, on ? 1 : 0) == 0 ? 0 : errno;
}

// Kept out of line so that tryInByte's jump target frame holds no variable of
// the instruction's own.
[[gnu::noinline]] std::uint8_t inByte(std::uint16_t port) { return inb(port); }

void outByte(std::uint16_t port, std::uint8_t value) { outb(value, port); }

std::optional<std::uint8_t> tryInByte(std::uint16_t port) {
    // An inb without permission raises a general-protection fault, which
    // Linux delivers as SIGSEGV; jump back out of the handler instead of
    // returning into the faulting instruction.
    struct sigaction catchFault {
    }, previous{};
    catchFault.sa_handler = onFault;
    sigemptyset(&catchFault.sa_mask);
    sigaction(SIGSEGV, &catchFault, &previous);
    // A byte is 0 to 255, so -1 can only mean that the read faulted; a port reading 0xFF gives 255
    // and still counts as readable. volatile keeps the value dependable after the jump.
    volatile int value = -1;
    // The 1 saves the signal mask. SIGSEGV is blocked while its handler runs, and the jump must
    // unblock it or the next faulting read would kill the process.
    if (sigsetjmp(faultJump, 1) == 0) value = inByte(port);
    sigaction(SIGSEGV, &previous, nullptr);
    if (value < 0) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> readThroughDevPort(std::uint16_t port) {
    int fd = ::open("/dev/port", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char byte = 0;
    // In /dev/port the file offset is the port number: offset 0x379 reads port 0x379.
    ssize_t got = pread(fd, &byte, 1, port);
    ::close(fd);
    if (got != 1) return std::nullopt;
    return byte;
}

KernelParport::KernelParport(const std::string &devicePath) {
    fd_ = ::open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errnoText(devicePath.c_str(), errno);
        return;
    }
    if (ioctl(fd_, PPCLAIM) != 0) {
        error_ = errnoText("PPCLAIM", errno);
        ::close(fd_);
        // Makes ok() false and keeps the destructor from closing the descriptor a second time.
        fd_ = -1;
        return;
    }
    claimed_ = true;
}

KernelParport::~KernelParport() {
    if (claimed_) ioctl(fd_, PPRELEASE);
    if (fd_ >= 0) ::close(fd_);
}

namespace {
std::optional<std::uint8_t> readRegister(int fd, unsigned long request) {
    unsigned char byte = 0;
    if (fd < 0 || ioctl(fd, request, &byte) != 0) return std::nullopt;
    return byte;
}
} // namespace

std::optional<std::uint8_t> KernelParport::readData() { return readRegister(fd_, PPRDATA); }
std::optional<std::uint8_t> KernelParport::readStatus() { return readRegister(fd_, PPRSTATUS); }
std::optional<std::uint8_t> KernelParport::readControl() { return readRegister(fd_, PPRCONTROL); }

std::string become(const Identity &who) {
    // Without KEEPCAPS, leaving uid 0 clears every capability set, which is
    // what a plain user has; with it the permitted set survives the switch
    // and is then cut down to CAP_SYS_RAWIO alone, as setcap would grant.
    if (who.keepRawIo && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return errnoText("PR_SET_KEEPCAPS", errno);
    std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
    // Groups and gid change before the uid, because leaving uid 0 takes away the right to change
    // them. An empty list drops root's supplementary groups.
    if (setgroups(groups.size(), groups.data()) != 0) return errnoText("setgroups", errno);
    if (setresgid(who.gid, who.gid, who.gid) != 0) return errnoText("setresgid", errno);
    if (setresuid(who.uid, who.uid, who.uid) != 0) return errnoText("setresuid", errno);
    if (who.keepRawIo) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        // The uid change cleared the effective set even with KEEPCAPS, so the bit is raised again
        // here. CAP_SYS_RAWIO is 17, which falls in the first 32-bit word; the zeros elsewhere
        // drop everything else.
        data[0].effective = 1u << CAP_SYS_RAWIO;
        data[0].permitted = 1u << CAP_SYS_RAWIO;
        if (syscall(SYS_capset, &header, data) != 0) return errnoText("capset", errno);
    }
    if (geteuid() != who.uid || getegid() != who.gid) return "identity did not change";
    return {};
}

std::string copyWithFileCapability(const std::string &from, const std::string &to, int capability) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return "cannot read " + from;
    {
        // The inner scope closes the copy before the attribute is set, since a later write to the
        // file would make the kernel remove its capabilities.
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out) return "cannot write " + to;
    }
    if (chmod(to.c_str(), 0755) != 0) return errnoText("chmod", errno);
    vfs_cap_data file{};
    file.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    // Capability 17 becomes bit 17 of word 0 (0x20000); 40 would be bit 8 of word 1.
    file.data[capability / 32].permitted = 1u << (capability % 32);
    if (setxattr(to.c_str(), "security.capability", &file, sizeof file, 0) != 0)
        return errnoText("setxattr security.capability", errno);
    return {};
}

std::string mountTmpfs(const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoText("mkdir", errno);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0) return errnoText("mount tmpfs", errno);
    return {};
}

namespace {
std::optional<std::uint64_t> capabilitySetIn(const char *statusPath, const std::string &set) {
    std::ifstream status(statusPath);
    const std::string key = set + ":";
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of the line. stoull skips the tab after the colon, so
        // "CapEff:" followed by 0000000000020000 gives 0x20000.
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
    }
    return std::nullopt;
}
} // namespace

std::optional<std::uint64_t> effectiveCapabilities() { return capabilitySetIn("/proc/self/status", "CapEff"); }

// Capabilities belong to threads, and /proc/self shows the main thread's, so a check made on
// another thread needs this path.
std::optional<std::uint64_t> threadCapabilities(const std::string &set) {
    return capabilitySetIn("/proc/thread-self/status", set);
}

int openFileCount() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    // With 0, 1 and 2 open, the listing also shows the directory's own 3: four entries, result 3.
    return count - 1; // the directory's own descriptor
}

std::vector<std::string> kernelLog() {
    int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    int got = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, text.data(), size);
    if (got <= 0) return {};
    // The log may be shorter than the kernel's buffer; this cuts off the unused zero bytes.
    text.resize(static_cast<std::size_t>(got));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void exitEmulator(std::uint8_t code) {
    // Without the permission the outb below would fault instead of returning to the caller.
    if (permitPorts(kDebugExitPort, 1, true) != 0) return;
    outb(code, kDebugExitPort);
}

} // namespace guest
