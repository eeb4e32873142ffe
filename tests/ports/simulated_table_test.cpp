// The simulated table is the yardstick the controller's tests use, so its
// decoding of the data lines is checked here against hand-worked sequences.

#include "controller/monotonic_clock.h"
#include "ports/simulated_ports.h"
#include "ports/simulated_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using port::kXDir;
using port::kXStep;
using port::kYDir;
using port::kYStep;

// Base of the table in most tests here. Writes at this address drive the motor lines, and the
// status is read one address above it.
constexpr std::uint16_t kBase = port::kBase378;

// `count` full pulses (STEP high, then low) on one axis in one direction.
std::vector<std::uint16_t> pulses(int count, std::uint16_t step, std::uint16_t dir) {
    std::vector<std::uint16_t> words;
    for (int i = 0; i < count; ++i) {
        // DIR is held the same in both words because the table takes the direction from the word
        // in which STEP falls. Two pulses give step|dir, dir, step|dir, dir, which is two falling
        // edges.
        words.push_back(static_cast<std::uint16_t>(step | dir));
        words.push_back(dir);
    }
    return words;
}

// Takes the first list by value, so the caller's list is untouched. Lists from pulses() end with
// STEP low, so joining two of them adds no edge at the seam.
std::vector<std::uint16_t> concat(std::vector<std::uint16_t> a, const std::vector<std::uint16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct EdgeCase {
    std::string name;
    std::vector<std::uint16_t> words; // written at the base, in order
    // Net position expected after the last word, counted from 0 on a fresh table; DIR high counts
    // up and DIR low counts down.
    std::int64_t x;
    std::int64_t y;
};

class EdgeDecoding : public ::testing::TestWithParam<EdgeCase> {};
// A failing row is reported by its name, not as a byte dump.
void PrintTo(const EdgeCase &row, std::ostream *out) { *out << row.name; }

// Each row gets a new table, so no position or STEP level carries over from another row. The
// register must end as the last word written, or as its starting 0 when the row writes nothing.
TEST_P(EdgeDecoding, MovesByFallingStepEdgesOnly) {
    SimulatedTable table(kBase);
    for (std::uint16_t word : GetParam().words) table.write16(kBase, word);
    EXPECT_EQ(table.xPosition(), GetParam().x);
    EXPECT_EQ(table.yPosition(), GetParam().y);
    EXPECT_EQ(table.dataRegister(), GetParam().words.empty() ? 0 : GetParam().words.back());
}

// Raises both STEP lines at once, so that the next word can drop both and give each axis a falling
// edge in the same write.
const std::uint16_t kXY = kXStep | kYStep;

// In DirTakenFromFallingWordNotRisingWord, X rises with DIR high but falls in the word 0, so it
// counts -1, while Y falls in a word with its DIR high and counts +1. ClockwiseAndBackSum is 5 - 2
// = 3. The row name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    SimulatedTable, EdgeDecoding,
    ::testing::Values(
        EdgeCase{"NothingWritten", {}, 0, 0},
        // The register starts at 0, so a first low word is no edge.
        EdgeCase{"LowFirstWordIsNoEdge", {kXDir | kYDir}, 0, 0},
        EdgeCase{"RisingEdgesAloneDoNotStep", {kXStep | kXDir, kXStep | kXDir | kYStep}, 0, 0},
        EdgeCase{"FallingEdgeWithDirHighStepsClockwise", {kXStep | kXDir, kXDir}, 1, 0},
        EdgeCase{"FallingEdgeWithDirLowStepsBack", {kXStep, 0}, -1, 0},
        EdgeCase{"DirTakenFromFallingWordNotRisingWord", {kXStep | kXDir, 0, kYStep, kYDir}, -1, 1},
        EdgeCase{"StepHeldHighStepsOnceAtItsEnd", {kXStep, kXStep | kXDir, kXStep, kXStep | kXDir, kXDir}, 1, 0},
        EdgeCase{"RepeatedLowWordsDoNotStep", {kXStep, 0, 0, 0, kXDir, 0}, -1, 0},
        EdgeCase{"DirChangeWithoutEdgeDoesNotStep", {kXDir, 0, kXDir, kYDir, 0}, 0, 0},
        EdgeCase{"PositionGoesNegative", pulses(3, kXStep, 0), -3, 0},
        EdgeCase{"ClockwiseAndBackSum", concat(pulses(5, kYStep, kYDir), pulses(2, kYStep, 0)), 0, 3},
        EdgeCase{"YAloneLeavesXStill", pulses(4, kYStep, kYDir), 0, 4},
        EdgeCase{"BothAxesFallInOneWordEachWithOwnDir", {kXY, kXDir}, 1, -1},
        EdgeCase{"OneAxisFallsWhileTheOtherRises", {kXStep, kYStep | kYDir, kYDir}, -1, 1},
        EdgeCase{"XDirLineDoesNotSteerY", {kYStep | kXDir, kXDir}, 0, -1},
        // Only D0..D3 are wired: D4..D7 and the high byte move nothing.
        EdgeCase{"UpperDataLinesIgnored", {0x00F0, 0x0000, 0x00F0}, 0, 0},
        EdgeCase{"HighByteIgnored", {0xFF00 | kXStep | kXDir, 0xFF00 | kXDir, 0x0100, 0x0000}, 1, 0},
        EdgeCase{"ManyPulses", pulses(1000, kXStep, kXDir), 1000, 0}),
    [](const auto &row) { return row.param.name; });

