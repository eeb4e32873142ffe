#include "ports/startup_grant.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <optional>
#include <pthread.h>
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

// capget gives a failure (no sets read) as holding: the check fails closed.
bool holdsAny() {
    CapabilitySets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return true;
    for (const __user_cap_data_struct &word : sets.data)
        if (word.permitted != 0 || word.effective != 0 || word.inheritable != 0) return true;
    return false;
}

bool holdsPermitted(int capability) {
    CapabilitySets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return false;
    const unsigned word = static_cast<unsigned>(capability) / 32;
    return (sets.data[word].permitted >> (static_cast<unsigned>(capability) % 32) & 1u) != 0;
}

// A file granted cap_sys_rawio+p without +e holds it permitted only; ioperm
// needs it effective. 0, or the errno of capget or capset.
int raiseEffective(int capability) {
    CapabilitySets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return errno;
    sets.data[static_cast<unsigned>(capability) / 32].effective |= 1u << (static_cast<unsigned>(capability) % 32);
    if (::syscall(SYS_capset, &sets.header, sets.data) != 0) return errno;
    return 0;
}

// The ranges the process holds from the start-up grant, as the fork handler
// reads them: plain data, written only while the process has one thread, so
// a fork made later by any thread sees it whole.
std::uint16_t heldBases[std::size(port::kKnownBases)];
std::size_t heldCount = 0;

// In the child of every fork, before any other fork handler (this one is
// the first the program sets up) and before the child's own code: ioperm
// alone, which is async-signal-safe.
void giveBackInChild() {
    for (std::size_t k = 0; k < heldCount; ++k) giveBackPortRange(heldBases[k]);
}

// A second step in one process (a test's) asks for the same bases again.
void noteHeld(std::uint16_t base) {
    for (std::size_t k = 0; k < heldCount; ++k)
        if (heldBases[k] == base) return;
    if (heldCount < std::size(heldBases)) heldBases[heldCount++] = base;
}

// Sets the handler up once per process; 0, or pthread_atfork's error.
int armForkHandler() {
    static int armed = -1;
    if (armed != 0) armed = ::pthread_atfork(nullptr, nullptr, giveBackInChild);
    return armed;
}

// Empties every set this process can: the ambient set first (it would refill
// the others across an exec), keep-caps off (so a later uid change cannot
// carry anything over), then permitted, effective and inheritable. Notes in
// `left` the step that failed, if one did.
void dropEveryCapability(CapabilitiesLeft &left) {
    using Step = CapabilitiesLeft::Step;
    auto failed = [&left](Step step) {
        if (left.failedStep != Step::none) return;
        left.failedStep = step;
        left.failedErrno = errno;
    };
    // EINVAL: a kernel without ambient capabilities (before 4.3) has none to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return failed(Step::clearAmbient);
    // Root's start has already locked it off (leaveRoot()); a locked bit
    // refuses even the same value.
    if (::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) != 0 && ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
        return failed(Step::keepCapsOff);
    CapabilitySets none;
    if (::syscall(SYS_capset, &none.header, none.data) != 0) return failed(Step::emptySets);
}

// Root without a capability still owns most of the system's files (the
// password files, /usr, root's home), so where the user who asked for root
// is given, the process becomes that user, with the user's groups (lp among
// them, for the kernel's ports) and home; a root login stays uid 0. Then,
// either way, nothing can bring a capability back: the bounding set
// emptied, root's special treatment at exec and at uid changes turned off
// and locked, keep-caps and ambient raising locked off, and
// no-new-privileges set, so no setuid or file-capability program it starts
// gains anything. Each step needs a capability root still holds, so this
// comes before the sets are emptied. Notes the step that failed in `left`.
void leaveRoot(const InvokingUser *user, CapabilitiesLeft &left) {
    using Step = CapabilitiesLeft::Step;
    auto failed = [&left](Step step) {
        left.failedStep = step;
        left.failedErrno = errno;
    };
    constexpr unsigned long lockedSecurebits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED |
                                               SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                               SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, lockedSecurebits, 0, 0, 0) != 0) return failed(Step::lockSecurebits);
    // Up to the kernel's last capability, which answers EINVAL past it.
    for (unsigned long capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return failed(Step::emptyBoundingSet);
    if (user != nullptr) {
        if (::setgroups(user->groups.size(), user->groups.data()) != 0 ||
            ::setresgid(user->gid, user->gid, user->gid) != 0 || ::setresuid(user->uid, user->uid, user->uid) != 0)
            return failed(Step::becomeInvokingUser);
        // The user's own files, not root's home, which it cannot read.
        if (!user->home.empty()) ::setenv("HOME", user->home.c_str(), 1);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed(Step::noNewPrivileges);
}

// The whole file, or nothing (errno says why) if it cannot be opened.
std::optional<std::string> readFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every thread of this process, each judged by its own status file: notes
// in `left` the first thread that holds anything, or why it could not look
// (with no descriptor left, say).
// `heldNoneBefore`: the calling thread held no capability before the step;
// then a task directory that cannot be opened leaves nothing unproven.
void checkEveryThread(CapabilitiesLeft &left, const std::string &taskDir, bool heldNoneBefore) {
    DIR *tasks = ::opendir(taskDir.c_str());
    if (tasks == nullptr) {
        if (heldNoneBefore) return;
        left.unreadable = taskDir;
        left.unreadableErrno = errno;
        return;
    }
    int threads = 0;
    while (const dirent *entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        ++threads;
        const std::string path = taskDir + "/" + entry->d_name + "/status";
        const std::optional<std::string> status = readFile(path);
        if (!status) {
            if (left.unreadable.empty()) {
                left.unreadable = path;
                left.unreadableErrno = errno;
            }
            continue;
        }
        const std::string inThread = capabilitiesLeftIn(*status);
        if (!inThread.empty() && left.held.empty()) {
            left.held = inThread;
            left.heldByThread = entry->d_name;
        }
    }
    ::closedir(tasks);
    if (threads == 0 && left.unreadable.empty()) left.noThreadFound = true;
}

} // namespace

