// TickSchedule driven step by step through operator scenarios. Each row is a
// script of settings, the worker's hand-over attempts and the handler's
// returns at given times (ms after construction), with the deadlines and
// hand-overs the timing rules call for written out by hand.

#include "timer/tick_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One instruction of a script. The first six kinds drive the schedule and the Expect kinds read it
// back; HandOver and HandOverEarly do both, since they attempt a hand-over and check its answer.
struct Step {
    enum Kind {
        Enable,
        Interval,
        Handler,
        HandOver,
        HandOverEarly,
        Returned,
        ExpectDue,
        ExpectNothingDue,
        ExpectOut,
        ExpectHandlerFrom
    };
    // Has no default, so a step must name its kind; the helper functions below fill the three
    // fields in this order.
    Kind kind;
    int atMs = 0; // when the step happens (ignored by expectations)
    // Read according to kind: 0 or 1 for switches and yes/no answers, milliseconds for Interval,
    // ExpectDue and ExpectHandlerFrom. Returned and ExpectNothingDue leave it at 0 and ignore it.
    int value = 0;
};

// Settings, as the main thread applies them.
Step enable(int atMs, bool on) { return {Step::Enable, atMs, on}; }
// `ms` is narrowed to 16 bits when the step runs, so it must lie within 0 to 65535. Zero stops the
// ticks just as disabling does.
Step interval(int atMs, int ms) { return {Step::Interval, atMs, ms}; }
// Only the presence of a handler matters to the schedule; no callable is involved, and its run is
// played by a later returned() step.
Step handler(int atMs, bool present) { return {Step::Handler, atMs, present}; }
// The worker's step at `atMs`, and whether it must hand a tick over.
Step handOver(int atMs, bool expected) { return {Step::HandOver, atMs, expected}; }
// The same with a lead of 1 ms: a tick due by `atMs` + 1 is handed over.
Step handOverEarly(int atMs, bool expected) { return {Step::HandOverEarly, atMs, expected}; }
// The handler of the handed-over tick returned at `atMs`.
Step returned(int atMs) { return {Step::Returned, atMs, 0}; }
// What the wait in progress promises at this point.
Step dueAt(int ms) { return {Step::ExpectDue, 0, ms}; }
// Holds when the timer is disabled, has interval 0 or has no handler, and also while a tick is
// out, because the next wait begins only at the handler's return.
Step nothingDue() { return {Step::ExpectNothingDue, 0, 0}; }
// True from a successful hand-over until the return. It also turns false without a return when a
// stop takes back an early tick before its deadline.
Step tickOut(bool expected) { return {Step::ExpectOut, 0, expected}; }
// The handed-over tick's handler may start at `ms`, not before.
Step handlerFrom(int ms) { return {Step::ExpectHandlerFrom, 0, ms}; }

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores, as GoogleTest demands.
struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// GoogleTest prints the parameter of a failing test with this; without it the report would show
// the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const Scenario &s) { return out << s.name; }

// Empty on purpose: the schedule is built inside the test body, so no state passes from one
// scenario to the next.
class TickScheduleScenario : public testing::TestWithParam<Scenario> {};

// Plays one script against one fresh schedule. Steps build on each other, so inserting or
// reordering one can change what later ones should expect.
TEST_P(TickScheduleScenario, FollowsTheTimingRules) {
    // An arbitrary origin: nothing may depend on the clock's epoch.
    const TickSchedule::TimePoint created = TickSchedule::TimePoint{} + 12345678us;
    // Script times are absolute offsets from construction, not gaps between steps: at(1203) is
    // 1203 ms after `created`, whatever ran before.
    const auto at = [&](int ms) { return created + std::chrono::milliseconds(ms); };
    // Starts enabled, with a first wait of 1000 ms but no handler, so a script must set one before
    // any tick can be due.
    TickSchedule schedule(created);

    const std::vector<Step> &steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        // Expectations do not end the test, so one wrong step can make later ones fail too; read
        // the lowest step number first. Expectation steps show 0 ms, as they carry no time.
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.atMs) + " ms");
        // There is no default case: a new Kind without a case here would be skipped silently and
        // its expectation never checked.
        switch (s.kind) {
        // The time decides what a stop does to an early tick due at 1000: enable(999, false) takes
        // it back and keeps the deadline, while enable(1000, false) leaves it out to be delivered
        // once.
        case Step::Enable: schedule.setEnabled(s.value != 0, at(s.atMs)); break;
        case Step::Interval: schedule.setIntervalMs(static_cast<std::uint16_t>(s.value), at(s.atMs)); break;
        case Step::Handler: schedule.setHasHandler(s.value != 0, at(s.atMs)); break;
        // The call acts as well as answers: true marks the tick as out, so repeating it at the
        // same time gives false. A refusal leaves the wait as it was.
        case Step::HandOver: EXPECT_EQ(schedule.handOverIfDue(at(s.atMs)), s.value != 0); break;
        // With the deadline at 1000, 998 + 1 falls short and is refused, while 999 + 1 reaches it.
        // The lead moves only the hand-over; the handler's start stays at 1000.
        case Step::HandOverEarly: EXPECT_EQ(schedule.handOverIfDue(at(s.atMs), 1ms), s.value != 0); break;
        // With a tick out, this starts the next wait from the return: returned(1003) at interval
        // 200 gives 1203. With none out it changes nothing.
        case Step::Returned: schedule.handlerReturned(at(s.atMs)); break;
        // Wrapping the expected time lets an empty result fail the comparison instead of being
        // dereferenced. The deadline may already have passed, as when a handler set at 2000
        // resumes the wait due at 1000.
        case Step::ExpectDue: EXPECT_EQ(schedule.handOverAt(), std::optional(at(s.value))); break;
        case Step::ExpectNothingDue: EXPECT_EQ(schedule.handOverAt(), std::nullopt); break;
        // Tells apart the two reasons for having no deadline: a tick that is out and a timer that
        // is stopped.
        case Step::ExpectOut: EXPECT_EQ(schedule.tickHandedOver(), s.value != 0); break;
        // Scripts ask this only while a tick is out, since the start time belongs to that tick.
        case Step::ExpectHandlerFrom: EXPECT_EQ(schedule.handlerStartsAt(), at(s.value)); break;
        }
    }
}

