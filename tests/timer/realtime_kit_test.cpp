// RealtimeKit's preconditions, checked by the program itself (the daemon
// refuses every failed one alike), and the RLIMIT_RTTIME safety net: a
// real-time thread that spins must be moved back to normal scheduling, never
// take the process down.

#include "tests/support/task_info.h"
#include "timer/realtime_kit.h"
#include "timer/rt_time_safety_net.h"
#include "timer/threaded_timer.h"

#include <QTest>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using realtime_kit::RtTimeLimit;
constexpr std::uint64_t kUnlimited = RtTimeLimit::kUnlimited;

struct LimitCase {
    std::string name;
    RtTimeLimit current;
    std::uint64_t daemonMaxUs;
    RtTimeLimit wanted; // only hardUs, the one too short, when `tooShort`
    bool tooShort;
};

std::ostream &operator<<(std::ostream &out, const LimitCase &c) { return out << c.name; }

class RtTimeLimitCase : public testing::TestWithParam<LimitCase> {};

TEST_P(RtTimeLimitCase, LowersToWhatTheDaemonAcceptsWithAMarginForSigxcpu) {
    const LimitCase &c = GetParam();
    const realtime_kit::RtTimeDecision got = realtime_kit::rtTimeLimitFor(c.current, c.daemonMaxUs);
    EXPECT_EQ(got.hardTooShort, c.tooShort);
    EXPECT_EQ(got.limit.hardUs, c.wanted.hardUs);
    if (c.tooShort) return;
    EXPECT_EQ(got.limit.softUs, c.wanted.softUs);
    // What the daemon checks, and what keeps the process alive.
    EXPECT_LE(got.limit.hardUs, c.daemonMaxUs);
    EXPECT_LT(got.limit.softUs, got.limit.hardUs);
    EXPECT_LE(got.limit.hardUs, c.current.hardUs) << "only ever lowered: raising needs privilege";
    EXPECT_LE(got.limit.softUs, c.current.softUs);
}

