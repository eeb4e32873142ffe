#pragma once
// The moves the benchmark makes, with the tick periods the move planner is
// expected to give them (written out here, so a change in the planner shows
// up as a benchmark error rather than as a silently different benchmark).

#include <array>
#include <string_view>

struct BenchMove {
    std::string_view name;
    int xSteps;
    int ySteps;
    int xPeriodMs; // 0 for an axis that does not move
    int yPeriodMs;
};

inline constexpr std::array<BenchMove, 4> kBenchMoves{{
    {"X 200 @10", 200, 0, 10, 0},
    {"XY 100/100 @14/14", 100, 100, 14, 14},
    {"XY 100/50 @11/22", 100, 50, 11, 22},
    {"XY 3/4 @17/13", 3, 4, 17, 13},
}};

// The nominal length of one axis's part of a move: two ticks per step.
constexpr double nominalMs(int steps, int periodMs) { return 2.0 * steps * periodMs; }

// How much longer than nominal (negative: shorter) an axis took, in %.
constexpr double durationErrorPct(double durationMs, int steps, int periodMs) {
    return 100.0 * (durationMs / nominalMs(steps, periodMs) - 1);
}
