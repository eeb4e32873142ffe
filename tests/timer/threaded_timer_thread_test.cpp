// TThreadedTimer with its real worker thread and the Qt event loop. Timing
// bounds are generous (loaded 2-core CI machines); the one tight bound, the
// gap between a handler's return and the next handler's start never being
// shorter than Interval, is a correctness rule: a wait never ends early.
// Every test runs under a watchdog, so a deadlock fails instead of hanging.

#include "tests/support/task_info.h"
#include "tests/support/used_up_descriptors.h"
#include "timer/threaded_timer.h"
#include "timer/tick_cpu.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTolerance = 500us; // clock reads around the handler, not lateness

// Aborts the test program if it is still alive when the limit passes.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!stopped_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: test still running after %lld s (deadlock?)\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        stopped_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool done_ = false;
    std::thread thread_;
};

void runEventLoopFor(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds (checked every few ms) or `limit`
// passes; returns `done()`.
bool runEventLoopUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(2ms);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Handler calls as the main thread saw them.
struct Call {
    Clock::time_point start;
    Clock::time_point end;
    std::thread::id thread;
};

struct CallLog {
    std::vector<Call> calls;
    int inside = 0;
    int mostInside = 0;

    // Records one call around `body`.
    void record(const std::function<void()> &body) {
        mostInside = std::max(mostInside, ++inside);
        Call call{Clock::now(), {}, std::this_thread::get_id()};
        if (body) body();
        call.end = Clock::now();
        calls.push_back(call);
        --inside;
    }
    int count() const { return static_cast<int>(calls.size()); }
};

int countTasks() { return static_cast<int>(passingTasksOfThisProcess().size()); }

class RealTimer : public testing::Test {
protected:
    Watchdog watchdog_{std::chrono::seconds(90)};
    const std::thread::id mainThread_ = std::this_thread::get_id();
};

// --- Ticks: main thread, no overlap, never early, roughly Interval apart.

struct Cadence {
    const char *name;
    std::uint16_t intervalMs;
    std::chrono::milliseconds handlerBusy; // the main thread is busy this long per tick
};

std::ostream &operator<<(std::ostream &out, const Cadence &c) { return out << c.name; }

class RealTimerCadence : public RealTimer, public testing::WithParamInterface<Cadence> {};

TEST_P(RealTimerCadence, TicksOnTheMainThreadNeverOverlappingNorEarly) {
    const Cadence &c = GetParam();
    CallLog log;
    const Clock::time_point created = Clock::now();
    {
        TThreadedTimer timer;
        timer.setInterval(c.intervalMs);
        timer.setOnTimer([&](QObject *) { log.record([&] { std::this_thread::sleep_for(c.handlerBusy); }); });
        ASSERT_TRUE(runEventLoopUntil([&] { return log.count() > 0; }, 20s));
        runEventLoopFor(600ms);
    } // destroyed before judging: no call may land after this

    const auto interval = std::chrono::milliseconds(c.intervalMs);
    EXPECT_GE(log.calls.front().start - created, 1000ms - kTolerance)
        << "the first wait is 1000 ms from construction, whatever the interval";
    EXPECT_EQ(log.mostInside, 1) << "ticks overlapped";
    for (std::size_t i = 0; i < log.calls.size(); ++i) {
        EXPECT_EQ(log.calls[i].thread, mainThread_) << "call " << i;
        if (i > 0) {
            EXPECT_GE(log.calls[i].start - log.calls[i - 1].end, interval - kTolerance)
                << "call " << i << " began before Interval had passed since the last return";
        }
    }
    // About one tick per Interval + handler time; a quarter of that leaves room
    // for a heavily loaded machine.
    const auto window = 600ms;
    const auto period = interval + c.handlerBusy;
    const auto inWindow = std::count_if(log.calls.begin(), log.calls.end(), [&](const Call &call) {
        return call.start - log.calls.front().start <= window;
    });
    EXPECT_GE(inWindow, window / period / 4) << "of about " << window / period;
}

const Cadence kCadences[] = {
    {"Every10msQuickHandler", 10, 0ms},
    {"Every10msSlowHandlerStretches", 10, 15ms},
    {"Every2msShortHandler", 2, 1ms},
};

INSTANTIATE_TEST_SUITE_P(Cadences, RealTimerCadence, testing::ValuesIn(kCadences),
                         [](const testing::TestParamInfo<Cadence> &row) { return row.param.name; });

// --- Stopping: the last tick, and a full wait after a restart.

struct Stop {
    const char *name;
    // Stops the timer on its second tick, from its own handler, or (if not
    // set) from elsewhere while its third tick is pending.
    std::function<void(TThreadedTimer &)> fromHandler;
    std::function<void(TThreadedTimer &)> restart;
    int expectedCalls;
};

std::ostream &operator<<(std::ostream &out, const Stop &s) { return out << s.name; }

class RealTimerStop : public RealTimer, public testing::WithParamInterface<Stop> {};

TEST_P(RealTimerStop, LastTickThenAFullWaitAfterARestart) {
    const Stop &s = GetParam();
    constexpr std::uint16_t kIntervalMs = 100;
    CallLog log;
    TThreadedTimer timer;
    timer.setInterval(kIntervalMs);
    timer.setOnTimer([&](QObject *) {
        log.record([&] {
            if (log.count() == 1 && s.fromHandler) s.fromHandler(timer);
        });
    });
    ASSERT_TRUE(runEventLoopUntil([&] { return log.count() == 2; }, 20s));
    if (!s.fromHandler) {
        // The main thread is busy well past the next deadline, so the third
        // tick is handed over (written to the event queue) but not delivered.
        std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs) + 300ms);
        timer.setEnabled(false);
    }
    // Longer than the interval: a tick after the last one would show here.
    runEventLoopFor(400ms);
    EXPECT_EQ(log.count(), s.expectedCalls);

    // No wait is in progress any more: the restart waits a full Interval.
    const Clock::time_point restarted = Clock::now();
    s.restart(timer);
    ASSERT_TRUE(runEventLoopUntil([&] { return log.count() == s.expectedCalls + 1; }, 20s));
    EXPECT_GE(log.calls.back().start - restarted, std::chrono::milliseconds(kIntervalMs) - kTolerance);
}

