#pragma once
// TickCpu: while real-time timers run, the main thread (which runs every
// timer's handler) and those timers' workers share one CPU, and the main
// thread runs at SCHED_FIFO kMainThreadFifoPriority, below the workers.
//
// Why: a worker that wakes a main thread sleeping on another, idle CPU pays
// a cross-CPU wake-up; on a virtual machine that is 0.1 to several ms, as the
// host must first run the sleeping vCPU. On one CPU the hand-over needs no
// such wake-up. At real-time priority the main thread gets that CPU at once
// even when every core is busy, and below the workers so that a worker's
// wake-up always preempts the main thread's own work.
//
// The first hold keeps the holding thread on the CPU it is on at that moment
// and raises it; when the last hold ends, it gets back its earlier CPU mask
// and scheduling. Where real-time scheduling is not permitted nothing is
// pinned (a normal-priority main thread is better left free to move away from
// a busy CPU), and mainThreadScheduling() says why. Threads the main thread
// creates during a hold inherit its CPU and priority, as Linux does.
//
// Where the kernel refuses the main thread real-time scheduling, a worker
// that got SCHED_RR through RealtimeKit asks RealtimeKit, once per process,
// for SCHED_RR kMainThreadFifoPriority for the main thread, at the first hold
// (the first move; asked at start-up, the window's first paint would run at
// real-time priority). The grant is kept for the rest of the session, between
// moves too: once lowered it could only come back with a new request, and
// the daemon allows 25 requests per 20 s, shared with the audio server. From
// the next hold on, the main thread is then kept on one CPU as above. Should
// it ever run 100 ms without a pause (RLIMIT_RTTIME), the safety net moves it
// back to normal scheduling for good (realtime_kit.h). Measured with every
// core loaded (bench, normal user): a main thread at nice -10 instead left
// moves 8-9 % long with p99 lateness 6-9 ms; at SCHED_RR 5, 0.2-1.6 %.
//
// Never touches the kernel's real-time throttling; taking and ending a hold
// allocates nothing (a hold may end inside a tick's handler).
//
// Thread safety: holds are made and ended on the main thread only; cpu() and
// mainThreadScheduling() may be called from any thread.

#include <string>

class TickCpu {
public:
    static constexpr int kMainThreadFifoPriority = 5;

    // A sanitizer's runtime guards its allocator and bookkeeping with spin
    // locks that wait by sched_yield(), which hands the CPU only to threads of
    // the same priority: a worker spinning for such a lock held by the main
    // thread on their one CPU would spin there for ever (seen under
    // ThreadSanitizer, the worker at SCHED_FIFO 10 yielding to nobody). So
    // builds with the address or thread sanitizer raise the main thread but
    // keep nobody on one CPU; the kernel then moves the holder elsewhere.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr bool kKeepsOnOneCpu = false;
#else
    static constexpr bool kKeepsOnOneCpu = true;
#endif

    // Held by each real-time timer while it runs.
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
    };

    // The CPU of the current holds, or -1 while none is held or the main
    // thread was not given real-time scheduling.
    static int cpu();

    // What the main thread got at the latest hold, e.g. "SCHED_FIFO 5 on
    // CPU 3 while real-time timers run", "SCHED_RR 5 through RealtimeKit, on
    // CPU 3 while real-time timers run" or "normal (real-time scheduling not
    // permitted: Operation not permitted)"; empty before the first hold.
    // Allocates the text.
    static std::string mainThreadScheduling();

    // Whether a hold found real-time scheduling refused by the kernel and
    // RealtimeKit has not been asked for the main thread yet. Lock-free.
    static bool mainThreadAwaitsRealtimeKit();

    // Asks RealtimeKit, once per process, for SCHED_RR kMainThreadFifoPriority
    // for the main thread (the process's first thread, which runs the event
    // loop). Waits for D-Bus: call it from a worker thread that RealtimeKit
    // already granted, never from the GUI thread. Later calls return at once.
    static void raiseMainThreadThroughRealtimeKit();
};
