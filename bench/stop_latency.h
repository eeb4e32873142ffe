#pragma once
// How late a stop input stops a move, on the window as the program makes it
// with a stop input chosen: a simulated table whose pin 15 (ERROR) another
// thread drops to LOW at a moment of its own, as a limit switch changes
// whatever the program does, during a move at the fastest tick (one axis
// alone, 10 ms). Each stop gives the time from that change to the last STEP
// edge the port was written after it (0 when none came after, the edge
// having been held back), and to the handler start of the tick that stopped
// the move, from the axis timers' TickObserver seam. The words' times come
// from the table's own record; nothing of the window's code is copied here.
//
// Thread safety: main thread only (it makes a window); the thread it starts
// per stop touches the table's status inputs alone, which may be changed
// from any thread.

#include <cstdint>
#include <vector>

struct StopLatencyFigures {
    std::vector<double> lastEdgeMs; // change -> the last STEP edge written, per stop
    std::vector<double> seenMs;     // change -> the stopping tick's handler start, per stop
    double worstLastEdgeMs = 0;     // the summary's stop_latency_ms
    double worstSeenMs = 0;         // the summary's stop_seen_ms
    double tickMs = 0;              // the period of the axis stopped
    // Heap allocations of the whole process over that many ticks that read
    // the stop input and went on, every stop's from its first tick to the
    // one before the stopping tick.
    std::uint64_t tickPathAllocations = 0;
    int tickPathTicks = 0;
    bool timedOut = false; // a move was never stopped
};

// `stops` moves of 1000 steps, X alone and Y alone in turn, each stopped a
// random 30 to 200 ms after its Run. Needs the QApplication and no other
// window's timers running.
StopLatencyFigures measureStopLatency(int stops = 24);