const Stop kStops[] = {
    {"DisabledFromItsHandler", [](TThreadedTimer &t) { t.setEnabled(false); },
     [](TThreadedTimer &t) { t.setEnabled(true); }, 2},
    {"IntervalZeroFromItsHandler", [](TThreadedTimer &t) { t.setInterval(0); },
     [](TThreadedTimer &t) { t.setInterval(100); }, 2},
    {"DisabledElsewhereWhileATickIsPendingGetsItOnce", nullptr, [](TThreadedTimer &t) { t.setEnabled(true); }, 3},
};

INSTANTIATE_TEST_SUITE_P(Stops, RealTimerStop, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<Stop> &row) { return row.param.name; });

// --- Destruction: never deadlocks, no handler after it.

struct Destruction {
    const char *name;
    // Creates and destroys timers; each handler reports through `called`,
    // which counts calls on timers that are already destroyed.
    std::function<void(const std::function<void(TThreadedTimer *)> &called,
                       const std::function<void(TThreadedTimer *)> &destroying)>
        run;
};

std::ostream &operator<<(std::ostream &out, const Destruction &d) { return out << d.name; }

class RealTimerDestruction : public RealTimer, public testing::WithParamInterface<Destruction> {};

TEST_P(RealTimerDestruction, NeverDeadlocksAndNoHandlerRunsAfterIt) {
    std::vector<TThreadedTimer *> destroyed;
    int callsAfterDestruction = 0;
    const auto called = [&](TThreadedTimer *t) {
        if (std::find(destroyed.begin(), destroyed.end(), t) != destroyed.end()) ++callsAfterDestruction;
    };
    const auto destroying = [&](TThreadedTimer *t) { destroyed.push_back(t); };
    const int tasksBefore = countTasks();

    GetParam().run(called, destroying);
    runEventLoopFor(150ms); // anything still queued would be delivered now

    EXPECT_EQ(callsAfterDestruction, 0);
    EXPECT_TRUE(runEventLoopUntil([&] { return timerWorkers().empty(); }, 5s)) << "a worker outlived its timer";
    EXPECT_TRUE(runEventLoopUntil([&] { return countTasks() <= tasksBefore; }, 5s));
}

