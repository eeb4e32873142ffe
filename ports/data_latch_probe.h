#pragma once
// Whether a parallel port answers at a base, found as the kernel's
// parport_pc finds one: patterns written to the data register must read
// back from it. An empty ISA bus reads 0xFF whatever was written, so a base
// with no port behind it fails the test; a port's output latch holds what
// it was given.
//
// The table's drivers watch D0..D3 (pins 2-5): D0 and D2 are STEP lines, on
// whose edges they step, D1 and D3 their DIR lines. The probe writes those
// four lines with the level they already have on every write, so no driver
// sees any edge at all; only D4..D7 (pins 6-9), which the program never
// drives, take the two patterns. The latch is read first and written back
// last: five port accesses, about a microsecond each on the ISA timing,
// with no system call between them.
//
// It never touches the status or control register, so the strobe, feed,
// init and select lines keep their levels. A port left in reverse
// (bidirectional input) mode drives no data line and reads its pins, so it
// does not answer either, which is the truth for a table behind it.
//
// Thread safety: one thread at a time, the one holding the port access.
// Never on the tick path: it runs once per base, at the base's first use.

#include "controller/port_io.h"

#include <cstdint>

// One port's data register, as the probe reaches it: DirectIoPort's port
// instructions in the program, a model of a latch or an empty bus in tests.
class DataRegister {
public:
    virtual ~DataRegister() = default;
    virtual std::uint8_t read() = 0;
    virtual void write(std::uint8_t value) = 0;
};

// ok where the data latch read back both patterns; notFound where nothing
// answers. The register holds what it held before, either way.
PortResult probeDataLatch(DataRegister &data);
