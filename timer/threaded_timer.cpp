#include "timer/threaded_timer.h"

#include "timer/rt_time_safety_net.h"
#include "timer/tick_cpu.h"
#include "timer/timer_worker.h"

#include <QSocketNotifier>

#include <unistd.h>

#include <mutex>
#include <new>
#include <optional>

namespace {

using Clock = TickSchedule::Clock;

// Spins until `t` on the monotonic clock; the caller keeps t within a lead.
void spinUntil(TickSchedule::TimePoint t) {
    while (Clock::now() < t) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause(); // lets a sibling hyperthread run while we spin
#endif
    }
}

// The clock of the innermost live TestClockScope. Main thread only, like the
// scopes and the constructors that read it, so it needs no synchronisation.
ManualClock *scopedTestClock = nullptr;

// The main thread's id, the process's. Kept, not asked again: glibc keeps
// no copy, and a system call after the poll's sleep costs several
// microseconds on a virtual machine, where an axis tick due meanwhile waits.
pid_t mainThreadId() {
    static const pid_t id = getpid();
    return id;
}

} // namespace

TThreadedTimer::TestClockScope::TestClockScope(ManualClock &clock) : outer_(scopedTestClock) {
    scopedTestClock = &clock;
}

TThreadedTimer::TestClockScope::~TestClockScope() { scopedTestClock = outer_; }

TThreadedTimer::TThreadedTimer(QObject *owner) : TThreadedTimer(scopedTestClock, owner) {}

std::unique_ptr<TThreadedTimer> TThreadedTimer::create(QObject *owner, TimerStartFailure &failure) noexcept {
    try {
        auto timer = std::make_unique<TThreadedTimer>(owner);
        failure = timer->startFailure();
        if (failure.failed()) return nullptr;
        return timer;
    } catch (const std::bad_alloc &) {
        failure = {TimerStartFailure::Resource::Memory, 0};
    } catch (...) {
        failure = {TimerStartFailure::Resource::Unknown, 0};
    }
    return nullptr;
}

TThreadedTimer::TThreadedTimer(ManualClock &testClock, QObject *owner) : TThreadedTimer(&testClock, owner) {}

TThreadedTimer::TThreadedTimer(ManualClock *testClock, QObject *owner)
    : QObject(owner), testClock_(testClock), shared_(std::make_unique<Shared>(now())) {
    if (testClock_) return;
    worker_ = std::make_unique<Worker>(*shared_);
    if (worker_->failure.failed()) {
        startFailure_ = worker_->failure;
        worker_.reset();
        return;
    }
    tickNotifier_ = std::make_unique<QSocketNotifier>(worker_->doorbell.fd(), QSocketNotifier::Read);
    connect(tickNotifier_.get(), &QSocketNotifier::activated, this, &TThreadedTimer::tickArrived);
}

TThreadedTimer::~TThreadedTimer() {
    if (destroyedInHandler_) *destroyedInHandler_ = true;
    if (tickNotifier_) {
        // Inside our own handler the notifier is still delivering its signal:
        // let it go once that returns. Disabled, it no longer watches the fd.
        tickNotifier_->setEnabled(false);
        if (destroyedInHandler_) tickNotifier_.release()->deleteLater();
        tickNotifier_.reset();
    }
    // Stops and joins the worker, which never waits for the main thread
    // without also watching `quit`, then closes the doorbell. A tick still in
    // the doorbell is dropped with it.
    worker_.reset();
}

TickSchedule::TimePoint TThreadedTimer::now() const { return testClock_ ? testClock_->now() : Clock::now(); }

void TThreadedTimer::wakeWorker() {
    if (!worker_) return;
    std::lock_guard lock(shared_->mutex);
    worker_->wakeNow();
}

template <typename Change>
void TThreadedTimer::changeSchedule(Change &&change) {
    bool moved = false;
    {
        std::lock_guard lock(shared_->mutex);
        const std::optional<TickSchedule::TimePoint> before = shared_->schedule.handOverAt();
        change();
        moved = shared_->schedule.handOverAt() != before;
    }
    // A worker already waiting for the right moment is left asleep: on a
    // virtual machine each wake-up of an idle CPU costs tens of µs.
    if (updateTickCpuHold() || moved) wakeWorker();
}

bool TThreadedTimer::Enabled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->schedule.enabled();
}

void TThreadedTimer::setEnabled(bool enabled) {
    changeSchedule([&] { shared_->schedule.setEnabled(enabled, now()); });
}

std::uint16_t TThreadedTimer::Interval() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->schedule.intervalMs();
}

