#include "ports/ppdev_port.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// "parport12" -> 12; anything else (e.g. the "default" entry) -> -1.
int parportNumber(std::string_view name) {
    constexpr std::string_view prefix = "parport";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
    const std::string_view digits = name.substr(prefix.size());
    int number = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return -1;
    return number;
}

// The first number of a base-addr file ("888\t0\n"): the port's base.
bool parseBase(const std::string &text, std::uint16_t &base) {
    const char *begin = text.data();
    const char *end = text.data() + text.size();
    while (begin != end && (*begin == ' ' || *begin == '\t')) ++begin;
    unsigned long value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc{} || stop == begin || value > 0xFFFFu) return false;
    if (stop != end && *stop != ' ' && *stop != '\t' && *stop != '\n') return false;
    base = static_cast<std::uint16_t>(value);
    return true;
}

// The kernel does not refuse a claim on a port that another ppdev user
// holds: PPCLAIM sleeps until the holder lets go, which may be never, and the
// program would hang at its first write. A timer signal sent to this thread
// alone ends that sleep (EINTR: the handler is installed without SA_RESTART)
// once the wait is over, and the port then counts as busy. The timer keeps
// firing after its first expiry in case a signal lands just before the sleep
// begins. The signal is unblocked in this thread only for the claim, and
// every signal due is delivered before the previous handling is put back.
int claimWaitingAtMost(int fd, long waitMs) {
    const int wakeSignal = SIGRTMIN + 7; // not used by glibc, Qt or Trevask
    struct sigaction wake {
    }, previous{};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    if (::sigaction(wakeSignal, &wake, &previous) != 0) return errno;
    sigset_t only, oldMask;
    sigemptyset(&only);
    sigaddset(&only, wakeSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, &oldMask);

    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wakeSignal;
    event._sigev_un._tid = ::gettid();
    timer_t timer{};
    const bool armed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    if (armed) {
        itimerspec when{};
        when.it_value = {waitMs / 1000, (waitMs % 1000) * 1000000};
        when.it_interval = {0, 50 * 1000000};
        ::timer_settime(timer, 0, &when, nullptr);
    }
    const int result = ::ioctl(fd, PPCLAIM) == 0 ? 0 : errno;
    if (armed) ::timer_delete(timer);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(wakeSignal, &previous, nullptr);
    return result == EINTR ? EBUSY : result;
}

} // namespace

std::vector<ParportDevice> listParports(const std::string &procDir) {
    std::vector<ParportDevice> found;
    DIR *dir = ::opendir(procDir.c_str());
    if (dir == nullptr) return found;
    while (const dirent *entry = ::readdir(dir)) {
        const int number = parportNumber(entry->d_name);
        if (number < 0) continue;
        std::ifstream file(procDir + "/" + entry->d_name + "/base-addr");
        if (!file) continue;
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        std::uint16_t base = 0;
        if (!parseBase(text, base)) continue;
        found.push_back(ParportDevice{number, base, "/dev/parport" + std::to_string(number)});
    }
    ::closedir(dir);
    // Directory order is arbitrary; the kernel numbers ports as it probes them.
    std::sort(found.begin(), found.end(),
              [](const ParportDevice &a, const ParportDevice &b) { return a.number < b.number; });
    return found;
}

std::string parportModes(const std::string &procDir, int number) {
    std::ifstream file(procDir + "/parport" + std::to_string(number) + "/modes");
    std::string modes;
    std::getline(file, modes);
    return modes;
}

const ParportDevice *kernelPortAt(const std::vector<ParportDevice> &kernelPorts, std::uint16_t base) {
    if (!port::isDrivableBase(base)) return nullptr;
    for (const ParportDevice &device : kernelPorts)
        if (device.base == base) return &device; // listed in probe order
    return nullptr;
}

std::vector<ParportDevice> kernelPortsBeyondKnownBases(const std::vector<ParportDevice> &kernelPorts) {
    std::vector<ParportDevice> beyond;
    for (const ParportDevice &device : kernelPorts) {
        if (port::isKnownBase(device.base) || kernelPortAt(kernelPorts, device.base) != &device) continue;
        beyond.push_back(device);
    }
    std::sort(beyond.begin(), beyond.end(),
              [](const ParportDevice &a, const ParportDevice &b) { return a.base < b.base; });
    return beyond;
}

PortResult PpdevPort::open(const std::string &devicePath, std::uint16_t base, std::unique_ptr<PpdevPort> &port) {
    port.reset();
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return PortResult::refusedWith(errno);
    // The claim is what gives us the hardware; while another ppdev user holds
    // the port it is waited for only briefly, then refused as busy.
    if (const int errnum = claimWaitingAtMost(fd, kClaimWaitMs); errnum != 0) {
        ::close(fd);
        if (errnum == ENXIO) return {PortCode::heldExclusively, ENXIO};
        return PortResult::refusedWith(errnum);
    }
    port.reset(new PpdevPort(fd, devicePath, base));
    return {};
}

PpdevPort::PpdevPort(int fd, std::string devicePath, std::uint16_t base)
    : fd_(fd), devicePath_(std::move(devicePath)), base_(base) {}

PpdevPort::~PpdevPort() {
    ::ioctl(fd_, PPRELEASE);
    ::close(fd_);
}

void PpdevPort::write16(std::uint16_t port, std::uint16_t value) {
    if (port != base_ + port::kDataOffset) return;
    unsigned char data = static_cast<unsigned char>(value & 0xFFu);
    if (::ioctl(fd_, PPWDATA, &data) != 0) {
        failedErrno_ = errno;
        failedOnWrite_ = true;
    }
}

std::uint8_t PpdevPort::read8(std::uint16_t port) {
    if (port != base_ + port::kStatusOffset) return 0xFF;
    unsigned char status = 0xFF;
    if (::ioctl(fd_, PPRSTATUS, &status) != 0) {
        failedErrno_ = errno;
        failedOnWrite_ = false;
        return 0xFF;
    }
    return status;
}

std::uint8_t PpdevPort::readData() {
    unsigned char data = 0xFF;
    if (::ioctl(fd_, PPRDATA, &data) != 0) {
        failedErrno_ = errno;
        failedOnWrite_ = false;
        return 0xFF;
    }
    return data;
}

PortReport PpdevPort::report(std::uint16_t base) {
    (void)base;
    PortReport result;
    result.route = PortRoute::ppdev;
    result.device = devicePath_;
    if (failedErrno_ != 0) {
        result.failing = true;
        result.failure = PortResult::refusedWith(failedErrno_);
        result.failedOnWrite = failedOnWrite_;
    }
    return result;
}