const LimitCase kLimitCases[] = {
    // The default of every Linux process: the daemon refuses it as it is.
    {"UnlimitedBecomesTheDaemonsMaximum", {kUnlimited, kUnlimited}, 200'000, {100'000, 200'000}, false},
    {"SoftAloneIsNotEnough", {200'000, kUnlimited}, 200'000, {100'000, 200'000}, false},
    {"HardAboveTheMaximumIsLowered", {400'000, 500'000}, 200'000, {100'000, 200'000}, false},
    {"HardAtTheMaximumKeepsItSoftComesBelow", {200'000, 200'000}, 200'000, {100'000, 200'000}, false},
    {"ShorterLimitsOfTheUserAreKept", {30'000, 100'000}, 200'000, {30'000, 100'000}, false},
    {"SoftEqualToAShortHardGetsItsMargin", {50'000, 50'000}, 200'000, {25'000, 50'000}, false},
    {"ADaemonWithALargerMaximum", {kUnlimited, kUnlimited}, 1'000'000, {500'000, 1'000'000}, false},
    {"AHardLimitTooShortToRunWithIsNotUsed", {10'000, 10'000}, 200'000, {kUnlimited, 10'000}, true},
    {"ADaemonMaximumTooShortToRunWithIsNotUsed", {kUnlimited, kUnlimited}, 5'000, {kUnlimited, 5'000}, true},
    {"JustLongEnough",
     {kUnlimited, kUnlimited},
     realtime_kit::kShortestHardUs,
     {realtime_kit::kShortestHardUs / 2, realtime_kit::kShortestHardUs},
     false},
};

INSTANTIATE_TEST_SUITE_P(Limits, RtTimeLimitCase, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase> &row) { return row.param.name; });

// The kernel route (SCHED_FIFO taken by the thread itself): the soft limit
// made finite and given room below the hard one, the hard limit never
// touched, and no real-time run at all where the hard limit is too short.
struct KernelLimitCase {
    std::string name;
    RtTimeLimit current;
    RtTimeLimit wanted; // only hardUs when `tooShort`
    bool tooShort;
};

std::ostream &operator<<(std::ostream &out, const KernelLimitCase &c) { return out << c.name; }

class KernelRouteLimitCase : public testing::TestWithParam<KernelLimitCase> {};

TEST_P(KernelRouteLimitCase, SoftFiniteBelowTheHardOneWhichStaysAsItIs) {
    const KernelLimitCase &c = GetParam();
    const rt_time_safety_net::KernelRouteDecision got = rt_time_safety_net::kernelRouteLimitFor(c.current);
    EXPECT_EQ(got.hardTooShort, c.tooShort);
    EXPECT_EQ(got.limit.hardUs, c.current.hardUs) << "raising needs privilege; lowering could kill";
    if (c.tooShort) return;
    EXPECT_EQ(got.limit.softUs, c.wanted.softUs);
    EXPECT_LE(got.limit.softUs, c.current.softUs) << "only ever lowered";
    EXPECT_NE(got.limit.softUs, kUnlimited) << "unlimited, the kernel never counts";
    if (c.current.hardUs != kUnlimited) {
        EXPECT_LE(got.limit.softUs, got.limit.hardUs / 2) << "SIGXCPU comes first, with room to demote";
    }
}

const KernelLimitCase kKernelLimitCases[] = {
    // The default: nothing would ever stop a runaway thread.
    {"UnlimitedGetsAFiniteSoftLimit", {kUnlimited, kUnlimited}, {100'000, kUnlimited}, false},
    // From the parent, soft = hard: SIGKILL at the hard limit, no SIGXCPU.
    {"SoftEqualToHardFromTheParentGetsItsMargin", {200'000, 200'000}, {100'000, 200'000}, false},
    {"AShortHardLimitHalvesTheSoftOne", {50'000, 50'000}, {25'000, 50'000}, false},
    {"ALongHardLimitStillDemotesAtTheRoutesPoint", {5'000'000, 10'000'000}, {100'000, 10'000'000}, false},
    {"ShorterSoftLimitsOfTheUserAreKept", {30'000, kUnlimited}, {30'000, kUnlimited}, false},
    // RealtimeKit's route armed first: the kernel route keeps its limit.
    {"RealtimeKitsLimitIsKept", {100'000, 200'000}, {100'000, 200'000}, false},
    // After a SIGXCPU the kernel raises the soft limit by a second.
    {"ASoftLimitRaisedByTheKernelComesBack", {1'100'000, kUnlimited}, {100'000, kUnlimited}, false},
    {"AHardLimitTooShortToRunWithIsNotUsed", {10'000, 10'000}, {kUnlimited, 10'000}, true},
    {"NoTimeAtAll", {0, 0}, {kUnlimited, 0}, true},
    {"JustLongEnough",
     {kUnlimited, rt_time_safety_net::kShortestHardUs},
     {rt_time_safety_net::kShortestHardUs / 2, rt_time_safety_net::kShortestHardUs},
     false},
};

INSTANTIATE_TEST_SUITE_P(KernelRoute, KernelRouteLimitCase, testing::ValuesIn(kKernelLimitCases),
                         [](const testing::TestParamInfo<KernelLimitCase> &row) { return row.param.name; });

// Real-time scheduling for the calling thread the way the program gets it:
// the kernel where permitted, else RealtimeKit (the rtkit test runs this as a
// normal user on a bus of its own). Empty on success, else why not.
std::string makeCallingThreadRealTime() {
    sched_param param{};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return {};
    const realtime_kit::Answer answer = realtime_kit::makeThreadRealtime(gettid(), 10);
    if (answer.outcome == realtime_kit::Outcome::Granted) return {};
    return answer.outcome == realtime_kit::Outcome::Absent ? "no RealtimeKit on the system bus"
                                                           : "RealtimeKit refused: " + answer.daemonMessage;
}

bool callingThreadIsRealTime() {
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

TEST(RtTimeSafetyNet, ASpinningRealTimeThreadIsDemotedAndTheProcessLives) {
    // Soft 50 ms, hard 200 ms (RealtimeKit's stock maximum): without the net
    // the kernel kills the whole process 200 ms into the spin.
    ASSERT_EQ(rt_time_safety_net::arm({50'000, 200'000}), 0);
    // Twice, one thread after the other: the net must hold for the second
    // too (the kernel raises the soft limit at each SIGXCPU).
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("spinning thread " + std::to_string(round));
        std::string why;
        bool wasRealTime = false, demoted = false, seenByNet = false;
        int policyAfter = -1;
        std::thread([&] {
            why = makeCallingThreadRealTime();
            if (!why.empty()) return;
            wasRealTime = callingThreadIsRealTime();
            // A stalled thread: CPU without a single blocking call. Bounded by
            // the wall clock, generously, in case the machine is very busy.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (callingThreadIsRealTime() && std::chrono::steady_clock::now() < giveUp) {}
            demoted = !callingThreadIsRealTime();
            policyAfter = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
            seenByNet = rt_time_safety_net::demoted(gettid());
        }).join();
        if (!why.empty())
            GTEST_SKIP() << "needs real-time scheduling: CAP_SYS_NICE (`sudo make test` runs it) or RealtimeKit ("
                         << why << "); the rtkit test runs this through RealtimeKit";
        EXPECT_TRUE(wasRealTime);
        EXPECT_TRUE(demoted);
        EXPECT_EQ(policyAfter, SCHED_OTHER);
        EXPECT_TRUE(seenByNet) << "the tooltip tells from this";
        // Still here, and the limit is as set: the hard limit would have killed us.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
        EXPECT_EQ(limit.rlim_max, 200'000u);
        EXPECT_EQ(limit.rlim_cur, 50'000u) << "the soft limit is put back for the next thread";
    }
}

// A handler that stalls the main thread while it runs at real-time priority
// (SCHED_FIFO 5 where the kernel allows it, else RealtimeKit's SCHED_RR 5):
// the main thread is demoted, the program lives on, and the timer reports it
// (for the tooltip).
TEST(RtTimeSafetyNet, AStalledMainThreadIsDemotedAndTheTimerReportsIt) {
    ASSERT_EQ(rt_time_safety_net::arm({50'000, 200'000}), 0);
    TThreadedTimer timer;
    timer.setThreadPriority(tpHighest);
    timer.setInterval(2);
    int calls = 0;
    bool wasRealTime = false, demoted = false;
    timer.setOnTimer([&](QObject *) {
        if (++calls != 3) return;
        wasRealTime = callingThreadIsRealTime();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (wasRealTime && callingThreadIsRealTime() && std::chrono::steady_clock::now() < giveUp) {}
        demoted = !callingThreadIsRealTime();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 6; }, 20000)) << "the timer ticks on after the stall";
    if (!wasRealTime)
        GTEST_SKIP() << "needs real-time scheduling: CAP_SYS_NICE (`sudo make test` runs it) or RealtimeKit; "
                        "the rtkit test runs this through RealtimeKit";
    EXPECT_TRUE(demoted);
    EXPECT_TRUE(rt_time_safety_net::demoted(getpid()));
    const TimerScheduling facts = timer.scheduling();
    ASSERT_TRUE(facts.mainThread.has_value());
    EXPECT_TRUE(facts.mainThreadDemoted);
    EXPECT_EQ(facts.rtTimeSoftLimitUs, 50'000u) << "how long it ran";
}

} // namespace
