#pragma once
// The one small result type below the window: what came of asking the
// system for a port, or of using one.
//
// Plain C++ with no Qt. A value; callable from any thread.

#include <cstdint>

// What came of asking the system for a port, or of using one, in the manner
// of libserialport's sp_return: a handful of codes, and with `refused` the
// errno the system gave. No words: window/presenter.h makes them, and a case
// a later backend needs is one more code here and one more case there.
enum class PortCode : std::uint8_t {
    ok,
    notAPortAddress, // no parallel-port base: nothing was asked of the system
    notFound,        // nothing at the base by that route (ppdev: the kernel lists no port there)
    notAsked,        // the start-up step did not ask for it (none ran, or its port went to another user)
    kernelDrives,    // not asked: the kernel's driver has a port at the base, reached through ppdev alone
    noCapability,    // the process did not hold CAP_SYS_RAWIO when it started
    noNewPrivileges, // no CAP_SYS_RAWIO, and no-new-privileges was set: no file capability can act
    notRaised,       // CAP_SYS_RAWIO permitted, but capset refused to make it effective: errnum says why
    unsupported,     // this processor has no port instructions
    // ppdev: the device opened, yet the claim gave ENXIO (errnum): the kernel
    // registers no second device on a port another program holds
    // exclusively (PPEXCL), so it is busy. The kernel says the same of a port
    // number it no longer has; AutomaticPort, which reads its list, calls
    // that refused ENXIO.
    heldExclusively,
    refused, // the system refused: errnum says why
};

struct PortResult {
    PortCode code = PortCode::ok;
    int errnum = 0; // the system's errno, with refused, notRaised and heldExclusively; 0 otherwise

    static constexpr PortResult refusedWith(int errnum) { return {PortCode::refused, errnum}; }
    constexpr bool ok() const { return code == PortCode::ok; }
    friend constexpr bool operator==(const PortResult &, const PortResult &) = default;
};
