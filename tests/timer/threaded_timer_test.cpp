// TThreadedTimer in test mode: the timing rules through the public API, with
// a ManualClock, the worker's step (handOverIfDue) and the main thread's
// delivery (deliver) driven by the test. Expected tick times are written out
// by hand from the rules.
//
// The rules themselves are TickSchedule's, tabled in full in
// tick_schedule_test.cpp; the rows here are those that also need the timer
// around it: the construction time, each setter reaching the schedule, the
// handler's own calls and its return time, and what a delivery runs.

#include "timer/threaded_timer.h"

#include <QMetaEnum>
#include <QPointer>
#include <QTest>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One scripted call on the timer, due atMs milliseconds after construction. Only Interval reads
// value. Each action runs once, at the first loop step whose clock has reached atMs, so a handler
// that moves the clock past that moment delays the action without losing it.
struct Action {
    enum Kind { Enable, Disable, Interval, ClearHandler, SetHandler };
    int atMs;
    Kind kind;
    int value = 0;
    // Applied after the worker's step and before delivery, i.e. while a tick
    // handed over at that time is on its way to the main thread.
    bool whileTickOut = false;
};

// A scenario and its expected outcome. The loop stops before untilMs is reached: with untilMs 1700
// the last step is at 1699, so a tick due at exactly 1700 would not be recorded. An empty onTick
// means the handler only records.
struct Replay {
    std::string name;
    std::vector<Action> actions;
    // What the handler does on its tick number `tick` (from 0).
    std::function<void(TThreadedTimer &, ManualClock &, int tick)> onTick;
    int untilMs;
    std::vector<int> expectedTicksMs; // handler start times, ms after construction
};

std::ostream &operator<<(std::ostream &out, const Replay &r) { return out << r.name; }

