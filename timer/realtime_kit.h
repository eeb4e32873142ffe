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
// D-Bus through libsystemd's sd-bus, driven by a loop of the program's own
// (sd_bus_process, then sd_bus_wait for what is left of the deadline, the
// deadline looked at on every turn), so that a bus that hangs, or one that
// never stops sending, costs a bounded wait: connecting (authentication and
// Hello) is given kConnectTimeoutMs, then the answer is NoAnswer; each call
// after it kCallTimeoutMs. sd-bus's own timeouts (90 s for Hello, 25 s for
// a call) are never waited for. The bus is the system bus as sd-bus finds
// it: DBUS_SYSTEM_BUS_ADDRESS, except in a process started with AT_SECURE
// (file capabilities), which takes the standard socket only.
//
// Asked in two ways. ask() queues the request for the process's RealtimeKit
// thread, which asks one request after the other and tells each requester
// its answer: the way the timers ask, so that no tick and no GUI thread ever
// waits for the bus. makeThreadRealtime() asks on the calling thread and
// waits for the answer.
//
// Thread safety: both callable from any thread (a std::thread is fine: the
// grant is asked for a thread id of this process); requests are asked one at
// a time. makeThreadRealtime() blocks its caller for at most
// kConnectTimeoutMs + 4 * kCallTimeoutMs (one connection, kept between
// requests, and RealtimeKit's three calls, one of them again on a fresh
// connection when a kept one finds the bus restarted), and for a request of
// the RealtimeKit thread under way, so never call it on the GUI thread or
// a tick path; ask() never waits for the bus. Both allocate.
//
// The RealtimeKit thread is started at the first ask() and lives as long as
// the process: at exit it may be inside a bounded round trip, which touches
// only its own socket and state that is never destroyed, so exit neither
// waits for it nor pulls anything from under it.

#include "timer/rt_time_safety_net.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace realtime_kit {

using rt_time_safety_net::RtTimeLimit;

// A missing daemon on a present bus can mean an attempt to start it; an
// answering daemon replies within a few ms (its polkit check included).
constexpr int kCallTimeoutMs = 500;
// A bus daemon answers a connection (authentication and Hello) within a few
// ms; one that has not after this is taken for hung.
constexpr int kConnectTimeoutMs = 500;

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
    Granted,  // the thread now has SCHED_RR `priority`
    Refused,  // the daemon answered no, or its preconditions cannot be met
    Absent,   // no system bus, or no RealtimeKit on it
    NoAnswer, // the system bus did not answer the connection within kConnectTimeoutMs
    NotAsked, // no RealtimeKit thread could be started to ask on: `error` is the errno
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
    int error = 0;                  // RtTimeNotSet, NotAsked: errno
    std::string daemonMessage;      // Daemon: the daemon's own error message
    friend bool operator==(const Answer &, const Answer &) = default;
};

// SCHED_RR `priority` (capped by MaxRealtimePriority) for thread `tid` of
// this process, asked on the calling thread. Arms the RLIMIT_RTTIME safety
// net first.
Answer makeThreadRealtime(pid_t tid, int priority);

// A request queued by ask(), shared by the requester and the RealtimeKit
// thread.
class Request {
public:
    using OnAnswer = std::function<void(const Answer &)>;
    Request(pid_t tid, int priority, OnAnswer onAnswer);

    // Whether the answer is in; answer() is then final. Never blocks for
    // the bus.
    bool answered() const;
    Answer answer() const; // Outcome::Absent until answered()

    // After this returns the request's onAnswer is never called (one under
    // way is waited for, and it must be short), and a request not yet asked
    // is never asked: its thread may be gone. A request already with the
    // daemon still gets its grant, for a thread that may have ended: thread
    // ids come round again only after the kernel's whole pid range.
    void cancel();

    // The RealtimeKit thread's part.
    pid_t tid() const { return tid_; }
    int priority() const { return priority_; }
    bool cancelled() const;
    void answerWith(const Answer &answer);

private:
    const pid_t tid_;
    const int priority_;
    mutable std::mutex mutex_;
    OnAnswer onAnswer_;
    std::optional<Answer> answer_;
    bool cancelled_ = false;
};

// Queues a request for SCHED_RR `priority` for thread `tid` of this process,
// to be asked on the RealtimeKit thread as makeThreadRealtime() asks it;
// `onAnswer` (may be empty) is called there with the answer, and must be
// short (ring a descriptor, store a flag). A request that waited out a
// deadline (the bus did not answer the connection, or RealtimeKit a call)
// answers every request queued behind it the same, at once.
std::shared_ptr<Request> ask(pid_t tid, int priority, Request::OnAnswer onAnswer);

} // namespace realtime_kit
