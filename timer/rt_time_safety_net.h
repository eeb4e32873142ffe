#pragma once
// The RLIMIT_RTTIME safety net of real-time threads.
//
// The pitfall of RLIMIT_RTTIME: a real-time thread that runs for the hard
// limit without once blocking gets the whole process killed (SIGKILL), and
// with the soft limit equal to the hard one there is no SIGXCPU first. A
// limit can come from RealtimeKit's preconditions (realtime_kit.h), from the
// parent (inherited), or be unlimited (the default), where the kernel never
// counts and a runaway real-time thread keeps its CPU: the kernel's
// throttling leaves normal threads 5 % of it, and the main thread, at a
// real-time priority below the timers', nothing at all.
//
// So on every route a thread gets real-time scheduling by (RealtimeKit's
// grant, SCHED_FIFO taken by the thread itself where RLIMIT_RTPRIO or
// CAP_SYS_NICE allows it, the main thread's hold in tick_cpu.h) the soft
// limit is kept finite and below the hard one, and a SIGXCPU handler moves
// the thread that ran too long back to normal scheduling and puts the soft
// limit back (the kernel raises it by a second at each SIGXCPU). The kernel
// route leaves an unlimited hard limit unlimited: raising it back would take
// CAP_SYS_RESOURCE, and without one nothing can kill the process, even
// should the handler never run. demoted(tid) tells whether it stepped in.
//
// The kernel directs SIGXCPU at the process, with the thread that ran too
// long as the preferred receiver; a thread that blocks it passes it to
// another that does not, whose handler then demotes every granted thread.
// Arming for the calling thread unblocks SIGXCPU in it, whatever mask it
// inherited.
//
// Never allocates; the handler uses no lock (its tables are atomics).
//
// Thread safety: callable from any thread; demoted() and softLimitUs() are
// lock-free and may be called on a tick path.

#include <sys/types.h>

#include <cstdint>

namespace rt_time_safety_net {

// RLIMIT_RTTIME in microseconds; kUnlimited for RLIM_INFINITY.
struct RtTimeLimit {
    static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
    std::uint64_t softUs = kUnlimited;
    std::uint64_t hardUs = kUnlimited;
    friend bool operator==(const RtTimeLimit &, const RtTimeLimit &) = default;
};

// The process's limit as it is now; unlimited where it cannot be read.
RtTimeLimit currentLimit();

// The shortest hard limit worth running with: shorter, an ordinary tick of
// handler work could already be cut off, and below one scheduler tick (4 ms
// at 250 Hz) the kernel kills at the first tick that finds the thread
// running, before any SIGXCPU can help.
constexpr std::uint64_t kShortestHardUs = 20'000;

// How long a thread may run at real-time priority without a pause before
// the kernel route demotes it: half of RealtimeKit's stock RTTimeUSecMax,
// the point at which that route demotes, so both say the same.
constexpr std::uint64_t kKernelRouteSoftUs = 100'000;

// What the process's RLIMIT_RTTIME must become for a thread that takes
// real-time scheduling from the kernel, given the limit now: the soft limit
// at most kKernelRouteSoftUs and at most half the hard one (the SIGXCPU
// margin), never raised; the hard limit as it is. `hardTooShort` when the
// hard limit is below kShortestHardUs: the thread must not run real-time
// (limit.softUs is then meaningless).
struct KernelRouteDecision {
    RtTimeLimit limit;
    bool hardTooShort = false;
};
KernelRouteDecision kernelRouteLimitFor(RtTimeLimit current);

// What arming for the kernel route did: armed, or why the calling thread
// must leave real-time scheduling at once.
struct KernelRouteArm {
    bool armed = false;
    std::uint64_t hardTooShortUs = 0; // not armed: the hard limit, below kShortestHardUs
    int error = 0;                    // not armed: the errno of setrlimit()
};

// Right after the kernel gave the calling thread real-time scheduling
// (before it can have run long at it): unblocks SIGXCPU in the calling
// thread, installs the handler, sets kernelRouteLimitFor(currentLimit())
// and counts the thread among the granted ones (forgetting an earlier
// demotion of it). Allocates nothing and holds its lock only for a few
// system calls, so a hold on the main thread may take it.
KernelRouteArm armForKernelGrant();

// Before a real-time grant for thread `tid` is asked for: installs the
// SIGXCPU handler, sets `limit`, and counts `tid` among the granted threads
// (forgetting an earlier demotion of it); `tid` the calling thread, SIGXCPU
// is unblocked in it. Returns 0, or the errno of setrlimit(), in which case
// nothing is counted.
int armForGrant(pid_t tid, RtTimeLimit limit);

// The grant armForGrant() prepared for was not given.
void grantRefused(pid_t tid);

// Whether the SIGXCPU handler moved thread `tid` to normal scheduling since
// it was last armed for. Lock-free; never allocates.
bool demoted(pid_t tid);

// The soft RLIMIT_RTTIME as armed (the handler puts it back after each
// SIGXCPU, as the kernel raises it by a second each time): how long a thread
// ran without a pause when it was demoted. kUnlimited before the first arm.
// Lock-free.
std::uint64_t softLimitUs();

// For tests: installs the SIGXCPU handler and sets RLIMIT_RTTIME to `limit`,
// as a request does. Returns 0 or the errno of setrlimit().
int arm(RtTimeLimit limit);

} // namespace rt_time_safety_net
