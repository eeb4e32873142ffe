#pragma once
// What the emulated-PC probe uses to judge the port backends by, without
// going through them: the processor's own port instructions, the kernel's
// /dev/port, a ppdev device opened by hand, and the calls that turn the
// probe into a less privileged user.
//
// Everything here touches real I/O ports or the process's identity, so it is
// linked only into the probe that runs inside the emulated PC, never into a
// program or test run on a development or CI machine (see probe_main.cpp for
// the check that refuses to run anywhere else).
//
// Thread safety: I/O permission and identity are per thread or per process
// on Linux; the probe is single-threaded and runs each case in its own
// forked process, so that a case's grants and identity die with it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace guest {

// Grants (or drops) this thread's access to ports from..from+count-1 with
// ioperm. Returns 0 or the errno.
int permitPorts(std::uint16_t from, std::uint16_t count, bool on);

// One byte in or out with the processor's instructions; the caller must hold
// the permission, or the process takes a SIGSEGV.
std::uint8_t inByte(std::uint16_t port);
void outByte(std::uint16_t port, std::uint8_t value);

// Reads a port if this thread may, and says so: a port outside this thread's
// permission reads as nullopt (the processor's fault is caught) instead of
// killing the probe. The way to check what a backend was granted.
std::optional<std::uint8_t> tryInByte(std::uint16_t port);

// One byte read by the kernel on the probe's behalf through /dev/port (needs
// CAP_SYS_RAWIO); the kernel's own channel to a port it has no driver for.
std::optional<std::uint8_t> readThroughDevPort(std::uint16_t port);

// A ppdev device opened and claimed by hand, to read the data register back
// through the kernel (PPRDATA) independently of the backend under test.
class KernelParport {
public:
    explicit KernelParport(const std::string &devicePath); // opens and claims
    ~KernelParport();                                      // releases and closes
    KernelParport(const KernelParport &) = delete;
    KernelParport &operator=(const KernelParport &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &error() const { return error_; }
    std::optional<std::uint8_t> readData();
    std::optional<std::uint8_t> readStatus();
    std::optional<std::uint8_t> readControl();

private:
    int fd_ = -1;
    bool claimed_ = false;
    std::string error_;
};

// Who a case runs as. Root is the probe as started; the others are plain
// uids with only the supplementary groups and capabilities listed.
struct Identity {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;
    bool keepRawIo = false; // keep CAP_SYS_RAWIO (and nothing else)
};

// Becomes `who` for good (this process only). Returns an empty string or
// what went wrong.
std::string become(const Identity &who);

// Copies `from` to `to` (mode 0755) and gives the copy `capability` in its
// permitted and effective sets, as `setcap <cap>+ep` would: the
// security.capability attribute, revision 2. Returns "" or what went wrong.
std::string copyWithFileCapability(const std::string &from, const std::string &to, int capability);

// Mounts a fresh tmpfs (mode 0755) at `dir`, made if missing: a file system
// that keeps file capabilities. Returns "" or what went wrong.
std::string mountTmpfs(const std::string &dir);

// This process's effective capability mask, as /proc/self/status shows it.
std::optional<std::uint64_t> effectiveCapabilities();
// One capability set ("CapEff", "CapPrm", "CapInh", "CapAmb") of the calling
// thread, as /proc/thread-self/status shows it.
std::optional<std::uint64_t> threadCapabilities(const std::string &set);

// Number of file descriptors this process has open.
int openFileCount();

// Lines of the kernel log (needs root); empty if it cannot be read.
std::vector<std::string> kernelLog();

// Stops the emulated PC with `code` through QEMU's isa-debug-exit device;
// the emulator then exits with status (code << 1) | 1. Returns only if the
// device is missing.
void exitEmulator(std::uint8_t code);

} // namespace guest