TEST(SimulatedTable, WritesElsewhereAreRecordedButMoveNothing) {
    SimulatedTable table(kBase);
    // Both STEP lines stay high from here on, so that a zero wrongly taken as data would move both
    // axes.
    table.write16(kBase, kXStep | kYStep);
    // Each of these would be a falling edge if it reached the data register.
    const std::uint16_t elsewhere[] = {kBase + 1, kBase + 2, port::kBase278, 0};
    for (std::uint16_t address : elsewhere) table.write16(address, 0);
    EXPECT_EQ(table.xPosition(), 0);
    EXPECT_EQ(table.yPosition(), 0);
    EXPECT_EQ(table.dataRegister(), kXStep | kYStep);
    // One write at the base plus four elsewhere: the count takes in every address, decoded or not.
    EXPECT_EQ(table.totalWrites(), 5u);

    // The same zero at the base is a real falling edge with both DIR lines low, so each axis goes
    // back one. This shows that the writes elsewhere had left STEP high.
    table.write16(kBase, 0);
    EXPECT_EQ(table.xPosition(), -1);
    EXPECT_EQ(table.yPosition(), -1);
}

TEST(SimulatedTable, TableAtAnotherBaseDecodesOnlyThere) {
    SimulatedTable table(port::kBase268);
    // This pulse has DIR low and the one at the table's own base has DIR high. If both were
    // decoded they would cancel to 0, so the expected 1 shows that only the second counted.
    table.write16(port::kBase378, kXStep);
    table.write16(port::kBase378, 0);
    table.write16(port::kBase268, kXStep | kXDir);
    table.write16(port::kBase268, kXDir);
    EXPECT_EQ(table.xPosition(), 1);
}

TEST(SimulatedTable, ReadsStatusAtBasePlusOne) {
    SimulatedTable table(kBase);
    EXPECT_EQ(table.read8(kBase + 1), 0x78);
    // The two bytes differ, 0x12 above 0x05, so a read that returned the wrong half would show.
    table.write16(kBase, 0x1205);
    EXPECT_EQ(table.read8(kBase + 1), 0x78) << "the word's high byte must not reach the status";
    EXPECT_EQ(table.read8(kBase), 0x05) << "the data latch reads back its low byte";
    // Only the data and status addresses answer. The control address reads 0xFF like one with no
    // port, although writes to it are recorded.
    EXPECT_EQ(table.read8(kBase + 2), 0xFF);
    EXPECT_EQ(table.read8(port::kBase278 + 1), 0xFF);
    const std::uint8_t statuses[] = {0x00, 0x87, 0xFF, 0x78};
    for (std::uint8_t status : statuses) {
        // The byte is given as the port reads it, so it comes back whole, with no inversion of
        // BUSY.
        table.setStatus(status);
        EXPECT_EQ(table.read8(kBase + 1), status);
    }
}

