#pragma once
// The parallel-port boundary: the register layout the controller writes and
// reads, and the interface every port backend (real or simulated) offers.
//
// Plain C++ with no Qt, so that the backends also build into the static test
// program that runs inside the emulated PC.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The ways the program reaches a port at a base.
enum class PortRoute : std::uint8_t {
    custom,            // a backend that says nothing of itself (a test's)
    simulated,         // a simulated table, standing in where no real port can be had
    simulatedByOption, // every base on a simulated table, as `--simulate` asks
    ppdev,             // the kernel's parport device (PortReport::device names it)
    directIo,          // the processor's port instructions, granted at start
};

// An optional value that never changes once made, shared by every copy: a
// report the status poll copies five times a second then copies a pointer,
// not the strings and lists of what was tried. Compared by value, as the
// optional it stands for; made again to change it.
//
// Thread safety: copies may be used and dropped on any threads at once.
template <typename T>
class SharedFacts {
public:
    SharedFacts() = default;
    SharedFacts(T value) : value_(std::make_shared<const T>(std::move(value))) {} // NOLINT: as an optional takes it

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const T &operator*() const { return *value_; }
    const T *operator->() const { return value_.get(); }

    friend bool operator==(const SharedFacts &a, const SharedFacts &b) {
        return a.value_ == b.value_ || (a.value_ && b.value_ && *a.value_ == *b.value_);
    }

private:
    std::shared_ptr<const T> value_;
};

// What a backend can say about the port it drives at one base address, for
// the window's status bar: codes and facts, which window/presenter.h words.
// Built only when asked, never on the tick path; the status poll asks five
// times a second, so a backend builds it without formatting any text.
struct PortReport {
    PortRoute route = PortRoute::custom;
    std::string device; // the kernel's device with this base ("/dev/parport0"), used or not; "" if none
    bool simulated = false;
    bool failing = false; // the port in use has refused a read or write since
                          // it was opened (kept, so a passing fault shows)
    // Why, once failing: refused with the errno of the last refusal, or ok
    // when the backend cannot tell.
    PortResult failure;
    bool failedOnWrite = false; // the last refusal was a write, not a read

    // A port the kernel drives at another base, as the "Port setting" menu
    // offers it.
    struct KernelPort {
        int number = 0;         // N of /dev/parportN
        std::uint16_t base = 0; // a base port::isDrivableBase() accepts
        friend bool operator==(const KernelPort &, const KernelPort &) = default;
    };

    // Set by a backend that chooses among the routes (AutomaticPort): what
    // each better route came to at this base, and the facts its advice needs.
    struct RoutesTried {
        PortResult ppdev;        // notFound: the kernel lists no port here; refused: the device's open
        PortResult directIo;     // ok: in use; notFound: in use, but no port answers at the base;
                                 // otherwise why the start-up step holds no grant for it
        std::string programPath; // the binary a setcap advice names; "" if it cannot be told

        // What the machine has instead, gathered where the kernel lists no
        // port at this base (ppdev notFound); empty otherwise.
        struct MachineFacts {
            std::vector<KernelPort> kernelPortsElsewhere; // in address order, one per base
            // The kernel's parport_pc module is not loaded, and this kernel
            // has it to load.
            bool parportDriverMissing = false;
            // The kernel's USB printer adapters (usblp: "/dev/usb/lp0"), in
            // number order. A stream of bytes to a printer with the cable's
            // own handshake: no pin can be set alone, so none can drive step
            // lines.
            std::vector<std::string> usbPrinterAdapters;
            // Whether this kernel and processor offer direct port I/O at
            // all: ok where they do or it cannot be told; refused with ENOSYS
            // where the kernel was built without ioperm; unsupported without
            // port instructions. No grant on the program file changes it.
            PortResult directIoOnThisKernel;
            // The process is in group lp, which the kernel's parport devices
            // belong to: no advice to join it is due.
            bool inGroupLp = false;
            friend bool operator==(const MachineFacts &, const MachineFacts &) = default;
        };
        MachineFacts machine;
        friend bool operator==(const RoutesTried &, const RoutesTried &) = default;
    };
    SharedFacts<RoutesTried> tried;

    struct Position {
        std::int64_t x = 0;
        std::int64_t y = 0;
        friend bool operator==(const Position &, const Position &) = default;
    };
    std::optional<Position> table; // the simulated table's position, in steps

    // The modes the kernel lists for `device`, as it writes them
    // ("PCSPP,TRISTATE"); none if it lists none or they are unknown.
    SharedFacts<std::string> kernelModes;
    // Set by the recording of `--record FILE` (ports/vcd_recording.h) once
    // writing its file failed and it stopped: the file as given, and the
    // errno of the failed write (refused). The port itself goes on.
    struct RecordingStopped {
        std::string path;
        PortResult why;
        friend bool operator==(const RecordingStopped &, const RecordingStopped &) = default;
    };
    SharedFacts<RecordingStopped> recordingStopped;

    // Equal reports are worded alike (window/presenter.h): the status poll
    // words the port line again only when the report differs.
    friend bool operator==(const PortReport &, const PortReport &) = default;
};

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
