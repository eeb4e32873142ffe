// A normal user's real-time timers on a system bus in trouble
// (tests/support/fake_system_bus.h): one that accepts and never answers (a
// hung dbus-daemon), one nobody listens on, none at all, one slow to start,
// one that hangs up mid-handshake, sends garbage, sends Hello's reply without
// end, a length near 4 GiB, replies to serials never sent, or refuses. In
// each, a bare real-time timer and a window's Run must tick at once at normal
// scheduling, every step must arrive, the request must settle by its
// deadline, and destruction and close must not wait for the bus. Judged by
// counts and by generous bounds (nothing waits seconds); the figures
// measured are printed. A privileged run drops its privilege first: the
// kernel must refuse SCHED_FIFO, or the bus is never asked.

#include "tests/support/clocked_window.h"
#include "tests/support/fake_system_bus.h"
#include "tests/support/recording_port.h"
#include "tests/support/task_info.h"

#include "controller/motion_state.h"
#include "controller/port_io.h"
#include "timer/realtime_kit.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"
#include "window/presenter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fallback = AppliedPriority::Fallback;
using Kind = FakeSystemBus::Kind;

constexpr double kGenerousMs = 2000; // destruction, close: measured far below
constexpr int kWaitMs = 20000;       // for what must come at all
constexpr double kRequestDeadlineMs = realtime_kit::kConnectTimeoutMs + 4 * realtime_kit::kCallTimeoutMs;

// QTest::qWaitFor sleeps 10 ms between looks without running the event
// loop, which would hold a 2 ms timer's ticks back: this one keeps it running.
template <typename Predicate>
bool waitUntil(Predicate done, int timeoutMs) {
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// When each axis timer's first handler of a move started.
struct FirstTicks final : TickObserver {
    std::optional<TickSchedule::TimePoint> first;
    void tickObserved(TThreadedTimer &, const TickTimes &times) override {
        if (!first) first = times.handlerStarted;
    }
};

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct BusRow {
    std::string name;
    Kind kind;
    int delayMs;
    Fallback settled;  // what the worker's request says once answered
    std::string words; // how the tooltip begins then
};
std::ostream &operator<<(std::ostream &out, const BusRow &row) { return out << row.name; }

class TroubledBus : public testing::TestWithParam<BusRow> {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeCallingThreadUnprivileged());
        ASSERT_FALSE(callingThreadMayRaisePriority());
        bus_ = std::make_unique<FakeSystemBus>(GetParam().kind, GetParam().delayMs);
        ASSERT_TRUE(bus_->ready());
    }
    std::unique_ptr<FakeSystemBus> bus_;
};

const char *const kNoAnswer = "normal: the system bus did not answer";
const char *const kAbsent = "normal: no RealtimeKit on the system bus";
const char *const kRefused = "normal: RealtimeKit refused";
const BusRow kRows[] = {
    {"SilentListener", Kind::Silent, 0, Fallback::RealtimeKitNoAnswer, kNoAnswer},
    {"NobodyListening", Kind::Refusing, 0, Fallback::RealtimeKitAbsent, kAbsent},
    {"NoSocket", Kind::Missing, 0, Fallback::RealtimeKitAbsent, kAbsent},
    {"SlowerThanTheConnectDeadline", Kind::Slow, 2000, Fallback::RealtimeKitNoAnswer, kNoAnswer},
    {"SlowWithinTheConnectDeadline", Kind::Slow, 400, Fallback::RealtimeKitRefused, kRefused},
    {"CutOffMidHandshake", Kind::CutMidHandshake, 0, Fallback::RealtimeKitAbsent, kAbsent},
    {"Garbage", Kind::Garbage, 0, Fallback::RealtimeKitAbsent, kAbsent},
    {"Endless", Kind::Endless, 0, Fallback::RealtimeKitAbsent, kAbsent},
    {"HugeLength", Kind::HugeLength, 0, Fallback::RealtimeKitAbsent, kAbsent},
    {"WrongReplySerial", Kind::WrongReplySerial, 0, Fallback::RealtimeKitAbsent, kAbsent},
    {"ErrorReply", Kind::Erring, 0, Fallback::RealtimeKitRefused, kRefused},
};
INSTANTIATE_TEST_SUITE_P(Buses, TroubledBus, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<BusRow> &row) { return row.param.name; });

