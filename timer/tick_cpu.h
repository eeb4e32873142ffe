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
// Never touches the kernel's real-time throttling; taking and ending a hold
// allocates nothing (a hold may end inside a tick's handler).
//
// Thread safety: holds are made and ended on the main thread only; cpu() and
// mainThreadScheduling() may be called from any thread.

#include <string>

class TickCpu {
public:
    static constexpr int kMainThreadFifoPriority = 5;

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
    // CPU 3 while real-time timers run" or "normal (real-time scheduling not
    // permitted: Operation not permitted)"; empty before the first hold.
    // Allocates the text.
    static std::string mainThreadScheduling();
};
