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
// Where the kernel refuses the main thread real-time scheduling, RealtimeKit
// is asked, once per process, for SCHED_RR kMainThreadFifoPriority for the
// main thread, on the RealtimeKit thread (realtime_kit.h), so that nobody
// waits for its answer: at prepareMainThread(), which the window calls at
// its first activation, so that the grant is in place by the first move
// (asked when the timers are made, the window's first paint would run at
// real-time priority), else at the first hold. The grant is kept for the
// rest of the session, between moves too: once lowered it could only come
// back with a new request, and the daemon allows 25 requests per 20 s,
// shared with the audio server. From the next hold on, the main thread is
// then kept on one CPU as above. Should it ever run 100 ms without a pause
// (RLIMIT_RTTIME), the safety net moves it back to normal scheduling for
// good (rt_time_safety_net.h). How moves fare this way with every core
// loaded is measured by `make bench` (its normal-user condition,
// bench/README.md). Raised by the kernel, the main thread is under the
// same safety net, and a demoted one is raised again at the next first hold.
//
// Never touches the kernel's real-time throttling; taking and ending a hold
// allocates nothing (a hold may end inside a tick's handler), but for the
// RealtimeKit request of a first hold that prepareMainThread() did not
// precede.
//
// Thread safety: holds are made and ended on the main thread only; cpu() and
// mainThreadScheduling() may be called from any thread.

#include "timer/thread_priority.h"

#include <cstdint>

// What the main thread got at the latest first hold: facts, worded by the
// window (window/presenter.h).
struct MainThreadScheduling {
    bool held = false; // false before the first hold: nothing more is known
    // Kernel: SCHED_FIFO `priority`; RealtimeKit: running on RealtimeKit's
    // SCHED_RR `priority`; Normal: not raised.
    SchedulingRoute route = SchedulingRoute::Normal;
    int priority = 0;   // what is asked for (TickCpu::kMainThreadFifoPriority)
    int raiseError = 0; // Normal: the errno of SCHED_FIFO (EPERM: not permitted)
    // Normal: SCHED_FIFO permitted, but the hard RLIMIT_RTTIME is
    // rtTimeHardUs, below rt_time_safety_net::kShortestHardUs: not raised.
    bool rtTimeTooShort = false;
    std::uint64_t rtTimeHardUs = 0;
    // Normal: RealtimeKit granted SCHED_RR during this hold (the main thread
    // is kept on one CPU from the next hold on).
    bool realtimeKitGrantedSince = false;
    // Raised: kept on `cpu`, unless pinError (an errno) or pinnedNowhereInThisBuild.
    int cpu = -1;
    int pinError = 0;
    bool pinnedNowhereInThisBuild = false; // see TickCpu::kKeepsOnOneCpu
    friend bool operator==(const MainThreadScheduling &, const MainThreadScheduling &) = default;
};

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

    // What the main thread got at the latest first hold. Lock-free; never
    // allocates.
    static MainThreadScheduling mainThreadScheduling();

    // Before the first move, on the main thread: where the kernel refuses
    // the main thread real-time scheduling (tried, and put back at once),
    // asks RealtimeKit for its grant now rather than at the first hold.
    // Never waits for the answer; later calls, and calls during a hold, do
    // nothing.
    static void prepareMainThread();
};
