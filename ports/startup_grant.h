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
// exactly its three registers, never iopl, never as root. Whatever else the
// file carries (cap_sys_nice from older advice, say) is dropped with it.
//
// Thread safety: takeStartupGrant() is called once, first thing in main(),
// while the process has one thread. The pure functions may be called from
// anywhere.

#include "controller/port_io.h"
#include "ports/direct_io_port.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Whether the start-up step asks the kernel for `base`: ok means ask;
// otherwise notAPortAddress, asRoot or noCapability.
PortCode directIoDecision(std::uint16_t base, bool runningAsRoot, bool holdsRawIo);

// What the start-up step found for each known base: ok where it holds the
// grant; notAsked (no step ran: a test, a program embedding the ports),
// asRoot, noCapability, or refused with ioperm's errno (the capability was
// held); unsupported where the processor has no port instructions.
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
    enum class Step : std::uint8_t { none, clearAmbient, keepCapsOff, emptySets };
    Step failedStep = Step::none; // the first step of the drop that failed
    int failedErrno = 0;          // its errno
    std::string held;             // what a thread holds, as capabilitiesLeftIn() reads it; "" if none
    std::string heldByThread;     // that thread's id
    // The first file or directory under /proc/self/task that could not be
    // read, and its errno; or no thread found there at all.
    std::string unreadable;
    int unreadableErrno = 0;
    bool noThreadFound = false;

    bool none() const {
        return failedStep == Step::none && held.empty() && unreadable.empty() && !noThreadFound;
    }
};

struct StartupGrant {
    DirectIoGrants grants;
    // The granted bases' ports; each owns its permission and gives it back
    // when destroyed. Taken over by PortSystem::real(StartupGrant &).
    std::map<std::uint16_t, std::unique_ptr<DirectIoPort>> ports;
    // None when no thread of the process holds any capability any more;
    // otherwise the program must not go on.
    CapabilitiesLeft capabilitiesLeft;
};

// Takes the grant (if the process holds CAP_SYS_RAWIO and is not root), then
// clears the ambient set, turns keep-caps off, empties the permitted,
// effective and inheritable sets, and checks every thread's sets. Never
// throws, never exits: main() decides.
StartupGrant takeStartupGrant();