// The words written to the data register (the base address).
std::vector<std::uint16_t> dataWords(const PortLog &log) {
    std::vector<std::uint16_t> words;
    for (const PortAccess &a : log.writes())
        if (a.port == static_cast<std::uint16_t>(motionState.portAddress)) words.push_back(a.value);
    return words;
}

struct EdgeCount {
    int rising = 0;
    int falling = 0;
};

EdgeCount edgesOf(const std::vector<std::uint16_t> &words, std::size_t from, std::uint16_t bit) {
    EdgeCount count;
    bool was = from > 0 && (words[from - 1] & bit) != 0;
    for (std::size_t i = from; i < words.size(); ++i) {
        const bool is = (words[i] & bit) != 0;
        count.rising += !was && is;
        count.falling += was && !is;
        was = is;
    }
    return count;
}

bool settled(const TimerScheduling &facts) {
    return facts.worker && facts.worker->fallback != Fallback::RealtimeKitAsking;
}

TEST_P(TroubledBus, ABareRealTimeTimerTicksAtNormalPriorityAndGoesAtOnce) {
    auto timer = std::make_unique<TThreadedTimer>();
    timer->setThreadPriority(tpHighest);
    timer->setInterval(2);
    int ticks = 0;
    int policyAtTick = -1;
    timer->setOnTimer([&](QObject *) {
        if (++ticks == 5) {
            const std::vector<pid_t> workers = timerWorkers();
            policyAtTick = workers.size() == 1 ? readTask(workers.front()).policy : -2;
        }
    });
    // The first wait is the timer's 1000 ms from construction; then a tick
    // every 2 ms, whatever the bus does.
    const Clock::time_point made = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return ticks >= 100; }, kWaitMs));
    const double hundredMs = msSince(made);
    EXPECT_LT(hundredMs, 5000.0) << "the ticks waited for the bus";
    EXPECT_EQ(policyAtTick, SCHED_OTHER);
    ASSERT_TRUE(waitUntil([&] { return settled(timer->scheduling()); }, kWaitMs));
    const double settledMs = msSince(made);
    // Asked at the first tick at the latest; answered by the request's
    // deadline (realtime_kit.h), with room for a busy machine.
    EXPECT_LT(settledMs, 1000.0 + kRequestDeadlineMs + kGenerousMs) << "the request outlived its deadline";
    EXPECT_EQ(timer->scheduling().worker->fallback, GetParam().settled);
    EXPECT_EQ(schedulingText(timer->scheduling()).rfind(GetParam().words, 0), 0u)
        << schedulingText(timer->scheduling());

    const Clock::time_point destroying = Clock::now();
    timer.reset();
    const double destroyMs = msSince(destroying);
    std::printf("100 ticks %.1f ms after construction; settled after %.1f ms; destroyed in %.3f ms\n", hundredMs,
                settledMs, destroyMs);
    EXPECT_LT(destroyMs, kGenerousMs);
}

// Destroyed while its request is still with the bus: the silent bus holds
// it for the connect's whole 500 ms.
TEST_P(TroubledBus, ATimerDestroyedWhileRealtimeKitIsAskedGoesAtOnce) {
    std::vector<double> destroyMs;
    for (int round = 0; round < 3; ++round) {
        auto timer = std::make_unique<TThreadedTimer>();
        timer->setThreadPriority(tpTimeCritical);
        timer->setInterval(1);
        timer->setOnTimer([](QObject *) {});
        ASSERT_TRUE(waitUntil([&] { return timer->scheduling().worker.has_value(); }, kWaitMs));
        const Clock::time_point destroying = Clock::now();
        timer.reset();
        destroyMs.push_back(msSince(destroying));
        EXPECT_LT(destroyMs.back(), kGenerousMs);
    }
    std::printf("destroyed in %.3f, %.3f, %.3f ms\n", destroyMs[0], destroyMs[1], destroyMs[2]);
}