// A timer ticking every 10 ms that reports its calls; the first tick comes
// about 1 s after construction.
TThreadedTimer *tickingTimer(const std::function<void(TThreadedTimer *)> &called,
                             std::function<void(TThreadedTimer *)> alsoOnTick = nullptr) {
    auto *timer = new TThreadedTimer;
    timer->setInterval(10);
    timer->setOnTimer([timer, called, alsoOnTick](QObject *) {
        called(timer);
        if (alsoOnTick) alsoOnTick(timer);
    });
    return timer;
}

void destroy(TThreadedTimer *timer, const std::function<void(TThreadedTimer *)> &destroying) {
    destroying(timer);
    delete timer;
}

const Destruction kDestructions[] = {
    {"RightAfterConstructionWhileItsWorkerStarts",
     [](auto &called, auto &destroying) { destroy(tickingTimer(called), destroying); }},
    {"WhileStoppedAndItsWorkerWaitsForAChange",
     [](auto &called, auto &destroying) {
         TThreadedTimer *timer = tickingTimer(called);
         timer->setEnabled(false);
         runEventLoopFor(20ms);
         destroy(timer, destroying);
     }},
    {"WhileATickIsPendingAndItsWorkerWaitsForTheHandler",
     [](auto &called, auto &destroying) {
         int ticks = 0;
         TThreadedTimer *timer = tickingTimer(called, [&](TThreadedTimer *) { ++ticks; });
         ASSERT_TRUE(runEventLoopUntil([&] { return ticks > 0; }, 20s));
         std::this_thread::sleep_for(200ms); // the next tick is handed over meanwhile
         destroy(timer, destroying);
     }},
    {"FromInsideItsOwnHandler",
     [](auto &called, auto &destroying) {
         QPointer<TThreadedTimer> timer =
             tickingTimer(called, [&](TThreadedTimer *self) { destroy(self, destroying); });
         ASSERT_TRUE(runEventLoopUntil([&] { return timer.isNull(); }, 20s));
     }},
    {"FromAnotherTimersHandlerWhileItsTickIsPending",
     [](auto &called, auto &destroying) {
         // Both first ticks come 1 s after construction; the killer keeps the
         // main thread busy past the victim's hand-over, often in the same
         // event-loop round, then destroys it.
         QPointer<TThreadedTimer> victim = tickingTimer(called);
         TThreadedTimer *killer = tickingTimer(called, [&](TThreadedTimer *) {
             if (victim) {
                 std::this_thread::sleep_for(100ms);
                 destroy(victim, destroying);
             }
         });
         ASSERT_TRUE(runEventLoopUntil([&] { return victim.isNull(); }, 20s));
         destroy(killer, destroying);
     }},
    {"FromAnotherTimersHandlerDuringANestedEventLoopInItsOwnHandler",
     [](auto &called, auto &destroying) {
         TThreadedTimer *killer = nullptr;
         QPointer<TThreadedTimer> victim = tickingTimer(called, [&](TThreadedTimer *) {
             killer->setEnabled(true); // its first deadline has passed: ticks at once
             runEventLoopFor(300ms);   // killer's handler destroys us in here
         });
         killer = tickingTimer(called, [&](TThreadedTimer *) {
             if (victim) destroy(victim, destroying);
         });
         killer->setEnabled(false);
         ASSERT_TRUE(runEventLoopUntil([&] { return victim.isNull(); }, 20s));
         destroy(killer, destroying);
     }},
    {"ManyTimersWithTicksPendingAtOnce",
     [](auto &called, auto &destroying) {
         std::vector<TThreadedTimer *> timers;
         int ticks = 0;
         for (int i = 0; i < 16; ++i) {
             timers.push_back(tickingTimer(called, [&](TThreadedTimer *) { ++ticks; }));
             timers.back()->setInterval(1);
         }
         ASSERT_TRUE(runEventLoopUntil([&] { return ticks >= 64; }, 20s));
         std::this_thread::sleep_for(20ms);
         for (TThreadedTimer *t : timers) destroy(t, destroying);
     }},
};

