// Run by rtkit_test.sh only, as a normal user on a system bus of its own with
// the real RealtimeKit daemon; TREVASK_RTKIT_EXPECT says what that bus offers
// this user: "granted", "refused" or "absent" (no RealtimeKit on the bus). The
// program's own timer asks, judged by the kernel's view of its threads.

#include "tests/support/task_info.h"
#include "timer/threaded_timer.h"
#include "timer/tick_cpu.h"

#include <QTest>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kGenerousMs = 20000;

// The worker back at plain normal scheduling, as a tpNormal request leaves it.
bool plainNormal(const TimerScheduling &facts) {
    return facts.worker && facts.worker->route == SchedulingRoute::Normal &&
           facts.worker->fallback == AppliedPriority::Fallback::None && !facts.mainThread;
}

// The worker's request has RealtimeKit's answer (or needed none).
bool answered(const TimerScheduling &facts) {
    return facts.worker && facts.worker->fallback != AppliedPriority::Fallback::RealtimeKitAsking;
}

TEST(RealtimeKitRoute, RealTimeTimersTickWithWhatTheBusOffers) {
    const char *expectEnv = std::getenv("TREVASK_RTKIT_EXPECT");
    if (!expectEnv) GTEST_SKIP() << "run by rtkit_test.sh, on a system bus of its own";
    const std::string expect = expectEnv;
    ASSERT_FALSE(callingThreadMayRaisePriority()) << "must run as a normal user";
    cpu_set_t maskBefore;
    sched_getaffinity(0, sizeof maskBefore, &maskBefore);

    // As the window does at its first activation: the main thread's grant
    // is asked now, so the first move already has it.
    TickCpu::prepareMainThread();
    const auto constructed = std::chrono::steady_clock::now();
    TThreadedTimer timer;
    timer.setThreadPriority(tpHighest);
    timer.setInterval(5);
    const auto configured = std::chrono::steady_clock::now();
    TaskInfo workerDuring, mainDuring, mainInSecondMove;
    cpu_set_t mainMask{}, workerMask{};
    TimerScheduling inSecondMove;
    int calls = 0;
    timer.setOnTimer([&](QObject *) {
        ++calls;
        const std::vector<pid_t> workers = timerWorkers();
        ASSERT_EQ(workers.size(), 1u);
        if (calls == 5) {
            workerDuring = readTask(workers.front());
            mainDuring = readTask(getpid());
        } else if (calls == 10) {
            timer.setEnabled(false); // the end of a move: the next one starts afresh
        } else if (calls == 15) {
            mainInSecondMove = readTask(getpid());
            sched_getaffinity(getpid(), sizeof mainMask, &mainMask);
            sched_getaffinity(workers.front(), sizeof workerMask, &workerMask);
            inSecondMove = timer.scheduling();
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered(timer.scheduling()); }, kGenerousMs));
    const auto answered = std::chrono::steady_clock::now();
    // Measured, not judged: the GUI thread never waits for the bus.
    std::printf("timer made and set up on the GUI thread in %.3f ms; worker's scheduling known after %.1f ms\n",
                std::chrono::duration<double, std::milli>(configured - constructed).count(),
                std::chrono::duration<double, std::milli>(answered - constructed).count());
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 10; }, kGenerousMs)) << "the timer ticks whatever the answer";
    timer.setEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 15; }, kGenerousMs));

    const TimerScheduling facts = timer.scheduling();
    ASSERT_TRUE(facts.worker.has_value());
    const AppliedPriority &worker = *facts.worker;
    std::printf("worker: route %d, priority %d, fallback %d, RealtimeKit refusal %d (%s)\n",
                static_cast<int>(worker.route), worker.rtPriority, static_cast<int>(worker.fallback),
                static_cast<int>(worker.realtimeKit.refusal), worker.realtimeKit.daemonMessage.c_str());
    if (expect == "granted") {
        EXPECT_EQ(worker.route, SchedulingRoute::RealtimeKit);
        EXPECT_EQ(worker.rtPriority, 10);
        EXPECT_EQ(worker.slackAskedNs, 1u);
        EXPECT_EQ(worker.slackError, 0);
        EXPECT_EQ(workerDuring.policy, SCHED_RR);
        EXPECT_EQ(workerDuring.rtPriority, 10);
        // Asked by the worker at the first move, below the worker's priority.
        EXPECT_EQ(mainDuring.policy, SCHED_RR);
        EXPECT_EQ(mainDuring.rtPriority, 5);
        // Kept for the next move, and from then on on the worker's CPU.
        EXPECT_EQ(mainInSecondMove.policy, SCHED_RR);
        ASSERT_TRUE(inSecondMove.mainThread.has_value());
        const MainThreadScheduling &mainThread = *inSecondMove.mainThread;
        EXPECT_EQ(mainThread.route, SchedulingRoute::RealtimeKit);
        EXPECT_EQ(mainThread.priority, 5);
        if constexpr (TickCpu::kKeepsOnOneCpu) {
            EXPECT_EQ(CPU_COUNT(&mainMask), 1);
            EXPECT_TRUE(CPU_EQUAL(&mainMask, &workerMask));
            EXPECT_EQ(mainThread.pinError, 0);
            EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(mainThread.cpu), &mainMask)) << mainThread.cpu;
        } else {
            EXPECT_TRUE(CPU_EQUAL(&mainMask, &maskBefore)) << "nobody kept on one CPU";
            EXPECT_TRUE(mainThread.pinnedNowhereInThisBuild);
        }
        // A granted worker can still be given back to normal scheduling.
        timer.setThreadPriority(tpNormal);
        ASSERT_TRUE(QTest::qWaitFor([&] { return plainNormal(timer.scheduling()); }, kGenerousMs));
        const std::vector<pid_t> workers = timerWorkers();
        ASSERT_EQ(workers.size(), 1u);
        EXPECT_EQ(readTask(workers.front()).policy, SCHED_OTHER);
        // What the daemon demands, set by the program, with the SIGXCPU margin.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
        EXPECT_LE(limit.rlim_max, 200'000u);
        EXPECT_LT(limit.rlim_cur, limit.rlim_max);
    } else {
        EXPECT_EQ(worker.route, SchedulingRoute::Normal);
        if (expect == "refused") {
            EXPECT_EQ(worker.fallback, AppliedPriority::Fallback::RealtimeKitRefused);
            EXPECT_EQ(worker.realtimeKit.refusal, realtime_kit::Refusal::Daemon);
            EXPECT_EQ(worker.realtimeKit.daemonMessage, "Operation not permitted");
        } else {
            EXPECT_EQ(worker.fallback, AppliedPriority::Fallback::RealtimeKitAbsent);
        }
        EXPECT_EQ(workerDuring.policy, SCHED_OTHER);
        EXPECT_EQ(mainDuring.policy, SCHED_OTHER);
        EXPECT_EQ(mainInSecondMove.policy, SCHED_OTHER);
        EXPECT_EQ(CPU_COUNT(&mainMask), CPU_COUNT(&workerMask)) << "nothing is pinned";
    }
}

} // namespace