int msSince(TickSchedule::TimePoint start, TickSchedule::TimePoint t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

class TestModeReplay : public testing::TestWithParam<Replay> {};

// Simulates time one millisecond at a time. Each step applies due settings, lets the worker's step
// hand over a tick, applies the settings meant to land while that tick is out, then delivers.
// Swapping these would change which actions can catch a tick in flight.
TEST_P(TestModeReplay, TicksWhenTheRulesSay) {
    const Replay &replay = GetParam();
    ManualClock clock;
    clock.set(TickSchedule::TimePoint{} + 3h); // nothing may depend on the epoch
    const TickSchedule::TimePoint created = clock.now();
    TThreadedTimer timer(clock);

    std::vector<int> ticks;
    const std::thread::id mainThread = std::this_thread::get_id();
    const TThreadedTimer::Handler handler = [&](QObject *sender) {
        EXPECT_EQ(sender, &timer);
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        // Number and start time are taken before onTick runs, so the first tick is 0 and a handler
        // that advances the clock by 25 ms from 1000 is still logged at 1000.
        const int tick = static_cast<int>(ticks.size());
        ticks.push_back(msSince(created, clock.now()));
        if (replay.onTick) replay.onTick(timer, clock, tick);
    };
    timer.setOnTimer(handler);

    std::size_t applied = 0;
    // An action stays due for the rest of the run once its time has passed; this flag keeps it
    // from being applied again at every step.
    std::vector<bool> done(replay.actions.size(), false);
    const auto apply = [&](bool whileTickOut) {
        for (std::size_t i = 0; i < replay.actions.size(); ++i) {
            const Action &a = replay.actions[i];
            // Actions due at the same time are applied in table order, so a row can disable the
            // timer before it changes the interval.
            if (done[i] || a.whileTickOut != whileTickOut || a.atMs > msSince(created, clock.now())) continue;
            done[i] = true;
            ++applied;
            switch (a.kind) {
            case Action::Enable: timer.setEnabled(true); break;
            case Action::Disable: timer.setEnabled(false); break;
            case Action::Interval: timer.setInterval(static_cast<std::uint16_t>(a.value)); break;
            case Action::ClearHandler: timer.setOnTimer(nullptr); break;
            // Puts the same recording handler back, so tick numbers and logged times continue
            // across the gap.
            case Action::SetHandler: timer.setOnTimer(handler); break;
            }
        }
    };

    while (msSince(created, clock.now()) < replay.untilMs) {
        apply(false);
        const bool handedOver = timer.handOverIfDue();
        apply(true);
        const std::size_t before = ticks.size();
        const bool ran = timer.deliver();
        // The return value must agree with the log: true goes with exactly one new entry.
        EXPECT_EQ(ran, ticks.size() == before + 1);
        if (ran) {
            // Checked in this direction only. A tick can be handed over and still run nothing, as
            // when the handler is cleared while the tick is out.
            EXPECT_TRUE(handedOver) << "a delivery needs a tick handed over";
        }
        clock.advance(1ms);
    }
    // Catches a row whose action lies at or beyond untilMs, which would otherwise pass without
    // testing that action.
    EXPECT_EQ(applied, replay.actions.size()) << "scenario ended before all its actions";
    EXPECT_EQ(ticks, replay.expectedTicksMs);
}

void disableOnTick(TThreadedTimer &timer, int tick, int onTick) {
    if (tick == onTick) timer.setEnabled(false);
}

// Expected times follow from the first wait of 1000 ms and later waits counted from the handler's
// return. The slow handler starts at 1000, returns at 1025 and so ticks next at 1035, then 1070;
// 1105 is past its end of 1100. Enabling at 5000 ticks at once because the first wait ran out
// while disabled, whereas a timer stopped after ticking waits its whole interval again: enabled at
// 2000 with 100 ms, it ticks at 2100.
const Replay kReplays[] = {
    {"StatusPollSetTo200msRightAfterConstructionFirstTicksAfter1s",
     {{0, Action::Interval, 200}},
     nullptr,
     1700,
     {1000, 1200, 1400, 1600}},
    {"AxisDisabledAtConstructionEnabled5sLaterTicksAtOnceThenEvery10ms",
     {{0, Action::Disable}, {0, Action::Interval, 10}, {5000, Action::Enable}},
     nullptr,
     5035,
     {5000, 5010, 5020, 5030}},
    {"DisabledByItsOwnHandlerThatWasTheLastTickAndARestartWaitsInFull",
     {{0, Action::Interval, 100}, {2000, Action::Enable}},
     [](TThreadedTimer &t, ManualClock &, int tick) { disableOnTick(t, tick, 1); },
     2250,
     {1000, 1100, 2100, 2200}},
    {"IntervalZeroFromItsOwnHandlerThatWasTheLastTickAndARestartWaitsInFull",
     {{3000, Action::Interval, 50}},
     [](TThreadedTimer &t, ManualClock &, int tick) {
         // Only the first tick stops the timer. Without the condition the tick at 3050 would stop
         // it again and the one at 3100 would never come.
         if (tick == 0) t.setInterval(0);
     },
     3120,
     {1000, 3050, 3100}},
    {"DisabledWhileItsTickIsOutStillDeliversItOnceThenARestartWaitsInFull",
     {{0, Action::Interval, 100}, {1100, Action::Disable, 0, true}, {1500, Action::Enable}},
     nullptr,
     1750,
     {1000, 1100, 1600, 1700}},
    {"SlowHandlerStretchesTheTicksFromItsReturn",
     {{0, Action::Interval, 10}},
     [](TThreadedTimer &, ManualClock &clock, int) { clock.advance(25ms); },
     1100,
     {1000, 1035, 1070}},
    {"HandlerSetLateResumesTheFirstWaitAtOnce",
     {{0, Action::ClearHandler}, {0, Action::Interval, 10}, {1500, Action::SetHandler}},
     nullptr,
     1525,
     {1500, 1510, 1520}},
    {"HandlerClearedWhileItsTickIsOutRunsNothingAndASetWaitsInFull",
     {{0, Action::Interval, 100}, {1000, Action::ClearHandler, 0, true}, {1300, Action::SetHandler}},
     nullptr,
     1450,
     {1400}},
};

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, TestModeReplay, testing::ValuesIn(kReplays),
                         [](const testing::TestParamInfo<Replay> &row) { return row.param.name; });

