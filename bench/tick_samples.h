#pragma once
// Per-tick timing, the same for our threaded timer and both references, so
// that every figure is computed one way from what each tick loop recorded.
//
// Lateness of a tick = handler start - (previous handler return + interval):
// how much later than its rule allows the tick came. The first tick of each
// axis's run has no previous return in that run and gets no lateness.

#include <cstdint>
#include <string_view>
#include <vector>

// The moments of one tick in ns on CLOCK_MONOTONIC.
struct TickRecord {
    std::int64_t wokeNs = -1;   // when the waiting thread woke; -1 where there is no hand-off
    std::int64_t tookUpNs = -1; // when the handler's thread took the tick up; -1 where there is no hand-off
    std::int64_t startNs = 0;   // handler start
    std::int64_t returnNs = 0;  // handler return
};

// One axis's ticks in one move.
struct AxisRun {
    int intervalMs = 0;
    std::vector<TickRecord> ticks;
};

enum class Source { ours, raw, qtimer };
std::string_view sourceName(Source source);

struct TickSample {
    Source source;
    bool loaded;
    int repeat;
    int move; // index in kBenchMoves
    int axis; // 0 = X, 1 = Y
    int tick; // from 1: tick 0 has no lateness
    std::int64_t startNs;
    double latenessUs;
    double wakeLatenessUs; // woke - (previous return + interval); NaN without a hand-off
    double handoffUs;      // start - woke; NaN without a hand-off
    double spinUs;         // start - taken up: the main thread's spin to the deadline; NaN without a hand-off
    double gapRatio;       // (start - previous return) / interval
};

struct SampleKey {
    Source source;
    bool loaded;
    int repeat;
    int move;
    int axis;
};

// Appends the samples of `run` (one per tick after the first).
void appendSamples(const AxisRun &run, const SampleKey &key, std::vector<TickSample> &out);
