#include "timer/threaded_timer.h"

#include "timer/hand_over_lead.h"
#include "timer/realtime_kit.h"
#include "timer/tick_cpu.h"

#include <QSocketNotifier>

#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using Clock = TickSchedule::Clock;

bool isRealTime(TThreadPriority priority) { return priority == tpHighest || priority == tpTimeCritical; }

// Spins until `t` on the monotonic clock; the caller keeps t within a lead.
void spinUntil(TickSchedule::TimePoint t) {
    while (Clock::now() < t) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause(); // lets a sibling hyperthread run while we spin
#endif
    }
}

// Keeps the calling thread on `cpu`, or gives it back `ownMask` for -1.
void keepOn(int cpu, const cpu_set_t &ownMask) {
    if (cpu < 0) {
        pthread_setaffinity_np(pthread_self(), sizeof ownMask, &ownMask);
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// The worker's hand-over channel to the main thread: an eventfd the worker
// writes and a QSocketNotifier on the main thread watches. Unlike a posted
// event it costs no allocation per tick. Both ends never block.
class TickDoorbell {
public:
    TickDoorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0)
            throw std::system_error(errno, std::system_category(), "eventfd for a threaded timer");
    }
    ~TickDoorbell() { close(fd_); }
    TickDoorbell(const TickDoorbell &) = delete;
    TickDoorbell &operator=(const TickDoorbell &) = delete;

    int fd() const { return fd_; }

    // Worker side. Only one tick is ever out, so the counter cannot overflow;
    // a failed write could only be EINTR.
    void ring() const {
        const std::uint64_t one = 1;
        while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // Main thread side: clears the counter (EAGAIN when already clear).
    void silence() const {
        std::uint64_t count = 0;
        while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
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
    WorkerWake() : timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
        if (timer_ < 0)
            throw std::system_error(errno, std::system_category(), "timerfd for a threaded timer");
    }
    ~WorkerWake() { close(timer_); }
    WorkerWake(const WorkerWake &) = delete;
    WorkerWake &operator=(const WorkerWake &) = delete;

    // Absolute. Cannot fail for a valid descriptor and a deadline of the
    // running monotonic clock (never its epoch, which would disarm).
    void armAt(TickSchedule::TimePoint t) const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    }
    void ringChange() const { change_.ring(); }

    // Blocks until the armed time has passed (at once if it passed since the
    // latest arm), a change rang, or a signal came; clears what it saw.
    void wait() const {
        pollfd fds[2] = {{timer_, POLLIN, 0}, {change_.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0)
            return; // EINTR: the caller looks again
        if (fds[0].revents & POLLIN) {
            std::uint64_t expiries = 0;
            (void)!read(timer_, &expiries, sizeof expiries);
        }
        if (fds[1].revents & POLLIN)
            change_.silence();
    }

private:
    int timer_;
    TickDoorbell change_;
};

} // namespace

struct TThreadedTimer::Shared {
    explicit Shared(TickSchedule::TimePoint created) : schedule(created) {}

    std::mutex mutex;
    TickSchedule schedule;
    TThreadPriority wantedPriority = tpNormal;
    // A real-time timer's worker hands its tick over early, by a lead that
    // follows this machine's wake-ups and hand-overs (HandOverLead), and the
    // main thread spins the rest of the way to the deadline.
    bool earlyHandOver = false;
    HandOverLead lead;
    std::chrono::nanoseconds leadNow() const {
        return earlyHandOver ? lead.lead(schedule.intervalMs()) : std::chrono::nanoseconds{0};
    }
    // The tick out: when the worker meant to hand it over, whether it slept
    // until then (else its lateness says nothing about wake-ups: a resumed
    // wait whose deadline had passed), and when it did.
    TickSchedule::TimePoint plannedHandOver{};
    bool sleptToPlannedHandOver = false;
    std::string scheduling; // what the worker got, written by the worker
    pid_t workerTid = 0;    // written by the worker before its first request
    TickSchedule::TimePoint handedOverAt{}; // when the tick out was handed over
    // The time the worker's wake timer was last armed for; the epoch after a change.
    TickSchedule::TimePoint armedFor{};
    bool quit = false;
};

struct TThreadedTimer::Worker {
    explicit Worker(Shared &s) : shared(s), thread([this] { run(); }) {
        // Named here rather than by the thread itself, so that the name is
        // there (for ps, top, /proc) as soon as the timer exists.
        pthread_setname_np(thread.native_handle(), "trevask timer");
    }

    ~Worker() {
        {
            std::lock_guard lock(shared.mutex);
            shared.quit = true;
            wakeNow();
        }
        thread.join();
    }

