/*
 * Finds the status register's address from the motion state and turns the byte read there into
 * text, as a plain number or as the level at each pin. Both texts use only the low eight bits of
 * the value passed in.
 */
#include "controller/status_monitor.h"

#include "controller/port_io.h"

#include <cstdio>

std::uint16_t statusPortOf(const MotionState &state) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(state.portAddress) + port::kStatusOffset);
}

bool statusPollAllowed(const MotionState &state) { return state.portAddress != 0; }

std::string statusText(std::int32_t inData) { return std::to_string(inData & 0xFF); }

namespace {

// The status register's five input lines (bits 3..7).
struct StatusLine {
    const char *name;
    int pin;       // on the DB-25 connector
    unsigned bit;  // weight in the status byte
    bool inverted; // the port hardware inverts the line on its way in
};

constexpr StatusLine kStatusLines[] = {
    {"ERROR", 15, 0x08, false}, {"SELECT", 13, 0x10, false}, {"PAPER OUT", 12, 0x20, false},
    {"ACK", 10, 0x40, false},   {"BUSY", 11, 0x80, true},
};

} // namespace

std::string statusLinesText(std::int32_t inData) {
    const unsigned status = static_cast<unsigned>(inData) & 0xFFu;
    char line[96];
    std::snprintf(line, sizeof line, "Status %u (0x%02X), the level at each pin:", status, status);
    std::string text = line;
    for (const StatusLine &l : kStatusLines) {
        const bool bitSet = (status & l.bit) != 0;
        // Unequal means high, so an inverted line flips: for 0x78 bit 7 is clear, yet BUSY is high
        // at its pin.
        const bool high = bitSet != l.inverted;
        std::snprintf(line, sizeof line, "\n%s, pin %d: %s", l.name, l.pin, high ? "high" : "low");
        text += line;
        // The wording names BUSY and bit 7 outright, so a second inverted row in the table would
        // need its own text.
        if (l.inverted)
            text += bitSet ? " (the port inverts BUSY: bit 7 reads 1)" : " (the port inverts BUSY: bit 7 reads 0)";
    }
    return text;
}
