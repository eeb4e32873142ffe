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

#include "controller/port_io.h"
#include "controller/step_position.h"
#include "controller/stop_input.h"
#include "ports/loopback_check.h"
#include "ports/ppdev_port.h"
#include "ports/startup_grant.h"
#include "ports/vcd_recording.h"
#include "timer/tick_lateness.h"
#include "window/shown_word.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The system's words for errno `errnum` ("Permission denied"), in English
// whatever the user's locale: they stand inside this program's English
// sentences, and a German desktop would otherwise make "not permitted
// (Keine Berechtigung)" of them.
std::string osReason(int errnum);

// --- Ports -------------------------------------------------------------------
//
// Plain C++, no Qt. A clause is in lower case, as it reads inside the line;
// the line itself opens its problem with a capital.

// The whole port line for `base`: "Port 0x378: ppdev /dev/parport0
// (failing), STEP inverted, sent X 5, Y -3 steps. Writing to ... failed
// (...): ...". A report with a table says where the table is; any other
// says what the window sent (`sent`, as the drivers count it), but for
// direct I/O where nothing answers, which shows no count: "Port 0x378:
// direct I/O. Nothing answers at 0x378 (...): ...". `stop`,
// stopInputWords()'s clause, follows the counts, before any problem.
std::string portLineWords(std::uint16_t base, const PortReport &report, bool stepInverted, const StepPosition &sent,
                          const std::string &stop = {});

// The port line as the status bar shows it, on one line: what the operator
// must do first, where there is something, then the port; in ways from the
// fullest to the shortest, for the window to show the first that fits its
// width. A stop input comes first, then a failing port, then why a better
// route was not taken, then a stopped recording; the rest of it is in the
// whole line (portLineWords()), which the tool tip and the details hold.
// Never the position (the readout shows it): the summary changes only when
// the port's facts do. A command is written bare, without backticks.
// "Port 0x378: ppdev /dev/parport0", "Add your user to group lp, then log out
// and in (0x378 simulated)", ..., "Join group lp, log in again".
struct StopInputFacts; // below, with the stop input's words
std::vector<std::string> portLineSummaries(std::uint16_t base, const PortReport &report, bool stepInverted,
                                           const StopInputFacts &stop);

// The backend as the line names it: "ppdev /dev/parport0", "direct I/O",
// "simulated", "simulated (--simulate)", "custom".
std::string portBackendWords(const PortReport &report);

// What is failing and why the better routes were not taken, with what the
// user can do, as one clause; "" when all is well.
std::string portProblemWords(std::uint16_t base, const PortReport &report);

// The clause the port line ends with once the recording of `--record`
// stopped: "Recording to move.vcd stopped (No space left on device);
// stepping goes on, unrecorded".
std::string recordingStoppedWords(const PortReport::RecordingStopped &stopped);

// Why the kernel's device `device` could not be had (`result` refused with
// the open's or the claim's errno): "no permission for /dev/parport0: add
// your user to group lp (then log out and in)".
std::string ppdevOpenWords(const std::string &device, PortResult result);

// Why direct I/O is not available at `base` (`result` as DirectIoGrants
// holds it), with what the user can do; "" for ok. `program` as in
// directIoGrantCommand().
std::string directIoNotGrantedWords(std::uint16_t base, PortResult result, const std::string &program);

// The command that grants `program` direct I/O, quoted in backticks:
// "`sudo setcap cap_sys_rawio+ep /usr/bin/trevask`"; a placeholder names the
// program if it is "".
std::string directIoGrantCommand(const std::string &program);

// A kernel port at a base beyond the four, as the "Port setting" menu lists
// it: the base written as the four items are, and the device, "D010
// (parport2)".
std::string kernelPortMenuText(const ParportDevice &device);

// Why `--port` cannot be had (after "trevask: " on standard error): "--port:
// no parallel port at 0xD011 (the kernel has D010 on /dev/parport2)". `asked`
// is the address as addressText() writes it, or the device path given;
// `kernelPorts` as listParports() lists them, of which the ones the program
// can drive are named in address order.
std::string portOptionRefusal(const std::string &asked, const std::vector<ParportDevice> &kernelPorts);

// --- The loopback check ----------------------------------------------------
//
// What the check of ports/loopback_check.h found, as the window's report and
// `--check-loopback` both show it.

// One line of the plug: "D2 (pin 4 to pin 12, PAPER OUT): stuck low: pin 12
// stays low whatever D2 is".
std::string loopbackLineWords(const LoopbackLine &line);

// The whole report, one sentence or line per line of text, no newline at
// the end: which port was checked (`port` as the backend reports it), then
// either that no plug is fitted, or each line and what to do.
std::string loopbackReportWords(const LoopbackReport &report, const PortReport &port);

// What the window asks before the check: that it writes test patterns to
// every data line, so the motor drivers must be unplugged.
std::string loopbackConfirmationWords(std::uint16_t base);

// Why TREVASK_SIMULATED_PLUG, which tests set, names no plug (after
// "trevask: "): its words as shownWord() shows them, and the ones it takes.
std::string simulatedPlugRefusal(std::string_view text);

// --- Timer scheduling --------------------------------------------------------

struct TimerScheduling; // timer/threaded_timer.h

