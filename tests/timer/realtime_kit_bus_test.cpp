// RealtimeKit asked on the buses a desktop in trouble presents
// (tests/support/fake_system_bus.h) and on a real dbus-daemon started for
// the test (any user may run a bus of their own): every request must be
// answered by its deadline, whatever the bus does, and the answer say why.
// The real RealtimeKit daemon is the rtkit test's part.

#include "tests/support/fake_system_bus.h"
#include "timer/realtime_kit.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = FakeSystemBus::Kind;
using realtime_kit::Outcome;

// The longest one request may take by realtime_kit.h, and room on top for
// a busy machine.
constexpr double kDeadlineMs = realtime_kit::kConnectTimeoutMs + 4 * realtime_kit::kCallTimeoutMs;
constexpr double kMarginMs = 3000;

// --- The buses a desktop in trouble presents

struct BusRow {
    std::string name;
    Kind kind;
    int delayMs;
    Outcome answer;
    std::string daemonMessage;
};
std::ostream &operator<<(std::ostream &out, const BusRow &row) { return out << row.name; }
class TroubledBus : public testing::TestWithParam<BusRow> {};

const BusRow kBusRows[] = {
    {"SilentListener", Kind::Silent, 0, Outcome::NoAnswer, ""},
    {"NobodyListening", Kind::Refusing, 0, Outcome::Absent, ""},
    {"NoSocket", Kind::Missing, 0, Outcome::Absent, ""},
    {"SlowerThanTheConnectDeadline", Kind::Slow, 2000, Outcome::NoAnswer, ""},
    {"SlowWithinTheConnectDeadline", Kind::Slow, 400, Outcome::Refused, "Operation not permitted"},
    {"CutOffMidHandshake", Kind::CutMidHandshake, 0, Outcome::Absent, ""},
    {"Garbage", Kind::Garbage, 0, Outcome::Absent, ""},
    // Hello answered, then its reply over and over: the call's reply never
    // comes, and the flood must not keep the request from its deadline.
    {"Endless", Kind::Endless, 0, Outcome::Absent, ""},
    {"HugeLength", Kind::HugeLength, 0, Outcome::Absent, ""},
    {"WrongReplySerial", Kind::WrongReplySerial, 0, Outcome::Absent, ""},
    {"ErrorReply", Kind::Erring, 0, Outcome::Refused, "Operation not permitted"},
};
INSTANTIATE_TEST_SUITE_P(Buses, TroubledBus, testing::ValuesIn(kBusRows),
                         [](const testing::TestParamInfo<BusRow> &row) { return row.param.name; });

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST_P(TroubledBus, RealtimeKitSaysWhyByItsDeadlineAndNobodyWaitsForIt) {
    const FakeSystemBus bus(GetParam().kind, GetParam().delayMs);
    ASSERT_TRUE(bus.ready());
    // Asked from a thread of its own, as a timer's worker asks: ask() hands
    // the request over and returns; the answer comes on the RealtimeKit thread.
    std::atomic<bool> called{false};
    std::shared_ptr<realtime_kit::Request> request;
    bool answeredAtOnce = true;
    const Clock::time_point started = Clock::now();
    std::thread([&] {
        request = realtime_kit::ask(gettid(), 10, [&](const realtime_kit::Answer &) { called = true; });
        answeredAtOnce = request->answered();
        const auto giveUp = Clock::now() + 20s;
        while (!request->answered() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    }).join();
    const double tookMs = msSince(started);
    std::printf("answer after %.1f ms\n", tookMs);
    if (GetParam().answer == Outcome::NoAnswer) {
        EXPECT_FALSE(answeredAtOnce) << "ask() waited for the bus";
        EXPECT_GE(tookMs, realtime_kit::kConnectTimeoutMs * 0.9) << "gave up before its deadline";
    }
    ASSERT_TRUE(request->answered());
    EXPECT_TRUE(called);
    EXPECT_EQ(request->answer().outcome, GetParam().answer);
    EXPECT_EQ(request->answer().daemonMessage, GetParam().daemonMessage);
    if (GetParam().answer == Outcome::Refused) {
        EXPECT_EQ(request->answer().refusal, realtime_kit::Refusal::Daemon);
    }
    EXPECT_LT(tookMs, kDeadlineMs + kMarginMs);

    // The same, asked and waited for on the calling thread.
    const Clock::time_point again = Clock::now();
    const realtime_kit::Answer answer = realtime_kit::makeThreadRealtime(gettid(), 10);
    EXPECT_EQ(answer.outcome, GetParam().answer);
    EXPECT_EQ(answer.daemonMessage, GetParam().daemonMessage);
    EXPECT_LT(msSince(again), kDeadlineMs + kMarginMs);
}

// A connection kept from the last request finds its bus restarted: the
// request is asked again on a fresh connection, to the bus that is there now.
TEST(TroubledBus, AKeptConnectionWhoseBusRestartedIsAskedAgainOnAFreshOne) {
    char pattern[] = "/tmp/trevask-bus-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/system_bus_socket";
    {
        const FakeSystemBus before(Kind::Erring, 0, path);
        ASSERT_TRUE(before.ready());
        EXPECT_EQ(realtime_kit::makeThreadRealtime(gettid(), 10).outcome, Outcome::Refused);
        EXPECT_EQ(realtime_kit::makeThreadRealtime(gettid(), 10).outcome, Outcome::Refused);
        EXPECT_EQ(before.connections(), 1) << "the connection is kept between requests";
    }
    const FakeSystemBus after(Kind::Erring, 0, path);
    ASSERT_TRUE(after.ready());
    const realtime_kit::Answer answer = realtime_kit::makeThreadRealtime(gettid(), 10);
    EXPECT_EQ(answer.outcome, Outcome::Refused) << "the restarted bus was not asked";
    EXPECT_EQ(answer.daemonMessage, "Operation not permitted");
    EXPECT_EQ(after.connections(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

// Requests queued behind one that waited out a deadline: on a bus that does
// not answer, or floods, each would wait as long again in turn.
struct QueueRow {
    std::string name;
    Kind kind;
    Outcome answer;
};
std::ostream &operator<<(std::ostream &out, const QueueRow &row) { return out << row.name; }
class QueuedBehind : public testing::TestWithParam<QueueRow> {};
const QueueRow kQueueRows[] = {
    {"ASilentBus", Kind::Silent, Outcome::NoAnswer},
    {"ADaemonThatNeverReplies", Kind::WrongReplySerial, Outcome::Absent},
    {"AnEndlessBus", Kind::Endless, Outcome::Absent},
};
INSTANTIATE_TEST_SUITE_P(Buses, QueuedBehind, testing::ValuesIn(kQueueRows),
                         [](const testing::TestParamInfo<QueueRow> &row) { return row.param.name; });

TEST_P(QueuedBehind, RequestsAreAnsweredWithTheFirstAtOnce) {
    const FakeSystemBus bus(GetParam().kind);
    ASSERT_TRUE(bus.ready());
    std::vector<std::shared_ptr<realtime_kit::Request>> requests;
    const Clock::time_point started = Clock::now();
    for (int i = 0; i < 4; ++i) requests.push_back(realtime_kit::ask(gettid(), 10, {}));
    for (const auto &r : requests) {
        const auto giveUp = Clock::now() + 20s;
        while (!r->answered() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(r->answer().outcome, GetParam().answer);
    }
    const double tookMs = msSince(started);
    std::printf("four requests answered after %.1f ms\n", tookMs);
    EXPECT_LT(tookMs, 4 * realtime_kit::kCallTimeoutMs) << "each waited for the bus in turn";
}

TEST(TroubledBus, ACancelledRequestIsNeverAskedNorAnswered) {
    const FakeSystemBus bus(Kind::Silent);
    ASSERT_TRUE(bus.ready());
    std::atomic<int> calls{0};
    const auto first = realtime_kit::ask(gettid(), 10, {});
    const auto cancelled = realtime_kit::ask(gettid(), 10, [&](const realtime_kit::Answer &) { ++calls; });
    cancelled->cancel();
    const auto giveUp = Clock::now() + 20s;
    while (!first->answered() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(first->answered());
    EXPECT_EQ(calls, 0);
}

// --- A real bus daemon

// A dbus-daemon of the test's own, on a socket in a fresh directory; stopped
// by its pid.
class OwnBusDaemon {
public:
    OwnBusDaemon() {
        char pattern[] = "/tmp/trevask-dbus-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string address = "--address=unix:path=" + dir_ + "/bus";
        const char *argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            pid_ = 0;
            return;
        }
        const auto giveUp = Clock::now() + 10s;
        while (!std::filesystem::exists(dir_ + "/bus") && Clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    }
    ~OwnBusDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    bool running() const { return pid_ > 0 && std::filesystem::exists(dir_ + "/bus"); }
    std::string address() const { return "unix:path=" + dir_ + "/bus"; }

private:
    std::string dir_;
    pid_t pid_ = 0;
};

// RealtimeKit's request on a bus with no RealtimeKit on it: the bus's
// own ServiceUnknown, at once.
TEST(RealBus, NoRealtimeKitOnABusIsAbsentAtOnce) {
    const OwnBusDaemon daemon;
    if (!daemon.running()) GTEST_SKIP() << "no dbus-daemon to run (tools/install-deps.sh test installs it)";
    const char *was = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string previous = was ? was : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);
    const Clock::time_point started = Clock::now();
    EXPECT_EQ(realtime_kit::makeThreadRealtime(gettid(), 10).outcome, Outcome::Absent);
    const double tookMs = msSince(started);
    std::printf("answer after %.1f ms\n", tookMs);
    EXPECT_LT(tookMs, kDeadlineMs + kMarginMs);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
}

} // namespace
