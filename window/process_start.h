#pragma once
// The process as the launcher handed it over, put right or refused before
// any other code runs: before the start-up grant, the command line and Qt.
// Each of these is inherited from whoever started the program, and each
// breaks it later, somewhere else, where the cause no longer shows:
//
// - SIGXCPU, SIGTERM, SIGINT or SIGHUP blocked. The signal mask is
//   inherited by every thread. The real-time safety net in timer/ relies
//   on SIGXCPU to demote a thread that stalls; blocked, the kernel's next
//   step at the hard RLIMIT_RTTIME is SIGKILL for the whole process. The
//   other three are how a user, a session or a service manager ends the
//   program (kill, Ctrl+C, the terminal closing); blocked, `kill` does
//   nothing and a recording is never closed. These four are unblocked; the
//   rest of the mask is the launcher's choice, and nothing here relies on
//   another signal. A signal the launcher set to be ignored stays ignored:
//   that is a disposition, not the mask.
// - Descriptor 0, 1 or 2 closed. The first descriptors the program opens
//   (the timers' eventfds) would take their place, and an error message
//   would be written into a timer. Each closed one is opened on /dev/null;
//   open ones are left as they are. Which were closed is kept: --help
//   to a closed standard output must fail, not print into /dev/null.
// - Real and effective (or saved) user or group ids that differ: a setuid
//   or setgid program file. Qt and GTK load plugins a user names by
//   environment and guard only on the user ids, so a setgid copy ran a
//   user's style plugin with the file's group. The port is granted with a
//   file capability instead (ports/startup_grant.h), which keeps the ids
//   equal. Read with getresuid/getresgid, the raw ids.
// - A soft RLIMIT_NOFILE below kWindowDescriptorFloor.
//
// Reports codes, never sentences: window/presenter.h words them.
//
// Thread safety: prepareProcessStart() is called once, first thing in
// main(), while the process has one thread, so the mask it leaves is the
// one every later thread inherits. It never throws, exits, prints or
// allocates. invokingUserOfRoot() reads the user database (which may load
// the system's NSS modules, configured by root alone), on main()'s thread,
// just before the start-up step.

#include "ports/startup_grant.h"

#include <optional>

// The soft open-file limit below which the window is not started. Measured
// as a normal user with the simulated ports (ulimit -n 10 to 40): on an X
// server with a session bus the window starts whole from 20 descriptors on
// (on Qt's offscreen platform from 16); below that, by turns, it starts
// without fonts or image plugins, the X connection's shared memory fails,
// GLib aborts (SIGTRAP) on its wakeup pipe, or a timer finds no descriptor
// for its eventfd. The margin up to 32 is for what a desktop adds and a
// test machine did not have: one /dev/parport per base, the accessibility
// and input-method buses, a Wayland socket and its buffers.
constexpr unsigned long long kWindowDescriptorFloor = 32;

enum class ProcessStartProblem {
    none,
    noStandardDescriptor, // a closed 0, 1 or 2 could not be opened on /dev/null (errnum)
    setIdProgram,         // real, effective and saved user or group ids differ
    tooFewDescriptors,    // the soft RLIMIT_NOFILE is below kWindowDescriptorFloor
};

struct ProcessStart {
    ProcessStartProblem problem = ProcessStartProblem::none;
    unsigned closedAtStart = 0;             // bit N: descriptor N (0, 1, 2) was closed, now /dev/null
    int errnum = 0;                         // with noStandardDescriptor
    unsigned long long descriptorLimit = 0; // the soft limit, with tooFewDescriptors
};

// Root's real-time timers, kept past the start-up step. Root gets SCHED_FIFO
// by CAP_SYS_NICE, which takeStartupGrant() drops with every other
// capability; an RLIMIT_RTPRIO allows it without one. So, called after
// prepareProcessStart() and before takeStartupGrant(), while root still
// holds CAP_SYS_RESOURCE: as root (effective uid 0), the soft and hard
// RLIMIT_RTPRIO are raised to kHighestFifoPriority (thread_priority.h) where
// lower, so that the timers and the main thread take the kernel's rtprio
// route (with its RLIMIT_RTTIME safety net, rt_time_safety_net.h) after
// the drop. Never lowers a limit; does nothing for another user, whose
// limit is the administrator's to give. Returns 0, or the errno of
// setrlimit() (root without CAP_SYS_RESOURCE, in a container): the program
// goes on either way, its timers on the routes a normal user has, and the
// tooltip says which they got.
int raiseRootRealTimePriorityLimit();

// The user who asked for root, whom a root start becomes after its grant
// (ports/startup_grant.h): sudo's SUDO_UID and SUDO_GID, else pkexec's
// PKEXEC_UID with the user's own group, and the groups and home the user
// database gives. Nothing when not root, for a root login of its own, or
// where a variable names root or is no number.
std::optional<InvokingUser> invokingUserOfRoot();

// In this order: the four signals unblocked, descriptors 0-2 opened where closed, the
// ids compared, the descriptor limit read. Stops at the first problem; the
// program must not go on after one. A limit that cannot be read (getrlimit
// has no such failure for this resource) refuses nothing.
ProcessStart prepareProcessStart();

// The threads a window's start makes besides the main thread: the
// toolkit's X event reader and its D-Bus thread (the accessibility bridge's),
// the three timers' workers and the RealtimeKit thread; one more with
// --record, the recording's writer.
inline constexpr unsigned kStartThreads = 6;

// Whether `count` threads can run at once besides the caller, tried by
// starting them all, with the default stack as every later thread has it,
// and ending them again. A user at the process limit (RLIMIT_NPROC counts
// every thread of every process of the user) or short of address space
// for their stacks starts no window: the toolkit waits for ever for a
// thread of its own that never started, and a start ends so instead of a
// window that never comes. 0 when all ran, else the errno of the first that
// did not, with `started` those that did.
//
// Thread safety: call from the main thread while no other thread of the
// program runs yet; returns with none of the tried threads left.
int tryStartingThreads(unsigned count, unsigned &started);

// The session bus, where there is none. With no session bus address set and
// no bus socket of this user's at $XDG_RUNTIME_DIR/bus (libdbus's own
// default), libdbus, which Qt's D-Bus uses, autolaunches a bus on an X
// display: a thread of Qt's forks and execs `dbus-launch --autolaunch`, and
// the dbus-daemon so started outlives the program. There is no session bus
// to reach then, so DBUS_SESSION_BUS_ADDRESS is set to "disabled:", which
// names no transport: libdbus (1.14 measured) and GDBus refuse it at once
// and spawn nothing. An address already set, an empty one too, is left as
// it is. Returns whether it set one.
//
// Thread safety: setenv; call while the process has one thread, before any
// code that could read the environment runs (main() calls it right after
// prepareProcessStart()).
bool turnSessionBusAutolaunchOff();