    // Both with shared.mutex held.
    void wakeAt(TickSchedule::TimePoint t) {
        shared.armedFor = t;
        wake.armAt(t);
    }
    // The next look re-arms the timer if its wait is still to come.
    void wakeNow() {
        shared.armedFor = {};
        wake.ringChange();
    }

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void run() {
        cpu_set_t ownMask;
        if (pthread_getaffinity_np(pthread_self(), sizeof ownMask, &ownMask) != 0)
            CPU_ZERO(&ownMask); // then never pinned: see below
        int keptOn = -1;
        std::optional<TThreadPriority> applied;
        bool throughRealtimeKit = false;
        std::unique_lock lock(shared.mutex);
        shared.workerTid = gettid();
        while (!shared.quit) {
            // The main thread, which runs the handlers, asks for RealtimeKit's
            // grant through us at its first hold (see TickCpu).
            if (throughRealtimeKit && TickCpu::mainThreadAwaitsRealtimeKit()) {
                lock.unlock();
                TickCpu::raiseMainThreadThroughRealtimeKit();
                lock.lock();
                continue;
            }
            // A real-time worker goes where the main thread is kept while
            // real-time timers run (TickCpu), and back when they stop. The
            // main thread wakes us when a hold begins; once the holds have
            // ended we give the CPU back at our next wake-up.
            const int tickCpu = applied && isRealTime(*applied) && CPU_COUNT(&ownMask) > 0 ? TickCpu::cpu() : -1;
            if (tickCpu != keptOn) {
                keepOn(tickCpu, ownMask);
                keptOn = tickCpu;
            }
            if (applied != shared.wantedPriority) {
                const TThreadPriority wanted = shared.wantedPriority;
                lock.unlock();
                AppliedPriority got = applyPriorityToCallingThread(wanted);
                throughRealtimeKit = got.throughRealtimeKit;
                lock.lock();
                shared.scheduling = std::move(got.text);
                applied = wanted;
                continue;
            }
            const std::optional<TickSchedule::TimePoint> at = shared.schedule.handOverAt();
            if (!at) {
                // Stopped, or the tick is out: the next change rings, or the
                // main thread arms the timer at the handler's return. Leave
                // the timer as it is: it may already be armed for the next
                // tick (a stale time only wakes us once for nothing).
                lock.unlock();
                wake.wait();
                lock.lock();
                continue;
            }
            // An absolute deadline on the monotonic clock: oversleeping one
            // wait does not shift the next.
            const TickSchedule::TimePoint now = Clock::now();
            const std::chrono::nanoseconds lead = shared.leadNow();
            const TickSchedule::TimePoint handOverFrom = *at - lead;
            if (now < handOverFrom) {
                if (shared.armedFor != handOverFrom)
                    wakeAt(handOverFrom);
                lock.unlock();
                wake.wait();
                lock.lock();
                continue;
            }
            if (shared.schedule.handOverIfDue(now, lead)) {
                shared.plannedHandOver = handOverFrom;
                shared.sleptToPlannedHandOver = shared.armedFor == handOverFrom;
                shared.handedOverAt = now;
                lock.unlock();
                doorbell.ring();
                lock.lock();
            }
        }
    }

    Shared &shared;
    TickDoorbell doorbell;
    WorkerWake wake;
    std::thread thread; // last: starts once the rest exists
};

namespace {
// The clock of the innermost live TestClockScope. Main thread only, like the
// scopes and the constructors that read it, so it needs no synchronisation.
ManualClock *scopedTestClock = nullptr;
} // namespace

TThreadedTimer::TestClockScope::TestClockScope(ManualClock &clock) : outer_(scopedTestClock) {
    scopedTestClock = &clock;
}

TThreadedTimer::TestClockScope::~TestClockScope() { scopedTestClock = outer_; }

TThreadedTimer::TThreadedTimer(QObject *owner) : TThreadedTimer(scopedTestClock, owner) {}

std::unique_ptr<TThreadedTimer> TThreadedTimer::create(QObject *owner, std::string &failure) noexcept {
    try {
        return std::make_unique<TThreadedTimer>(owner);
    } catch (const std::exception &error) {
        try {
            failure = error.what();
        } catch (...) {
            failure.clear(); // no memory even for the reason
        }
        return nullptr;
    } catch (...) {
        failure.clear();
        return nullptr;
    }
}

TThreadedTimer::TThreadedTimer(ManualClock &testClock, QObject *owner)
    : TThreadedTimer(&testClock, owner) {}

TThreadedTimer::TThreadedTimer(ManualClock *testClock, QObject *owner)
    : QObject(owner), testClock_(testClock), shared_(std::make_unique<Shared>(now())) {
    if (testClock_)
        return;
    worker_ = std::make_unique<Worker>(*shared_);
    tickNotifier_ = std::make_unique<QSocketNotifier>(worker_->doorbell.fd(), QSocketNotifier::Read);
    connect(tickNotifier_.get(), &QSocketNotifier::activated, this, &TThreadedTimer::tickArrived);
}

