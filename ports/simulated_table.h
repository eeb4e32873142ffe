#pragma once
// A simulated parallel port with a two-axis stepper table behind its data
// lines: the stand-in wherever no real port can be used, and the port that
// tests and benchmarks judge the controller by.
//
// The table follows the wiring of a step/direction driver
// (controller/step_position.h): an axis takes one step at each falling edge
// of its STEP line (the end of a step pulse), or at each rising edge once
// setStepEdge(StepEdge::rising) is set, in the direction its DIR line has in
// that same word (1 = clockwise = +1 step, 0 = -1). The data register starts
// at 0. The status register reads an idle value, 0x78, until it is set, as a
// whole byte or one input's pin at a time (a limit switch, a driver's fault
// output): a stop can so be tried dry.
//
// A loopback plug (ports/simulated_plug.h) may be fitted instead of the
// drivers, never by default: the status inputs then follow the data lines
// through it, and the table, unplugged, moves no more.
//
// Every write is recorded with its time on the monotonic clock in a ring
// that is allocated once, so a write never allocates.
//
// Thread safety: one thread at a time, like every backend; but the status
// inputs (setStatus, setPinLevel) may be changed from any thread at any
// moment, as a wire changes whatever the program does: a read gives the
// byte before or after a change, never a mix of two.

#include "controller/port_io.h"
#include "controller/step_position.h"
#include "controller/stop_input.h"
#include "ports/simulated_plug.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class SimulatedTable final : public PortBackend {
public:
    // A port with nothing attached: the five status inputs (bits 3..7) float
    // high, and the port hardware inverts BUSY (bit 7), which so reads 0.
    static constexpr std::uint8_t kIdleStatus = 0x78;
    static constexpr std::size_t kDefaultRecordCapacity = 1u << 16;

    struct Write {
        std::int64_t timeNs; // CLOCK_MONOTONIC
        std::uint16_t port;
        std::uint16_t value;
    };

    // `base` is the data register's address. Writes at other addresses are
    // recorded but move nothing. Reads: base + 1 gives the status, the base
    // gives the data latch's low byte, anything else 0xFF. A capacity of 0
    // keeps no record (totalWrites() still counts).
    explicit SimulatedTable(std::uint16_t base = port::kBase378, std::size_t recordCapacity = kDefaultRecordCapacity);

    void write16(std::uint16_t port, std::uint16_t value) override;
    std::uint8_t read8(std::uint16_t port) override;
    PortReport report(std::uint16_t base) override;
    void setStepEdge(StepEdge edge) override { edge_ = edge; }

    std::uint16_t base() const { return base_; }
    std::int64_t xPosition() const { return position_.x; }
    std::int64_t yPosition() const { return position_.y; }
    // The last word written at the base, as written: the data lines are its
    // low byte; a high byte (which real hardware drops onto the read-only
    // status register) moves nothing but is kept so tests can see it.
    std::uint16_t dataRegister() const { return position_.lines; }
    void setStatus(std::uint8_t status) { status_.store(status, std::memory_order_release); }
    // The pin of one status input (15, 13, 12, 10, 11) at `level`, the others
    // as they were; BUSY's bit reads inverted, as on the port. Any other pin
    // changes nothing and gives false. Never allocates, blocks or locks.
    bool setPinLevel(int pin, PinLevel level);
    std::uint8_t status() const { return status_.load(std::memory_order_acquire); }
    // A plug on the connector in place of the drivers, or nullopt for none;
    // status bits 0..2 still read as setStatus() left them.
    void fitPlug(std::optional<SimulatedPlug> plug) { plug_ = plug; }

    // Writes in the order made, oldest first; at most the ring's capacity of
    // the latest ones. `totalWrites()` counts all, dropped ones included.
    // clearRecord() empties the record and its count; the table stays where
    // it is.
    std::vector<Write> writes() const;
    std::size_t totalWrites() const { return total_; }
    void clearRecord();

private:
    std::uint16_t base_;
    StepPosition position_; // the table, and the last word at the base
    std::atomic<std::uint8_t> status_{kIdleStatus};
    std::optional<SimulatedPlug> plug_;
    StepEdge edge_ = StepEdge::falling;
    std::vector<Write> ring_;
    std::size_t total_ = 0;
};
