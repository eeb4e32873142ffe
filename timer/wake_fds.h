#pragma once
// The file descriptors that wake a threaded timer's threads: TickDoorbell,
// an eventfd one thread rings and another waits on, and WorkerWake, what a
// worker sleeps on between ticks.
//
// Neither throws: a descriptor the process could not get (none left) is
// reported as the errno of the call that failed (error(), timerError(),
// changeError()), and the object must then not be used.
//
// Thread safety: once made, ring()/ringChange()/armAt() may be called from
// any thread while another waits; make and destroy on one thread with no
// other using it.

#include "timer/tick_schedule.h"

// The worker's hand-over channel to the main thread: an eventfd the worker
// writes and a QSocketNotifier on the main thread watches. Unlike a posted
// event it costs no allocation per tick. Both ends never block.
class TickDoorbell {
public:
    TickDoorbell();
    ~TickDoorbell();
    TickDoorbell(const TickDoorbell &) = delete;
    TickDoorbell &operator=(const TickDoorbell &) = delete;

    int error() const { return error_; } // errno of eventfd(), 0 when made
    int fd() const { return fd_; }

    // Worker side. Only one tick is ever out, so the counter cannot overflow;
    // a failed write could only be EINTR.
    void ring() const;

    // Main thread side: clears the counter (EAGAIN when already clear).
    void silence() const;

private:
    int fd_;
    int error_ = 0;
};

// What the worker waits on: a timerfd on the monotonic clock, armed for the
// moment its wait ends, and an eventfd rung when something changed. The
// worker arms the timer for its own waits, and so does the main thread at a
// handler's return, for the next tick's wait: the worker is not woken just
// to start that wait, and so wakes once a tick, when its wait ends. Both arm
// under the shared lock, and re-arming replaces the earlier time and clears
// a pending expiry, so the latest arm always holds. A change (a setter, a
// stop) rings the eventfd rather than arming the timer for "now": an
// expired hrtimer costs a timer interrupt, on a virtual machine 50-100 µs.
// A timerfd takes no timer slack: the wait ends at the armed time.
class WorkerWake {
public:
    WorkerWake();
    ~WorkerWake();
    WorkerWake(const WorkerWake &) = delete;
    WorkerWake &operator=(const WorkerWake &) = delete;

    int timerError() const { return timerError_; }      // errno of timerfd_create(), 0 when made
    int changeError() const { return change_.error(); } // errno of its eventfd(), 0 when made

    // Absolute. Cannot fail for a valid descriptor and a deadline of the
    // running monotonic clock (never its epoch, which would disarm).
    void armAt(TickSchedule::TimePoint t) const;
    void ringChange() const { change_.ring(); }

    // Blocks until the armed time has passed (at once if it passed since the
    // latest arm), a change rang, or a signal came; clears what it saw.
    void wait() const;

private:
    int timer_;
    int timerError_ = 0;
    TickDoorbell change_;
};
