/*
 * Converts one axis's recorded ticks into samples by measuring each against the tick before it. An
 * empty or single-tick run therefore appends nothing.
 */
#include "bench/tick_samples.h"

#include <cmath>
#include <limits>

std::string_view sourceName(Source source) {
    switch (source) {
    case Source::ours: return "ours";
    case Source::raw: return "raw";
    case Source::qtimer: return "qtimer";
    }
    return "?";
}

void appendSamples(const AxisRun &run, const SampleKey &key, std::vector<TickSample> &out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double intervalNs = run.intervalMs * 1e6;
    for (std::size_t i = 1; i < run.ticks.size(); ++i) {
        const TickRecord &previous = run.ticks[i - 1];
        const TickRecord &tick = run.ticks[i];
        // With a previous return at 1,000,000 ns and a 10 ms interval the tick is due at
        // 11,000,000. A start at 11,250,000 is 250 us late with a gap ratio of 1.025; an early
        // start gives a negative lateness.
        const double due = static_cast<double>(previous.returnNs) + intervalNs;
        const bool handedOff = tick.wokeNs >= 0;
        out.push_back(TickSample{
            key.source,
            key.loaded,
            key.repeat,
            key.move,
            key.axis,
            static_cast<int>(i),
            tick.startNs,
            (static_cast<double>(tick.startNs) - due) / 1e3,
            handedOff ? (static_cast<double>(tick.wokeNs) - due) / 1e3 : kNaN,
            handedOff ? static_cast<double>(tick.startNs - tick.wokeNs) / 1e3 : kNaN,
            handedOff ? static_cast<double>(tick.startNs - tick.tookUpNs) / 1e3 : kNaN,
            static_cast<double>(tick.startNs - previous.returnNs) / intervalNs,
        });
    }
}
