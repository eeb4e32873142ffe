// Run by realtime_start_test.sh only, in a process started the way a
// launcher may start the program (SIGXCPU blocked, an RLIMIT_RTTIME or
// RLIMIT_RTPRIO of the parent's, as root or as a user), and begun as the
// program's main() begins. A thread that stalls at real-time priority, on
// whichever kernel route the process has, must be demoted and the process
// live; judged by the kernel's view of the thread and by the process still
// being here to report it.
//
// TREVASK_PROBE_EXPECT: "realtime" (the kernel allows SCHED_FIFO here) or
// "too-short" (the inherited hard RLIMIT_RTTIME is too short to run with);
// unset, a case without real-time scheduling is skipped with the reason.
// TREVASK_PROBE_START=program: also the program's start-up step (root's
// rtprio limit raised, then every capability dropped), so that the rtprio
// route is the only one left.

#include "ports/startup_grant.h"
#include "tests/support/task_info.h"
#include "timer/rt_time_safety_net.h"
#include "timer/thread_priority.h"
#include "timer/threaded_timer.h"
#include "window/process_start.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string expected() {
    const char *expect = std::getenv("TREVASK_PROBE_EXPECT");
    return expect != nullptr ? expect : "";
}

bool callingThreadIsRealTime() {
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// Whether thread `tid` blocks SIGXCPU, from the kernel's SigBlk mask.
bool blocksSigxcpu(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGXCPU - 1) & 1u) != 0;
    return true;
}

// CPU without a single blocking call, until the thread is no longer
// real-time. Bounded by the wall clock, generously, for a very busy machine.
void stall() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (callingThreadIsRealTime() && std::chrono::steady_clock::now() < giveUp) {}
}

std::string why(const AppliedPriority &got) {
    rlimit rtprio{};
    getrlimit(RLIMIT_RTPRIO, &rtprio);
    return "route " + std::to_string(static_cast<int>(got.route)) + ", fallback " +
           std::to_string(static_cast<int>(got.fallback)) + ", " + std::strerror(got.kernelError) +
           ", soft RLIMIT_RTPRIO " + std::to_string(rtprio.rlim_cur);
}

TEST(RealtimeStart, AStallingTimerThreadIsDemotedAndTheProcessLives) {
    const rt_time_safety_net::RtTimeLimit inherited = rt_time_safety_net::currentLimit();
    AppliedPriority got;
    TaskInfo during, after;
    bool blockedWhileRealTime = true, seenByNet = false;
    std::thread([&] {
        // Applied as a timer's worker applies it.
        got = applyPriorityToCallingThread(tpHighest).got;
        during = readTask(gettid());
        if (got.route != SchedulingRoute::Kernel) return;
        blockedWhileRealTime = blocksSigxcpu(gettid());
        stall();
        after = readTask(gettid());
        seenByNet = rt_time_safety_net::demoted(gettid());
    }).join();
    if (expected() == "too-short") {
        EXPECT_EQ(got.route, SchedulingRoute::Normal);
        EXPECT_EQ(got.fallback, AppliedPriority::Fallback::RtTimeTooShort);
        EXPECT_EQ(got.rtTimeHardUs, inherited.hardUs);
        EXPECT_EQ(during.policy, SCHED_OTHER) << "left again at once";
        return;
    }
    if (got.route != SchedulingRoute::Kernel) {
        if (expected() == "realtime") FAIL() << "the kernel route was expected here: " << why(got);
        GTEST_SKIP() << "no kernel route to real-time scheduling here (" << why(got) << ")";
    }
    EXPECT_EQ(during.policy, SCHED_FIFO);
    EXPECT_EQ(during.rtPriority, 10);
    EXPECT_FALSE(blockedWhileRealTime) << "the thread itself takes SIGXCPU";
    EXPECT_EQ(after.policy, SCHED_OTHER) << "demoted, not left spinning at real-time priority";
    EXPECT_TRUE(seenByNet) << "the tooltip tells from this";
    // The soft limit finite and below the hard one: SIGXCPU first, always.
    const rt_time_safety_net::RtTimeLimit now = rt_time_safety_net::currentLimit();
    EXPECT_LE(now.softUs, rt_time_safety_net::kKernelRouteSoftUs);
    EXPECT_LE(now.softUs, inherited.softUs);
    EXPECT_EQ(now.hardUs, inherited.hardUs) << "the hard limit is the parent's, never raised or lowered";
    if (now.hardUs != rt_time_safety_net::RtTimeLimit::kUnlimited) {
        EXPECT_LE(now.softUs, now.hardUs / 2);
    }
}

// The main thread, raised by a real-time timer's hold, stalls in a handler.
TEST(RealtimeStart, AStalledMainThreadIsDemotedAndTheTimerTicksOn) {
    TThreadedTimer timer;
    timer.setThreadPriority(tpHighest);
    timer.setInterval(2);
    int calls = 0;
    bool wasRealTime = false, blockedWhileRealTime = true;
    TaskInfo after;
    timer.setOnTimer([&](QObject *) {
        if (++calls != 3) return;
        wasRealTime = callingThreadIsRealTime();
        if (!wasRealTime) return;
        blockedWhileRealTime = blocksSigxcpu(gettid());
        stall();
        after = readTask(gettid());
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 6; }, 30000)) << "the timer ticks on after the stall";
    const TimerScheduling facts = timer.scheduling();
    ASSERT_TRUE(facts.mainThread.has_value());
    if (expected() == "too-short") {
        EXPECT_FALSE(wasRealTime);
        EXPECT_TRUE(facts.mainThread->rtTimeTooShort);
        return;
    }
    if (!wasRealTime) {
        if (expected() == "realtime")
            FAIL() << "the main thread was expected to be raised; errno " << facts.mainThread->raiseError;
        GTEST_SKIP() << "the main thread is not raised here (errno " << facts.mainThread->raiseError << ")";
    }
    EXPECT_EQ(facts.mainThread->route, SchedulingRoute::Kernel);
    EXPECT_FALSE(blockedWhileRealTime);
    EXPECT_EQ(after.policy, SCHED_OTHER);
    EXPECT_TRUE(facts.mainThreadDemoted);
}

} // namespace

int main(int argc, char **argv) {
    // As the program's main() begins (window/main.cpp).
    const ProcessStart process = prepareProcessStart();
    if (process.problem != ProcessStartProblem::none) {
        std::fprintf(stderr, "realtime_start_probe: the process start was refused (%d)\n",
                     static_cast<int>(process.problem));
        return 1;
    }
    const char *start = std::getenv("TREVASK_PROBE_START");
    if (start != nullptr && std::strcmp(start, "program") == 0) {
        raiseRootRealTimePriorityLimit();
        // Root's step up to the grant and on from it, with this machine's
        // ports never asked for.
        const StartupGrant grant = takeStartupGrant(
            "/proc/sys/dev/parport", [](std::uint16_t, std::unique_ptr<DirectIoPort> &, DirectIoPort::Grant) {
                return PortResult::refusedWith(ENOSYS);
            });
        if (!grant.capabilitiesLeft.none()) {
            std::fprintf(stderr, "realtime_start_probe: capabilities left after the start-up step\n");
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    // No host bus: RealtimeKit stays out of it, the kernel's routes alone.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/trevask-test/system_bus_socket");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
