#pragma once
// The stop input: one status input (controller/port_io.h) and the level at
// its pin that stops a move, as a limit switch or a driver's fault output is
// wired to it. The window reads it at every axis tick while a stop input is
// chosen; these are the pure rules it reads by.
//
// The level is the pin's, as the operator wires it, never the status bit's:
// BUSY (pin 11) reads inverted, and stopInputActive() undoes that.
//
// Plain C++, no Qt, no allocation. Thread safety: pure functions of their
// arguments; callable from any thread, the tick path included.

#include "controller/port_io.h"

#include <cstdint>

enum class PinLevel : std::uint8_t { low, high };

// HIGH is what an input reads with nothing attached and with a broken wire
// (the port pulls every status input up), and what a normally-closed limit
// switch to ground gives once it opens at the limit. A stop at HIGH thus
// also stops (or refuses to start) a move whose switch or cable is
// missing, where a stop at LOW would go on stepping blind: it fails safe.
inline constexpr PinLevel kDefaultStopLevel = PinLevel::high;

struct StopInput {
    int pin = 0; // a status input's pin (15, 13, 12, 10, 11); 0: no stop input
    PinLevel level = kDefaultStopLevel;

    constexpr bool chosen() const { return pin != 0; }
    friend constexpr bool operator==(const StopInput &, const StopInput &) = default;
};

// Whether `pin` is one of the five status inputs.
constexpr bool isStopPin(int pin) { return port::statusInputAtPin(pin) != nullptr; }

// Whether the status byte `status` has `stop`'s pin at its stopping level;
// false where no stop input is chosen or its pin is no status input.
constexpr bool stopInputActive(const StopInput &stop, std::uint8_t status) {
    const port::StatusInput *input = port::statusInputAtPin(stop.pin);
    if (input == nullptr) return false;
    return port::pinIsHigh(*input, status) == (stop.level == PinLevel::high);
}

// "low" or "high", as the command line and the window say a level.
constexpr const char *pinLevelName(PinLevel level) { return level == PinLevel::high ? "high" : "low"; }
