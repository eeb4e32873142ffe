#pragma once
// A loopback plug on a simulated port's connector, as ports/loopback_check.h
// expects one wired (data pins 2-6 back to status pins 15, 13, 12, 10, 11),
// whole or broken: a data line's pin held high or low, or lines shorted
// together. Tests and `--simulate` with TREVASK_SIMULATED_PLUG set fit one;
// nothing else does, so a simulated port has none by default.
//
// Thread safety: pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <string_view>

struct SimulatedPlug {
    // Data lines as a mask of D0..D4 (bit n = Dn).
    std::uint8_t stuckHigh = 0; // held high whatever is written
    std::uint8_t stuckLow = 0;  // held low whatever is written (wins over stuckHigh)
    // Shorted together, as one group: each reads low while any of them is
    // driven low, as outputs that sink harder than they source do. One line
    // alone is no short.
    std::uint8_t joined = 0;
    friend bool operator==(const SimulatedPlug &, const SimulatedPlug &) = default;
};

// The status byte with `plug` fitted while the data register holds `data`:
// bits 3..7 from the plug's wires (BUSY, bit 7, inverted as the port
// hardware inverts it), bits 0..2 as in `unplugged`.
std::uint8_t statusThroughPlug(const SimulatedPlug &plug, std::uint8_t data, std::uint8_t unplugged);

// A plug as TREVASK_SIMULATED_PLUG describes it: "good", or faults joined
// by commas, each "stuck-high=Dn", "stuck-low=Dn" or "joined=Dn+Dm[+...]"
// with n, m in 0..4 ("stuck-low=D2,joined=D0+D3"). nullopt for anything
// else, "" included.
std::optional<SimulatedPlug> parseSimulatedPlug(std::string_view text);
