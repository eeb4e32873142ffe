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

// --- Start-up ----------------------------------------------------------------

// Why the process as launched is not started (window/process_start.h), as
// main() prints it after "trevask: ": what is wrong and what to do. Empty
// for ProcessStartProblem::none.
struct ProcessStart;
std::string processStartRefusal(const ProcessStart &start);