// What a timer's threads got, as the port line's tooltip says it, e.g.
// "SCHED_FIFO 10, slack 1 ns; main thread: SCHED_FIFO 5 on CPU 3 while
// real-time timers run", "normal: no RealtimeKit on the system bus, slack
// 1 ns; main thread: normal (real-time scheduling not permitted: Operation
// not permitted)", "normal: the system bus did not answer, slack 1 ns"
// or "normal, nice 10". Empty while nothing is known yet
// (the worker has not applied its priority; a timer in test mode).
std::string schedulingText(const TimerScheduling &scheduling);

// How the last move's ticks kept time on this machine, for the details
// view: "Timing of the last move: X: 201 ticks, the worst 0.4 ms late, 99 %
// within 0.2 ms; from its first tick to its last it took 0.2 % longer than
// planned. Y: ...". An axis that did not tick is left out; "" when neither
// did. `periodMs` is each axis's interval in that move.
std::string moveTimingWords(const TickLateness::Summary &x, std::uint16_t xPeriodMs, const TickLateness::Summary &y,
                            std::uint16_t yPeriodMs);

// --- Start-up ----------------------------------------------------------------

// Why the program does not start with capabilities left (after "trevask: "
// on standard error): "cannot give up its capabilities (CapEff
// 0000000000020000 in thread 4711); not starting with them". "" when none
// are left.
std::string capabilitiesLeftWords(const CapabilitiesLeft &left);

// Why the process as launched is not started (window/process_start.h), as
// main() prints it after "trevask: ": what is wrong and what to do. Empty
// for ProcessStartProblem::none.
struct ProcessStart;
std::string processStartRefusal(const ProcessStart &start);

// Why the start's threads cannot be had (window/process_start.h), after
// "trevask: " on standard error: "cannot start the 7 threads the window
// needs (2 started, then Resource temporarily unavailable): this user may
// run 40 processes and threads at once (ulimit -u); end some programs or
// raise the limit, then start Trevask again". `processLimit` is the soft
// RLIMIT_NPROC, 0 when unlimited (the cause is then memory or address
// space for the threads' stacks).
std::string threadShortageWords(unsigned needed, unsigned started, int errnum, unsigned long long processLimit);

// A thread of the toolkit's own that could not start once the window was
// being made (`reason` as the toolkit gave it, "Resource temporarily
// unavailable"), after "trevask: ".
std::string toolkitThreadWords(const std::string &reason);

// Why `--record FILE` cannot be had (after "trevask: " on standard error):
// "cannot record to move.vcd: Permission denied"; a FIFO with no reader
// says to start the reader first, a file another process records to names
// that process. The path as shownWord() shows it.
std::string recordOpenRefusal(const std::string &path, const VcdOpenResult &result);

struct FormStartFailure; // window/form_start_failure.h

// Why the toolkit could not open the window, as main() prints it after
// "trevask: ": "cannot open the window: no display (DISPLAY and
// WAYLAND_DISPLAY are not set)" when `noDisplay` (the platform in use needs
// one and neither is set), else "cannot open the window: " and `reason`,
// the connection's or the toolkit's own, as it said it.
std::string windowOpenFailure(bool noDisplay, const std::string &reason);

// Why the window could not be made, as the program says it on stderr after
// "trevask: ", e.g. "cannot create the X axis timer: eventfd for a threaded
// timer: Too many open files"; empty for a window made whole.
std::string startFailureText(const FormStartFailure &failure);

// --- The port line's tool tip -------------------------------------------------
//
// What the operator reads first, in plain words; the kernel's terms follow
// for whoever needs them.

// A timer's scheduling in an operator's words, then in the kernel's (as
// schedulingText() says it): "real-time priority (through RealtimeKit).
// Kernel: SCHED_RR 10 through RealtimeKit, slack 1 ns; main thread: ...",
// "normal priority: RealtimeKit refused. Kernel: normal: RealtimeKit refused
// (...)". Empty while nothing is known yet, as schedulingText().
std::string schedulingWords(const TimerScheduling &scheduling);

// The modes the kernel lists for the ppdev port in use, in its words then
// ours: "Kernel modes of /dev/parport0: SPP, tristate", and where SPP is not
// among them a warning that the data lines may not be pins 2 to 5. "" for
// any other route, or where the kernel listed none.
std::string portModesWords(const PortReport &report);

// The speed setting a speed factor stands for: "high", "medium", "slow", or
// "none chosen (the fastest)" for the factor a reset leaves.
std::string speedSettingWords(double speedFactor);

// The four data lines' levels in `lines` (the word last written, as the port
// got it), each with its pin: "X STEP pin 2 high, X DIR pin 3 low, Y STEP
// pin 4 low, Y DIR pin 5 high".
std::string dataLineWords(std::uint16_t lines);

// --- The stop input ------------------------------------------------------------

// What the port line says of the stop input, from the window's facts.
struct StopInputFacts {
    StopInput input;      // as chosen; none if not
    bool active = false;  // the last status byte read has its pin at its stopping level
    int stoppedByPin = 0; // the pin that stopped the last move, until the next Run starts one; 0 if none
    friend bool operator==(const StopInputFacts &, const StopInputFacts &) = default;
};

// The port line's clause, in lower case: "pin 15 (ERROR) stopped the move;
// Run starts nothing while it is high", "pin 15 (ERROR) stopped the move",
// "stop input pin 15 (ERROR) is high: Run starts nothing until it is low";
// "" while a stop input is chosen but not active, or none is.
std::string stopInputWords(const StopInputFacts &facts);

// A stop input as its menu item and the recording's header name it: "pin
// 15 (ERROR) high", "none".
std::string stopInputMenuText(StopInput input);
