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
// the description says "slack 0 ns" there.
//
// The real-time priorities are kept modest so that kernel threads (and the
// kernel's real-time throttling, which is never touched) stay above them.
// Where the system refuses a request (no privilege for SCHED_FIFO or for a
// lower nice value), the thread quietly keeps normal scheduling and the
// returned description says so. A real-time request the kernel refuses goes
// to RealtimeKit, which grants SCHED_RR to threads of a desktop user.

#include <QObject>

#include <string>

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

// tpHighest and tpTimeCritical: the priorities that ask for real-time scheduling.
inline bool isRealTimePriority(TThreadPriority priority) {
    return priority == tpHighest || priority == tpTimeCritical;
}

// Applies `priority` to the calling thread and describes what it got, e.g.
// "SCHED_FIFO 10, slack 1 ns", "normal, nice 10". Where the kernel does not
// permit real-time scheduling, RealtimeKit is asked for SCHED_RR at the same
// priority (see realtime_kit.h): "SCHED_RR 10 through RealtimeKit, slack 0 ns",
// "normal: RealtimeKit refused (Operation not permitted), slack 1 ns" or
// "normal: no RealtimeKit on the system bus, slack 1 ns". The slack given is
// the one the kernel reports after the request.
// Thread safety: affects only the calling thread; callable from any thread.
// Allocates (the text) and may wait for RealtimeKit's answer (a bounded D-Bus
// round trip), so call it on a worker thread, never on a tick path or the GUI
// thread with a real-time priority.
struct AppliedPriority {
    std::string text;
    bool throughRealtimeKit = false; // SCHED_RR granted by RealtimeKit
};
AppliedPriority applyPriorityToCallingThread(TThreadPriority priority);
std::string applyToCallingThread(TThreadPriority priority); // the text only