StartupFacts startupFactsNow() {
    StartupFacts facts;
    facts.runningAsRoot = ::geteuid() == 0;
    facts.holdsRawIo = holdsPermitted(CAP_SYS_RAWIO);
    facts.holdsAnyCapability = holdsAny();
    // Fails only on a kernel before 3.5, which has no such flag to be set.
    facts.noNewPrivileges = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    return facts;
}

PortCode directIoDecision(std::uint16_t base, const std::vector<ParportDevice> &kernelPorts,
                          const StartupFacts &facts) {
    if (!port::isKnownBase(base)) return PortCode::notAPortAddress;
    // Direct I/O beside the kernel's driver would bypass its claims: a
    // printer driver or another ppdev user could be mid-transfer there.
    for (const ParportDevice &device : kernelPorts)
        if (device.base == base) return PortCode::kernelDrives;
    // Root holds CAP_SYS_RAWIO as a file-capability start does, and gives it
    // up with everything else as that one does (leaveRoot()).
    // Under no-new-privileges the kernel ignores the file's capability at
    // exec, so a setcap on it cannot help.
    if (!facts.holdsRawIo) return facts.noNewPrivileges ? PortCode::noNewPrivileges : PortCode::noCapability;
    return PortCode::ok;
}

PortResult DirectIoGrants::outcome(std::uint16_t base) const {
    const std::size_t k = indexOf(base);
    if (k == byBase_.size()) return {PortCode::notAPortAddress};
    return byBase_[k];
}

void DirectIoGrants::set(std::uint16_t base, PortResult outcome) {
    const std::size_t k = indexOf(base);
    if (k < byBase_.size()) byBase_[k] = outcome;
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

StartupGrant takeStartupGrant(const std::string &procParportDir, DirectIoOpener openDirectIo,
                              const InvokingUser *asRootBecome, const std::string &taskDir) {
    StartupGrant start;
    const StartupFacts facts = startupFactsNow();
    const std::vector<ParportDevice> kernelPorts = listParports(procParportDir);
    PortCode decisions[std::size(port::kKnownBases)];
    bool anyAsked = false;
    for (std::size_t k = 0; k < std::size(port::kKnownBases); ++k) {
        decisions[k] = directIoDecision(port::kKnownBases[k], kernelPorts, facts);
        anyAsked = anyAsked || decisions[k] == PortCode::ok;
    }
    const int raiseErrno = anyAsked ? raiseEffective(CAP_SYS_RAWIO) : 0;
    // No grant without the handler that keeps it from children.
    const int handlerError = anyAsked && raiseErrno == 0 ? armForkHandler() : 0;
    for (std::size_t k = 0; k < std::size(port::kKnownBases); ++k) {
        const std::uint16_t base = port::kKnownBases[k];
        PortResult outcome{decisions[k]};
        if (outcome.ok() && raiseErrno != 0)
            outcome = {PortCode::notRaised, raiseErrno};
        else if (outcome.ok() && handlerError != 0)
            outcome = PortResult::refusedWith(handlerError);
        else if (outcome.ok()) {
            std::unique_ptr<DirectIoPort> granted;
            outcome = openDirectIo(base, granted, DirectIoPort::Grant::forTheProcess);
            if (granted) {
                noteHeld(base);
                start.ports.emplace(base, std::move(granted));
            }
        }
        start.grants.set(base, outcome);
    }

    if (facts.runningAsRoot) leaveRoot(asRootBecome, start.capabilitiesLeft);
    // Whatever root's steps came to, as little as possible is kept: the
    // first failure is what is said.
    dropEveryCapability(start.capabilitiesLeft);
    checkEveryThread(start.capabilitiesLeft, taskDir, !facts.holdsAnyCapability);
    return start;
}

void giveBackStartupGrant(StartupGrant &start) {
    for (std::size_t k = 0; k < heldCount; ++k) giveBackPortRange(heldBases[k]);
    heldCount = 0;
    start.ports.clear();
    start.grants = DirectIoGrants();
}
