// TThreadedTimer with its real worker thread, for what test mode cannot show:
// the real clock (a real-time timer hands its ticks over early, yet its
// handler must never start sooner than Interval after the previous return)
// and what the kernel applied to the worker and the main thread (judged by
// the kernel's view of the threads). Timing bounds are one-sided rules or
// generous waits: CI machines are shared.

#include "tests/support/task_info.h"
#include "timer/threaded_timer.h"
#include "timer/tick_cpu.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kGenerousMs = 20000;

struct RecordingObserver final : TickObserver {
    std::vector<TickTimes> ticks;
    void tickObserved(TThreadedTimer &, const TickTimes &times) override { ticks.push_back(times); }
};

cpu_set_t cpusOf(pid_t tid) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    EXPECT_EQ(sched_getaffinity(tid, sizeof mask, &mask), 0);
    return mask;
}

TEST(RealTimeTimer, HandlerNeverStartsSoonerThanIntervalAfterThePreviousReturn) {
    TThreadedTimer timer;
    timer.setThreadPriority(tpHighest); // early hand-over, with or without the privilege
    timer.setInterval(3);
    RecordingObserver observer;
    timer.setTickObserver(&observer);
    constexpr int kTicks = 60;
    int calls = 0;
    // A plain event loop, as the program runs: the main thread is ready for
    // each tick (QTest's waits sleep between event checks).
    QEventLoop loop;
    QTimer::singleShot(kGenerousMs, &loop, &QEventLoop::quit);
    timer.setOnTimer([&](QObject *) {
        // Handler time of varying length, as a real handler has.
        const auto busyUntil = TickSchedule::Clock::now() + std::chrono::microseconds(37 * (calls % 5));
        while (TickSchedule::Clock::now() < busyUntil) {}
        if (++calls == kTicks) {
            timer.setEnabled(false);
            QTimer::singleShot(30, &loop, &QEventLoop::quit); // time for a tick that must not come
        }
    });
    loop.exec();
    EXPECT_EQ(calls, kTicks) << "all ticks, and none after the handler disabled its timer";

    ASSERT_EQ(observer.ticks.size(), static_cast<std::size_t>(kTicks));

    for (std::size_t i = 0; i < observer.ticks.size(); ++i) {
        const TickTimes &t = observer.ticks[i];
        SCOPED_TRACE("tick " + std::to_string(i));
        EXPECT_LE(t.workerWoke, t.mainThreadTookUp);
        EXPECT_LE(t.mainThreadTookUp, t.handlerStarted);
        EXPECT_LE(t.handlerStarted, t.handlerReturned);
        if (i > 0) {
            EXPECT_GE(t.handlerStarted - observer.ticks[i - 1].handlerReturned, 3ms);
        }
    }
}

