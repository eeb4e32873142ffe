#pragma once
// The steps the window's tests repeat, in one place: the controller's state
// put back as at program start, the window's activation as the window system
// sends it, and a window whose three timers run on a test clock that a test
// advances with every tick due handed over and delivered.
//
// Thread safety: GUI thread only (the window and its timers live there).

#include "controller/motion_state.h"
#include "controller/port_io.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"

#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <functional>
#include <memory>

// The one MotionState outlives every window a test makes: each window starts
// from the state a fresh program has.
inline void resetMotionState() { motionState = MotionState{}; }

// What the window system sends when the window becomes the active one (the
// first activation resets the controller), without a display to activate it.
inline void sendActivation(TForm1 &form) {
    QEvent activation(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&form, &activation);
}

// A window whose three timers run on `clock` (test mode: no worker threads),
// so a test decides when each tick is handed over and delivered.
inline std::unique_ptr<TForm1> formOnClock(ManualClock &clock, std::unique_ptr<PortBackend> port) {
    const TThreadedTimer::TestClockScope scope(clock);
    return std::make_unique<TForm1>(std::move(port));
}

// Advances `clock` by `spanMs`, 1 ms at a time; after each step every timer
// whose tick is due (X, Y, then the status poll) hands it over and has it
// delivered at once, as a main thread with nothing else to do would.
inline void runTimersFor(ManualClock &clock, TForm1 &form, std::chrono::milliseconds spanMs) {
    using std::chrono::milliseconds;
    for (milliseconds t{0}; t < spanMs; t += milliseconds(1)) {
        clock.advance(milliseconds(1));
        for (TThreadedTimer *timer : {form.ThreadedTimer1, form.ThreadedTimer2, form.ThreadedTimer3})
            if (timer->handOverIfDue()) timer->deliver();
    }
}

// A window as at program start on `port`, its timers on a clock of its own.
class ClockedWindow {
public:
    explicit ClockedWindow(std::unique_ptr<PortBackend> port) {
        resetMotionState();
        form = formOnClock(clock, std::move(port));
    }
    ClockedWindow(const ClockedWindow &) = delete;
    ClockedWindow &operator=(const ClockedWindow &) = delete;

    void activate() { sendActivation(*form); }
    void runFor(std::chrono::milliseconds spanMs) { runTimersFor(clock, *form, spanMs); }
    // Runs until `done`, checked before every millisecond, for at most
    // `limitMs` of test-clock time; whether `done` came.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limitMs = std::chrono::minutes(1)) {
        for (std::chrono::milliseconds t{0}; t < limitMs && !done(); t += std::chrono::milliseconds(1))
            runFor(std::chrono::milliseconds(1));
        return done();
    }

    ManualClock clock; // declared first: the form's timers read it until they are gone
    std::unique_ptr<TForm1> form;
};