TEST(TestModeTimer, PropertiesWorkThroughTheMetaObject) {
    ManualClock clock;
    TThreadedTimer timer(clock);
    EXPECT_EQ(timer.property("Enabled"), QVariant(true));
    EXPECT_EQ(timer.property("Interval").toInt(), 1000);
    EXPECT_EQ(timer.property("ThreadPriority").toInt(), tpNormal);

    // setProperty returns false for a name the class does not declare, merely adding a dynamic
    // property, so the result is checked as well as the getter.
    EXPECT_TRUE(timer.setProperty("Interval", 250));
    EXPECT_EQ(timer.Interval(), 250);
    EXPECT_TRUE(timer.setProperty("Enabled", false));
    EXPECT_FALSE(timer.Enabled());
    // An enum property takes its key as text as well as its number; both forms are tried.
    EXPECT_TRUE(timer.setProperty("ThreadPriority", QStringLiteral("tpTimeCritical")));
    EXPECT_EQ(timer.ThreadPriority(), tpTimeCritical);
    EXPECT_TRUE(timer.setProperty("ThreadPriority", static_cast<int>(tpIdle)));
    EXPECT_EQ(timer.ThreadPriority(), tpIdle);
    EXPECT_FALSE(timer.scheduling().worker.has_value()) << "test mode has no worker to schedule";

    const QMetaEnum priorities = QMetaEnum::fromType<TThreadPriority>();
    EXPECT_STREQ(priorities.valueToKey(tpHighest), "tpHighest");
    // Adding or removing a priority changes this count.
    EXPECT_EQ(priorities.keyCount(), 7);
}

TEST(TestModeTimer, PropertyWritesDriveTheSchedule) {
    ManualClock clock;
    TThreadedTimer timer(clock);
    int calls = 0;
    timer.setOnTimer([&](QObject *) { ++calls; });
    timer.setProperty("Interval", 0);
    clock.advance(1000ms);
    EXPECT_FALSE(timer.handOverIfDue()) << "interval 0 stops the timer";
    timer.setProperty("Interval", 40);
    // The clock has not moved since the interval was 0. The tick is due from the original 1000 ms
    // deadline, not 40 ms after this write.
    EXPECT_TRUE(timer.handOverIfDue()) << "the frozen first wait's deadline has passed";
    EXPECT_TRUE(timer.deliver());
    EXPECT_EQ(calls, 1);
}

TEST(TestModeTimer, NestedDeliveryFromInsideTheHandlerRunsNothing) {
    ManualClock clock;
    TThreadedTimer timer(clock);
    int calls = 0;
    // Starts true so that only a nested deliver() returning false can satisfy the check below.
    bool nestedRan = true;
    timer.setOnTimer([&](QObject *) {
        ++calls;
        nestedRan = timer.deliver();
    });
    clock.advance(1000ms);
    ASSERT_TRUE(timer.handOverIfDue());
    EXPECT_TRUE(timer.deliver());
    EXPECT_FALSE(nestedRan);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(timer.deliver()) << "one tick, one call";
}

