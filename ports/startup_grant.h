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

#include "ports/direct_io_port.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Why a base holds no direct-I/O grant from the start.
enum class DirectIoRefusal {
    none,          // granted
    notAsked,      // no start-up step ran (a test, a program embedding the ports)
    unknownBase,   // not one of the four parallel-port bases: never asked
    asRoot,        // running as root: the grant belongs to the file, not to a root session
    noCapability,  // the process did not hold CAP_SYS_RAWIO when it started
    kernelRefused, // ioperm failed although the capability was held (errnum says why)
};

struct DirectIoOutcome {
    DirectIoRefusal refusal = DirectIoRefusal::notAsked;
    int errnum = 0; // with kernelRefused
};

// Whether the start-up step asks the kernel for `base`: none means ask.
DirectIoRefusal directIoDecision(std::uint16_t base, bool runningAsRoot, bool holdsRawIo);

// What the start-up step found for each known base. Copyable; holds no
// permission itself.
class DirectIoGrants {
public:
    DirectIoOutcome outcome(std::uint16_t base) const; // unknownBase for any other address
    bool granted(std::uint16_t base) const { return outcome(base).refusal == DirectIoRefusal::none; }
    void set(std::uint16_t base, DirectIoOutcome outcome); // ignored for an unknown base

private:
    std::array<DirectIoOutcome, std::size(port::kKnownBases)> byBase_{};
};

// Why direct I/O is not available at `base`, and what the user can do, as a
// clause of the port line ("no direct I/O permission for 0x268: grant it
// with `sudo setcap cap_sys_rawio+ep /usr/bin/trevask`, then start Trevask
// again"). Empty for a granted base. `program` as in directIoGrantCommand().
std::string directIoNotGrantedProblem(std::uint16_t base, DirectIoOutcome outcome, const std::string &program);

// What one /proc/<pid>/task/<tid>/status text shows is left of the
// capability sets (CapInh, CapPrm, CapEff, CapAmb): empty when all four are
// zero, else e.g. "CapEff 0000000000020000". A set that is missing or
// unreadable counts as left, so that the check fails closed.
std::string capabilitiesLeftIn(const std::string &statusText);

struct StartupGrant {
    DirectIoGrants grants;
    // The granted bases' ports; each owns its permission and gives it back
    // when destroyed. Taken over by PortSystem::real(StartupGrant &).
    std::map<std::uint16_t, std::unique_ptr<DirectIoPort>> ports;
    // Empty when no thread of the process holds any capability any more;
    // otherwise why not (also when that could not be checked), and the
    // program must not go on.
    std::string capabilitiesLeft;
};

// Takes the grant (if the process holds CAP_SYS_RAWIO and is not root), then
// clears the ambient set, turns keep-caps off, empties the permitted,
// effective and inheritable sets, and checks every thread's sets. Never
// throws, never exits: main() decides.
StartupGrant takeStartupGrant();
