// The window against the reference model, event by event: hand-written
// scenarios of the interleavings that matter, kept as regression rows, and
// seeded random ones.
//
// The random run's size comes from the environment, so a long run is one
// command (see tests/README.md):
//   TREVASK_SCENARIOS        scenarios to run (default 1000)
//   TREVASK_SCENARIO_EVENTS  events in each (default 400)
//   TREVASK_SCENARIO_SEED    the first seed (default 1); seeds follow on from it

#include "tests/reliability/controller_model.h"
#include "tests/reliability/form_under_test.h"
#include "tests/reliability/scenario.h"
#include "tests/reliability/scenario_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Unset and empty both give the fallback. Other text goes through strtoull in base 10, which stops
// at the first character that is not a digit: "250" gives 250, and a word without digits gives 0.
std::uint64_t fromEnvironment(const char *name, std::uint64_t fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

struct Row {
    // Becomes the last part of the gtest name, so it must be unique and made of letters, digits
    // and underscores only.
    const char *name;
    const char *events;
};

// gtest finds this through the type of its argument and prints the row's name with a failing test;
// without it, the struct's raw bytes would be printed.
std::ostream &operator<<(std::ostream &out, const Row &row) { return out << row.name; }

// Each row is replayed on the window and the model, compared after every
// event. A shrunk failing random scenario becomes a row here.
const Row kRows[] = {
    {"PollsWaitForTheFirstResetThenReadTheStatusOfTheBase",
     "+1000 h3 d3 +200 h3 d3 activate +200 h3 d3 status=90 +200 h3 d3"},
    {"FirstAxisStartMoreThanASecondAfterCreationTicksAtOnce",
     "activate x+3 +1500 run h1 d1 +10 h1 d1 +10 h1 d1 +10 h1 d1 +10 h1 d1 +10 h1 d1 +10 h1"},
    {"ExactStepCountsOnBothAxesWithAllFourLinesInEveryWord",
     "activate x+2 y+3 yccw +1000 run h1 h2 d2 d1 +12 h2 d2 +5 h1 d1 +7 h2 d2 +12 h2 d2 +6 h1 d1 "
     "+12 h2 d2 +6 h1 d1 +12 h2 d2"},
    {"RunWhileAnXTickIsHandedOverRestartsTheCountAndTheTickStillCounts",
     "activate x+2 +1000 run h1 d1 +10 h1 run d1 +10 h1 d1 +10 h1 d1 +10 h1 d1 +10 h1 d1"},
    {"RunWithCountZeroOnAMovingAxisLetsOneHandedOverTickThroughThenNone",
     "activate x+5 +1000 run h1 d1 +10 h1 x-5 run d1 +10 h1 d1 +1000 h1 d1 x+ run h1 d1 +10 h1 d1"},
    {"PortChangeMidMoveMovesTheNextWriteAndPoll",
     "activate x+3 +1000 run h1 d1 h3 d3 port278 +10 h1 d1 port268 +190 h3 d3 h1 d1 port3BC +10 h1 d1"},
    {"LockedGroupsIgnoreClicksAndTheIdleAxisStaysLocked",
     "activate x+ +1000 run xccw ycw h1 d1 +10 h1 d1 xccw yccw y+ run h1 d1 h2 d2 +10 h1 d1 h2 d2"},
    {"ClickingTheSelectedButtonRunsNothing", "activate xccw xccw xcw xcw ycw yccw yccw"},
    {"CountEntryStopsAtBothEnds", "x- x+1003 y+ y-4 x-"},
    {"SpeedChangesOnlyTheNextTwoAxisRun",
     "activate x+100 y+100 run high run medium slow run y-100 run x-99 y+1000 run"},
    {"IntervalZeroWhileFrozenThenRestartResumesTheOriginalDeadline",
     "activate x+ +1000 run h1 d1 +3 x- run +20 x+ run h1 d1 +10 h1 d1"},
    {"StatusPollLateHandlerStretchesTheNextWait", "activate +1000 h3 +50 d3 +199 h3 +1 h3 d3"},
    {"NothingHappensBeforeActivationButTheCounts", "x+2 run +1000 h1 d1 h2 d2 h3 d3 activate +5 h1 d1"},
};

class ScenarioRows : public testing::TestWithParam<Row> {};

TEST_P(ScenarioRows, WindowDoesWhatTheModelSays) {
    const std::vector<Event> events = parseEvents(GetParam().events);
    // Parsing and printing must give the row back unchanged, so a word that the parser loses or
    // misreads stops the test before the replay.
    ASSERT_EQ(toText(events), GetParam().events) << "rows are written in the canonical text form";
    const std::optional<Mismatch> mismatch = firstMismatch(events);
    ASSERT_FALSE(mismatch) << "after event " << mismatch->eventIndex << " (" << toText(events[mismatch->eventIndex])
                           << "): " << mismatch->what;
}

// Each row is a test of its own, such as
// Regressions/ScenarioRows.WindowDoesWhatTheModelSays/CountEntryStopsAtBothEnds, and can be run
// alone with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Regressions, ScenarioRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &row) { return std::string(row.param.name); });

// The interval displays and timer periods over the whole count range: every
// count of one axis against a spread of counts of the other, at every speed.
// Random scenarios rarely leave small counts; this reaches every one.
TEST(IntervalSweep, DisplaysAndPeriodsAreWhatTheModelSaysForEveryCount) {
    FormUnderTest form;
    model::ControllerModel m;
    // Each event goes to both sides, so they stay in step. The step results are dropped, as this
    // test sends no timer step.
    const auto both = [&](const Event &e) {
        form.apply(e);
        applyTo(m, e);
    };
    // `press` is the plus arrow, 0 for X or 2 for Y, and press + 1 is the minus arrow of the same
    // axis. Going from 1000 to 0 on X sends one event, x-1000; a count already at its target sends
    // nothing.
    const auto enter = [&](int press, int axisIndex, int target) {
        const int now = m.count(axisIndex == 0 ? model::Axis::X : model::Axis::Y);
        if (target > now) both({Event::Kind::Press, press, target - now});
        if (target < now) both({Event::Kind::Press, press + 1, now - target});
    };
    both({Event::Kind::Activate});
    // With 4 speed passes, 2 swept axes, these 10 counts and 1001 swept counts, the test makes
    // 80,080 Runs.
    const int others[] = {0, 1, 2, 3, 7, 10, 99, 333, 999, 1000};
    int mismatches = 0;
    // The -1 pass has to come first: it sends no Speed event, and the later passes replace the
    // factor that the reset left.
    for (int speed = -1; speed < 3; ++speed) { // -1: the reset's speed factor
        if (speed >= 0) both({Event::Kind::Speed, speed});
        for (int sweptAxis = 0; sweptAxis < 2; ++sweptAxis) {
            for (int other : others) {
                enter(sweptAxis == 0 ? 2 : 0, sweptAxis == 0 ? 1 : 0, other);
                for (int n = 0; n <= 1000; ++n) {
                    enter(sweptAxis == 0 ? 0 : 2, sweptAxis, n);
                    // No Advance event is sent, so the comparison sees what Run itself sets, with
                    // no time passing in between.
                    both({Event::Kind::Run});
                    const model::View w = form.view(), v = m.view();
                    const bool same = w.label1 == v.label1 && w.label2 == v.label2 &&
                                      form.timerIntervalMs(model::Timer::X) == m.timerIntervalMs(model::Timer::X) &&
                                      form.timerIntervalMs(model::Timer::Y) == m.timerIntervalMs(model::Timer::Y);
                    // Each mismatch is counted but only the first ten are printed. ADD_FAILURE
                    // does not end the test, so the sweep goes on and the total is checked at the
                    // end.
                    if (!same && ++mismatches <= 10)
                        ADD_FAILURE() << "X " << v.edit1 << ", Y " << v.edit2 << ", speed " << speed << ": window '"
                                      << w.label1 << "'/'" << w.label2 << "' periods "
                                      << form.timerIntervalMs(model::Timer::X) << "/"
                                      << form.timerIntervalMs(model::Timer::Y) << ", model '" << v.label1 << "'/'"
                                      << v.label2 << "' periods " << m.timerIntervalMs(model::Timer::X) << "/"
                                      << m.timerIntervalMs(model::Timer::Y);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The model's own rounding, on values whose decimal expansion is known.
TEST(ModelIntervalText, RoundsTheDoublesExactValueHalfUp) {
    struct Case {
        double ms;
        const char *text;
    };
    const Case cases[] = {
        {0.0, "    0.0"},        {10.0, "   10.0"},
        {0.25, "    0.3"},  // an exact half goes up
        {0.35, "    0.3"},  // the double is 0.34999999999999997780
        {14.05, "   14.1"}, // the double is 14.05000000000000071054
        {2.45, "    2.5"},  // 2.45000000000000017764
        {0.05, "    0.1"},  // 0.05000000000000000278
        {99.95, "  100.0"}, // 99.95000000000000284217, carried into the whole part
        {20000.0125, "20000.0"}, {14.142135623730951, "   14.1"},
    };
    // The text has one decimal and is padded on the left to seven characters: 10.0 gets three
    // blanks in front, while 20000.0125 fills the width as 20000.0.
    for (const Case &c : cases) EXPECT_EQ(model::ControllerModel::intervalText(c.ms), c.text) << c.ms;
}

// What a seed set exercised, by the model's account, so that a generator
// change that stops reaching an interleaving shows.
struct Reached {
    // Run events that came while an X or Y tick was handed over but not delivered; a Run with both
    // out counts once.
    int runWhileTickOut = 0;
    int zeroRunOnMovingAxis = 0;
    int portChoiceMidMove = 0;
    int lockedGroupClicks = 0;
    // Judged from the view: a group that was locked before an event is usable after it. Each axis
    // counts by itself.
    int completedMoves = 0;
    // Deliveries of the status timer before activation that left the access record unchanged.
    int pollsBeforeReset = 0;
};

void tally(const std::vector<Event> &events, Reached &r) {
    // The tally needs only a model of its own, so it covers the whole scenario even where the
    // window's replay stops early at a mismatch.
    model::ControllerModel m;
    for (const Event &e : events) {
        // The timers and the view are read before the event is applied, because the tally asks
        // what state the event met. Read afterwards, a Run that starts an idle axis could look
        // like one on a moving axis.
        const bool xMoving = m.timerEnabled(model::Timer::X);
        const bool yMoving = m.timerEnabled(model::Timer::Y);
        const model::View before = m.view();
        if (e.kind == Event::Kind::Run) {
            r.runWhileTickOut += m.tickOut(model::Timer::X) || m.tickOut(model::Timer::Y);
            r.zeroRunOnMovingAxis +=
                (xMoving && m.count(model::Axis::X) == 0) || (yMoving && m.count(model::Axis::Y) == 0);
        }
        if (e.kind == Event::Kind::Port) r.portChoiceMidMove += xMoving || yMoving;
        // Directions 0 and 1 belong to the X group, higher ones to the Y group, so a click with
        // what = 1 is judged by xGroupEnabled.
        if (e.kind == Event::Kind::Select)
            r.lockedGroupClicks += !(e.what < 2 ? before.xGroupEnabled : before.yGroupEnabled);
        const std::size_t accessesBefore = m.accesses().size();
        applyTo(m, e);
        // A delivery that neither reads nor writes leaves the record's length as it was, and the
        // comparison then adds 1.
        if (e.kind == Event::Kind::Deliver && e.what == 2 && !m.activated())
            r.pollsBeforeReset += m.accesses().size() == accessesBefore;
        const model::View after = m.view();
        r.completedMoves +=
            (after.xGroupEnabled && !before.xGroupEnabled) + (after.yGroupEnabled && !before.yGroupEnabled);
    }
}

TEST(RandomScenarios, WindowDoesWhatTheModelSaysAfterEveryEvent) {
    const std::uint64_t scenarios = fromEnvironment("TREVASK_SCENARIOS", 1000);
    const std::uint64_t length = fromEnvironment("TREVASK_SCENARIO_EVENTS", 400);
    const std::uint64_t firstSeed = fromEnvironment("TREVASK_SCENARIO_SEED", 1);

    const auto started = std::chrono::steady_clock::now();
    Reached reached;
    std::vector<std::uint64_t> failingSeeds;
    // Seeds are tried in ascending order, so this holds the first failing one. The loop goes on
    // after it to collect the other seeds that differ.
    std::optional<std::pair<std::uint64_t, Mismatch>> first;
    for (std::uint64_t seed = firstSeed; seed < firstSeed + scenarios; ++seed) {
        const std::vector<Event> events = randomScenario(seed, length);
        tally(events, reached);
        if (const std::optional<Mismatch> m = firstMismatch(events)) {
            failingSeeds.push_back(seed);
            if (!first) first.emplace(seed, *m);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "scenarios: " << scenarios << " of " << length << " events (seeds " << firstSeed << ".."
              << firstSeed + scenarios - 1 << ") in " << seconds << " s; Run with a tick out "
              << reached.runWhileTickOut << ", Run of 0 on a moving axis " << reached.zeroRunOnMovingAxis
              << ", port choices mid-move " << reached.portChoiceMidMove << ", clicks on locked groups "
              << reached.lockedGroupClicks << ", moves completed " << reached.completedMoves
              << ", polls before the reset " << reached.pollsBeforeReset << "\n";

    if (first) {
        const auto &[seed, mismatch] = *first;
        // The failing events were not kept; the same seed and length make them again exactly, so
        // both numbers are needed to reproduce a failure.
        const std::vector<Event> events = randomScenario(seed, length);
        const std::vector<Event> shortest = shrink(events);
        // The shortened list can fail in another way than the original did, so it is replayed to
        // get its own description.
        const std::optional<Mismatch> shrunk = firstMismatch(shortest);
        std::string seeds;
        // At most 20 seeds are listed; the message gives the full number and adds dots when there
        // are more.
        for (std::size_t i = 0; i < failingSeeds.size() && i < 20; ++i) seeds += " " + std::to_string(failingSeeds[i]);
        ADD_FAILURE() << failingSeeds.size() << " of " << scenarios << " scenarios differ (seeds" << seeds
                      << (failingSeeds.size() > 20 ? " ..." : "") << ").\nSeed " << seed << " after event "
                      << mismatch.eventIndex << " (" << toText(events[mismatch.eventIndex]) << "): " << mismatch.what
                      << "\nShortest failing events (" << shortest.size() << "), for a row of kRows:\n    \""
                      << toText(shortest)
                      << "\"\n  which shows: " << (shrunk ? shrunk->what : std::string("(no longer fails?)"));
    }

    // The seed set must reach the interleavings it exists for.
    if (scenarios >= 50) {
        // With fewer than 50 scenarios a kind can be missed by chance, so small runs skip these
        // checks. The counts come from the model alone: a 0 here points to the generator or the
        // model, not to the window.
        EXPECT_GT(reached.runWhileTickOut, 0);
        EXPECT_GT(reached.zeroRunOnMovingAxis, 0);
        EXPECT_GT(reached.portChoiceMidMove, 0);
        EXPECT_GT(reached.lockedGroupClicks, 0);
        EXPECT_GT(reached.completedMoves, 0);
        EXPECT_GT(reached.pollsBeforeReset, 0);
    }
}

} // namespace
