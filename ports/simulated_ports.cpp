/*
 * Routes each access to the simulated table whose base matches. Reads and writes first reduce
 * their address to a base through port::baseOf(), while reports and pin levels take a base
 * directly. The tables are built with a record capacity of 0, so they only count writes.
 */
#include "ports/simulated_ports.h"

SimulatedPorts::SimulatedPorts()
    : tables_{SimulatedTable(port::kKnownBases[0], 0), SimulatedTable(port::kKnownBases[1], 0),
              SimulatedTable(port::kKnownBases[2], 0), SimulatedTable(port::kKnownBases[3], 0)} {}

SimulatedTable *SimulatedPorts::tableAt(std::uint16_t base) {
    for (SimulatedTable &table : tables_)
        if (table.base() == base) return &table;
    return nullptr;
}

void SimulatedPorts::write16(std::uint16_t port, std::uint16_t value) {
    if (SimulatedTable *table = tableAt(port::baseOf(port))) table->write16(port, value);
}

std::uint8_t SimulatedPorts::read8(std::uint16_t port) {
    SimulatedTable *table = tableAt(port::baseOf(port));
    return table ? table->read8(port) : 0xFF;
}

PortReport SimulatedPorts::report(std::uint16_t base) {
    PortReport result;
    result.route = PortRoute::simulatedByOption;
    result.simulated = true;
    // Only the position is taken from the table's own report, whose route is simulated; this one
    // must stay simulatedByOption.
    if (SimulatedTable *table = tableAt(base)) result.table = table->report(base).table;
    return result;
}

void SimulatedPorts::setStepEdge(StepEdge edge) {
    // Every table gets the edge, since later writes may go to any base.
    for (SimulatedTable &table : tables_) table.setStepEdge(edge);
}

bool SimulatedPorts::setPinLevel(std::uint16_t base, int pin, PinLevel level) {
    SimulatedTable *table = tableAt(base);
    return table != nullptr && table->setPinLevel(pin, level);
}
