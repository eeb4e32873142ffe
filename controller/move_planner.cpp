#include "controller/move_planner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr double kBaseIntervalMs = 10.0;
constexpr int kTextWidth = 7;
constexpr int kWholeWidth = 5;
} // namespace

MoveIntervals moveIntervals(std::int32_t xSteps, std::int32_t ySteps, double speedFactor) {
    if (xSteps == 0 && ySteps == 0) return {0.0, 0.0};
    // One axis alone runs at the base interval whatever the speed setting.
    if (xSteps == 0) return {0.0, kBaseIntervalMs};
    if (ySteps == 0) return {kBaseIntervalMs, 0.0};
    const double base = kBaseIntervalMs * speedFactor;
    const double x = xSteps;
    const double y = ySteps;
    return {base * std::sqrt((y / x) * (y / x) + 1.0), base * std::sqrt((x / y) * (x / y) + 1.0)};
}

std::string intervalText(double intervalMs) {
    // to_chars prints a double's exact decimal expansion, so its digits up to
    // the hundredths are exact, and rounding half up to tenths is "hundredths
    // digit >= 5" (its own rounding would send exact halves to even). Unlike
    // printf it ignores the process locale, whose decimal point may be a comma.
    char exact[400];
    const std::to_chars_result end =
        std::to_chars(exact, exact + sizeof exact - 1, intervalMs, std::chars_format::fixed, 60);
    *end.ptr = '\0';
    const char *point = std::find(exact, end.ptr, '.');
    long long whole = std::atoll(exact);
    int tenths = point[1] - '0';
    if (point[2] >= '5' && ++tenths == 10) {
        tenths = 0;
        ++whole;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%*lld.%d", kTextWidth - 2, whole, tenths);
    return text;
}

AxisTiming axisTiming(const std::string &intervalText7) {
    AxisTiming timing;
    timing.label = intervalText7.substr(0, kWholeWidth);
    timing.periodMs = std::atoi(timing.label.c_str());
    if (intervalText7.size() >= kTextWidth && intervalText7[kTextWidth - 1] >= '5') timing.periodMs += 1;
    return timing;
}