void TThreadedTimer::setInterval(std::uint16_t intervalMs) {
    changeSchedule([&] { shared_->schedule.setIntervalMs(intervalMs, now()); });
}

TThreadPriority TThreadedTimer::ThreadPriority() const { return priority_; }

void TThreadedTimer::setThreadPriority(TThreadPriority priority) {
    if (priority == priority_) return;
    priority_ = priority;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->wantedPriority = priority;
        // Only a worker, not a test, hands over early: the main thread's
        // spin to the deadline needs the real clock.
        shared_->earlyHandOver = worker_ && isRealTimePriority(priority);
    }
    updateTickCpuHold();
    wakeWorker();
}

void TThreadedTimer::setOnTimer(Handler handler) {
    handler_ = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    changeSchedule([&] { shared_->schedule.setHasHandler(handler_ != nullptr, now()); });
}

bool TThreadedTimer::updateTickCpuHold() {
    bool running = false;
    if (worker_ && isRealTimePriority(priority_)) {
        std::lock_guard lock(shared_->mutex);
        running = shared_->schedule.running();
    }
    if (running && !tickCpuHold_) {
        tickCpuHold_.emplace();
        return true;
    }
    if (!running) tickCpuHold_.reset();
    return false;
}

TimerScheduling TThreadedTimer::scheduling() const {
    TimerScheduling facts;
    pid_t workerTid = 0;
    {
        std::lock_guard lock(shared_->mutex);
        facts.worker = shared_->schedulingGot;
        workerTid = shared_->workerTid;
    }
    facts.workerDemoted = workerTid != 0 && rt_time_safety_net::demoted(workerTid);
    facts.rtTimeSoftLimitUs = rt_time_safety_net::softLimitUs();
    if (isRealTimePriority(priority_)) {
        facts.mainThread = TickCpu::mainThreadScheduling();
        facts.mainThreadDemoted = rt_time_safety_net::demoted(mainThreadId());
    }
    return facts;
}

bool TThreadedTimer::handOverIfDue() {
    if (!testClock_) return false;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->schedule.handOverIfDue(testClock_->now())) return false;
    shared_->handedOverAt = testClock_->now();
    return true;
}

bool TThreadedTimer::deliver() { return testClock_ ? runHandedOverTick() : false; }

void TThreadedTimer::tickArrived() {
    worker_->doorbell.silence();
    runHandedOverTick();
}

bool TThreadedTimer::runHandedOverTick() {
    // A nested event loop inside our handler must not start a second call.
    if (handlerRunning_) return false;
    TickSchedule::TimePoint startsAt;
    TickSchedule::TimePoint tookUp;
    bool waitRanWhole = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->schedule.tickHandedOver()) return false;
        tookUp = now();
        startsAt = shared_->schedule.handlerStartsAt();
        waitRanWhole = shared_->sleptToPlannedHandOver;
        if (shared_->earlyHandOver && shared_->sleptToPlannedHandOver)
            shared_->lead.addTick(shared_->handedOverAt - shared_->plannedHandOver, tookUp - shared_->handedOverAt);
    }
    // A tick handed over early starts at its deadline, never sooner.
    if (!testClock_) spinUntil(startsAt);
    // No lock across the call: the handler may use every setter, or delete us.
    const std::shared_ptr<const Handler> handler = handler_;
    bool destroyed = false;
    destroyedInHandler_ = &destroyed;
    handlerRunning_ = true;
    const TickSchedule::TimePoint started = now();
    if (handler) {
        // Late only where the worker slept to its plan: a resumed wait's
        // deadline had passed before the tick was asked for.
        lateness_.tick(started, waitRanWhole && !testClock_ ? std::optional(started - startsAt) : std::nullopt);
        (*handler)(this);
    }
    if (destroyed) return true;
    destroyedInHandler_ = nullptr;
    handlerRunning_ = false;
    const TickSchedule::TimePoint returned = now();
    TickSchedule::TimePoint handedOverAt;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->schedule.handlerReturned(returned);
        handedOverAt = shared_->handedOverAt;
        if (worker_) {
            // The next wait starts now; the worker sleeps on until its end.
            if (const std::optional<TickSchedule::TimePoint> at = shared_->schedule.handOverAt())
                worker_->wakeAt(*at - shared_->leadNow());
        }
    }
    if (updateTickCpuHold()) wakeWorker(); // to follow the main thread to its CPU
    if (observer_ && handler) observer_->tickObserved(*this, TickTimes{handedOverAt, tookUp, started, returned});
    return handler != nullptr;
}
