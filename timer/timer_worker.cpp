#include "timer/timer_worker.h"

#include "timer/tick_cpu.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <system_error>

namespace {

using Clock = TickSchedule::Clock;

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

} // namespace

TThreadedTimer::Worker::Worker(Shared &s) : shared(s) {
    // An eventfd is named before the timerfd: with no descriptor left both
    // of the wake's fail, and the start-up error names the eventfd.
    using Resource = TimerStartFailure::Resource;
    if (doorbell.error() != 0) {
        failure = {Resource::Eventfd, doorbell.error()};
        return;
    }
    if (wake.changeError() != 0) {
        failure = {Resource::Eventfd, wake.changeError()};
        return;
    }
    if (wake.timerError() != 0) {
        failure = {Resource::Timerfd, wake.timerError()};
        return;
    }
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error &error) {
        failure = {Resource::Thread, error.code().value()};
        return;
    }
    // Named here rather than by the thread itself, so that the name is
    // there (for ps, top, /proc) as soon as the timer exists.
    pthread_setname_np(thread.native_handle(), "trevask timer");
}

TThreadedTimer::Worker::~Worker() {
    if (!thread.joinable()) return;
    {
        std::lock_guard lock(shared.mutex);
        shared.quit = true;
        wakeNow();
    }
    thread.join();
}

void TThreadedTimer::Worker::run() {
    cpu_set_t ownMask;
    if (pthread_getaffinity_np(pthread_self(), sizeof ownMask, &ownMask) != 0)
        CPU_ZERO(&ownMask); // then never pinned: see below
    int keptOn = -1;
    std::optional<TThreadPriority> applied;
    // RealtimeKit's answer for this thread, while it is awaited: the ticks
    // go on at normal scheduling meanwhile, and the grant applies to this
    // thread whenever it comes.
    std::shared_ptr<realtime_kit::Request> asking;
    std::unique_lock lock(shared.mutex);
    shared.workerTid = gettid();
    while (!shared.quit) {
        if (asking && asking->answered()) {
            const realtime_kit::Answer answer = asking->answer();
            asking.reset();
            AppliedPriority asked = *shared.schedulingGot;
            lock.unlock();
            AppliedPriority got = withRealtimeKitAnswer(std::move(asked), answer);
            lock.lock();
            shared.schedulingGot = std::move(got);
            continue;
        }
        // A real-time worker goes where the main thread is kept while
        // real-time timers run (TickCpu), and back when they stop. The
        // main thread wakes us when a hold begins; once the holds have
        // ended we give the CPU back at our next wake-up.
        const int tickCpu = applied && isRealTimePriority(*applied) && CPU_COUNT(&ownMask) > 0 ? TickCpu::cpu() : -1;
        if (tickCpu != keptOn) {
            keepOn(tickCpu, ownMask);
            keptOn = tickCpu;
        }
        // A new priority waits for an answer under way (at most the bounded
        // round trips of realtime_kit.h): a grant that came after it would
        // otherwise undo it.
        if (applied != shared.wantedPriority && !asking) {
            const TThreadPriority wanted = shared.wantedPriority;
            lock.unlock();
            // Rung from the RealtimeKit thread; cancelled before this thread
            // ends, so never after the wake is gone.
            PriorityRequest request =
                applyPriorityToCallingThread(wanted, [this](const realtime_kit::Answer &) { wake.ringChange(); });
            lock.lock();
            shared.schedulingGot = std::move(request.got);
            asking = std::move(request.realtimeKit);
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
            if (shared.armedFor != handOverFrom) wakeAt(handOverFrom);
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
    if (asking) asking->cancel();
}
