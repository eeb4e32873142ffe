#pragma once
// How a step/direction driver reads the data lines, and the table position
// that follows from the words written: one rule, used by the simulated table
// and by the window's count of what it sent to any port.
//
// A driver takes one step at each STEP edge of the kind its wiring steps on,
// in the direction its DIR line has in the word that makes the edge
// (1 = clockwise = +1 step, 0 = -1): the DIR level is latched with the edge.
// (StepEdge is declared with the port interface.)
//   - StepEdge::falling: the port pin sinks the driver's opto current
//     (+5 V to STEP+, pin to STEP-), the usual parallel-port wiring.
//   - StepEdge::rising: the pin drives STEP+ and STEP- is at ground.
//
// Before the first word at a base, the lines are taken to be all low, as a
// port's data register reads after power-up.
//
// Plain C++, no Qt, no allocation. Thread safety: none needed for the pure
// functions; one thread at a time for a PortPositions.

#include "controller/port_io.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

// One axis's step as the lines go from `before` to `after`: +1, -1 or 0.
constexpr int stepOf(std::uint16_t before, std::uint16_t after, std::uint16_t stepLine, std::uint16_t dirLine,
                     StepEdge edge) {
    const bool wasHigh = (before & stepLine) != 0;
    const bool isHigh = (after & stepLine) != 0;
    const bool stepped = edge == StepEdge::falling ? (wasHigh && !isHigh) : (!wasHigh && isHigh);
    if (!stepped) return 0;
    return (after & dirLine) != 0 ? 1 : -1;
}

// Where a table follows the words written at one base.
struct StepPosition {
    std::int64_t x = 0; // steps, clockwise counts up
    std::int64_t y = 0;
    std::uint16_t lines = 0; // the last word written, as the drivers see it

    constexpr void follow(std::uint16_t word, StepEdge edge) {
        x += stepOf(lines, word, port::kXStep, port::kXDir, edge);
        y += stepOf(lines, word, port::kYStep, port::kYDir, edge);
        lines = word;
    }
};

// The position behind each of the four known bases, and behind each other
// base it was told to keep (a card's port the user chose), from the words
// written there; writes anywhere else move nothing.
class PortPositions {
public:
    // The kernel numbers at most 16 parallel ports (PARPORT_MAX).
    static constexpr std::size_t kOtherBases = 16;

    // Counts the words written at `base` from now on, starting from low
    // lines; a base already counted keeps its position. Returns false (and
    // counts nothing there) once kOtherBases others are kept, or for base 0.
    // Allocates nothing.
    constexpr bool keep(std::uint16_t base) {
        if (base == 0) return false;
        if (find(base) != nullptr) return true;
        for (std::size_t i = 0; i < kOtherBases; ++i) {
            if (otherBases_[i] != 0) continue;
            otherBases_[i] = base;
            return true;
        }
        return false;
    }
    constexpr void follow(std::uint16_t port, std::uint16_t word, StepEdge edge) {
        if (StepPosition *at = find(port)) at->follow(word, edge);
    }
    // Counts `base` from zero again, with low lines, as for a port that has
    // just taken over the base: what went before reached other drivers, or
    // none. Allocates nothing.
    constexpr void restart(std::uint16_t base) {
        if (StepPosition *at = find(base)) *at = StepPosition{};
    }
    // The position behind `base`; all zeros for a base never written or unknown.
    constexpr StepPosition at(std::uint16_t base) const {
        for (std::size_t i = 0; i < kBases; ++i)
            if (port::kKnownBases[i] == base) return positions_[i];
        for (std::size_t i = 0; i < kOtherBases; ++i)
            if (base != 0 && otherBases_[i] == base) return otherPositions_[i];
        return {};
    }

private:
    constexpr StepPosition *find(std::uint16_t port) {
        for (std::size_t i = 0; i < kBases; ++i)
            if (port::kKnownBases[i] == port) return &positions_[i];
        for (std::size_t i = 0; i < kOtherBases; ++i)
            if (port != 0 && otherBases_[i] == port) return &otherPositions_[i];
        return nullptr;
    }

    static constexpr std::size_t kBases = std::size(port::kKnownBases);
    std::array<StepPosition, kBases> positions_{};        // in the order of port::kKnownBases
    std::array<std::uint16_t, kOtherBases> otherBases_{}; // 0: a free place
    std::array<StepPosition, kOtherBases> otherPositions_{};
};
