#pragma once
// What a backend says of the port it drives at one base: the route, what
// was tried and why it failed, and the facts the status bar is worded from
// (window/presenter.h words them).
//
// Plain C++ with no Qt. Thread safety: plain values; a copy shares nothing
// with the report it was made from.

#include "controller/port_registers.h"
#include "controller/port_result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The ways the program reaches a port at a base.
enum class PortRoute : std::uint8_t {
    custom,            // a backend that says nothing of itself (a test's)
    simulated,         // a simulated table, standing in where no real port can be had
    simulatedByOption, // every base on a simulated table, as `--simulate` asks
    ppdev,             // the kernel's parport device (PortReport::device names it)
    directIo,          // the processor's port instructions, granted at start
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
    std::optional<RoutesTried> tried;

    struct Position {
        std::int64_t x = 0;
        std::int64_t y = 0;
        friend bool operator==(const Position &, const Position &) = default;
    };
    std::optional<Position> table; // the simulated table's position, in steps

    // The modes the kernel lists for `device`, as it writes them
    // ("PCSPP,TRISTATE"); none if it lists none or they are unknown.
    std::optional<std::string> kernelModes;
    // Set by the recording of `--record FILE` (ports/vcd_recording.h) once
    // writing its file failed and it stopped: the file as given, and the
    // errno of the failed write (refused). The port itself goes on.
    struct RecordingStopped {
        std::string path;
        PortResult why;
        friend bool operator==(const RecordingStopped &, const RecordingStopped &) = default;
    };
    std::optional<RecordingStopped> recordingStopped;

    // Equal reports are worded alike (window/presenter.h): the status poll
    // words the port line again only when the report differs.
    friend bool operator==(const PortReport &, const PortReport &) = default;
};
