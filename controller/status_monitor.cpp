/*
 * Turns the motion state into the port to poll, and the byte read there into a number or a
 * pin-by-pin text.
 */
#include "controller/status_monitor.h"

#include "controller/port_io.h"

#include <cstdio>

std::uint16_t statusPortOf(const MotionState &state) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(state.portAddress) + port::kStatusOffset);
}

bool statusPollAllowed(const MotionState &state) { return state.portAddress != 0; }

// The mask comes before the conversion, so -1 shows as 255.
std::string statusText(std::int32_t inData) { return std::to_string(inData & 0xFF); }

std::string statusLinesText(std::int32_t inData) {
    const unsigned status = static_cast<unsigned>(inData) & 0xFFu;
    char line[96];
    std::snprintf(line, sizeof line, "Status %u (0x%02X), the level at each pin:", status, status);
    std::string text = line;
    for (const port::StatusInput &l : port::kStatusInputs) {
        const bool bitSet = (status & l.bit) != 0;
        // The raw bit and the pin level differ on an inverted input: with status 120 bit 7 is
        // clear, so BUSY shows high.
        const bool high = port::pinIsHigh(l, static_cast<std::uint8_t>(status));
        std::snprintf(line, sizeof line, "\n%s, pin %d: %s", l.name, l.pin, high ? "high" : "low");
        text += line;
        if (l.inverted)
            text += bitSet ? " (the port inverts BUSY: bit 7 reads 1)" : " (the port inverts BUSY: bit 7 reads 0)";
    }
    return text;
}