TEST(TestModeTimer, HandlerReplacedFromInsideItselfFinishesAndTheNextTickUsesTheNewOne) {
    ManualClock clock;
    TThreadedTimer timer(clock);
    timer.setInterval(10);
    std::vector<std::string> calls;
    // The captured text lives in the first handler; it must outlive the call
    // that replaces that handler.
    timer.setOnTimer([&, name = std::string(64, 'a')](QObject *) {
        // Replaces the handler that is running, then reads its capture. Were the old handler
        // destroyed at once, name would be gone by the next line.
        timer.setOnTimer([&](QObject *) { calls.emplace_back("second"); });
        calls.push_back(name.substr(0, 5));
    });
    clock.advance(1000ms);
    ASSERT_TRUE(timer.handOverIfDue());
    ASSERT_TRUE(timer.deliver());
    // The wait after the first tick is the 10 ms interval; setting it earlier did not shorten the
    // first wait of 1000 ms.
    clock.advance(10ms);
    ASSERT_TRUE(timer.handOverIfDue());
    ASSERT_TRUE(timer.deliver());
    EXPECT_EQ(calls, (std::vector<std::string>{"aaaaa", "second"}));
}

TEST(TestModeTimer, DestroyedFromInsideItsOwnHandler) {
    ManualClock clock;
    QPointer<TThreadedTimer> timer = new TThreadedTimer(clock);
    int calls = 0;
    timer->setOnTimer([&](QObject *sender) {
        ++calls;
        // Must stay the last statement: the captures may go with the timer. deliver() then has to
        // return true without touching the destroyed object, and the QPointer turns null.
        delete sender;
    });
    clock.advance(1000ms);
    ASSERT_TRUE(timer->handOverIfDue());
    EXPECT_TRUE(timer->deliver());
    EXPECT_TRUE(timer.isNull());
    EXPECT_EQ(calls, 1);
}

TEST(TestModeTimer, ScopedClockPutsTimersMadeTheNormalWayInTestModeInnermostFirst) {
    ManualClock outer;
    ManualClock inner;
    outer.set(TickSchedule::TimePoint{} + 1h);
    inner.set(TickSchedule::TimePoint{} + 2h);
    std::unique_ptr<TThreadedTimer> onOuter, onInner, afterInner;
    {
        TThreadedTimer::TestClockScope outerScope(outer);
        {
            TThreadedTimer::TestClockScope innerScope(inner);
            onInner = std::make_unique<TThreadedTimer>();
        }
        // Built after the inner scope has closed but inside the outer one, so it must get the
        // outer clock again.
        afterInner = std::make_unique<TThreadedTimer>();
    }
    onOuter = std::move(afterInner);
    int calls = 0;
    for (TThreadedTimer *t : {onOuter.get(), onInner.get()}) t->setOnTimer([&](QObject *) { ++calls; });

    // Each first wait of a second runs on the clock its scope gave.
    inner.advance(1000ms);
    // Only the inner clock has moved, so a tick here would mean the timer was reading the wrong
    // clock.
    EXPECT_FALSE(onOuter->handOverIfDue());
    EXPECT_TRUE(onInner->handOverIfDue());
    outer.advance(1000ms);
    EXPECT_TRUE(onOuter->handOverIfDue());
    EXPECT_TRUE(onOuter->deliver());
    EXPECT_TRUE(onInner->deliver());
    EXPECT_EQ(calls, 2);

    // With every scope gone the normal constructor starts a worker again.
    TThreadedTimer real;
    EXPECT_FALSE(real.handOverIfDue()) << "not in test mode";
    // The worker reports its scheduling from its own thread some time after construction, so the
    // result is polled for up to 10 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return real.scheduling().worker.has_value(); }, 10000))
        << "a worker thread applies its priority";
}

TEST(TestModeTimer, DestroyedWithItsOwner) {
    ManualClock clock;
    auto *owner = new QObject;
    QPointer<TThreadedTimer> timer = new TThreadedTimer(clock, owner);
    timer->setObjectName("StatusPoll");
    EXPECT_EQ(owner->findChild<TThreadedTimer *>("StatusPoll"), timer.data());
    // The owner deletes its children, so the timer must not be deleted separately; the QPointer
    // shows that it went.
    delete owner;
    EXPECT_TRUE(timer.isNull());
}

} // namespace
