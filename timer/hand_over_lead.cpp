/*
 * Each tick puts one sample into both windows, where arrival order picks the sample to drop and
 * binary search finds its place in the sorted copy; the medians then set the wanted lead, which is
 * bounded only when asked for.
 */
#include "timer/hand_over_lead.h"

#include <algorithm>

void HandOverLead::Window::add(std::int64_t value) {
    auto sortedEnd = sorted.begin() + static_cast<std::ptrdiff_t>(count);
    if (count == kWindow) {
        // The oldest sample leaves: close its gap in the sorted copy.
        const auto leaving = std::lower_bound(sorted.begin(), sortedEnd, byAge[next]);
        std::move(leaving + 1, sortedEnd, leaving);
        --sortedEnd;
    } else {
        ++count;
    }
    const auto at = std::upper_bound(sorted.begin(), sortedEnd, value);
    // Stays inside the array even when full: the removal above has freed one slot, so sortedEnd +
    // 1 is at most kWindow.
    std::move_backward(at, sortedEnd, sortedEnd + 1);
    *at = value;
    byAge[next] = value;
    next = (next + 1) % kWindow;
}

void HandOverLead::addTick(Duration wakeLateness, Duration handOver) {
    wake_.add(std::max<std::int64_t>(0, wakeLateness.count()));
    handOver_.add(std::max<std::int64_t>(0, handOver.count()));
    // Both windows fill in step, so one count speaks for both; the check also keeps median() off
    // an empty window, where count - 1 would wrap.
    if (wake_.count >= kWarmUp) wanted_ = Duration(wake_.median() + handOver_.median()) + kMargin;
}

HandOverLead::Duration HandOverLead::lead(std::uint16_t intervalMs) const {
    const Duration quarter = Duration(std::chrono::milliseconds(intervalMs)) / 4;
    // The quarter is applied last, so it beats the other bounds: at 1 ms a wanted 400 µs becomes
    // 250 µs.
    return std::min(std::clamp(wanted_, kShortest, kLongest), quarter);
}
