#pragma once
// The first reference: the practical limit of this kernel for the timer's
// rule. One bare thread per moving axis, SCHED_FIFO at the axis timers'
// priority with 1 ns timer slack, sleeping with clock_nanosleep to absolute
// CLOCK_MONOTONIC deadlines of (previous body return + interval), and doing
// the tick's work (one word to a simulated port) itself: no hand-off to
// another thread at all.
//
// Thread safety: call from one thread; it starts and joins its own threads.

#include "bench/tick_samples.h"

#include <array>
#include <string>

struct RawFifoResult {
    std::array<AxisRun, 2> axes;
    std::string scheduling; // what the threads got, e.g. "SCHED_FIFO 10" or why not
    // The threads' CPU over the move, in % of one core: the floor for any
    // timer that sleeps between ticks, since on a virtual machine most of a
    // tick's CPU is the wake-up of an idle vCPU, not the work.
    double cpuPct = 0;
};

// `ticks[a]` ticks at `intervalMs[a]` for each axis with ticks > 0, both
// axes at once, each starting its first wait now.
RawFifoResult runRawFifoMove(std::array<int, 2> ticks, std::array<int, 2> intervalMs);