// Many rows turn on when the stop comes. Stopped during a wait, the timer keeps its deadline: off
// at 300 and on at 600 is still due at 1000. Stopped while a tick is out, it has no wait left
// after the return, so enabling at 2000 with interval 100 gives a full wait, due at 2100.
const Scenario kScenarios[] = {
    {"FirstWaitIs1000msFromConstructionWhateverTheSettings",
     {handler(0, true), interval(5, 200), dueAt(1000), handOver(999, false), handOver(1000, true), tickOut(true),
      nothingDue(), returned(1003), tickOut(false), dueAt(1203), handOver(1202, false), handOver(1203, true)}},
    {"WithoutHandlerNothingIsDue", {nothingDue(), handOver(1000, false), handOver(60000, false), tickOut(false)}},
    {"HandlerSetLateResumesTheFirstWaitAtOnce",
     {interval(0, 10), handler(2000, true), dueAt(1000), handOver(2000, true), returned(2001), dueAt(2011)}},
    {"IntervalZeroWhileEnabledDeliversNothing",
     {handler(0, true), interval(10, 0), nothingDue(), handOver(1000, false), handOver(30000, false)}},
    {"IntervalZeroFreezesTheWaitAndAnIntervalResumesIt",
     {handler(0, true), interval(10, 0), handOver(1500, false), interval(1500, 10), dueAt(1000), handOver(1500, true),
      returned(1500), dueAt(1510)}},
    {"DisabledAtConstructionEnabled5sLaterTicksAtOnceThenEveryInterval",
     {handler(0, true), enable(0, false), interval(0, 10), nothingDue(), handOver(5000, false), enable(5000, true),
      dueAt(1000), handOver(5000, true), returned(5000), dueAt(5010), handOver(5010, true), returned(5011),
      dueAt(5021)}},
    {"FrozenBeforeItsDeadlineResumesToTheOriginalDeadline",
     {handler(0, true), interval(0, 100), enable(300, false), nothingDue(), enable(600, true), dueAt(1000),
      handOver(999, false), handOver(1000, true)}},
    {"FrozenSecondWaitResumesToItsDeadline",
     {handler(0, true), interval(0, 100), handOver(1000, true), returned(1000), dueAt(1100), enable(1050, false),
      handOver(1200, false), enable(1500, true), dueAt(1100), handOver(1500, true)}},
    {"DisabledByItsOwnHandlerHasNoWaitAndRestartsWithAFullWait",
     {handler(0, true), interval(0, 100), handOver(1000, true), enable(1002, false), returned(1004), nothingDue(),
      handOver(5000, false), enable(2000, true), dueAt(2100)}},
    {"IntervalZeroFromItsOwnHandlerHasNoWaitAndRestartsWithAFullWait",
     {handler(0, true), interval(0, 100), handOver(1000, true), interval(1001, 0), returned(1001), nothingDue(),
      interval(3000, 50), dueAt(3050)}},
    {"StoppedFromElsewhereWhileTheTickIsOutDeliversItOnceThenNone",
     {handler(0, true), interval(0, 100), handOver(1000, true), enable(1001, false), tickOut(true), returned(1005),
      tickOut(false), nothingDue(), handOver(3000, false), enable(3000, true), dueAt(3100)}},
    {"StoppedAndRestartedWhileTheTickIsOutWaitsFromTheReturn",
     {handler(0, true), interval(0, 100), handOver(1000, true), enable(1001, false), enable(1002, true), nothingDue(),
      returned(1010), dueAt(1110)}},
    {"HandlerRemovedWhileTheTickIsOutEndsTheTimerUntilOneIsSet",
     {handler(0, true), interval(0, 100), handOver(1000, true), handler(1001, false), returned(1001), nothingDue(),
      handler(2000, true), dueAt(2100)}},
    {"NoSecondHandOverWhileATickIsOut",
     {handler(0, true), handOver(1000, true), handOver(1000, false), handOver(9000, false), nothingDue()}},
    {"SameValueSetsChangeNothing",
     {handler(0, true), interval(0, 100), handOver(1000, true), returned(1000), dueAt(1100), enable(1050, true),
      interval(1050, 100), handler(1050, true), dueAt(1100), enable(1060, false), enable(1070, false), nothingDue(),
      enable(2000, true), dueAt(1100)}},
    {"SameValueSetsWhileTheTickIsOutChangeNothing",
     {handler(0, true), interval(0, 100), handOver(1000, true), interval(1000, 100), enable(1000, true),
      handler(1000, true), tickOut(true), nothingDue(), handOver(1050, false), returned(1050), dueAt(1150)}},
    {"SameValueSetsOnAStoppedTimerStartNoWait",
     {handler(0, true), interval(0, 100), handOver(1000, true), interval(1000, 0), returned(1000), interval(1500, 0),
      enable(1500, true), handler(1500, true), nothingDue(), interval(2000, 100), dueAt(2100)}},
    {"ChangedIntervalAppliesFromTheNextWait",
     {handler(0, true), interval(0, 100), handOver(1000, true), returned(1000), interval(1050, 30), dueAt(1100),
      handOver(1099, false), handOver(1100, true), returned(1100), dueAt(1130)}},
    {"IntervalChangedWhileFrozenKeepsTheFrozenDeadline",
     {handler(0, true), interval(0, 100), enable(10, false), interval(20, 5000), enable(30, true), dueAt(1000),
      handOver(1000, true), returned(1000), dueAt(6000)}},
    {"NextDeadlineIsReturnPlusIntervalEvenWhenTheHandlerWasSlow",
     {handler(0, true), interval(0, 10), handOver(1000, true), returned(1025), dueAt(1035), handOver(1034, false),
      handOver(1035, true)}},
    {"DeadlineCountsFromTheReturnNotFromALateHandOver",
     {handler(0, true), interval(0, 10), handOver(1007, true), returned(1008), dueAt(1018), handOver(1030, true),
      returned(1030), dueAt(1040)}},
    {"ReturnWithoutATickOutChangesNothing",
     {handler(0, true), returned(500), dueAt(1000), enable(600, false), returned(700), nothingDue(), enable(800, true),
      dueAt(1000)}},
    // Early hand-over: the worker hands a tick over up to a lead before its
    // deadline so the main thread is ready at it.
    {"EarlyTickIsHandedOverWithinTheLeadAndItsHandlerStartsAtTheDeadline",
     {handler(0, true), interval(0, 10), handOverEarly(998, false), handOverEarly(999, true), tickOut(true),
      handlerFrom(1000), nothingDue(), returned(1000), dueAt(1010), handOverEarly(1008, false),
      handOverEarly(1009, true), handlerFrom(1010)}},
    {"StoppedBeforeTheDeadlineOfAnEarlyTickTakesItBackAndFreezesTheWait",
     {handler(0, true), interval(0, 100), handOverEarly(999, true), enable(999, false), tickOut(false), nothingDue(),
      handOver(1500, false), enable(1500, true), dueAt(1000), handOver(1500, true), returned(1500), dueAt(1600)}},
    {"StoppedAndRestartedBeforeTheDeadlineOfAnEarlyTickKeepsThatDeadline",
     {handler(0, true), interval(0, 100), handOverEarly(999, true), enable(999, false), enable(999, true),
      tickOut(false), dueAt(1000), handOverEarly(999, true), handlerFrom(1000)}},
    {"IntervalZeroOrNoHandlerBeforeTheDeadlineOfAnEarlyTickTakesItBack",
     {handler(0, true), interval(0, 100), handOverEarly(999, true), interval(999, 0), tickOut(false),
      interval(2000, 100), dueAt(1000), handOverEarly(2000, true), returned(2000), handOverEarly(2099, true),
      handler(2099, false), tickOut(false), handler(3000, true), dueAt(2100)}},
    {"StoppedAtTheDeadlineOfAnEarlyTickStillDeliversItOnce",
     {handler(0, true), interval(0, 100), handOverEarly(999, true), enable(1000, false), tickOut(true), returned(1001),
      tickOut(false), nothingDue()}},
    {"IntervalChangedWhileAnEarlyTickIsOutKeepsItsDeadline",
     {handler(0, true), interval(0, 100), handOverEarly(999, true), interval(999, 30), tickOut(true), handlerFrom(1000),
      returned(1000), dueAt(1030)}},
};

// Naming tests after their rows instead of their index keeps a filter on one scenario valid when
// rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Rules, TickScheduleScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario> &row) { return row.param.name; });

} // namespace
