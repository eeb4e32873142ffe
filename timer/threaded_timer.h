#pragma once
// TThreadedTimer: a timer whose waits run on a worker thread of its own and
// whose handler (OnTimer) always runs on the main thread.
//
// The worker only waits: when a wait ends it hands the tick to the main
// thread through the Qt event loop, and its next wait starts when the handler
// has returned. So ticks of one timer never overlap, come about Interval
// apart (measured from the handler's return), and stretch when the main
// thread is busy. The main thread sets the end of that next wait as the
// handler returns, so the worker wakes once a tick, when its wait ends. Timing rules: see TickSchedule;
// in short, the first 1000 ms wait begins at construction, a stopped timer
// freezes its wait and resumes it to the original deadline, and a timer
// stopped while its tick is out gets that tick once, then starts afresh.
//
// Properties (also as Qt properties of the same names): Enabled (default
// true), Interval in ms (default 1000; 0 delivers no ticks), ThreadPriority
// (default tpNormal). The timer runs while Enabled, Interval > 0 and OnTimer
// is set. The handler is called with the timer as sender; it may change any
// setting, replace itself or destroy the timer, but must not throw.
//
// Waits are on CLOCK_MONOTONIC with sub-millisecond precision. tpHighest and
// tpTimeCritical ask for real-time scheduling (SCHED_FIFO) and 1 ns timer
// slack for the worker; where the kernel does not permit it, RealtimeKit is
// asked for SCHED_RR once (never again until the priority changes), on a
// thread of its own: the timer ticks at once at normal scheduling, and the
// grant applies when it comes (a bus that does not answer costs no tick);
// otherwise the worker quietly keeps normal scheduling. scheduling() says
// which. The worker applies a changed priority itself as soon as it sees it
// (once an answer under way is in). The worker and
// the state it shares with the main thread: timer_worker.h.
//
// A real-time timer (tpHighest, tpTimeCritical) is also made to start its
// handler right at the deadline rather than a wake-up and a hand-over after
// it: its worker hands the tick over early, by a lead that follows the
// machine's recent wake-ups and hand-overs (HandOverLead: 30 to 500 us, at
// most a quarter of Interval, 200 us to begin with), and the main thread
// spins the rest of the way (the handler never starts before the deadline; a
// stop before the deadline takes the tick back, see TickSchedule). While it runs
// it holds a TickCpu: its worker and the main thread share one CPU, the main
// thread at real-time priority below the worker's, where permitted.
//
// The tick path (worker wake-up, hand-over, handler call) allocates nothing,
// formats no text and holds no lock across the handler. What the timer
// reports (scheduling(), startFailure()) is facts and codes; the window
// words them (window/presenter.h).
//
// Measuring: an optional TickObserver is told the times of each tick (see
// below). It is the only way to see the worker's wake-up from outside; unset
// (the default) it costs one branch per tick and nothing else.
//
// Test mode: constructed with a ManualClock, the timer has no worker thread;
// the test advances the clock and calls handOverIfDue() and deliver() on the
// main thread, stepping through the same TickSchedule. While a
// TestClockScope is alive, the normal constructor makes test-mode timers on
// the scope's clock too, so a test can drive the timers a window makes for
// itself; with no scope (the program) it always starts a worker thread.
// It never hands over early and takes no TickCpu: those need the real clock
// and threads.
//
// Thread safety: create, configure and destroy on the main thread (the thread
// of the QObject, which runs the Qt event loop; do not move the timer to
// another thread). Destruction stops and joins the worker, never deadlocks
// (also from inside a handler, its own or another timer's) nor waits for
// the system bus (a RealtimeKit request under way is left to its thread),
// and no handler runs after it: a tick handed over but not yet delivered is
// dropped.

#include "timer/thread_priority.h"
#include "timer/tick_cpu.h"
#include "timer/tick_lateness.h"
#include "timer/tick_schedule.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;
class TThreadedTimer;

// The test clock of a timer in test mode. Main thread only.
class ManualClock {
public:
    TickSchedule::TimePoint now() const { return now_; }
    void advance(std::chrono::nanoseconds by) { now_ += by; }
    void set(TickSchedule::TimePoint t) { now_ = t; }

private:
    TickSchedule::TimePoint now_{};
};

// The moments of one tick, on the timer's clock (CLOCK_MONOTONIC, or the
// test clock in test mode).
struct TickTimes {
    TickSchedule::TimePoint workerWoke;       // the worker found the tick due and handed it over
    TickSchedule::TimePoint mainThreadTookUp; // the main thread took the tick up (then spun to the deadline)
    TickSchedule::TimePoint handlerStarted;   // the main thread was about to call the handler
    TickSchedule::TimePoint handlerReturned;  // the handler returned: the next wait starts here
};

// Told of every tick whose handler ran, on the main thread, right after the
// handler returned and the worker was released for its next wait (so the
// observer's own time never shifts that wait's deadline). Not told when the
// handler destroyed the timer, nor of a tick with no handler to run.
// tickObserved() must return quickly and must not destroy the timer.
class TickObserver {
public:
    virtual void tickObserved(TThreadedTimer &timer, const TickTimes &times) = 0;

protected:
    ~TickObserver() = default;
};

// Why a timer could not be made whole: the resource it did not get, and the
// errno of the call that failed.
struct TimerStartFailure {
    enum class Resource {
        None,    // made whole
        Eventfd, // a hand-over or change channel (eventfd)
        Timerfd, // the worker's wake timer (timerfd)
        Thread,  // the worker thread
        Memory,  // an allocation (no errno)
        Unknown, // an exception of no known kind (no errno)
    };
    Resource resource = Resource::None;
    int error = 0;
    bool failed() const { return resource != Resource::None; }
};

