#include "ports/startup_grant.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/capability.h>
#include <optional>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::size_t indexOf(std::uint16_t base) {
    std::size_t k = 0;
    while (k < std::size(port::kKnownBases) && port::kKnownBases[k] != base) ++k;
    return k;
}

// The capability sets of this thread, as capget/capset take them.
struct CapabilitySets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

bool holdsPermitted(int capability) {
    CapabilitySets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return false;
    const unsigned word = static_cast<unsigned>(capability) / 32;
    return (sets.data[word].permitted >> (static_cast<unsigned>(capability) % 32) & 1u) != 0;
}

// A file granted cap_sys_rawio+p without +e holds it permitted only; ioperm
// needs it effective.
void raiseEffective(int capability) {
    CapabilitySets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return;
    sets.data[static_cast<unsigned>(capability) / 32].effective |= 1u << (static_cast<unsigned>(capability) % 32);
    ::syscall(SYS_capset, &sets.header, sets.data);
}

std::string errnoText(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Empties every set this process can: the ambient set first (it would refill
// the others across an exec), keep-caps off (so a later uid change cannot
// carry anything over), then permitted, effective and inheritable. Returns
// what failed, or "".
std::string dropEveryCapability() {
    // EINVAL: a kernel without ambient capabilities (before 4.3) has none to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return errnoText("clearing the ambient capabilities");
    if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return errnoText("turning keep-caps off");
    CapabilitySets none;
    if (::syscall(SYS_capset, &none.header, none.data) != 0) return errnoText("emptying the capability sets");
    return {};
}

// The whole file, or nothing (errno says why) if it cannot be opened.
std::optional<std::string> readFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the check of every thread found: capabilities left, or why it could
// not look (with no descriptor left, say), which is no proof of none.
struct ThreadCheck {
    std::string left;
    std::string unreadable;
};

// Every thread of this process, each judged by its own status file.
ThreadCheck capabilitiesLeftInAnyThread() {
    ThreadCheck check;
    DIR *tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        check.unreadable = errnoText("/proc/self/task");
        return check;
    }
    int threads = 0;
    while (const dirent *entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        ++threads;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/status";
        const std::optional<std::string> status = readFile(path);
        if (!status) {
            if (check.unreadable.empty()) check.unreadable = errnoText(path.c_str());
            continue;
        }
        const std::string inThread = capabilitiesLeftIn(*status);
        if (!inThread.empty() && check.left.empty()) check.left = inThread + " in thread " + entry->d_name;
    }
    ::closedir(tasks);
    if (threads == 0 && check.unreadable.empty()) check.unreadable = "no thread found in /proc/self/task";
    return check;
}

} // namespace

DirectIoRefusal directIoDecision(std::uint16_t base, bool runningAsRoot, bool holdsRawIo) {
    if (!port::isKnownBase(base)) return DirectIoRefusal::unknownBase;
    if (runningAsRoot) return DirectIoRefusal::asRoot;
    if (!holdsRawIo) return DirectIoRefusal::noCapability;
    return DirectIoRefusal::none;
}

DirectIoOutcome DirectIoGrants::outcome(std::uint16_t base) const {
    const std::size_t k = indexOf(base);
    if (k == byBase_.size()) return {DirectIoRefusal::unknownBase, 0};
    return byBase_[k];
}

void DirectIoGrants::set(std::uint16_t base, DirectIoOutcome outcome) {
    const std::size_t k = indexOf(base);
    if (k < byBase_.size()) byBase_[k] = outcome;
}

std::string directIoNotGrantedProblem(std::uint16_t base, DirectIoOutcome outcome, const std::string &program) {
    const std::string at = port::addressText(base);
    switch (outcome.refusal) {
    case DirectIoRefusal::none: return {};
    case DirectIoRefusal::notAsked: return "direct I/O at " + at + " was not set up when Trevask started";
    case DirectIoRefusal::unknownBase: return directIoOpenProblem(base, EINVAL, program);
    case DirectIoRefusal::asRoot:
        return "direct I/O is not tried as root: run Trevask as your own user (grant direct I/O with " +
               directIoGrantCommand(program) + ")";
    case DirectIoRefusal::noCapability:
        return "no direct I/O permission for " + at + ": grant it with " + directIoGrantCommand(program) +
               ", then start Trevask again";
    case DirectIoRefusal::kernelRefused:
        // With the capability held, EPERM comes from the kernel's lockdown
        // (Secure Boot), which no grant on the file can lift.
        if (outcome.errnum == EPERM)
            return "the kernel refused direct I/O at " + at +
                   " although Trevask held the raw-I/O capability (Secure Boot lockdown does this): use a port "
                   "the kernel drives";
        return directIoOpenProblem(base, outcome.errnum, program);
    }
    return {};
}

std::string capabilitiesLeftIn(const std::string &statusText) {
    std::string left;
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        const std::string key = std::string("\n") + set + ":";
        const std::size_t at = ("\n" + statusText).find(key);
        std::string value;
        bool zero = false;
        if (at != std::string::npos) {
            // The value ends with its line: an empty one must not borrow the next line's words.
            const std::size_t from = at + key.size() - 1;
            std::istringstream line(statusText.substr(from, statusText.find('\n', from) - from));
            line >> value;
            zero = !value.empty() && value.find_first_not_of('0') == std::string::npos;
        }
        if (zero) continue;
        left += (left.empty() ? "" : ", ") + std::string(set) + " " + (value.empty() ? "unreadable" : value);
    }
    return left;
}

StartupGrant takeStartupGrant() {
    StartupGrant start;
    const bool runningAsRoot = ::geteuid() == 0;
    const bool holdsRawIo = holdsPermitted(CAP_SYS_RAWIO);
    if (holdsRawIo && !runningAsRoot) raiseEffective(CAP_SYS_RAWIO);
    for (std::uint16_t base : port::kKnownBases) {
        DirectIoOutcome outcome{directIoDecision(base, runningAsRoot, holdsRawIo), 0};
        if (outcome.refusal == DirectIoRefusal::none) {
            PortOpenError error;
            std::unique_ptr<DirectIoPort> granted = DirectIoPort::open(base, error);
            if (granted) start.ports.emplace(base, std::move(granted));
            else outcome = {DirectIoRefusal::kernelRefused, error.errnum};
        }
        start.grants.set(base, outcome);
    }

    const std::string dropFailed = dropEveryCapability();
    const ThreadCheck check = capabilitiesLeftInAnyThread();
    if (!dropFailed.empty() || !check.left.empty())
        start.capabilitiesLeft =
            "cannot give up its capabilities (" +
            (dropFailed.empty() ? check.left : dropFailed + (check.left.empty() ? "" : "; " + check.left)) +
            "); not starting with them";
    else if (!check.unreadable.empty())
        start.capabilitiesLeft =
            "cannot check that no capability is left (cannot read " + check.unreadable + "); not starting";
    return start;
}