INSTANTIATE_TEST_SUITE_P(Destructions, RealTimerDestruction, testing::ValuesIn(kDestructions),
                         [](const testing::TestParamInfo<Destruction> &row) { return row.param.name; });

// --- Threads: one worker per timer, all gone after many lifetimes.

TEST_F(RealTimer, OneWorkerPerTimerAndNoneLeftAfterManyLifetimes) {
    // A joined thread can linger in /proc for a moment, so counts are polled
    // down to the earlier figure rather than compared at once.
    const int tasksBefore = countTasks();
    ASSERT_TRUE(timerWorkers().empty());
    {
        std::vector<std::unique_ptr<TThreadedTimer>> timers;
        for (int i = 0; i < 8; ++i) timers.push_back(std::make_unique<TThreadedTimer>());
        EXPECT_EQ(timerWorkers().size(), 8u);
    }
    EXPECT_TRUE(runEventLoopUntil([&] { return timerWorkers().empty(); }, 5s));

    int calls = 0;
    for (int cycle = 0; cycle < 150; ++cycle) {
        TThreadedTimer ticking;
        ticking.setInterval(1);
        ticking.setOnTimer([&](QObject *) { ++calls; });
        TThreadedTimer stopped;
        stopped.setEnabled(false);
        stopped.setOnTimer([&](QObject *) { ++calls; });
        TThreadedTimer idle; // no handler
        idle.setThreadPriority(cycle % 2 ? tpHighest : tpLowest);
        if (cycle % 10 == 0) runEventLoopFor(2ms);
    }
    EXPECT_EQ(calls, 0) << "no first wait of 1000 ms ended within these lifetimes";
    EXPECT_TRUE(runEventLoopUntil([&] { return countTasks() <= tasksBefore; }, 5s))
        << countTasks() - tasksBefore << " threads left over";
}

// --- Start failure: with no descriptor left a timer is made without its
// worker, says why, and is safe to set up and destroy.

TEST_F(RealTimer, WithoutDescriptorsATimerHasNoWorkerAndSaysWhy) {
#ifdef TREVASK_TYPE_CHECKS_NEED_DESCRIPTORS
    GTEST_SKIP() << "the undefined-behaviour sanitizer needs descriptors of its own";
#endif
    UsedUpDescriptors descriptors;
    ASSERT_TRUE(descriptors.usedUp());

    std::unique_ptr<TThreadedTimer> inert;
    EXPECT_NO_THROW(inert = std::make_unique<TThreadedTimer>());
    TimerStartFailure failure;
    const std::unique_ptr<TThreadedTimer> made = TThreadedTimer::create(nullptr, failure);

    ASSERT_TRUE(descriptors.giveBack());
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(failure.resource, TimerStartFailure::Resource::Eventfd);
    EXPECT_EQ(failure.error, EMFILE);
    ASSERT_NE(inert, nullptr);
    EXPECT_EQ(inert->startFailure().resource, TimerStartFailure::Resource::Eventfd);
    EXPECT_EQ(inert->startFailure().error, EMFILE);
    EXPECT_TRUE(timerWorkers().empty());

    // Set up like any timer (a real-time one takes no hold of the tick CPU).
    inert->setInterval(1);
    inert->setThreadPriority(tpHighest);
    inert->setOnTimer([](QObject *) {});
    EXPECT_FALSE(inert->scheduling().worker.has_value()) << "no worker to schedule";
    EXPECT_EQ(TickCpu::cpu(), -1);
    inert.reset();

    // Descriptors back: timers are made whole again.
    const std::unique_ptr<TThreadedTimer> whole = TThreadedTimer::create(nullptr, failure);
    ASSERT_NE(whole, nullptr);
    EXPECT_FALSE(failure.failed());
    EXPECT_FALSE(whole->startFailure().failed());
}

