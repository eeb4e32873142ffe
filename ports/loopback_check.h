#pragma once
// Proves a port's lines with the common loopback plug: data pins 2-6 (D0..D4)
// wired back to status pins 15, 13, 12, 10 and 11. The check walks a one,
// then a zero, across D0..D4, reads the status register after each of the
// ten patterns, and judges each line by the pin level its input took.
//
// Promises:
//   - Only the data register is written, and only through write16 at the
//     base; only the status register is read. D5..D7 keep the levels of
//     `lastWordWritten` in every pattern, and the last write is
//     `lastWordWritten` itself, so the port is left as the caller had it.
//   - Levels are pin levels: BUSY (status bit 7) is inverted by the port
//     hardware (the bit reads 1 while pin 11 is low), and that is undone
//     here, so a line "stuck high" has its pin high whichever input it is.
//   - Codes and facts only: window/presenter.h makes the words.
//
// Never: touches the control register, allocates, or throws. It writes ten
// test patterns to the step and direction lines, so motor drivers on them
// would step: the caller asks the user to unplug them first.
//
// Thread safety: one thread at a time, the one that uses the port (a
// backend is used from one thread at a time). Never on the tick path.

#include "controller/port_io.h"

#include <array>
#include <cstdint>

// One wire of the plug: a data line and the status input it comes back on.
struct LoopbackWire {
    std::uint8_t dataBit;   // 0..4: D0..D4 (the data register's bit)
    std::uint8_t dataPin;   // DB-25 pin of the data line
    std::uint8_t statusBit; // 3..7: the status register's bit
    std::uint8_t statusPin; // DB-25 pin of the status input
    bool inverted;          // the port inverts this input (BUSY): the bit reads 1 while the pin is low
};

// The common plug's wiring, in data-line order.
inline constexpr std::array<LoopbackWire, 5> kLoopbackWiring{{
    {0, 2, 3, 15, false}, // D0 -> ERROR
    {1, 3, 4, 13, false}, // D1 -> SELECT
    {2, 4, 5, 12, false}, // D2 -> PAPER OUT
    {3, 5, 6, 10, false}, // D3 -> ACK
    {4, 6, 7, 11, true},  // D4 -> BUSY
}};

// The data lines the plug carries, as a data-register mask.
inline constexpr std::uint8_t kLoopbackDataLines = 0x1F;

enum class LoopbackLineState : std::uint8_t {
    answers,     // its input followed it in all ten patterns, and nothing else
    stuckHigh,   // its input's pin stayed high whatever was written
    stuckLow,    // its input's pin stayed low whatever was written
    joined,      // its input also (or only) follows the lines in `joinedWith`
    unexplained, // its input changed, but neither with its line nor with another's
};

struct LoopbackLine {
    LoopbackWire wire;
    LoopbackLineState state = LoopbackLineState::answers;
    // With joined: the other data lines its input follows (bit n = Dn);
    // 0 otherwise.
    std::uint8_t joinedWith = 0;
    friend bool operator==(const LoopbackLine &a, const LoopbackLine &b) {
        return a.wire.dataBit == b.wire.dataBit && a.state == b.state && a.joinedWith == b.joinedWith;
    }
};

struct LoopbackReport {
    std::uint16_t base = 0;
    // False where no input followed any data line in any pattern: no plug
    // is fitted (or the port's data lines are all dead, which nothing on
    // the status side can tell apart). `lines` then says stuck for each.
    bool plugFitted = false;
    std::array<LoopbackLine, kLoopbackWiring.size()> lines{};
    // The status byte read after each pattern: the walking one on D0..D4,
    // then the walking zero.
    std::array<std::uint8_t, 2 * kLoopbackWiring.size()> statusRead{};

    bool allAnswer() const {
        if (!plugFitted) return false;
        for (const LoopbackLine &line : lines)
            if (line.state != LoopbackLineState::answers) return false;
        return true;
    }
};

// Runs the check on the port at `base` and writes `lastWordWritten` back
// at the end (the word the caller last wrote at the base, as the lines had
// it; 0 where it wrote none: a port's lines after power-up).
LoopbackReport checkLoopback(PortBackend &port, std::uint16_t base, std::uint16_t lastWordWritten);
