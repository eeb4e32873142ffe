#pragma once
// Which of the window's timers could not be made, and why: what TForm1's
// constructor reports (window/main_window.h) and window/presenter.h words,
// apart from the window so that the words need not know it.
//
// Thread safety: a plain value.

#include "timer/threaded_timer.h"

struct FormStartFailure {
    enum class Timer { None, XAxis, YAxis, StatusPoll };
    Timer timer = Timer::None;
    TimerStartFailure cause;
    bool empty() const { return timer == Timer::None; } // the window was made whole
};
