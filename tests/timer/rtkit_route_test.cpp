// Run by rtkit_test.sh only, as a normal user on a system bus of its own with
// the real RealtimeKit daemon; TREVASK_RTKIT_EXPECT says what that bus offers
// this user: "granted", "refused" or "absent" (no RealtimeKit on the bus). The
// program's own timer asks, judged by the kernel's view of its threads.

#include "timer/threaded_timer.h"
#include "timer/tick_cpu.h"
#include "tests/support/task_info.h"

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

bool startsWith(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

TEST(RealtimeKitRoute, RealTimeTimersTickWithWhatTheBusOffers) {
    const char *expectEnv = std::getenv("TREVASK_RTKIT_EXPECT");
    if (!expectEnv)
        GTEST_SKIP() << "run by rtkit_test.sh, on a system bus of its own";
    const std::string expect = expectEnv;
    ASSERT_FALSE(callingThreadMayRaisePriority()) << "must run as a normal user";
    cpu_set_t maskBefore;
    sched_getaffinity(0, sizeof maskBefore, &maskBefore);

    const auto constructed = std::chrono::steady_clock::now();
    TThreadedTimer timer;
    timer.setThreadPriority(tpHighest);
    timer.setInterval(5);
    const auto configured = std::chrono::steady_clock::now();
    TaskInfo workerDuring, mainDuring, mainInSecondMove;
    cpu_set_t mainMask{}, workerMask{};
    std::string textInSecondMove;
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
            textInSecondMove = timer.scheduling();
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !timer.scheduling().empty(); }, kGenerousMs));
    const auto answered = std::chrono::steady_clock::now();
    // Measured, not judged: the GUI thread never waits for the bus.
    std::printf("timer made and set up on the GUI thread in %.3f ms; worker's scheduling known after %.1f ms\n",
                std::chrono::duration<double, std::milli>(configured - constructed).count(),
                std::chrono::duration<double, std::milli>(answered - constructed).count());
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 10; }, kGenerousMs)) << "the timer ticks whatever the answer";
    timer.setEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 15; }, kGenerousMs));

    const std::string text = timer.scheduling();
    std::printf("scheduling: %s\n", text.c_str());
    if (expect == "granted") {
        EXPECT_TRUE(startsWith(text, "SCHED_RR 10 through RealtimeKit, slack ")) << text;
        EXPECT_EQ(workerDuring.policy, SCHED_RR);
        EXPECT_EQ(workerDuring.rtPriority, 10);
        // Asked by the worker at the first move, below the worker's priority.
        EXPECT_EQ(mainDuring.policy, SCHED_RR);
        EXPECT_EQ(mainDuring.rtPriority, 5);
        // Kept for the next move, and from then on on the worker's CPU.
        EXPECT_EQ(mainInSecondMove.policy, SCHED_RR);
        if constexpr (TickCpu::kKeepsOnOneCpu) {
            EXPECT_EQ(CPU_COUNT(&mainMask), 1);
            EXPECT_TRUE(CPU_EQUAL(&mainMask, &workerMask));
            EXPECT_NE(textInSecondMove.find("; main thread: SCHED_RR 5 through RealtimeKit, on CPU "),
                      std::string::npos)
                << textInSecondMove;
        } else {
            EXPECT_TRUE(CPU_EQUAL(&mainMask, &maskBefore)) << "nobody kept on one CPU";
            EXPECT_NE(textInSecondMove.find("; main thread: SCHED_RR 5 through RealtimeKit, while real-time timers "
                                            "run, not kept on one CPU (a sanitizer build)"),
                      std::string::npos)
                << textInSecondMove;
        }
        // A granted worker can still be given back to normal scheduling.
        timer.setThreadPriority(tpNormal);
        ASSERT_TRUE(QTest::qWaitFor([&] { return timer.scheduling() == "normal"; }, kGenerousMs))
            << timer.scheduling();
        const std::vector<pid_t> workers = timerWorkers();
        ASSERT_EQ(workers.size(), 1u);
        EXPECT_EQ(readTask(workers.front()).policy, SCHED_OTHER);
        // What the daemon demands, set by the program, with the SIGXCPU margin.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
        EXPECT_LE(limit.rlim_max, 200'000u);
        EXPECT_LT(limit.rlim_cur, limit.rlim_max);
    } else {
        const std::string why = expect == "refused" ? "normal: RealtimeKit refused (Operation not permitted)"
                                                    : "normal: no RealtimeKit on the system bus";
        EXPECT_TRUE(startsWith(text, why)) << text;
        EXPECT_EQ(workerDuring.policy, SCHED_OTHER);
        EXPECT_EQ(mainDuring.policy, SCHED_OTHER);
        EXPECT_EQ(mainInSecondMove.policy, SCHED_OTHER);
        EXPECT_EQ(CPU_COUNT(&mainMask), CPU_COUNT(&workerMask)) << "nothing is pinned";
    }
}

} // namespace