TEST_P(TroubledBus, AWindowsRunMakesEveryStepAndTheWindowClosesAtOnce) {
    resetMotionState();
    auto log = std::make_shared<PortLog>();
    auto form = std::make_unique<TForm1>(std::make_unique<RecordingPort>(log));
    form->show();
    sendActivation(*form);
    // A window's timers make their first tick a second after they were made.
    QTest::qWait(1100);
    form->Edit1->setText(QStringLiteral("40"));
    form->Edit2->setText(QStringLiteral("25"));
    const std::size_t writesBefore = dataWords(*log).size();
    FirstTicks firstX, firstY;
    form->ThreadedTimer1->setTickObserver(&firstX);
    form->ThreadedTimer2->setTickObserver(&firstY);
    const Clock::time_point run = Clock::now();
    form->Run->click();
    ASSERT_TRUE(
        waitUntil([&] { return !form->ThreadedTimer1->Enabled() && !form->ThreadedTimer2->Enabled(); }, kWaitMs));
    const double moveMs = msSince(run);
    // As a driver counts them: a pulse on the axis's STEP line per step,
    // whichever edge it steps on.
    const std::vector<std::uint16_t> words = dataWords(*log);
    const EdgeCount x = edgesOf(words, writesBefore, port::kXStep);
    const EdgeCount y = edgesOf(words, writesBefore, port::kYStep);
    EXPECT_TRUE(x.rising == 40 && x.falling == 40) << x.rising << " rising, " << x.falling << " falling";
    EXPECT_TRUE(y.rising == 25 && y.falling == 25) << y.rising << " rising, " << y.falling << " falling";
    EXPECT_LT(moveMs, 5000.0) << "the move waited for the bus";
    ASSERT_TRUE(waitUntil([&] { return settled(form->ThreadedTimer1->scheduling()); }, kWaitMs));
    EXPECT_EQ(form->ThreadedTimer1->scheduling().worker->fallback, GetParam().settled);

    ASSERT_TRUE(firstX.first && firstY.first);
    const auto afterRun = [&](TickSchedule::TimePoint t) {
        return std::chrono::duration<double, std::milli>(t - run).count();
    };
    form->ThreadedTimer1->setTickObserver(nullptr);
    form->ThreadedTimer2->setTickObserver(nullptr);
    const Clock::time_point closing = Clock::now();
    form->close();
    form.reset();
    const double closeMs = msSince(closing);
    std::printf("first tick after Run: X %.3f ms, Y %.3f ms; move of 40/25 steps took %.1f ms; closed and "
                "destroyed in %.3f ms\n",
                afterRun(*firstX.first), afterRun(*firstY.first), moveMs, closeMs);
    EXPECT_LT(closeMs, kGenerousMs);
}

// Closed while the first requests are still with the bus.
TEST_P(TroubledBus, AWindowClosedRightAfterItWasMadeGoesAtOnce) {
    resetMotionState();
    auto log = std::make_shared<PortLog>();
    auto form = std::make_unique<TForm1>(std::make_unique<RecordingPort>(log));
    form->show();
    sendActivation(*form);
    QTest::qWait(20);
    const Clock::time_point closing = Clock::now();
    form->close();
    form.reset();
    const double closeMs = msSince(closing);
    std::printf("closed and destroyed in %.3f ms\n", closeMs);
    EXPECT_LT(closeMs, kGenerousMs);
}

} // namespace
