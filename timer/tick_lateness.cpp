/*
 * Keeps the first and last handler starts and a ring of latenesses, which summary() reduces to
 * figures for the whole move. It sorts a copy, so ticks may go on afterwards.
 */
#include "timer/tick_lateness.h"

#include <algorithm>
#include <vector>

void TickLateness::clear() {
    // Old values stay in the ring, but with timed_ at 0 summary() never reads them.
    timed_ = 0;
    ticks_ = 0;
    first_ = last_ = {};
}

void TickLateness::tick(TimePoint started, std::optional<std::chrono::nanoseconds> lateness) noexcept {
    if (ticks_++ == 0) first_ = started;
    last_ = started;
    if (!lateness) return;
    const std::int64_t us = std::max<std::int64_t>(0, lateness->count() / 1000);
    // The 4097th lateness wraps to slot 0 and replaces the oldest.
    latenessUs_[timed_++ % kCapacity] = static_cast<std::int32_t>(std::min<std::int64_t>(us, INT32_MAX));
}

TickLateness::Summary TickLateness::summary() const {
    Summary s;
    s.ticks = ticks_;
    s.timed = timed();
    if (ticks_ >= 2) s.firstToLastUs = std::chrono::duration_cast<std::chrono::microseconds>(last_ - first_).count();
    if (s.timed == 0) return s;
    std::vector<std::int32_t> sorted(latenessUs_.begin(), latenessUs_.begin() + static_cast<std::ptrdiff_t>(s.timed));
    std::sort(sorted.begin(), sorted.end());
    s.worstUs = sorted.back();
    // The value 99 % of the ticks came no later than (nearest rank).
    const std::size_t rank = (s.timed * 99 + 99) / 100; // ceil(0.99 n)
    // 200 latenesses give rank 198, index 197; 50 give rank 50, the worst.
    s.p99Us = sorted[std::min(rank, s.timed) - 1];
    return s;
}

std::optional<double> moveLengthenedPercent(const TickLateness::Summary &summary, std::uint16_t periodMs) {
    if (summary.ticks < 2 || periodMs == 0) return std::nullopt;
    // 11 ticks 10 ms apart span 10 gaps, 100000 us; 103000 us measured gives 3 per cent.
    const double plannedUs = double(summary.ticks - 1) * periodMs * 1000.0;
    return (double(summary.firstToLastUs) - plannedUs) / plannedUs * 100.0;
}