TEST(RealTimeTimer, MainThreadSharesTheWorkersCpuAtRealTimePriorityOnlyWhileItRuns) {
    if (!callingThreadMayRaisePriority())
        GTEST_SKIP() << "needs CAP_SYS_NICE (`sudo make test` runs it); the unprivileged case is the next test";
    const pid_t mainThread = gettid();
    const TaskInfo mainBefore = readTask(mainThread);
    const cpu_set_t mainMaskBefore = cpusOf(mainThread);

    TThreadedTimer timer;
    timer.setThreadPriority(tpHighest);
    timer.setEnabled(false);
    timer.setInterval(2);
    TaskInfo mainDuring, workerDuring;
    cpu_set_t mainMaskDuring{}, workerMaskDuring{};
    pid_t worker = -1;
    int calls = 0;
    timer.setOnTimer([&](QObject *) {
        if (++calls != 3) return;
        const std::vector<pid_t> workers = timerWorkers();
        ASSERT_EQ(workers.size(), 1u);
        worker = workers.front();
        mainDuring = readTask(mainThread);
        workerDuring = readTask(worker);
        mainMaskDuring = cpusOf(mainThread);
        workerMaskDuring = cpusOf(worker);
        timer.setEnabled(false);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return timer.scheduling().worker.has_value(); }, kGenerousMs));
    EXPECT_EQ(readTask(mainThread).policy, mainBefore.policy) << "nothing is raised before the timer runs";

    timer.setEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 3; }, kGenerousMs));
    EXPECT_EQ(mainDuring.policy, SCHED_FIFO);
    EXPECT_EQ(mainDuring.rtPriority, TickCpu::kMainThreadFifoPriority);
    EXPECT_EQ(workerDuring.policy, SCHED_FIFO);
    EXPECT_GT(workerDuring.rtPriority, mainDuring.rtPriority) << "a worker's wake-up must preempt the main thread";
    const std::optional<MainThreadScheduling> reported = timer.scheduling().mainThread;
    ASSERT_TRUE(reported.has_value());
    EXPECT_TRUE(reported->held);
    EXPECT_EQ(reported->route, SchedulingRoute::Kernel);
    EXPECT_EQ(reported->priority, TickCpu::kMainThreadFifoPriority);
    if constexpr (TickCpu::kKeepsOnOneCpu) {
        EXPECT_EQ(CPU_COUNT(&mainMaskDuring), 1);
        EXPECT_TRUE(CPU_EQUAL(&workerMaskDuring, &mainMaskDuring));
        EXPECT_EQ(reported->pinError, 0);
        EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(reported->cpu), &mainMaskDuring)) << reported->cpu;
    } else {
        EXPECT_TRUE(CPU_EQUAL(&mainMaskDuring, &mainMaskBefore)) << "nobody kept on one CPU";
        EXPECT_TRUE(CPU_EQUAL(&workerMaskDuring, &mainMaskBefore));
        EXPECT_TRUE(reported->pinnedNowhereInThisBuild);
    }

    // Stopped by its own handler: the main thread gets its own scheduling back
    // at once, the worker its CPUs at its next wake-up (none is spent on that
    // alone), which the next change brings.
    const TaskInfo mainAfter = readTask(mainThread);
    const cpu_set_t mainMaskAfter = cpusOf(mainThread);
    EXPECT_EQ(mainAfter.policy, mainBefore.policy);
    EXPECT_EQ(mainAfter.rtPriority, mainBefore.rtPriority);
    EXPECT_TRUE(CPU_EQUAL(&mainMaskAfter, &mainMaskBefore));
    timer.setThreadPriority(tpTimeCritical);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const cpu_set_t workerMask = cpusOf(worker);
            return CPU_EQUAL(&workerMask, &mainMaskBefore);
        },
        kGenerousMs));
}

// What a normal user gets on a machine without RealtimeKit (the test main
// points the system bus nowhere): the timer still ticks, nothing is pinned
// (a normal-priority main thread is better left free to leave a busy CPU),
// and the timer reports why.
TEST(RealTimeTimer, WithoutPrivilegeOrRealtimeKitTicksAtNormalPriorityWithNothingPinned) {
    ASSERT_TRUE(makeCallingThreadUnprivileged()); // the worker, created after this, inherits it
    const pid_t mainThread = gettid();
    const cpu_set_t mainMaskBefore = cpusOf(mainThread);

    TThreadedTimer timer;
    timer.setThreadPriority(tpHighest);
    timer.setInterval(2);
    TaskInfo mainDuring, workerDuring;
    cpu_set_t mainMaskDuring{}, workerMaskDuring{};
    int calls = 0;
    timer.setOnTimer([&](QObject *) {
        if (++calls != 3) return;
        const std::vector<pid_t> workers = timerWorkers();
        ASSERT_EQ(workers.size(), 1u);
        mainDuring = readTask(mainThread);
        workerDuring = readTask(workers.front());
        mainMaskDuring = cpusOf(mainThread);
        workerMaskDuring = cpusOf(workers.front());
        timer.setEnabled(false);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 3; }, kGenerousMs));
    EXPECT_EQ(mainDuring.policy, SCHED_OTHER);
    EXPECT_EQ(workerDuring.policy, SCHED_OTHER);
    EXPECT_EQ(workerDuring.nice, 0);
    EXPECT_TRUE(CPU_EQUAL(&mainMaskDuring, &mainMaskBefore)) << "the main thread is not pinned";
    EXPECT_TRUE(CPU_EQUAL(&workerMaskDuring, &mainMaskBefore)) << "nor is the worker";
    const TimerScheduling facts = timer.scheduling();
    ASSERT_TRUE(facts.worker.has_value());
    EXPECT_EQ(facts.worker->route, SchedulingRoute::Normal);
    EXPECT_EQ(facts.worker->fallback, AppliedPriority::Fallback::RealtimeKitAbsent);
    EXPECT_EQ(facts.worker->slackAskedNs, 1u);
    EXPECT_EQ(facts.worker->slackError, 0);
    ASSERT_TRUE(facts.mainThread.has_value());
    EXPECT_TRUE(facts.mainThread->held);
    EXPECT_EQ(facts.mainThread->route, SchedulingRoute::Normal);
    EXPECT_EQ(facts.mainThread->raiseError, EPERM);
    EXPECT_FALSE(facts.mainThread->realtimeKitGrantedSince);
}

} // namespace