// --- Wake-ups: a worker sleeps once a tick. Each wake-up of an idle CPU is
// dear on a virtual machine, so the main thread sets the end of the next
// wait at the handler's return instead of waking the worker to start it, and
// a setting that changes nothing wakes nobody.

TEST_F(RealTimer, WorkerSleepsOnceATick) {
    for (const TThreadPriority priority : {tpNormal, tpHighest}) {
        SCOPED_TRACE(priority == tpNormal ? "tpNormal" : "tpHighest");
        int calls = 0;
        TThreadedTimer timer;
        timer.setThreadPriority(priority);
        timer.setInterval(2);
        timer.setOnTimer([&](QObject *) {
            ++calls;
            // Settings that change nothing leave the worker asleep.
            timer.setInterval(2);
            timer.setEnabled(true);
        });
        ASSERT_TRUE(runEventLoopUntil([&] { return calls >= 5; }, 10s));
        const std::vector<pid_t> workers = timerWorkers();
        ASSERT_EQ(workers.size(), 1u);
        const long sleptBefore = readTask(workers[0]).voluntarySwitches;
        const int callsBefore = calls;
        ASSERT_TRUE(runEventLoopUntil([&] { return calls >= callsBefore + 100; }, 30s));
        timer.setEnabled(false);
        const long slept = readTask(workers[0]).voluntarySwitches - sleptBefore;
        const int ticks = calls - callsBefore;
        ASSERT_GE(sleptBefore, 0) << "no voluntary_ctxt_switches in /proc";
        // Once a tick, plus the odd wait for the lock while the main thread
        // holds it; two a tick would be a wake-up at every handler's return.
        EXPECT_LE(slept, ticks + ticks / 4) << slept << " sleeps in " << ticks << " ticks";
    }
}

// --- Priority: applied by the worker itself, as the kernel reports.

// The worker at plain normal scheduling, as a tpNormal request leaves it.
bool plainNormal(const TimerScheduling &facts) {
    return facts.worker && facts.worker->route == SchedulingRoute::Normal &&
           facts.worker->fallback == AppliedPriority::Fallback::None && facts.worker->kernelError == 0 &&
           facts.worker->niceError == 0 && facts.worker->slackError == 0 && !facts.mainThread;
}

TEST_F(RealTimer, WorkerAppliesPriorityChangesWhileTicking) {
    CallLog log;
    TThreadedTimer timer;
    timer.setInterval(10);
    timer.setOnTimer([&](QObject *) { log.record(nullptr); });
    EXPECT_FALSE(timer.handOverIfDue()) << "test-mode steps do nothing on a real timer";
    EXPECT_FALSE(timer.deliver());

    ASSERT_TRUE(runEventLoopUntil([&] { return plainNormal(timer.scheduling()); }, 10s));
    ASSERT_TRUE(runEventLoopUntil([&] { return timerWorkers().size() == 1; }, 5s));
    const pid_t worker = timerWorkers().front();
    EXPECT_EQ(readTask(worker).policy, SCHED_OTHER);

    timer.setThreadPriority(tpTimeCritical);
    EXPECT_EQ(timer.ThreadPriority(), tpTimeCritical);
    const bool mayRaise = callingThreadMayRaisePriority();
    // What the worker reports once it has applied the new priority.
    const auto appliedCritical = [&] {
        const std::optional<AppliedPriority> got = timer.scheduling().worker;
        if (!got) return false;
        if (mayRaise) return got->route == SchedulingRoute::Kernel && got->rtPriority == 20;
        return got->fallback == AppliedPriority::Fallback::RealtimeKitAbsent;
    };
    ASSERT_TRUE(runEventLoopUntil(appliedCritical, 10s));
    EXPECT_TRUE(timer.scheduling().mainThread.has_value()) << "a real-time timer reports the main thread too";
    const TaskInfo critical = readTask(worker);
    if (mayRaise) {
        EXPECT_EQ(critical.policy, SCHED_FIFO);
        EXPECT_EQ(critical.rtPriority, 20);
        // While a real-time timer runs, the main thread runs its handlers at
        // real-time priority too, below the worker's.
        EXPECT_EQ(readTask(getpid()).policy, SCHED_FIFO);
        EXPECT_LT(readTask(getpid()).rtPriority, critical.rtPriority);
    } else {
        EXPECT_EQ(critical.policy, SCHED_OTHER);
        EXPECT_EQ(readTask(getpid()).policy, SCHED_OTHER);
    }

    const int before = log.count();
    ASSERT_TRUE(runEventLoopUntil([&] { return log.count() >= before + 5; }, 20s))
        << "the timer keeps ticking after a priority change";
    EXPECT_EQ(log.calls.back().thread, mainThread_);

    timer.setThreadPriority(tpNormal);
    ASSERT_TRUE(runEventLoopUntil([&] { return plainNormal(timer.scheduling()); }, 10s));
    EXPECT_EQ(readTask(worker).policy, SCHED_OTHER);
    EXPECT_EQ(readTask(getpid()).policy, SCHED_OTHER) << "the main thread is given back";
}

