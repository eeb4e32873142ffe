/*
 * Picks order statistics from value lists after dropping NaN, which would break the ordering that
 * sorting relies on. Median and maximum go through quantile; minimum searches directly.
 */
#include "bench/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

std::vector<double> withoutNaN(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    return values;
}

} // namespace

double quantile(std::vector<double> values, double q) {
    values = withoutNaN(std::move(values));
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    // Nearest rank returns a value from the set and never averages: for 4 values, q = 0.5 gives
    // rank 2, the second smallest. The clamp lifts q = 0 to rank 1.
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size()))) - 1;
    return values[index];
}

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

double maximum(const std::vector<double> &values) { return quantile(values, 1.0); }

double minimum(const std::vector<double> &values) {
    const std::vector<double> kept = withoutNaN(values);
    return kept.empty() ? std::numeric_limits<double>::quiet_NaN() : *std::min_element(kept.begin(), kept.end());
}
