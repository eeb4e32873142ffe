#include "platform/threaded_timer.h"

#include <QSocketNotifier>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using Clock = TickSchedule::Clock;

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

} // namespace

struct TThreadedTimer::Shared {
    explicit Shared(TickSchedule::TimePoint created) : schedule(created) {}

    std::mutex mutex;
    std::condition_variable wake; // worker waits here for deadlines and changes
    TickSchedule schedule;
    TThreadPriority wantedPriority = tpNormal;
    std::string scheduling; // what the worker got, written by the worker
    TickSchedule::TimePoint handedOverAt{}; // when the tick out was handed over
    bool quit = false;
};

struct TThreadedTimer::Worker {
    explicit Worker(Shared &s) : shared(s), thread([this] { run(); }) {}

    ~Worker() {
        {
            std::lock_guard lock(shared.mutex);
            shared.quit = true;
        }
        shared.wake.notify_one();
        thread.join();
    }

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void run() {
        pthread_setname_np(pthread_self(), "trevask timer");
        std::optional<TThreadPriority> applied;
        std::unique_lock lock(shared.mutex);
        while (!shared.quit) {
            if (applied != shared.wantedPriority) {
                const TThreadPriority wanted = shared.wantedPriority;
                lock.unlock();
                std::string got = applyToCallingThread(wanted);
                lock.lock();
                shared.scheduling = std::move(got);
                applied = wanted;
                continue;
            }
            const std::optional<TickSchedule::TimePoint> at = shared.schedule.handOverAt();
            if (!at) {
                // Stopped, or the tick is out: wait for a change or the handler's return.
                shared.wake.wait(lock);
                continue;
            }
            // An absolute deadline on the monotonic clock (a futex wait with an
            // absolute CLOCK_MONOTONIC timeout in glibc): oversleeping one wait
            // does not shift the next.
            const TickSchedule::TimePoint now = Clock::now();
            if (now < *at) {
                shared.wake.wait_until(lock, *at);
                continue;
            }
            if (shared.schedule.handOverIfDue(now)) {
                shared.handedOverAt = now;
                lock.unlock();
                doorbell.ring();
                lock.lock();
            }
        }
    }

    Shared &shared;
    TickDoorbell doorbell;
    std::thread thread; // last: starts once the rest exists
};

TThreadedTimer::TThreadedTimer(QObject *owner)
    : QObject(owner), shared_(std::make_unique<Shared>(Clock::now())) {
    worker_ = std::make_unique<Worker>(*shared_);
    tickNotifier_ = std::make_unique<QSocketNotifier>(worker_->doorbell.fd(), QSocketNotifier::Read);
    connect(tickNotifier_.get(), &QSocketNotifier::activated, this, &TThreadedTimer::tickArrived);
}

TThreadedTimer::TThreadedTimer(ManualClock &testClock, QObject *owner)
    : QObject(owner), testClock_(&testClock), shared_(std::make_unique<Shared>(testClock.now())) {}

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
    if (worker_)
        shared_->wake.notify_one();
}

bool TThreadedTimer::Enabled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->schedule.enabled();
}

void TThreadedTimer::setEnabled(bool enabled) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->schedule.setEnabled(enabled, now());
    }
    wakeWorker();
}

std::uint16_t TThreadedTimer::Interval() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->schedule.intervalMs();
}

void TThreadedTimer::setInterval(std::uint16_t intervalMs) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->schedule.setIntervalMs(intervalMs, now());
    }
    wakeWorker();
}

TThreadPriority TThreadedTimer::ThreadPriority() const { return priority_; }

void TThreadedTimer::setThreadPriority(TThreadPriority priority) {
    if (priority == priority_)
        return;
    priority_ = priority;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->wantedPriority = priority;
    }
    wakeWorker();
}

void TThreadedTimer::setOnTimer(Handler handler) {
    handler_ = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->schedule.setHasHandler(handler_ != nullptr, now());
    }
    wakeWorker();
}

std::string TThreadedTimer::scheduling() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->scheduling;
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
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->schedule.tickHandedOver())
            return false;
    }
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
    }
    wakeWorker();
    if (observer_ && handler)
        observer_->tickObserved(*this, TickTimes{handedOverAt, started, returned});
    return handler != nullptr;
}
