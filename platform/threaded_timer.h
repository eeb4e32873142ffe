#pragma once
// TThreadedTimer: a timer whose waits run on a worker thread of its own and
// whose handler (OnTimer) always runs on the main thread.
//
// The worker only waits: when a wait ends it hands the tick to the main
// thread through the Qt event loop, then blocks until the handler has
// returned before it starts the next wait. So ticks of one timer never
// overlap, come about Interval apart (measured from the handler's return),
// and stretch when the main thread is busy. Timing rules: see TickSchedule.
//
// Waits are on CLOCK_MONOTONIC with sub-millisecond precision. tpHighest and
// tpTimeCritical ask for real-time scheduling (SCHED_FIFO) and 1 ns timer
// slack for the worker, and quietly fall back to normal scheduling where the
// system does not permit it; scheduling() says which was granted.
//
// Test mode: constructed with a ManualClock, the timer has no worker thread;
// the test advances the clock and calls handOverIfDue() and deliver() on the
// main thread, stepping through the same TickSchedule.
//
// Thread safety: create, configure and destroy on the main thread (the thread
// of the QObject). Destruction stops and joins the worker, never deadlocks,
// and no handler runs after it.

#include "platform/tick_schedule.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QSocketNotifier;

enum TThreadPriority {
    tpIdle,
    tpLowest,
    tpLower,
    tpNormal,
    tpHigher,
    tpHighest,
    tpTimeCritical,
};

// The test clock of a timer in test mode. Main thread only.
class ManualClock {
public:
    TickSchedule::TimePoint now() const { return now_; }
    void advance(std::chrono::nanoseconds by) { now_ += by; }
    void set(TickSchedule::TimePoint t) { now_ = t; }

private:
    TickSchedule::TimePoint now_{};
};

class TThreadedTimer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(std::uint16_t Interval READ Interval WRITE setInterval)


public:
    using Handler = std::function<void(QObject *sender)>;

    explicit TThreadedTimer(QObject *owner = nullptr);
    TThreadedTimer(ManualClock &testClock, QObject *owner = nullptr); // test mode
    ~TThreadedTimer() override;

    bool Enabled() const;
    void setEnabled(bool enabled);
    std::uint16_t Interval() const; // ms
    void setInterval(std::uint16_t intervalMs);
    TThreadPriority ThreadPriority() const;
    void setThreadPriority(TThreadPriority priority);
    void setOnTimer(Handler handler);

    // What the worker's scheduling request got, e.g. "SCHED_FIFO 10, slack 1 ns"
    // or "normal (real-time scheduling not permitted)". Empty until the worker
    // has applied its priority.
    std::string scheduling() const;

    // Test mode only (no-ops otherwise).
    bool handOverIfDue(); // the worker's step at the test clock's time
    bool deliver();       // runs the handler of a handed-over tick; true if one ran

private:
    // (implementation detail; see threaded_timer.cpp)
    struct Worker;
    std::unique_ptr<Worker> worker_;
};
