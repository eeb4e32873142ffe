// Move planning as pure arithmetic: intervals, their display text, and the
// whole-millisecond periods handed to the axis timers. Expected values were
// worked out by hand from the interval formula, not by running the code.

#include "tests/support/test_locale.h"

#include "controller/move_planner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PlanRow {
    const char *name;
    int x, y;
    double speedFactor;
    const char *xLabel, *yLabel;
    int xPeriod, yPeriod;
};

const PlanRow kPlans[] = {
    {"EqualCountsAtResetSpeed", 100, 100, 1.0, "   14", "   14", 14, 14},
    {"XTwiceY", 100, 50, 1.0, "   11", "   22", 11, 22},
    // 16.67 shows 16 but its tenths digit makes the period 17; 12.5 gives 13.
    {"ThreeFourRoundsOnTenths", 3, 4, 1.0, "   16", "   12", 17, 13},
    {"YAlone", 0, 100, 1.0, "    0", "   10", 0, 10},
    {"XAloneIgnoresSpeed", 100, 0, 1.2, "   10", "    0", 10, 0},
    {"NoMove", 0, 0, 1.0, "    0", "    0", 0, 0},
    {"HighTwoAxis", 100, 100, 1.2, "   17", "   17", 17, 17},
    {"MediumUnequal", 1, 2, 1.6, "   35", "   17", 36, 18},
    // The longest interval there is fills all five places.
    {"SlowOneToThousand", 1, 1000, 2.0, "20000", "   20", 20000, 20},
};

class MovePlan : public ::testing::TestWithParam<PlanRow> {};
// A failing row is reported by its name, not as a byte dump.
void PrintTo(const PlanRow &row, std::ostream *out) { *out << row.name; }

// The row's counts planned, their labels and periods as the row says.
void expectPlan(const PlanRow &row) {
    const MoveIntervals intervals = moveIntervals(row.x, row.y, row.speedFactor);
    const AxisTiming x = axisTiming(intervalText(intervals.xMs));
    const AxisTiming y = axisTiming(intervalText(intervals.yMs));
    EXPECT_EQ(x.label, row.xLabel);
    EXPECT_EQ(y.label, row.yLabel);
    EXPECT_EQ(x.periodMs, row.xPeriod);
    EXPECT_EQ(y.periodMs, row.yPeriod);
}

TEST_P(MovePlan, LabelsAndPeriods) { expectPlan(GetParam()); }

INSTANTIATE_TEST_SUITE_P(WorkedExamples, MovePlan, ::testing::ValuesIn(kPlans),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(MoveIntervals, BothAxesTakeTheSameTime) {
    // The point of the formula: 2 x N x interval is the same for both axes.
    for (double factor : {1.0, 1.2, 1.6, 2.0}) {
        const MoveIntervals i = moveIntervals(300, 7, factor);
        EXPECT_NEAR(300 * i.xMs, 7 * i.yMs, 1e-9 * 300 * i.xMs) << factor;
    }
}

struct TextRow {
    const char *name;
    double intervalMs;
    const char *text;
};

const TextRow kTexts[] = {
    {"Zero", 0.0, "    0.0"},
    {"ExactHalfRoundsUp", 12.25, "   12.3"},
    {"AnotherExactHalf", 0.25, "    0.3"},
    // 0.15 is stored just below 0.15, so it rounds down, unlike printf's 0.1/0.2 guess.
    {"JustBelowHalf", 0.15, "    0.1"},
    {"CarryIntoWholePart", 9.96, "   10.0"},
    {"FiveDigitsFit", 99999.94, "99999.9"},
};

class IntervalText : public ::testing::TestWithParam<TextRow> {};
void PrintTo(const TextRow &row, std::ostream *out) { *out << row.name; }

TEST_P(IntervalText, SevenCharactersOneDecimal) { EXPECT_EQ(intervalText(GetParam().intervalMs), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Rounding, IntervalText, ::testing::ValuesIn(kTexts),
                         [](const auto &row) { return std::string(row.param.name); });

// The labels are the same on every desktop: a decimal comma (the process
// locale follows LANG once Qt has started) must neither move the rounding
// nor crash the parse of the text.
class UnderLocale : public ::testing::TestWithParam<const char *> {};

TEST_P(UnderLocale, EveryLabelPeriodAndTextAsInC) {
    const ScopedLocale locale(GetParam());
    if (!locale.active()) GTEST_SKIP() << locale.whyNot();
    for (const PlanRow &row : kPlans) {
        SCOPED_TRACE(row.name);
        expectPlan(row);
    }
    for (const TextRow &row : kTexts) EXPECT_EQ(intervalText(row.intervalMs), row.text) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Desktops, UnderLocale,
                         ::testing::Values("de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8", "tr_TR.UTF-8", "ar_EG.UTF-8"),
                         [](const auto &row) { return std::string(row.param).substr(0, 5); });

} // namespace
