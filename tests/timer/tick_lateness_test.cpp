// How late a move's ticks came, by the timer's own measure, and what that
// did to the move: each summary judged against figures worked out by hand.

#include "timer/tick_lateness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TimePoint = TickLateness::TimePoint;

struct Tick {
    std::int64_t startedUs;             // from the move's start
    std::optional<std::int64_t> lateUs; // none: a wait that did not run whole
};

TickLateness ticked(const std::vector<Tick> &ticks) {
    TickLateness lateness;
    for (const Tick &t : ticks)
        lateness.tick(TimePoint(std::chrono::microseconds(t.startedUs)),
                      t.lateUs ? std::optional(std::chrono::nanoseconds(*t.lateUs * 1000)) : std::nullopt);
    return lateness;
}

TEST(TickLateness, SummarisesTheMoveByItsTimedTicks) {
    struct Row {
        const char *name;
        std::vector<Tick> ticks;
        std::size_t timed;
        std::int64_t worstUs, p99Us, firstToLastUs;
    };
    const Row rows[] = {
        {"no tick", {}, 0, 0, 0, 0},
        {"one tick: no duration", {{0, 5}}, 1, 5, 5, 0},
        // The first tick ends a frozen wait: it comes at once, untimed.
        {"a resumed first tick counts for the duration only",
         {{0, std::nullopt}, {10'000, 30}, {20'000, 10}, {30'050, 80}},
         3,
         80,
         80,
         30'050},
        {"early is no lateness", {{0, -20}, {10'000, 0}}, 2, 0, 0, 10'000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const TickLateness::Summary s = ticked(row.ticks).summary();
        EXPECT_EQ(s.ticks, row.ticks.size());
        EXPECT_EQ(s.timed, row.timed);
        EXPECT_EQ(s.worstUs, row.worstUs);
        EXPECT_EQ(s.p99Us, row.p99Us);
        EXPECT_EQ(s.firstToLastUs, row.firstToLastUs);
    }
}

// The 99th percentile by nearest rank: of 200 ticks, the 198th latest; one
// tick far out is the worst, not the 99th percentile.
TEST(TickLateness, ThePercentileLeavesOutTheFewLatest) {
    std::vector<Tick> ticks;
    for (int i = 0; i < 200; ++i) ticks.push_back({i * 10'000, i == 57 ? 4000 : (i == 99 ? 900 : i % 7)});
    const TickLateness::Summary s = ticked(ticks).summary();
    EXPECT_EQ(s.worstUs, 4000);
    EXPECT_EQ(s.p99Us, 6) << "the two latest are the top 1 %";
    // A run longer than the store keeps its latest ticks.
    std::vector<Tick> longRun;
    for (std::size_t i = 0; i < TickLateness::kCapacity + 10; ++i)
        longRun.push_back({std::int64_t(i) * 10'000, i < 10 ? 9000 : 1});
    const TickLateness::Summary kept = ticked(longRun).summary();
    EXPECT_EQ(kept.timed, TickLateness::kCapacity);
    EXPECT_EQ(kept.worstUs, 1) << "the oldest ticks made room for the latest";
    EXPECT_EQ(kept.ticks, TickLateness::kCapacity + 10);
}

TEST(TickLateness, WhatTheTicksDidToTheMove) {
    struct Row {
        std::size_t ticks;
        std::int64_t firstToLastUs;
        std::uint16_t periodMs;
        std::optional<double> percent;
    };
    const Row rows[] = {
        {200, 199 * 10'000, 10, 0.0},         // to the microsecond
        {200, 199 * 10'000 + 3980, 10, 0.2},  // 3.98 ms over 1.99 s
        {11, 10 * 14'000 - 1400, 14, -1.0},   // shorter than planned
        {1, 0, 10, std::nullopt},             // no span to judge
        {200, 199 * 10'000, 0, std::nullopt}, // an axis that did not run
    };
    for (const Row &row : rows) {
        TickLateness::Summary s;
        s.ticks = row.ticks;
        s.firstToLastUs = row.firstToLastUs;
        const std::optional<double> percent = moveLengthenedPercent(s, row.periodMs);
        ASSERT_EQ(percent.has_value(), row.percent.has_value()) << row.ticks << " ticks";
        if (percent) {
            EXPECT_NEAR(*percent, *row.percent, 1e-9);
        }
    }
}

} // namespace
