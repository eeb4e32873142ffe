#pragma once
// The parallel port as the program drives it: the four bases of the "Port
// setting" menu, the registers' offsets, the data lines' and status inputs'
// bits with their DB-25 pins, which bases may be driven, and the edge a
// driver steps on.
//
// Plain C++ with no Qt, so that the backends also build into the static test
// program that runs inside the emulated PC. Constants and pure functions;
// callable from any thread.

#include <cstdint>
#include <cstdio>
#include <string>

namespace port {

// Standard PC parallel-port bases, as offered by the "Port setting" menu.
inline constexpr std::uint16_t kBase378 = 0x378;
inline constexpr std::uint16_t kBase3BC = 0x3BC;
inline constexpr std::uint16_t kBase278 = 0x278;
inline constexpr std::uint16_t kBase268 = 0x268;
inline constexpr std::uint16_t kKnownBases[] = {kBase378, kBase3BC, kBase278, kBase268};

// Register offsets from the base. The control register is never written by
// the controller, but a port's I/O range covers all three.
inline constexpr std::uint16_t kDataOffset = 0;
inline constexpr std::uint16_t kStatusOffset = 1;
inline constexpr std::uint16_t kControlOffset = 2;
inline constexpr std::uint16_t kRegisterCount = 3;

// Data register lines (D0..D3, DB-25 pins 2..5). Step and direction fields of
// the controller hold these weights, so a data word is their OR.
inline constexpr std::uint16_t kXStep = 0x1; // D0, pin 2
inline constexpr std::uint16_t kXDir = 0x2;  // D1, pin 3: 1 = clockwise
inline constexpr std::uint16_t kYStep = 0x4; // D2, pin 4
inline constexpr std::uint16_t kYDir = 0x8;  // D3, pin 5: 1 = clockwise
inline constexpr std::uint16_t kDataLines = kXStep | kXDir | kYStep | kYDir;

// Status register inputs (base + 1, bits 3..7), each with its DB-25 pin.
// The port hardware inverts BUSY on its way in: its bit reads 1 while pin 11
// is LOW. The other four read as their pins are (1 = HIGH). With nothing
// attached every input floats HIGH (the port's pull-ups).
inline constexpr std::uint8_t kStatusError = 0x08;    // bit 3, pin 15
inline constexpr std::uint8_t kStatusSelect = 0x10;   // bit 4, pin 13
inline constexpr std::uint8_t kStatusPaperOut = 0x20; // bit 5, pin 12
inline constexpr std::uint8_t kStatusAck = 0x40;      // bit 6, pin 10
inline constexpr std::uint8_t kStatusBusy = 0x80;     // bit 7, pin 11, inverted
inline constexpr std::uint8_t kStatusInverted = kStatusBusy;

struct StatusInput {
    const char *name; // as the printer interface names it: "ERROR"
    int pin;          // on the DB-25 connector
    std::uint8_t bit; // weight in the status byte
    bool inverted;    // the bit reads 1 while the pin is LOW
};

// In bit order.
inline constexpr StatusInput kStatusInputs[] = {
    {"ERROR", 15, kStatusError, false}, {"SELECT", 13, kStatusSelect, false}, {"PAPER OUT", 12, kStatusPaperOut, false},
    {"ACK", 10, kStatusAck, false},     {"BUSY", 11, kStatusBusy, true},
};

// The input wired to `pin`, or nullptr for a pin that is no status input.
constexpr const StatusInput *statusInputAtPin(int pin) {
    for (const StatusInput &input : kStatusInputs)
        if (input.pin == pin) return &input;
    return nullptr;
}

// Whether `input`'s pin is HIGH in the status byte `status`.
constexpr bool pinIsHigh(const StatusInput &input, std::uint8_t status) {
    return ((status & input.bit) != 0) != input.inverted;
}

// `status` with `input`'s pin at the level given (true = HIGH), the other
// bits as they were.
constexpr std::uint8_t withPinLevel(std::uint8_t status, const StatusInput &input, bool high) {
    const bool bitSet = high != input.inverted;
    return static_cast<std::uint8_t>(bitSet ? (status | input.bit) : (status & ~input.bit));
}

// The base of any register address is the address with its low two bits
// cleared. That holds for every base the program drives: the four are
// 4-aligned and their 3-register ranges do not overlap, and a card's port
// (0xD010, 0xE800, 0x3010) sits at the start of a PCI I/O window of 8 bytes
// or more, which is aligned to its size, so it is 8-aligned and no other
// port's registers share its window. A base the kernel lists that breaks the
// rule (an ISA port placed by hand at 0xD011) is never driven:
// isDrivableBase() refuses it.
constexpr std::uint16_t baseOf(std::uint16_t address) { return static_cast<std::uint16_t>(address & ~0x3u); }

// An I/O address as the operator reads it: "0x378", "0x3BC".
inline std::string addressText(std::uint16_t address) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(address));
    return text;
}

constexpr bool isKnownBase(std::uint16_t base) {
    for (std::uint16_t known : kKnownBases)
        if (known == base) return true;
    return false;
}

// Below it is the PC's legacy I/O range (ISA cards decode ten address bits):
// the board's own devices (the floppy controller at 0x370..0x377, serial
// ports, ...) and the four bases. Firmware places a PCI card's I/O window
// above it (Linux on x86: from 0x1000).
inline constexpr std::uint16_t kFirstCardAddress = 0x400;

// Whether the program may drive a port at `base`: one of the four, or a
// base the kernel lists for a card, which must be 4-aligned (as baseOf()
// needs; its three registers then fit in the address space too) and lie
// above the legacy range. That keeps out base 0 (the address before the
// first reset, and what a USB cable's parport reports) and any port whose
// registers could reach into one of the four's.
constexpr bool isDrivableBase(std::uint16_t base) {
    if (isKnownBase(base)) return true;
    return base >= kFirstCardAddress && baseOf(base) == base;
}

} // namespace port

// Which edge of its STEP line a motor driver steps on, as it is wired (see
// controller/step_position.h): falling when the port pin sinks the driver's
// input current, the usual wiring; rising when the pin drives it.
enum class StepEdge : std::uint8_t { falling, rising };
