#pragma once
// The interface every port backend offers, real or simulated: one word
// written, one byte read, and what the backend says of itself.
//
// Plain C++ with no Qt. Thread safety: as the class says, one thread at a
// time per backend.

#include "controller/port_registers.h"
#include "controller/port_report.h"

#include <cstdint>

// One parallel port's registers, by absolute I/O address.
//
// A backend never aborts and never throws from these calls: a failing access
// is remembered and shown through report(), and the call returns (a failed
// read returns 0xFF, what a floating bus reads).
//
// Thread safety: a backend is used from one thread at a time (the GUI thread
// in the program).
class PortBackend {
public:
    virtual ~PortBackend() = default;
    virtual void write16(std::uint16_t port, std::uint16_t value) = 0; // one word-wide output
    virtual std::uint8_t read8(std::uint16_t port) = 0;                // one byte-wide input

    // Describes the port at `base`. A backend that chooses lazily may make
    // its choice here. The default suits a test's recording backend.
    virtual PortReport report(std::uint16_t base) {
        (void)base;
        return PortReport{};
    }

    // Asks again for the port at `base` where the one in use stands in for a
    // better route that may be had by now (a kernel device busy before, or
    // one the kernel lists since): for a Run or a choice of the port, never
    // on the tick path, since it may open a device and read the kernel's
    // lists. The default, for a backend with no choice to make, does nothing.
    virtual void tryAgain(std::uint16_t base) { (void)base; }

    // The edge the drivers behind the port step on. Only a simulated table
    // has use for it (it steps as such a driver would); a real port ignores
    // it, as does the default.
    virtual void setStepEdge(StepEdge edge) { (void)edge; }

    // Whether the port at `base` takes a status input's level from the
    // operator, as a simulated table does, so that a stop can be tried dry;
    // a real port's inputs are the wiring's alone. The default takes none.
    virtual bool takesInputLevels(std::uint16_t base) {
        (void)base;
        return false;
    }
    // Status input `pin` (10, 11, 12, 13, 15) of the port at `base` to
    // `high`; false, changing nothing, where takesInputLevels() is false or
    // the pin is no status input.
    virtual bool setInputLevel(std::uint16_t base, int pin, bool high) {
        (void)base, (void)pin, (void)high;
        return false;
    }
};