TThreadedTimer::~TThreadedTimer() {
    if (destroyedInHandler_)
        *destroyedInHandler_ = true;
    if (tickNotifier_) {
        // Inside our own handler the notifier is still delivering its signal:
        // let it go once that returns. Disabled, it no longer watches the fd.
        tickNotifier_->setEnabled(false);
        if (destroyedInHandler_)
            tickNotifier_.release()->deleteLater();
        tickNotifier_.reset();
    }
    // Stops and joins the worker, which never waits for the main thread
    // without also watching `quit`, then closes the doorbell. A tick still in
    // the doorbell is dropped with it.
    worker_.reset();
}

TickSchedule::TimePoint TThreadedTimer::now() const {
    return testClock_ ? testClock_->now() : Clock::now();
}

void TThreadedTimer::wakeWorker() {
    if (!worker_)
        return;
    std::lock_guard lock(shared_->mutex);
    worker_->wakeNow();
}

template <typename Change> void TThreadedTimer::changeSchedule(Change &&change) {
    bool moved = false;
    {
        std::lock_guard lock(shared_->mutex);
        const std::optional<TickSchedule::TimePoint> before = shared_->schedule.handOverAt();
        change();
        moved = shared_->schedule.handOverAt() != before;
    }
    // A worker already waiting for the right moment is left asleep: on a
    // virtual machine each wake-up of an idle CPU costs tens of µs.
    if (updateTickCpuHold() || moved)
        wakeWorker();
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
    if (priority == priority_)
        return;
    priority_ = priority;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->wantedPriority = priority;
        // Only a worker, not a test, hands over early: the main thread's
        // spin to the deadline needs the real clock.
        shared_->earlyHandOver = worker_ && isRealTime(priority);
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
    if (worker_ && isRealTime(priority_)) {
        std::lock_guard lock(shared_->mutex);
        running = shared_->schedule.running();
    }
    if (running && !tickCpuHold_) {
        tickCpuHold_.emplace();
        return true;
    }
    if (!running)
        tickCpuHold_.reset();
    return false;
}

namespace {
// After the SIGXCPU safety net moved a thread to normal scheduling.
std::string demotedText(const std::string &had) {
    return "normal: demoted after " + std::to_string(realtime_kit::rtTimeSoftLimitUs() / 1000) +
           " ms at real-time priority without a pause (had " + had + ")";
}
} // namespace

std::string TThreadedTimer::scheduling() const {
    std::string text;
    pid_t workerTid = 0;
    {
        std::lock_guard lock(shared_->mutex);
        text = shared_->scheduling;
        workerTid = shared_->workerTid;
    }
    if (text.empty() || !isRealTime(priority_))
        return text;
    if (workerTid != 0 && realtime_kit::rtTimeDemoted(workerTid))
        text = demotedText(text);
    // The main thread runs the handlers: its scheduling matters as much.
    std::string mainThread = TickCpu::mainThreadScheduling();
    if (realtime_kit::rtTimeDemoted(getpid()))
        mainThread = demotedText(mainThread);
    if (mainThread.empty()) {
        const std::string priority = std::to_string(TickCpu::kMainThreadFifoPriority);
        mainThread = text.find("through RealtimeKit") != std::string::npos
                         ? "SCHED_RR " + priority + " through RealtimeKit from the first move on"
                         : "SCHED_FIFO " + priority + " while real-time timers run, where permitted";
    }
    return text + "; main thread: " + mainThread;
}

bool TThreadedTimer::handOverIfDue() {
    if (!testClock_)
        return false;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->schedule.handOverIfDue(testClock_->now()))
        return false;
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
    if (handlerRunning_)
        return false;
    TickSchedule::TimePoint startsAt;
    TickSchedule::TimePoint tookUp;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->schedule.tickHandedOver())
            return false;
        tookUp = now();
        startsAt = shared_->schedule.handlerStartsAt();
        if (shared_->earlyHandOver && shared_->sleptToPlannedHandOver)
            shared_->lead.addTick(shared_->handedOverAt - shared_->plannedHandOver, tookUp - shared_->handedOverAt);
    }
    // A tick handed over early starts at its deadline, never sooner.
    if (!testClock_)
        spinUntil(startsAt);
    // No lock across the call: the handler may use every setter, or delete us.
    const std::shared_ptr<const Handler> handler = handler_;
    bool destroyed = false;
    destroyedInHandler_ = &destroyed;
    handlerRunning_ = true;
    const TickSchedule::TimePoint started = observer_ ? now() : TickSchedule::TimePoint{};
    if (handler)
        (*handler)(this);
    if (destroyed)
        return true;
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
    if (updateTickCpuHold())
        wakeWorker(); // to follow the main thread to its CPU
    if (observer_ && handler)
        observer_->tickObserved(*this, TickTimes{handedOverAt, tookUp, started, returned});
    return handler != nullptr;
}
