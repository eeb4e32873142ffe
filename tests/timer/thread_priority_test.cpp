// Each priority applied to a fresh thread, judged by the kernel's view of
// that thread (/proc) and its timer slack (read back with prctl), and what
// the request reports of it. The
// unprivileged rows run for everyone: a privileged run drops its privilege
// first, so they show what a normal user gets. There is no system bus here
// (the test main points it nowhere), so RealtimeKit is absent; what it
// grants is the rtkit test's part.

#include "tests/support/task_info.h"
#include "timer/thread_priority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Privilege { Any, Needed, None };

using Route = SchedulingRoute;
using Fallback = AppliedPriority::Fallback;

// What the last request reports of itself.
struct Reported {
    Route route;
    Fallback fallback;
    int niceAsked; // normal scheduling only
    int niceError;
};

struct PriorityCase {
    std::string name;
    std::vector<TThreadPriority> applied; // in order; the last one is judged
    Privilege privilege;
    Reported reported;
    int policy;
    int rtPriority;
    int nice;
    bool tightSlack; // at most 1 ns (none at all for real-time threads on
                     // recent kernels); otherwise the thread's default slack
};

std::ostream &operator<<(std::ostream &out, const PriorityCase &c) { return out << c.name; }

class ThreadPriorityCase : public testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadPriorityCase, IsWhatTheKernelApplied) {
    const PriorityCase &c = GetParam();
    // The table gives absolute nice values, as seen from a process at nice 0.
    if (getpriority(PRIO_PROCESS, 0) != 0) GTEST_SKIP() << "the test process runs at another nice value";
    const bool privileged = callingThreadMayRaisePriority();
    if (c.privilege == Privilege::Needed && !privileged)
        GTEST_SKIP() << "needs CAP_SYS_NICE (`sudo make test` runs it) to start from";

    // A new thread's default slack is its creator's slack at creation.
    const auto inheritedSlack = static_cast<long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    AppliedPriority got;
    TaskInfo task;
    long slack = -1;
    bool dropped = true;
    std::optional<Fallback> asked; // what the request said before RealtimeKit's answer
    std::thread([&] {
        if (c.privilege == Privilege::None) dropped = makeCallingThreadUnprivileged();
        for (TThreadPriority p : c.applied) {
            PriorityRequest request = applyPriorityToCallingThread(p);
            got = request.got;
            if (!request.realtimeKit) continue;
            // Asked on the RealtimeKit thread: this one never waited for it.
            asked = got.fallback;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!request.realtimeKit->answered() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            got = withRealtimeKitAnswer(got, request.realtimeKit->answer());
        }
        task = readTask(gettid());
        slack = static_cast<long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    }).join();

    ASSERT_TRUE(dropped);
    EXPECT_EQ(got.route, c.reported.route);
    EXPECT_EQ(got.fallback, c.reported.fallback);
    EXPECT_EQ(got.rtPriority, c.rtPriority);
    EXPECT_EQ(got.kernelError, 0);
    if (c.reported.route == Route::Normal) {
        EXPECT_EQ(got.nice, c.reported.niceAsked);
        EXPECT_EQ(got.niceError, c.reported.niceError);
    }
    if (c.reported.fallback == Fallback::RealtimeKitAbsent) {
        EXPECT_EQ(asked, Fallback::RealtimeKitAsking);
        EXPECT_EQ(got.realtimeKit.outcome, realtime_kit::Outcome::Absent);
    }
    EXPECT_EQ(got.slackAskedNs, c.tightSlack ? 1u : 0u);
    EXPECT_EQ(got.slackError, 0);
    EXPECT_EQ(got.slackNs, slack) << "the slack reported is the one the kernel applied";
    EXPECT_EQ(task.policy, c.policy);
    EXPECT_EQ(task.rtPriority, c.rtPriority);
    EXPECT_EQ(task.nice, c.nice);
    if (c.tightSlack)
        EXPECT_LE(slack, 1);
    else
        EXPECT_EQ(slack, inheritedSlack);
}

