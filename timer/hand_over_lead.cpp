#include "timer/hand_over_lead.h"

#include <algorithm>

namespace {

// The q-quantile of the first `n` values (nearest rank, rounding down), on a
// copy on the stack.
std::int64_t quantile(const std::array<std::int64_t, HandOverLead::kWindow> &values, std::size_t n,
                      double q) {
    std::array<std::int64_t, HandOverLead::kWindow> copy = values;
    const auto at = static_cast<std::ptrdiff_t>(q * static_cast<double>(n - 1));
    std::nth_element(copy.begin(), copy.begin() + at, copy.begin() + static_cast<std::ptrdiff_t>(n));
    return copy[static_cast<std::size_t>(at)];
}

} // namespace

void HandOverLead::addTick(Duration wakeLateness, Duration handOver) {
    wakeNs_[next_] = std::max<std::int64_t>(0, wakeLateness.count());
    handOverNs_[next_] = std::max<std::int64_t>(0, handOver.count());
    next_ = (next_ + 1) % kWindow;
    count_ = std::min(count_ + 1, kWindow);
    if (count_ >= kWarmUp)
        wanted_ = Duration(quantile(wakeNs_, count_, 0.5) + quantile(handOverNs_, count_, 0.5)) + kMargin;
}

HandOverLead::Duration HandOverLead::lead(std::uint16_t intervalMs) const {
    const Duration quarter = Duration(std::chrono::milliseconds(intervalMs)) / 4;
    return std::min(std::clamp(wanted_, kShortest, kLongest), quarter);
}
