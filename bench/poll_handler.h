#pragma once
// How long the status poll's handler holds the main thread, on the window as
// the program makes it: the automatic port, which here finds no kernel port
// and no direct-I/O grant (as for a user who never ran setcap) and so drives
// a simulated table, with the longest port line a user meets. Every handler
// runs on the main thread, so an axis tick that falls due during a poll
// waits that long.
//
// The durations come from the poll timer's TickObserver seam (handler start
// to return); nothing of the window's code is copied here.
//
// Thread safety: main thread only (it makes a window).

#include <vector>

struct PollHandlerFigures {
    std::vector<double> movingUs; // polls while an axis moved the table
    std::vector<double> idleUs;   // polls with the table at rest
    double movingMedianUs = 0;
    double idleMedianUs = 0;
    // The worse of the two medians, the summary's poll_handler_us: the
    // median of all polls would follow whichever kind is the more numerous.
    double medianUs = 0;
    bool timedOut = false; // a move never finished
};

// A window of its own through `moves` moves of the one-axis bench move
// (about 4 s each), then as long again at rest. Needs the QApplication and
// no other window's timers running.
PollHandlerFigures measurePollHandler(int moves = 2);
