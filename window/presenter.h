#pragma once
// Every sentence the program says to its user about a port, the timers'
// scheduling or a failed start, made from the codes the layers below return.
// ports/ and timer/ build no sentence for the user: they report what happened
// (an enum, an errno, a small struct of facts), and this is the one place
// that words it, so a backend test judges codes and the wording is tested
// here by a table from code to words.
//
// Thread safety: pure functions of their arguments; callable from any thread.
// Never on the tick path.

#include <string>

// --- Ports -------------------------------------------------------------------

// --- Timer scheduling --------------------------------------------------------

struct TimerScheduling; // timer/threaded_timer.h

// What a timer's threads got, as the port line's tooltip says it, e.g.
// "SCHED_FIFO 10, slack 1 ns; main thread: SCHED_FIFO 5 on CPU 3 while
// real-time timers run", "normal: no RealtimeKit on the system bus, slack
// 1 ns; main thread: normal (real-time scheduling not permitted: Operation
// not permitted)" or "normal, nice 10". Empty while nothing is known yet
// (the worker has not applied its priority; a timer in test mode).
std::string schedulingText(const TimerScheduling &scheduling);

// --- Start-up ----------------------------------------------------------------

struct FormStartFailure; // window/main_window.h

// Why the window could not be made, as the program says it on stderr after
// "trevask: ", e.g. "cannot create the X axis timer: eventfd for a threaded
// timer: Too many open files"; empty for a window made whole.
std::string startFailureText(const FormStartFailure &failure);
