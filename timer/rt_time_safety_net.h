#pragma once
// The RLIMIT_RTTIME safety net of real-time threads.
//
// The pitfall of RLIMIT_RTTIME: a real-time thread that runs for the hard
// limit without once blocking gets the whole process killed (SIGKILL).
// RealtimeKit grants real-time scheduling only with a hard limit in place
// (realtime_kit.h), so the soft limit is kept below the hard one, and a
// SIGXCPU handler, installed before the first grant is asked for, moves the
// thread that ran too long back to normal scheduling and puts the soft limit
// back (the kernel raises it by a second at each SIGXCPU). demoted(tid) tells
// whether that happened to a thread.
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

// Before a real-time grant for thread `tid` is asked for: installs the
// SIGXCPU handler, sets `limit`, and counts `tid` among the granted threads
// (forgetting an earlier demotion of it). Returns 0, or the errno of
// setrlimit(), in which case nothing is counted.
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