// Each status input's pin set alone, as a switch or a driver's output sets
// it: its bit follows the pin (BUSY's inverted, as the port reads it), every
// other bit stays; a pin that is no status input changes nothing.
TEST(SimulatedTable, EachStatusPinIsSetAloneAtEitherLevel) {
    struct Row {
        int pin;
        std::uint8_t bit;
        bool inverted;
    };
    const Row rows[] = {{15, 0x08, false}, {13, 0x10, false}, {12, 0x20, false}, {10, 0x40, false}, {11, 0x80, true}};
    // Starting from all bits clear, the idle level and all bits set shows a neighbouring bit that
    // is wrongly set as well as one wrongly cleared.
    for (const std::uint8_t start : {std::uint8_t{0x00}, std::uint8_t{0x78}, std::uint8_t{0xFF}})
        for (const Row &row : rows) {
            SCOPED_TRACE(std::to_string(row.pin) + " from " + std::to_string(start));
            SimulatedTable table(kBase);
            table.setStatus(start);
            // From 0x78, pin 15 low clears 0x08 and gives 0x70, while pin 11 low sets the inverted
            // 0x80 and gives 0xF8.
            ASSERT_TRUE(table.setPinLevel(row.pin, PinLevel::low));
            EXPECT_EQ(table.read8(kBase + 1), row.inverted ? (start | row.bit) : (start & ~row.bit));
            // Starts from the level just set, not from a new table, so the pin is seen to move
            // from low to high.
            ASSERT_TRUE(table.setPinLevel(row.pin, PinLevel::high));
            EXPECT_EQ(table.read8(kBase + 1), row.inverted ? (start & ~row.bit) : (start | row.bit));
        }
    SimulatedTable table(kBase);
    // Pins 2 and 9 are data lines, 1, 14 and 16 control lines, 25 is a ground, and 0 is no pin at
    // all. One table serves the whole loop, so a stray change would stay visible in later rounds.
    for (const int notAnInput : {0, 1, 2, 9, 14, 16, 25}) {
        EXPECT_FALSE(table.setPinLevel(notAnInput, PinLevel::low)) << notAnInput;
        EXPECT_EQ(table.read8(kBase + 1), SimulatedTable::kIdleStatus) << notAnInput;
    }
    SimulatedPorts ports;
    // Pin 10 is bit 0x40, so the idle 0x78 falls to 0x38 at this base alone. An address with no
    // table behind it refuses the call, as the last line checks.
    EXPECT_TRUE(ports.setPinLevel(port::kBase278, 10, PinLevel::low));
    EXPECT_EQ(ports.read8(port::kBase278 + 1), 0x38);
    EXPECT_EQ(ports.read8(port::kBase378 + 1), 0x78) << "each base has inputs of its own";
    EXPECT_FALSE(ports.setPinLevel(0xD010, 10, PinLevel::low));
}

