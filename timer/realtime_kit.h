#pragma once
// RealtimeKit: real-time scheduling for a thread of an unprivileged process,
// granted by the RealtimeKit daemon (org.freedesktop.RealtimeKit1 on the
// system bus), which every common Linux desktop runs for its audio server.
//
// The daemon grants SCHED_RR|SCHED_RESET_ON_FORK to a thread of the calling
// process only if the process's hard RLIMIT_RTTIME is at most the daemon's
// RTTimeUSecMax and the priority at most its MaxRealtimePriority, and it
// answers every refusal alike ("Operation not permitted"). So both are
// checked here before asking: the hard limit is lowered to RTTimeUSecMax
// where it is above it, and the priority is capped. Before each request the
// RLIMIT_RTTIME safety net is armed (rt_time_safety_net.h), so that a granted
// thread that never pauses is demoted rather than the process killed.
//
// The daemon grants a user at most 25 threads and 25 requests per 20 s,
// shared with the audio server: ask once per thread and keep the grant.
// A grant cannot be raised again once lowered; a new request re-grants.
//
// Answers are codes and numbers (and the daemon's own error message); the
// window words them (window/presenter.h).
//
// Thread safety: callable from any thread (a std::thread is fine: the grant
// is asked for a thread id of this process). Blocks the caller for the D-Bus
// round trips, each bounded by kCallTimeoutMs, so call it from a worker
// thread, never on the GUI thread or a tick path. Allocates.

#include "timer/rt_time_safety_net.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace realtime_kit {

using rt_time_safety_net::RtTimeLimit;

// A missing daemon on a present bus can mean an attempt to start it; an
// answering daemon replies within a few ms (its polkit check included).
constexpr int kCallTimeoutMs = 500;

// What the process's RLIMIT_RTTIME must become before a request, given the
// current limit and the daemon's RTTimeUSecMax: the hard limit at most that,
// the soft limit at most half the hard one (the SIGXCPU margin). Only ever
// lowers a limit, which needs no privilege. `hardTooShort` when no usable
// limit exists: the hard limit would be limit.hardUs, too short for a thread
// to run at all (limit.softUs is then meaningless).
struct RtTimeDecision {
    RtTimeLimit limit;
    bool hardTooShort = false;
};
RtTimeDecision rtTimeLimitFor(RtTimeLimit current, std::uint64_t rtTimeUSecMaxUs);

// The shortest hard limit worth running with, on every route.
using rt_time_safety_net::kShortestHardUs;

enum class Outcome {
    Granted, // the thread now has SCHED_RR `priority`
    Refused, // the daemon answered no, or its preconditions cannot be met
    Absent,  // no system bus, or no RealtimeKit on it
};

// Why a request was Refused.
enum class Refusal {
    None,
    Daemon,             // the daemon answered with an error: daemonMessage, verbatim (may be empty)
    MaxPriorityTooLow,  // MaxRealtimePriority caps the request to `priority`, below 1
    HardRtTimeTooShort, // the hard RLIMIT_RTTIME would be hardRtTimeUs, below kShortestHardUs
    RtTimeNotSet,       // setrlimit(RLIMIT_RTTIME) failed with `error`
};

struct Answer {
    Outcome outcome = Outcome::Absent;
    Refusal refusal = Refusal::None;
    int priority = 0;               // Granted: the SCHED_RR priority; MaxPriorityTooLow: the cap
    std::uint64_t hardRtTimeUs = 0; // HardRtTimeTooShort
    int error = 0;                  // RtTimeNotSet: errno
    std::string daemonMessage;      // Daemon: the daemon's own error message
};

// SCHED_RR `priority` (capped by MaxRealtimePriority) for thread `tid` of
// this process. Arms the RLIMIT_RTTIME safety net first.
Answer makeThreadRealtime(pid_t tid, int priority);

} // namespace realtime_kit
