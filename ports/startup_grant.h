#pragma once
// The program's first step, before any other code runs: take the direct-I/O
// grant for the parallel-port bases the automatic choice could drive, then
// give up every capability for good.
//
// CAP_SYS_RAWIO, granted to the file with setcap, reaches every I/O port and
// /dev/port: it is as good as root. Code a user can make the program load
// (Qt's platform, style and theme plugins named by environment, GTK modules)
// must never run with it, and a file capability leaves the real and effective
// user ids equal, so the loaders' own guards do not stop it. An ioperm grant
// outlives the capability and is inherited by threads created after it,
// while capabilities are per thread: so the grant is taken on the main thread
// (the thread that writes the port) while it is still the only thread, and
// every capability is dropped right after. A thread started before would
// keep its capability; the check afterwards looks at every thread.
//
// What the grant covers: each known base (0x378, 0x3BC, 0x278, 0x268) for
// exactly its three registers, never iopl, and never a base the kernel's
// parport driver has a port at (listed under /proc/sys/dev/parport): that
// one is the kernel's, reached through ppdev. Whatever else the file
// carries (cap_sys_nice from older advice, say) is dropped with it.
//
// Started as root (`sudo trevask`), the step takes the same grant with
// root's CAP_SYS_RAWIO and then leaves root behind before the drop: the
// bounding set emptied, the securebits that keep root's capabilities from
// coming back at exec or at a uid change set and locked, keep-caps and
// ambient raising locked off, no-new-privileges set, and, where sudo or
// pkexec names the user who asked (main() passes it in), that user's uid,
// gid, groups and HOME, since uid 0 without a capability still
// owns most of the system's files. A root login of its own stays uid 0,
// with no capability and none to be had again.
//
// The grant stays in the program. A child made by fork keeps every granted
// port across exec (and is dumpable), so a fork handler gives each granted
// range back in the child before anything else runs there; a child made by
// vfork or posix_spawn runs no fork handler, and the program makes none.
// And since ioperm(…, 0) acts on the calling thread alone, a grant is given
// back only while the process has one thread (giveBackStartupGrant, for
// --simulate), never later: a base taken is kept until the process ends.
//
// Thread safety: takeStartupGrant() and giveBackStartupGrant() are called
// from main() while the process has one thread. The pure functions may be
// called from anywhere.

#include "controller/port_io.h"
#include "ports/direct_io_port.h"
#include "ports/ppdev_port.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// What the process is when the start-up step decides.
struct StartupFacts {
    bool runningAsRoot = false;   // effective uid 0
    bool holdsRawIo = false;      // CAP_SYS_RAWIO in the permitted set
    bool noNewPrivileges = false; // PR_GET_NO_NEW_PRIVS: a file capability cannot have acted
    // Any capability in the calling thread's permitted, effective or
    // inheritable set (capget, which needs no /proc).
    bool holdsAnyCapability = false;
};

// The facts of this process, now.
StartupFacts startupFactsNow();

// Whether the start-up step asks the kernel for `base`, with the kernel's
// ports as listParports() lists them: ok means ask; otherwise, first match
// first, notAPortAddress, kernelDrives, noNewPrivileges (no capability
// held, and none could have come from the file) or noCapability. Root is
// asked for as a holder of the capability is.
PortCode directIoDecision(std::uint16_t base, const std::vector<ParportDevice> &kernelPorts, const StartupFacts &facts);

// What the start-up step found for each known base: ok where it holds the
// grant; notAsked (no step ran: a test, a program embedding the ports; or
// the grant was given back), what directIoDecision() said, notRaised with
// capset's errno, or refused with ioperm's errno (the capability was held);
// unsupported where the processor has no port instructions.
// Copyable; holds no permission itself.
class DirectIoGrants {
public:
    DirectIoGrants() { byBase_.fill({PortCode::notAsked}); }
    PortResult outcome(std::uint16_t base) const; // notAPortAddress for any other address
    bool granted(std::uint16_t base) const { return outcome(base).ok(); }
    void set(std::uint16_t base, PortResult outcome); // ignored for an unknown base

private:
    std::array<PortResult, std::size(port::kKnownBases)> byBase_;
};

