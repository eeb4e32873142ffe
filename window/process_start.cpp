#include "window/process_start.h"

#include "timer/thread_priority.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <signal.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void unblockNeededSignals() {
    sigset_t needed;
    sigemptyset(&needed);
    for (const int signal : {SIGXCPU, SIGTERM, SIGINT, SIGHUP}) sigaddset(&needed, signal);
    // Fails only for a bad `how` or set.
    pthread_sigmask(SIG_UNBLOCK, &needed, nullptr);
}

// 0 when 0, 1 and 2 are open, else the errno of the /dev/null that failed.
// Each one found closed sets its bit in `closed`.
int openStandardDescriptors(unsigned &closed) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed |= 1u << fd;
        // Not close-on-exec: a standard descriptor is a child's too.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened == -1) return errno;
        // The lowest free descriptor, so `fd` itself: 0 to fd-1 are open by now.
        if (opened != fd) {
            const bool moved = dup2(opened, fd) == fd;
            const int dupError = errno;
            close(opened);
            if (!moved) return dupError;
        }
    }
    return 0;
}

bool idsDiffer() {
    uid_t realUser = 0, effectiveUser = 0, savedUser = 0;
    gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
    // Neither fails with valid pointers; should one, the ids count as different.
    if (getresuid(&realUser, &effectiveUser, &savedUser) != 0) return true;
    if (getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0) return true;
    return realUser != effectiveUser || realUser != savedUser || realGroup != effectiveGroup || realGroup != savedGroup;
}

} // namespace

ProcessStart prepareProcessStart() {
    ProcessStart result;
    unblockNeededSignals();
    if (const int errnum = openStandardDescriptors(result.closedAtStart); errnum != 0) {
        result.problem = ProcessStartProblem::noStandardDescriptor;
        result.errnum = errnum;
        return result;
    }
    if (idsDiffer()) {
        result.problem = ProcessStartProblem::setIdProgram;
        return result;
    }
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY &&
        descriptors.rlim_cur < kWindowDescriptorFloor) {
        result.problem = ProcessStartProblem::tooFewDescriptors;
        result.descriptorLimit = descriptors.rlim_cur;
    }
    return result;
}

int tryStartingThreads(unsigned count, unsigned &started) {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::vector<std::thread> threads;
    threads.reserve(count);
    int error = 0;
    // Each waits until all have been tried, so that they run at once as a
    // window's threads do.
    for (unsigned i = 0; i < count && error == 0; ++i) {
        try {
            threads.emplace_back([&] {
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return done; });
            });
        } catch (const std::system_error &failure) {
            error = failure.code().value() != 0 ? failure.code().value() : EAGAIN;
        }
    }
    started = static_cast<unsigned>(threads.size());
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
    for (std::thread &thread : threads) thread.join();
    return error;
}

bool turnSessionBusAutolaunchOff() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return false;
    // The same test libdbus makes before it falls back to autolaunch: a
    // socket, owned by this user, not followed through a link.
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
        struct stat bus {};
        if (lstat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode) &&
            bus.st_uid == getuid())
            return false;
    }
    return setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0) == 0;
}

int raiseRootRealTimePriorityLimit() {
    if (geteuid() != 0) return 0;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return errno;
    const auto wanted = static_cast<rlim_t>(kHighestFifoPriority);
    // RLIM_INFINITY is the largest value, so max() keeps it.
    const rlimit raised{std::max(limit.rlim_cur, wanted), std::max(limit.rlim_max, wanted)};
    if (raised.rlim_cur == limit.rlim_cur && raised.rlim_max == limit.rlim_max) return 0;
    return setrlimit(RLIMIT_RTPRIO, &raised) == 0 ? 0 : errno;
}

std::optional<InvokingUser> invokingUserOfRoot() {
    if (geteuid() != 0) return std::nullopt;
    auto number = [](const char *name) -> std::optional<unsigned long> {
        const char *text = std::getenv(name);
        if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
        char *end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(text, &end, 10);
        // (uid_t)-1 means "unchanged" to setresuid.
        if (errno != 0 || *end != '\0' || value == 0 || value >= 0xFFFFFFFFul) return std::nullopt;
        return value;
    };
    std::optional<unsigned long> uid = number("SUDO_UID");
    std::optional<unsigned long> gid = uid ? number("SUDO_GID") : std::nullopt;
    if (!uid) uid = number("PKEXEC_UID");
    if (!uid) return std::nullopt;
    InvokingUser user;
    user.uid = static_cast<uid_t>(*uid);
    const passwd *entry = getpwuid(user.uid);
    if (!gid && entry != nullptr && entry->pw_gid != 0) gid = entry->pw_gid;
    if (!gid) return std::nullopt;
    user.gid = static_cast<gid_t>(*gid);
    if (entry != nullptr) {
        if (entry->pw_dir != nullptr) user.home = entry->pw_dir;
        int count = 64;
        user.groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(entry->pw_name, user.gid, user.groups.data(), &count) < 0) {
            user.groups.resize(static_cast<std::size_t>(count));
            if (getgrouplist(entry->pw_name, user.gid, user.groups.data(), &count) < 0) count = 0;
        }
        user.groups.resize(static_cast<std::size_t>(count));
    }
    // Never root's group, whatever the database says: it owns files too.
    user.groups.erase(std::remove(user.groups.begin(), user.groups.end(), gid_t{0}), user.groups.end());
    if (std::find(user.groups.begin(), user.groups.end(), user.gid) == user.groups.end())
        user.groups.push_back(user.gid);
    return user;
}
