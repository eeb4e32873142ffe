#pragma once
// The DB-25 pins the program drives or reads, each with its register bit and
// the signal it carries here: the eight data lines (pins 2 to 9) as written,
// and the five status inputs (pins 10, 11, 12, 13, 15) as read. BUSY (pin 11)
// is inverted by the port hardware on its way in: its bit reads 1 while the
// pin is low.
//
// The status inputs' bits and BUSY's inversion are the register map's
// (controller/port_io.h); this adds the data lines and one order for both.
//
// Pure data and functions; callable from any thread.

#include "controller/port_io.h"

#include <cstdint>

struct ConnectorPin {
    enum class Register : std::uint8_t { data, status };
    int number;         // on the DB-25 connector
    const char *signal; // "X STEP", "ACK"
    Register reg;
    std::uint8_t bit; // weight in its register
    bool inverted;    // the port inverts the line on its way in
};

inline constexpr ConnectorPin kConnectorPins[] = {
    {2, "X STEP", ConnectorPin::Register::data, port::kXStep, false},
    {3, "X DIR", ConnectorPin::Register::data, port::kXDir, false},
    {4, "Y STEP", ConnectorPin::Register::data, port::kYStep, false},
    {5, "Y DIR", ConnectorPin::Register::data, port::kYDir, false},
    {6, "D4", ConnectorPin::Register::data, 0x10, false},
    {7, "D5", ConnectorPin::Register::data, 0x20, false},
    {8, "D6", ConnectorPin::Register::data, 0x40, false},
    {9, "D7", ConnectorPin::Register::data, 0x80, false},
    {10, "ACK", ConnectorPin::Register::status, port::kStatusAck, false},
    {11, "BUSY", ConnectorPin::Register::status, port::kStatusBusy, true},
    {12, "PAPER OUT", ConnectorPin::Register::status, port::kStatusPaperOut, false},
    {13, "SELECT", ConnectorPin::Register::status, port::kStatusSelect, false},
    {15, "ERROR", ConnectorPin::Register::status, port::kStatusError, false},
};

// Whether `pin` is high, given the data word last written and the status
// byte last read.
constexpr bool pinHigh(const ConnectorPin &pin, std::uint16_t dataWord, std::uint8_t statusByte) {
    const std::uint8_t value =
        pin.reg == ConnectorPin::Register::data ? static_cast<std::uint8_t>(dataWord) : statusByte;
    return ((value & pin.bit) != 0) != pin.inverted;
}