// What one /proc/<pid>/task/<tid>/status text shows is left of the
// capability sets (CapInh, CapPrm, CapEff, CapAmb): empty when all four are
// zero, else e.g. "CapEff 0000000000020000". A set that is missing or
// unreadable counts as left, so that the check fails closed.
std::string capabilitiesLeftIn(const std::string &statusText);

// What giving up every capability left behind, as facts: the step of the
// drop that failed, what a thread still holds, or what could not be read to
// check (which is no proof of none). window/presenter.h words it.
struct CapabilitiesLeft {
    enum class Step : std::uint8_t {
        none,
        // Root's steps (startup_grant.h), first.
        lockSecurebits,
        emptyBoundingSet,
        becomeInvokingUser,
        noNewPrivileges,
        // Everyone's.
        clearAmbient,
        keepCapsOff,
        emptySets,
    };
    Step failedStep = Step::none; // the first step of the drop that failed
    int failedErrno = 0;          // its errno
    std::string held;             // what a thread holds, as capabilitiesLeftIn() reads it; "" if none
    std::string heldByThread;     // that thread's id
    // The first file or directory under /proc/self/task that could not be
    // read, and its errno; or no thread found there at all.
    std::string unreadable;
    int unreadableErrno = 0;
    bool noThreadFound = false;

    bool none() const { return failedStep == Step::none && held.empty() && unreadable.empty() && !noThreadFound; }
};

struct StartupGrant {
    DirectIoGrants grants;
    // The granted bases' ports, on the process's grant (destroying one gives
    // nothing back). Taken over by PortSystem::real(StartupGrant &).
    std::map<std::uint16_t, std::unique_ptr<DirectIoPort>> ports;
    // None when no thread of the process holds any capability any more;
    // otherwise the program must not go on.
    CapabilitiesLeft capabilitiesLeft;
};

// The user a root start becomes (startup_grant.h), as main() finds it from
// sudo's or pkexec's variables and the user database (window/process_start.h).
struct InvokingUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // every group of the user, the primary one included
    std::string home;          // "" leaves HOME as it is
};

// How the step asks the kernel for one base's registers: DirectIoPort::open
// in the program. A test on a machine whose ports must not be touched gives
// a stand-in that refuses, so that root's whole step runs up to the grant
// and on from it without port I/O.
using DirectIoOpener = PortResult (*)(std::uint16_t base, std::unique_ptr<DirectIoPort> &port,
                                      DirectIoPort::Grant grant);

// Reads the kernel's ports under `procParportDir`, takes the grant where
// directIoDecision() says ask (raising CAP_SYS_RAWIO into the effective set
// first), sets the fork handler up for what was granted, as root leaves
// root behind (above), then clears the ambient set, turns keep-caps off,
// empties the permitted, effective and inheritable sets, and checks every
// thread's sets under `taskDir`. Never throws, never exits: main() decides.
// As root, with `asRootBecome`, it becomes that user; with nullptr it stays
// uid 0 (without any capability either way); as any other user it is unused.
//
// Where the task directory cannot be opened (a root with no /proc mounted),
// the calling thread's own sets before the step stand in for the check: a
// thread gets its sets from the thread that made it and none gains one
// without an exec, so where the calling thread, the process's first, held
// none before anything gave one up, no thread can hold one (main() runs
// this before any other code changes a set). A process that held one and
// cannot look at its threads is still refused.
StartupGrant takeStartupGrant(const std::string &procParportDir = "/proc/sys/dev/parport",
                              DirectIoOpener openDirectIo = DirectIoPort::open,
                              const InvokingUser *asRootBecome = nullptr,
                              const std::string &taskDir = "/proc/self/task");

// Gives every range the start-up step granted back, at once, and leaves
// `start` with no port and every base notAsked; a child forked after it has
// nothing to give back either. Only while the process has one thread (the
// one that took the grant): main() calls it for --simulate, right after the
// command line is read.
void giveBackStartupGrant(StartupGrant &start);