TEST(SimulatedTable, RecordsWritesInOrderWithMonotonicTimes) {
    SimulatedTable table(kBase);
    // The leading 0 in each entry only fills the time field, which is not compared. The list mixes
    // the base with other addresses, since the record must hold them all in one order.
    const std::vector<SimulatedTable::Write> made = {
        {0, kBase, kXStep}, {0, kBase + 2, 0x0C}, {0, kBase, 0}, {0, kBase, kYStep | kYDir}, {0, 0, 7}};
    // These two readings bracket the writes. The comparison holds only while the table stamps its
    // record from this same clock.
    const std::int64_t before = monotonicNowNs();
    for (const auto &write : made) table.write16(write.port, write.value);
    const std::int64_t after = monotonicNowNs();

    const auto record = table.writes();
    ASSERT_EQ(record.size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(record[i].port, made[i].port) << "write " << i;
        EXPECT_EQ(record[i].value, made[i].value) << "write " << i;
        // Equal times are allowed, because two writes may fall within one tick of the clock; only
        // a step backwards fails.
        EXPECT_GE(record[i].timeNs, i == 0 ? before : record[i - 1].timeNs) << "write " << i;
        EXPECT_LE(record[i].timeNs, after) << "write " << i;
    }
}

struct RingCase {
    std::string name;
    // Most writes the record can hold; 0 keeps none, yet the writes are still counted.
    std::size_t capacity;
    std::size_t writes;
};

class RecordRing : public ::testing::TestWithParam<RingCase> {};
void PrintTo(const RingCase &row, std::ostream *out) { *out << row.name; }

// The value of each write is its own index, so the values that are left tell which writes were
// kept. With capacity 4 and 23 writes, 19 to 22 must remain, oldest first.
TEST_P(RecordRing, KeepsTheLatestAndCountsAll) {
    const auto [name, capacity, count] = GetParam();
    SimulatedTable table(kBase, capacity);
    // Written above the base so that no motor line changes. Values are 16 bits wide, so a row
    // needs fewer than 65536 writes for the index to survive the cast.
    for (std::size_t i = 0; i < count; ++i) table.write16(kBase + 2, static_cast<std::uint16_t>(i));

    EXPECT_EQ(table.totalWrites(), count);
    // Below capacity everything is kept and the first value is 0. At capacity 0 nothing is kept
    // and the loop below does not run.
    const std::size_t kept = std::min(capacity, count);
    const auto record = table.writes();
    ASSERT_EQ(record.size(), kept);
    for (std::size_t i = 0; i < kept; ++i)
        EXPECT_EQ(std::size_t{record[i].value}, count - kept + i) << "kept write " << i;
}

// The rows sit on both sides of the point where old writes start to be dropped, then add several
// full turns and the two smallest capacities.
INSTANTIATE_TEST_SUITE_P(SimulatedTable, RecordRing,
                         ::testing::Values(RingCase{"UnderCapacity", 4, 3}, RingCase{"ExactlyFull", 4, 4},
                                           RingCase{"OnePastFull", 4, 5}, RingCase{"WrapsManyTimes", 4, 23},
                                           RingCase{"CapacityOne", 1, 5}, RingCase{"NoRecordStillCounts", 0, 5}),
                         [](const auto &row) { return row.param.name; });

TEST(SimulatedTable, ClearRecordEmptiesItButKeepsThePosition) {
    SimulatedTable table(kBase, 4);
    // Three pulses are six writes into a record of four, so it has already wrapped when it is
    // cleared.
    for (std::uint16_t word : pulses(3, kXStep, kXDir)) table.write16(kBase, word);
    table.clearRecord();
    EXPECT_TRUE(table.writes().empty());
    // Clearing resets the running count along with the kept writes, but the motors' position is no
    // part of the record.
    EXPECT_EQ(table.totalWrites(), 0u);
    EXPECT_EQ(table.xPosition(), 3);

    // After a clear that followed a wrap, the record starts afresh in order.
    table.write16(kBase, 0x11);
    table.write16(kBase, 0x22);
    const auto record = table.writes();
    // A record that still held writes from before the clear would be longer than two, and one that
    // went on from its old place in the ring could give these two out of order.
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].value, 0x11);
    EXPECT_EQ(record[1].value, 0x22);
}

