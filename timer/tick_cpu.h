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
// Where the kernel refuses the main thread real-time scheduling but a worker
// got SCHED_RR through RealtimeKit, that worker asks RealtimeKit once per
// process to raise the main thread to nice kMainThreadNice, for good (not
// pinned, not real-time). Why not SCHED_RR through RealtimeKit during holds:
// a grant cannot be raised again after lowering without a new request, and
// the daemon allows 25 requests per 20 s shared with the audio server, so it
// would have to be kept for the whole session, and a GUI thread at real-time
// priority that runs 100 ms without a pause (a first font scan, a long paint)
// would lose it to the RLIMIT_RTTIME safety net, or with a hard limit alone
// take the program down. A raised nice value has no such limit.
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
    static constexpr int kMainThreadNice = -10;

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
    // CPU 3 while real-time timers run", "nice -10 through RealtimeKit" or
    // "normal (real-time scheduling not permitted: Operation not
    // permitted)"; empty before the first hold unless RealtimeKit raised it.
    // Allocates the text.
    static std::string mainThreadScheduling();

    // Asks RealtimeKit, once per process, for nice kMainThreadNice for the
    // main thread (the process's first thread, which runs the event loop).
    // Waits for D-Bus: call it from a worker thread, never the GUI thread.
    // Later calls return at once.
    static void raiseMainThreadThroughRealtimeKit();
};
