#pragma once
// Move planning: from the two step counts and the speed factor to each axis's
// tick interval, its display text and its whole-millisecond timer period.
//
// Both axes of a two-axis move are timed so they finish together: with
// base = 10 ms x speed factor, X ticks every base x sqrt((Y/X)^2 + 1) ms and
// Y every base x sqrt((X/Y)^2 + 1) ms, so each takes 2 x base x sqrt(X^2+Y^2)
// in all. A move of one axis alone always ticks every 10 ms.
//
// Pure functions; callable from any thread.

#include <cstdint>
#include <string>

struct MoveIntervals {
    double xMs;
    double yMs;
};

// Intervals in ms for counts of 0..1000 steps; 0 for an axis that does not move.
MoveIntervals moveIntervals(std::int32_t xSteps, std::int32_t ySteps, double speedFactor);

// `intervalMs` in fixed point with one decimal, rounded to the nearest tenth
// with exact halves rounded up (on the double's exact value), right-aligned
// in 7 characters: "   14.1". Intervals up to 99999.94 ms fit.
std::string intervalText(double intervalMs);

struct AxisTiming {
    std::string label;     // the whole part, 5 characters, leading blanks kept: "   14"
    std::int32_t periodMs; // the whole part, plus 1 if the tenths digit is 5 or above
};

// Label and period from a 7-character interval text: the interval is thus
// rounded twice, to tenths and then to whole ms on the tenths digit alone.
AxisTiming axisTiming(const std::string &intervalText7);
