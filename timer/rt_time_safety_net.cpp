#include "timer/rt_time_safety_net.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace rt_time_safety_net {

namespace {

// Thread ids are kept in fixed tables of atomics, so that the handler reads
// and writes them without locks or allocation (async-signal-safe).

constexpr std::size_t kSlots = 64;         // far above the daemon's 25 threads per user
std::atomic<pid_t> grantedThreads[kSlots]; // real-time through any route
std::atomic<pid_t> demotedThreads[kSlots]; // moved to normal by the handler
// The limit as armed, for the handler to put back: after each SIGXCPU the
// kernel raises the soft limit by a second, above the hard one, so that
// without this the next thread to overrun would get SIGKILL, not SIGXCPU.
std::atomic<std::uint64_t> armedSoftUs{RtTimeLimit::kUnlimited};
std::atomic<std::uint64_t> armedHardUs{RtTimeLimit::kUnlimited};

void addTo(std::atomic<pid_t> (&table)[kSlots], pid_t tid) {
    for (auto &slot : table)
        if (slot.load() == tid) return;
    for (auto &slot : table) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, tid)) return;
    }
}

void removeFrom(std::atomic<pid_t> (&table)[kSlots], pid_t tid) {
    for (auto &slot : table) {
        pid_t found = tid;
        slot.compare_exchange_strong(found, 0);
    }
}

// The policy with its flag; -1 if the thread is gone.
int policyOf(pid_t tid) { return sched_getscheduler(tid); }

bool isRealTime(int policy) {
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// RealtimeKit's grants carry SCHED_RESET_ON_FORK, which an unprivileged
// thread may not clear: the flag stays as it is.
void demote(pid_t tid, int policy) {
    const sched_param normal{};
    if (sched_setscheduler(tid, SCHED_OTHER | (policy & SCHED_RESET_ON_FORK), &normal) == 0) addTo(demotedThreads, tid);
}

// The kernel sends SIGXCPU to the process with the thread that crossed the
// soft limit as the preferred receiver, so that is nearly always the calling
// thread. Should another thread get it, every thread granted real-time
// scheduling is demoted: the process must live, timing comes second.
void onSigxcpu(int) {
    const int savedErrno = errno;
    const std::uint64_t soft = armedSoftUs.load(), hard = armedHardUs.load();
    if (soft != RtTimeLimit::kUnlimited) {
        const rlimit armed{static_cast<rlim_t>(soft),
                           hard == RtTimeLimit::kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(hard)};
        setrlimit(RLIMIT_RTTIME, &armed);
    }
    const pid_t self = gettid();
    if (const int policy = policyOf(self); isRealTime(policy)) {
        demote(self, policy);
    } else {
        for (auto &slot : grantedThreads)
            if (const pid_t tid = slot.load(); tid != 0)
                if (const int other = policyOf(tid); isRealTime(other)) demote(tid, other);
    }
    errno = savedErrno;
}

std::mutex netMutex; // serialises setting the limit and the handler

void installHandlerLocked() {
    static bool installed = false;
    if (installed) return;
    struct sigaction current {};
    sigaction(SIGXCPU, nullptr, &current);
    // A handler the embedding program set itself is left alone; an inherited
    // "ignore" is not, as it would let the hard limit kill the process.
    if ((current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
        return;
    struct sigaction action {};
    action.sa_handler = onSigxcpu;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed = sigaction(SIGXCPU, &action, nullptr) == 0;
}

std::uint64_t toUs(rlim_t value) {
    return value == RLIM_INFINITY ? RtTimeLimit::kUnlimited : static_cast<std::uint64_t>(value);
}

rlim_t toRlim(std::uint64_t us) { return us == RtTimeLimit::kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(us); }

// Returns 0 when the limit is in place, else the errno of setrlimit().
int armLocked(RtTimeLimit limit) {
    installHandlerLocked();
    if (limit != currentLimit()) {
        const rlimit wanted{toRlim(limit.softUs), toRlim(limit.hardUs)};
        if (setrlimit(RLIMIT_RTTIME, &wanted) != 0) return errno;
    }
    armedHardUs.store(limit.hardUs);
    armedSoftUs.store(limit.softUs);
    return 0;
}

// A thread that blocks SIGXCPU hands it to another thread, whose handler
// then demotes every granted thread, not just the one that ran too long;
// where every thread blocks it, the signal waits and the hard limit kills.
void unblockSigxcpuHere() {
    sigset_t stall;
    sigemptyset(&stall);
    sigaddset(&stall, SIGXCPU);
    pthread_sigmask(SIG_UNBLOCK, &stall, nullptr);
}

} // namespace

KernelRouteDecision kernelRouteLimitFor(RtTimeLimit current) {
    KernelRouteDecision decision{current, current.hardUs < kShortestHardUs};
    if (decision.hardTooShort) return decision;
    std::uint64_t soft = std::min(current.softUs, kKernelRouteSoftUs);
    if (current.hardUs != RtTimeLimit::kUnlimited) soft = std::min(soft, current.hardUs / 2);
    decision.limit.softUs = soft;
    return decision;
}

KernelRouteArm armForKernelGrant() {
    KernelRouteArm result;
    const pid_t self = gettid();
    std::lock_guard lock(netMutex);
    const KernelRouteDecision decision = kernelRouteLimitFor(currentLimit());
    if (decision.hardTooShort) {
        result.hardTooShortUs = decision.limit.hardUs;
        return result;
    }
    if (const int error = armLocked(decision.limit); error != 0) {
        result.error = error;
        return result;
    }
    unblockSigxcpuHere();
    addTo(grantedThreads, self);
    removeFrom(demotedThreads, self);
    result.armed = true;
    return result;
}

RtTimeLimit currentLimit() {
    rlimit now{};
    if (getrlimit(RLIMIT_RTTIME, &now) != 0) return {};
    return {toUs(now.rlim_cur), toUs(now.rlim_max)};
}

int armForGrant(pid_t tid, RtTimeLimit limit) {
    std::lock_guard lock(netMutex);
    if (const int error = armLocked(limit); error != 0) return error;
    if (tid == gettid()) unblockSigxcpuHere();
    addTo(grantedThreads, tid);
    removeFrom(demotedThreads, tid);
    return 0;
}

void grantRefused(pid_t tid) { removeFrom(grantedThreads, tid); }

bool demoted(pid_t tid) {
    for (const auto &slot : demotedThreads)
        if (slot.load() == tid) return true;
    return false;
}

std::uint64_t softLimitUs() { return armedSoftUs.load(); }

int arm(RtTimeLimit limit) {
    std::lock_guard lock(netMutex);
    return armLocked(limit);
}

} // namespace rt_time_safety_net
