#pragma once
// Every base address on a simulated table, whatever ports the machine has:
// the port of a dry run (`trevask --simulate`), with the motors connected but
// never driven. Nothing here opens a device or asks for port permission.
//
// Each of the four known bases has a table of its own (made up front, so no
// write ever allocates); writes elsewhere move nothing and reads there give
// 0xFF, as from an address with no port behind it.
//
// Thread safety: one thread at a time, like every backend; the status inputs
// as SimulatedTable has them (any thread).

#include "controller/port_io.h"
#include "ports/simulated_table.h"

#include <array>
#include <cstdint>
#include <iterator>

class SimulatedPorts final : public PortBackend {
public:
    SimulatedPorts();

    void write16(std::uint16_t port, std::uint16_t value) override;
    std::uint8_t read8(std::uint16_t port) override;
    PortReport report(std::uint16_t base) override;
    void setStepEdge(StepEdge edge) override;

    // The table at `base`, or nullptr for a base that is not one of the four.
    SimulatedTable *tableAt(std::uint16_t base);

    // One status input's pin at `level` on the table at `base`
    // (SimulatedTable::setPinLevel); false, changing nothing, for a base not
    // one of the four or a pin that is no status input. Callable from any
    // thread, as the table's inputs are.
    bool setPinLevel(std::uint16_t base, int pin, PinLevel level);
    bool takesInputLevels(std::uint16_t base) override { return tableAt(base) != nullptr; }
    bool setInputLevel(std::uint16_t base, int pin, bool high) override {
        return setPinLevel(base, pin, high ? PinLevel::high : PinLevel::low);
    }

private:
    // No write record: nobody reads it here.
    std::array<SimulatedTable, std::size(port::kKnownBases)> tables_;
};
