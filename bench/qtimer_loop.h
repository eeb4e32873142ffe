#pragma once
// The second reference: what Qt alone gives on the main thread. One QTimer
// per moving axis, Qt::PreciseTimer, single shot and re-armed with the
// interval right after each handler, so that its lateness is defined as for
// our timer (handler start - (previous return + interval)). The handler does
// the tick's work: one word to a simulated port.
//
// Thread safety: main thread only; runs a local event loop until done.

#include "bench/tick_samples.h"

#include <array>

std::array<AxisRun, 2> runQTimerMove(std::array<int, 2> ticks, std::array<int, 2> intervalMs);