// How a timer's threads are scheduled: facts, from the worker's latest
// request and the RLIMIT_RTTIME safety net.
struct TimerScheduling {
    // None until the worker has applied its priority (then, while RealtimeKit
    // is asked, Fallback::RealtimeKitAsking until it answers), and always in
    // test mode.
    std::optional<AppliedPriority> worker;
    bool workerDemoted = false; // the safety net moved the worker to normal scheduling
    // For a real-time timer (tpHighest, tpTimeCritical): the main thread,
    // which runs the handlers, whose scheduling matters as much.
    std::optional<MainThreadScheduling> mainThread;
    bool mainThreadDemoted = false; // likewise, for the main thread
    // The safety net's soft limit: how long a demoted thread ran without a pause.
    std::uint64_t rtTimeSoftLimitUs = 0;
    // Equal facts are worded alike: the port line's tool tip is made again
    // only when they differ.
    friend bool operator==(const TimerScheduling &, const TimerScheduling &) = default;
};

class TThreadedTimer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(std::uint16_t Interval READ Interval WRITE setInterval)
    Q_PROPERTY(ThreadPriorities::TThreadPriority ThreadPriority READ ThreadPriority WRITE setThreadPriority)

public:
    using Handler = std::function<void(QObject *sender)>;

    // A worker thread, unless a TestClockScope is alive: then test mode on its
    // clock. Where no file descriptor is left for its hand-over channel or
    // no thread for its worker, the timer is made without a worker, never
    // ticks, and startFailure() says why. Throws only std::bad_alloc.
    explicit TThreadedTimer(QObject *owner = nullptr);
    // The constructor above, for callers that must not throw: nullptr when
    // the timer cannot be made whole, with the reason in `failure`.
    static std::unique_ptr<TThreadedTimer> create(QObject *owner, TimerStartFailure &failure) noexcept;
    // Test mode: no worker thread; `testClock` must outlive the timer.
    explicit TThreadedTimer(ManualClock &testClock, QObject *owner = nullptr);

    // For tests: while one is alive, timers made with the normal constructor
    // are in test mode on `clock`. Scopes nest (the innermost wins) and must
    // end in reverse order. Timers made under a scope keep test mode after it
    // ends. Main thread only; the clock must outlive every such timer.
    class TestClockScope {
    public:
        explicit TestClockScope(ManualClock &clock);
        ~TestClockScope();
        TestClockScope(const TestClockScope &) = delete;
        TestClockScope &operator=(const TestClockScope &) = delete;

    private:
        ManualClock *outer_;
    };
    ~TThreadedTimer() override;

    TThreadedTimer(const TThreadedTimer &) = delete;
    TThreadedTimer &operator=(const TThreadedTimer &) = delete;

    bool Enabled() const;
    void setEnabled(bool enabled);
    std::uint16_t Interval() const; // ms
    void setInterval(std::uint16_t intervalMs);
    TThreadPriority ThreadPriority() const;
    void setThreadPriority(TThreadPriority priority);
    // An empty handler counts as none: the timer then does not run.
    void setOnTimer(Handler handler);

    // What the worker's scheduling request got (applyPriorityToCallingThread),
    // whether the RLIMIT_RTTIME safety net stepped in since, and for a
    // real-time timer what the main thread got (TickCpu). Main thread only.
    TimerScheduling scheduling() const;

    // Why the timer has no worker; failed() is false for a whole timer.
    const TimerStartFailure &startFailure() const { return startFailure_; }

    // nullptr (the default) for none. The observer must outlive the timer or
    // be unset first. Main thread only.
    void setTickObserver(TickObserver *observer) { observer_ = observer; }

    // How late the ticks delivered since the last clearLateness() came
    // (timer/tick_lateness.h), as this timer measured them. Main thread only.
    const TickLateness &lateness() const { return lateness_; }
    void clearLateness() { lateness_.clear(); }

    // Test mode only (no-ops returning false otherwise).
    bool handOverIfDue(); // the worker's step at the test clock's time; true if handed over
    bool deliver();       // runs the handler of a handed-over tick; true if one ran

private:
    struct Shared; // what the worker and the main thread share, under its lock
    struct Worker; // the worker thread and its hand-over channel

    TThreadedTimer(ManualClock *testClock, QObject *owner);
    TickSchedule::TimePoint now() const;
    void tickArrived();       // main thread, when the worker has handed over
    bool runHandedOverTick(); // main thread; true if a handler ran
    void wakeWorker();
    // Holds the shared CPU while a real-time timer runs; true if a hold began
    // (the worker must then follow the main thread to its CPU). When a hold
    // ends, the worker gives the CPU back at its next wake-up.
    bool updateTickCpuHold();
    // Runs `change` on the schedule under the lock, and wakes the worker if
    // the moment it waits for moved or a hold began.
    template <typename Change>
    void changeSchedule(Change &&change);

    ManualClock *testClock_ = nullptr;
    std::unique_ptr<Shared> shared_;
    std::unique_ptr<Worker> worker_; // none in test mode, nor after a start failure
    TimerStartFailure startFailure_;
    std::unique_ptr<QSocketNotifier> tickNotifier_; // watches the worker's hand-over
    // Main thread only. Shared so that a handler replaced or destroyed from
    // inside its own call lives until that call returns.
    std::shared_ptr<const Handler> handler_;
    TThreadPriority priority_ = tpNormal;
    std::optional<TickCpu::Hold> tickCpuHold_; // while a real-time timer runs
    TickObserver *observer_ = nullptr;
    TickLateness lateness_;
    bool handlerRunning_ = false;
    bool *destroyedInHandler_ = nullptr; // set by the destructor when non-null
};
