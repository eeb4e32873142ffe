#pragma once
// Thread priorities of the threaded timer's worker, and how one is applied to
// a Linux thread.
//
//   tpIdle .. tpLower   normal scheduling (SCHED_OTHER) with nice 19, 10, 5
//   tpNormal            normal scheduling, nice 0, the default timer slack
//   tpHigher            normal scheduling, nice -5
//   tpHighest           SCHED_FIFO 10, timer slack 1 ns (or none)
//   tpTimeCritical      SCHED_FIFO 20, timer slack 1 ns (or none)
//
// Timer slack lets the kernel merge wake-ups by delaying them; 1 ns is the
// smallest request. Recent kernels give real-time threads no slack at all, so
// the slack read back is 0 ns there.
//
// The real-time priorities are kept modest so that kernel threads (and the
// kernel's real-time throttling, which is never touched) stay above them.
// Every real-time route arms the RLIMIT_RTTIME safety net for the thread
// (rt_time_safety_net.h): a thread that runs too long without a pause is
// demoted, never the process killed.
// Where the system refuses a request (no privilege for SCHED_FIFO or for a
// lower nice value), the thread quietly keeps normal scheduling and the
// returned facts say so. A real-time request the kernel refuses goes to
// RealtimeKit, which grants SCHED_RR to threads of a desktop user; the
// thread runs at normal scheduling until the answer comes.

#include "timer/realtime_kit.h"

#include <QObject>

#include <cstdint>

namespace ThreadPriorities {
Q_NAMESPACE

enum TThreadPriority {
    tpIdle,
    tpLowest,
    tpLower,
    tpNormal,
    tpHigher,
    tpHighest,
    tpTimeCritical,
};
Q_ENUM_NS(TThreadPriority)

} // namespace ThreadPriorities

// The priorities are used unqualified, as plain names, throughout the program.
using ThreadPriorities::TThreadPriority;
#ifndef Q_MOC_RUN
using enum ThreadPriorities::TThreadPriority;
#endif

// The highest SCHED_FIFO priority a TThreadPriority asks for (tpTimeCritical):
// what an RLIMIT_RTPRIO must allow for every priority to get the kernel route.
constexpr int kHighestFifoPriority = 20;

// tpHighest and tpTimeCritical: the priorities that ask for real-time scheduling.
inline bool isRealTimePriority(TThreadPriority priority) { return priority == tpHighest || priority == tpTimeCritical; }

// How a thread came to be scheduled.
enum class SchedulingRoute {
    Normal,      // SCHED_OTHER
    Kernel,      // SCHED_FIFO, set by the thread itself
    RealtimeKit, // SCHED_RR, granted by RealtimeKit
};

// What applying a priority to a thread got: facts, worded by the window
// (window/presenter.h).
struct AppliedPriority {
    SchedulingRoute route = SchedulingRoute::Normal;
    int rtPriority = 0; // Kernel: as set; RealtimeKit: as the kernel reports the grant
    // Why a real-time request ended in normal scheduling (None for a normal request).
    enum class Fallback {
        None,
        KernelRefused,           // SCHED_FIFO refused with kernelError, other than EPERM (or the
                                 // safety net's setrlimit() failed with it)
        RtTimeTooShort,          // SCHED_FIFO permitted, but the hard RLIMIT_RTTIME is rtTimeHardUs,
                                 // below kShortestHardUs: left again at once
        RealtimeKitAsking,       // EPERM, and RealtimeKit is being asked: normal until it answers
        RealtimeKitAbsent,       // EPERM, and no RealtimeKit on the system bus
        RealtimeKitNoAnswer,     // EPERM, and the system bus did not answer the connection
        RealtimeKitNotAsked,     // EPERM, and no thread could be started to ask RealtimeKit on
                                 // (realtimeKit.error)
        RealtimeKitRefused,      // EPERM, and RealtimeKit refused: realtimeKit says why
        RealtimeKitGrantMissing, // RealtimeKit said granted, yet the thread is not SCHED_RR
    };
    Fallback fallback = Fallback::None;
    // KernelRefused: the errno of SCHED_FIFO. A normal request: the errno of
    // leaving real-time scheduling, 0 if left (or never had).
    int kernelError = 0;
    std::uint64_t rtTimeHardUs = 0;   // RtTimeTooShort
    realtime_kit::Answer realtimeKit; // when RealtimeKit answered
    // Normal route only: the nice value asked for and the errno if refused.
    int nice = 0;
    int niceError = 0;
    // Timer slack: 1 ns asked for a real-time request, 0 (the thread's
    // default back) for a normal one; the errno if refused; the slack the
    // kernel reports afterwards.
    unsigned long slackAskedNs = 0;
    int slackError = 0;
    long slackNs = 0;
    friend bool operator==(const AppliedPriority &, const AppliedPriority &) = default;
};

// What applyPriorityToCallingThread() did at once, and the RealtimeKit
// request it left under way.
struct PriorityRequest {
    AppliedPriority got;
    // Set when got.fallback is RealtimeKitAsking: the request for this
    // thread, answered on the RealtimeKit thread (realtime_kit.h).
    std::shared_ptr<realtime_kit::Request> realtimeKit;
};

// Applies `priority` to the calling thread at once; never waits for anyone.
// Where the kernel does not permit real-time scheduling (EPERM), the thread
// gets normal scheduling (nice 0, 1 ns slack) and RealtimeKit is asked for
// SCHED_RR at the same priority on the RealtimeKit thread, which calls
// `onAnswer` there with the answer (see realtime_kit::ask); the daemon's
// grant applies to the thread as it comes. withRealtimeKitAnswer() then
// gives the facts.
// Thread safety: affects only the calling thread; callable from any thread.
// Allocates, so never on a tick path.
PriorityRequest applyPriorityToCallingThread(TThreadPriority priority, realtime_kit::Request::OnAnswer onAnswer = {});

// The facts of `asking` (a request that ended in RealtimeKitAsking) once
// RealtimeKit gave `answer`, judged by the kernel's view of the calling
// thread, which must be the one that asked.
AppliedPriority withRealtimeKitAnswer(AppliedPriority asking, const realtime_kit::Answer &answer);