TEST(SimulatedTable, ReportShowsTheTable) {
    SimulatedTable table(kBase);
    // The axes move by different amounts in opposite directions, so a report that swapped them or
    // lost a sign would fail.
    for (std::uint16_t word : concat(pulses(2, kXStep, 0), pulses(7, kYStep, kYDir))) table.write16(kBase, word);
    const PortReport report = table.report(kBase);
    // A table on its own reports this route; tables held by SimulatedPorts report
    // simulatedByOption instead.
    EXPECT_EQ(report.route, PortRoute::simulated);
    EXPECT_TRUE(report.simulated);
    EXPECT_FALSE(report.failing);
    EXPECT_FALSE(report.tried.has_value()) << "a table chooses nothing";
    ASSERT_TRUE(report.table.has_value());
    EXPECT_EQ(report.table->x, -2);
    EXPECT_EQ(report.table->y, 7);
}

TEST(SimulatedTable, StepsOnTheRisingEdgeWhenWiredSo) {
    SimulatedTable table(kBase);
    // Set before the first write, since the edge in force when a word arrives decides whether it
    // steps.
    table.setStepEdge(StepEdge::rising);
    // Three inverted pulses (STEP low, then high) clockwise, one back.
    const std::uint16_t kXStepCw = kXStep | kXDir;
    for (std::uint16_t word : {kXDir, kXStepCw, kXDir, kXStepCw, kXDir, kXStepCw, std::uint16_t{0}, kXStep})
        table.write16(kBase, word);
    // The three rises with DIR high give 3 and the last, with DIR low, takes one back. Counting
    // falling edges would give 1 for the same words, so the result tells the two settings apart.
    EXPECT_EQ(table.xPosition(), 2);
    EXPECT_EQ(table.yPosition(), 0);
}

// --simulate: a table of its own behind each base, nothing anywhere else.
TEST(SimulatedPorts, EachBaseHasItsOwnTableAndOtherAddressesNone) {
    SimulatedPorts ports;
    // This table and the next are pulsed while falling edges still count, giving 3 on X and -2 on
    // Y. Both end with STEP low, and the later change of edge must not alter what they have
    // counted.
    for (std::uint16_t word : pulses(3, kXStep, kXDir)) ports.write16(port::kBase278, word);
    for (std::uint16_t word : pulses(2, kYStep, 0)) ports.write16(port::kBase3BC, word);
    ports.write16(0x300, kXStep); // no port there
    ports.write16(0x300, 0);
    ports.setStepEdge(StepEdge::rising); // passed on to every table
    // A single rise with DIR low and no fall after it. It moves Y to -1 only if the new edge
    // setting reached this table.
    ports.write16(port::kBase268, kYStep);

    // The base left unwritten must still have a table, at 0 on both axes, and no other table's
    // moves may show there.
    struct {
        std::uint16_t base;
        std::int64_t x, y;
    } expected[] = {{port::kBase378, 0, 0}, {port::kBase3BC, 0, -2}, {port::kBase278, 3, 0}, {port::kBase268, 0, -1}};
    for (const auto &e : expected) {
        SCOPED_TRACE(e.base);
        const PortReport report = ports.report(e.base);
        EXPECT_EQ(report.route, PortRoute::simulatedByOption);
        EXPECT_TRUE(report.simulated);
        EXPECT_FALSE(report.tried.has_value()) << "the option leaves nothing to choose";
        ASSERT_TRUE(report.table.has_value());
        EXPECT_EQ(report.table->x, e.x);
        EXPECT_EQ(report.table->y, e.y);
        // Writes to the data lines leave every table's status at idle, as no plug is fitted.
        EXPECT_EQ(ports.read8(static_cast<std::uint16_t>(e.base + 1)), SimulatedTable::kIdleStatus);
    }
    // An address outside the four bases reads as an empty bus, and its report carries no table,
    // although it was written to above.
    EXPECT_EQ(ports.read8(0x301), 0xFF);
    EXPECT_FALSE(ports.report(0x300).table.has_value());
}

} // namespace