// The kernel route arms the RLIMIT_RTTIME safety net for the thread it
// raised, whatever that thread inherited: SIGXCPU blocked, no handler, an
// unlimited limit (where the kernel never counts). The stall itself is
// realtime_start_test.sh's part, in processes started in each such way.
TEST(KernelRoute, ArmsTheSafetyNetForTheThreadItRaises) {
    if (!callingThreadMayRaisePriority())
        GTEST_SKIP()
            << "needs CAP_SYS_NICE (`sudo make test` runs it); realtime_start_test.sh tries an rtprio limit too";
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &before), 0);
    AppliedPriority got;
    bool blocked = true;
    std::thread([&] {
        sigset_t stall;
        sigemptyset(&stall);
        sigaddset(&stall, SIGXCPU);
        pthread_sigmask(SIG_BLOCK, &stall, nullptr); // as a launcher's mask would be inherited
        got = applyPriorityToCallingThread(tpHighest).got;
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        blocked = sigismember(&now, SIGXCPU) == 1;
    }).join();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &after), 0);
    struct sigaction handler {};
    sigaction(SIGXCPU, nullptr, &handler);
    setrlimit(RLIMIT_RTTIME, &before); // the soft limit back; the hard one was never changed

    EXPECT_EQ(got.route, Route::Kernel);
    EXPECT_FALSE(blocked) << "the thread itself must take SIGXCPU";
    EXPECT_NE(handler.sa_handler, SIG_DFL) << "SIGXCPU's default ends the process";
    EXPECT_NE(handler.sa_handler, SIG_IGN);
    EXPECT_NE(after.rlim_cur, RLIM_INFINITY) << "unlimited, a runaway thread is never stopped";
    EXPECT_LE(after.rlim_cur, 100'000u);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
}

constexpr Reported kPlain{Route::Normal, Fallback::None, 0, 0};
constexpr Reported niceSet(int nice) { return {Route::Normal, Fallback::None, nice, 0}; }
constexpr Reported niceRefused(int nice) { return {Route::Normal, Fallback::None, nice, EACCES}; }
constexpr Reported kFifo{Route::Kernel, Fallback::None, 0, 0};
constexpr Reported kNoRealtimeKit{Route::Normal, Fallback::RealtimeKitAbsent, 0, 0};

const PriorityCase kCases[] = {
    {"IdleIsNice19", {tpIdle}, Privilege::Any, niceSet(19), SCHED_OTHER, 0, 19, false},
    {"LowestIsNice10", {tpLowest}, Privilege::Any, niceSet(10), SCHED_OTHER, 0, 10, false},
    {"LowerIsNice5", {tpLower}, Privilege::Any, niceSet(5), SCHED_OTHER, 0, 5, false},
    {"NormalIsPlain", {tpNormal}, Privilege::Any, kPlain, SCHED_OTHER, 0, 0, false},
    {"HigherIsNiceMinus5", {tpHigher}, Privilege::Needed, niceSet(-5), SCHED_OTHER, 0, -5, false},
    {"HighestIsFifo10WithTightSlack", {tpHighest}, Privilege::Needed, kFifo, SCHED_FIFO, 10, 0, true},
    {"TimeCriticalIsFifo20WithTightSlack", {tpTimeCritical}, Privilege::Needed, kFifo, SCHED_FIFO, 20, 0, true},
    {"NormalAfterTimeCriticalLeavesFifoAndRestoresSlack",
     {tpTimeCritical, tpNormal},
     Privilege::Needed,
     kPlain,
     SCHED_OTHER,
     0,
     0,
     false},
    {"LowestAfterHighestLeavesFifo", {tpHighest, tpLowest}, Privilege::Needed, niceSet(10), SCHED_OTHER, 0, 10, false},
    {"NormalAfterLowestRestoresNice0", {tpLowest, tpNormal}, Privilege::Needed, kPlain, SCHED_OTHER, 0, 0, false},
    {"HighestWithoutPrivilegeOrRealtimeKitFallsBackQuietly",
     {tpHighest},
     Privilege::None,
     kNoRealtimeKit,
     SCHED_OTHER,
     0,
     0,
     true},
    {"TimeCriticalWithoutPrivilegeOrRealtimeKitFallsBackQuietly",
     {tpTimeCritical},
     Privilege::None,
     kNoRealtimeKit,
     SCHED_OTHER,
     0,
     0,
     true},
    {"NormalAfterHighestWithoutPrivilegeRestoresSlack",
     {tpHighest, tpNormal},
     Privilege::None,
     kPlain,
     SCHED_OTHER,
     0,
     0,
     false},
    {"HigherWithoutPrivilegeKeepsNice0", {tpHigher}, Privilege::None, niceRefused(-5), SCHED_OTHER, 0, 0, false},
    {"NormalAfterLowestWithoutPrivilegeSaysNice0WasRefused",
     {tpLowest, tpNormal},
     Privilege::None,
     niceRefused(0),
     SCHED_OTHER,
     0,
     10,
     false},
};

INSTANTIATE_TEST_SUITE_P(Priorities, ThreadPriorityCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PriorityCase> &row) { return row.param.name; });

} // namespace