// --- Measurement, not a test: run with --gtest_also_run_disabled_tests.
// Lateness = handler start - (previous handler return + Interval).

void printPercentiles(const std::string &what, std::vector<double> lateUs) {
    std::sort(lateUs.begin(), lateUs.end());
    const auto at = [&](double q) {
        return lateUs[static_cast<std::size_t>(q * static_cast<double>(lateUs.size() - 1))];
    };
    std::printf("lateness at 10 ms, %s, %zu ticks: min %.1f  p50 %.1f  p90 %.1f  p99 %.1f"
                "  max %.1f us\n",
                what.c_str(), lateUs.size(), lateUs.front(), at(0.5), at(0.9), at(0.99), lateUs.back());
}

// How a priority was applied, for the report's lines.
std::string routeOf(const std::optional<AppliedPriority> &got) {
    if (!got) return "unknown";
    switch (got->route) {
    case SchedulingRoute::Kernel: return "SCHED_FIFO " + std::to_string(got->rtPriority);
    case SchedulingRoute::RealtimeKit: return "SCHED_RR " + std::to_string(got->rtPriority);
    case SchedulingRoute::Normal: break;
    }
    return "normal";
}

void reportLateness(TThreadPriority priority, int ticks) {
    CallLog log;
    std::string scheduling;
    {
        TThreadedTimer timer;
        timer.setThreadPriority(priority);
        timer.setEnabled(false);
        timer.setInterval(10);
        timer.setOnTimer([&](QObject *) { log.record(nullptr); });
        runEventLoopFor(1000ms); // the first wait, 1 s from construction, has passed
        timer.setEnabled(true);
        runEventLoopUntil([&] { return log.count() >= ticks + 1; }, 120s);
        scheduling = routeOf(timer.scheduling().worker);
    }
    std::vector<double> lateUs;
    for (std::size_t i = 1; i < log.calls.size(); ++i)
        lateUs.push_back(
            std::chrono::duration<double, std::micro>(log.calls[i].start - (log.calls[i - 1].end + 10ms)).count());
    printPercentiles("timer, worker " + scheduling, lateUs);
}

// The worker's own part: the same wait (condition variable, absolute steady
// deadline) on a bare thread, without the hand-over to the main thread.
void reportBareWaitLateness(TThreadPriority priority, int waits) {
    std::vector<double> lateUs;
    std::string scheduling;
    std::thread([&] {
        scheduling = routeOf(applyPriorityToCallingThread(priority).got);
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        for (int i = 0; i < waits; ++i) {
            const Clock::time_point deadline = Clock::now() + 10ms;
            while (never.wait_until(lock, deadline) != std::cv_status::timeout) {}
            lateUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
        }
    }).join();
    printPercentiles("bare wait, " + scheduling, lateUs);
}

TEST_F(RealTimer, DISABLED_ReportLatenessAt10ms) {
    for (TThreadPriority priority : {tpNormal, tpTimeCritical}) {
        reportLateness(priority, 1000);
        reportBareWaitLateness(priority, 1000);
    }
}

} // namespace
