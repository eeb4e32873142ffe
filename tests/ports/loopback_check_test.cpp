// The loopback check judged on a model of the connector: a plug whose wires
// take a data pin's level to a status pin, with the breaks a plug or a port
// can have (no plug, a line held high or low, two lines shorted, two wires
// crossed), and the port's status register as the hardware makes it, BUSY
// inverted. The model knows the DB-25 pins, not the check's tables: a wrong
// pin or a forgotten inversion in the check shows as a wrong verdict here.

#include "ports/loopback_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kBase = 0x378;

// The status register's inputs by DB-25 pin: the bit, and whether the
// hardware inverts it (pin 11, BUSY, reads 1 while low).
struct StatusPin {
    int pin;
    std::uint8_t bit;
    bool inverted;
};
constexpr std::array<StatusPin, 5> kStatusPins{{
    {15, 0x08, false},
    {13, 0x10, false},
    {12, 0x20, false},
    {10, 0x40, false},
    {11, 0x80, true},
}};

// A connector: which data pin (2..9, D0 on pin 2) each status pin is wired
// to, and the faults on the data pins. Status pins wired to nothing float
// high, pulled up inside the port.
struct Connector {
    std::map<int, int> wires; // status pin -> data pin
    std::map<int, bool> held; // data pin -> held high (true) or low
    std::vector<int> shorted; // data pins shorted together; a driven low wins
    bool highWinsShort = false;
    std::uint8_t lowBits = 0x07; // status bits 0..2, which no pin here drives
};

Connector commonPlug() { return Connector{{{15, 2}, {13, 3}, {12, 4}, {10, 5}, {11, 6}}, {}, {}}; }

class ConnectorPort final : public PortBackend {
public:
    explicit ConnectorPort(Connector connector) : connector_(std::move(connector)) {}

    void write16(std::uint16_t port, std::uint16_t value) override {
        writes.push_back({port, value});
        if (port == kBase) data_ = static_cast<std::uint8_t>(value & 0xFF);
    }
    std::uint8_t read8(std::uint16_t port) override {
        reads.push_back(port);
        if (port != kBase + 1) return 0xFF;
        std::uint8_t status = connector_.lowBits;
        for (const StatusPin &input : kStatusPins) {
            const auto wire = connector_.wires.find(input.pin);
            const bool high = wire == connector_.wires.end() || pinLevel(wire->second);
            if (high != input.inverted) status |= input.bit;
        }
        return status;
    }

    struct Write {
        std::uint16_t port;
        std::uint16_t value;
    };
    std::vector<Write> writes;
    std::vector<std::uint16_t> reads;

private:
    bool driven(int dataPin) const { return ((data_ >> (dataPin - 2)) & 1) != 0; }
    bool pinLevel(int dataPin) const {
        if (const auto held = connector_.held.find(dataPin); held != connector_.held.end()) return held->second;
        for (int pin : connector_.shorted) {
            if (pin != dataPin) continue;
            bool all = true, any = false;
            for (int other : connector_.shorted) {
                all = all && driven(other);
                any = any || driven(other);
            }
            return connector_.highWinsShort ? any : all;
        }
        return driven(dataPin);
    }

    Connector connector_;
    std::uint8_t data_ = 0;
};

using State = LoopbackLineState;

struct Expected {
    State state;
    std::uint8_t joinedWith = 0;
};

struct PlugCase {
    std::string name;
    Connector connector;
    bool plugFitted;
    std::array<Expected, 5> lines; // D0..D4
};

void PrintTo(const PlugCase &row, std::ostream *out) { *out << row.name; }

constexpr Expected kAnswers{State::answers};

Connector with(Connector connector, void (*change)(Connector &)) {
    change(connector);
    return connector;
}

std::vector<PlugCase> plugCases() {
    std::vector<PlugCase> cases;
    const Expected high{State::stuckHigh};
    const Expected low{State::stuckLow};
    cases.push_back({"NoPlugInputsFloatHigh", Connector{}, false, {high, high, high, high, high}});
    // A port whose status register reads 0x00 whatever is attached: four
    // inputs read low, and BUSY, inverted, high.
    Connector allZero;
    allZero.lowBits = 0;
    for (const StatusPin &input : kStatusPins) {
        allZero.wires[input.pin] = 100 + input.pin;
        allZero.held[100 + input.pin] = input.inverted;
    }
    cases.push_back({"NoPlugStatusReadsZero", allZero, false, {low, low, low, low, high}});
    cases.push_back({"AllGood", commonPlug(), true, {kAnswers, kAnswers, kAnswers, kAnswers, kAnswers}});
    for (std::size_t line = 0; line < 5; ++line) {
        for (bool level : {true, false}) {
            Connector connector = commonPlug();
            connector.held[2 + static_cast<int>(line)] = level;
            PlugCase row{std::string(level ? "StuckHigh" : "StuckLow") + "D" + std::to_string(line),
                         connector,
                         true,
                         {kAnswers, kAnswers, kAnswers, kAnswers, kAnswers}};
            row.lines[line] = level ? high : low;
            cases.push_back(row);
        }
    }
    // A wire come loose from its status pin: the input floats high.
    cases.push_back({"LooseWireOnBusy",
                     with(commonPlug(), [](Connector &c) { c.wires.erase(11); }),
                     true,
                     {kAnswers, kAnswers, kAnswers, kAnswers, high}});
    cases.push_back({"D0JoinedD1",
                     with(commonPlug(),
                          [](Connector &c) {
                              c.shorted = {2, 3};
                          }),
                     true,
                     {Expected{State::joined, 0x02}, Expected{State::joined, 0x01}, kAnswers, kAnswers, kAnswers}});
    // Through BUSY's inversion.
    cases.push_back({"D3JoinedD4",
                     with(commonPlug(),
                          [](Connector &c) {
                              c.shorted = {5, 6};
                          }),
                     true,
                     {kAnswers, kAnswers, kAnswers, Expected{State::joined, 0x10}, Expected{State::joined, 0x08}}});
    cases.push_back({"D1JoinedD4HighWins",
                     with(commonPlug(),
                          [](Connector &c) {
                              c.shorted = {3, 6};
                              c.highWinsShort = true;
                          }),
                     true,
                     {kAnswers, Expected{State::joined, 0x10}, kAnswers, kAnswers, Expected{State::joined, 0x02}}});
    cases.push_back({"ThreeJoined",
                     with(commonPlug(),
                          [](Connector &c) {
                              c.shorted = {2, 4, 6};
                          }),
                     true,
                     {Expected{State::joined, 0x14}, kAnswers, Expected{State::joined, 0x11}, kAnswers,
                      Expected{State::joined, 0x05}}});
    cases.push_back({"D0AndD1Crossed",
                     with(commonPlug(),
                          [](Connector &c) {
                              c.wires[15] = 3;
                              c.wires[13] = 2;
                          }),
                     true,
                     {Expected{State::joined, 0x02}, Expected{State::joined, 0x01}, kAnswers, kAnswers, kAnswers}});
    // A plug wired to D5..D7 instead: pin 7 (D5) on pin 15 never moves.
    cases.push_back({"ErrorWiredToD5",
                     with(commonPlug(), [](Connector &c) { c.wires[15] = 7; }),
                     true,
                     {low, kAnswers, kAnswers, kAnswers, kAnswers}});
    return cases;
}

class LoopbackPlugs : public ::testing::TestWithParam<PlugCase> {};

TEST_P(LoopbackPlugs, EachLineIsJudgedAsItsWireBehaves) {
    const PlugCase &row = GetParam();
    ConnectorPort port(row.connector);
    const LoopbackReport report = checkLoopback(port, kBase, 0);
    EXPECT_EQ(report.base, kBase);
    EXPECT_EQ(report.plugFitted, row.plugFitted);
    bool all = row.plugFitted;
    for (std::size_t line = 0; line < 5; ++line) {
        SCOPED_TRACE("D" + std::to_string(line));
        EXPECT_EQ(report.lines[line].wire.dataBit, line);
        EXPECT_EQ(report.lines[line].state, row.lines[line].state);
        EXPECT_EQ(report.lines[line].joinedWith, row.lines[line].joinedWith);
        all = all && row.lines[line].state == State::answers;
    }
    EXPECT_EQ(report.allAnswer(), all);
}

INSTANTIATE_TEST_SUITE_P(Plugs, LoopbackPlugs, ::testing::ValuesIn(plugCases()),
                         [](const ::testing::TestParamInfo<PlugCase> &row) { return row.param.name; });

// A port whose inputs swing but follow no line in the way one wire, a
// stuck pin or a short explains (here a plug with an inverter in each
// wire): the check says so rather than pass it.
TEST(LoopbackCheck, InputsThatFollowNoWireAreUnexplained) {
    class Inverting final : public PortBackend {
    public:
        void write16(std::uint16_t, std::uint16_t value) override { data_ = static_cast<std::uint8_t>(value); }
        std::uint8_t read8(std::uint16_t) override {
            // Pins 15, 13, 12, 10 low while D0..D3 are high; BUSY's bit,
            // inverted by the port, then reads D4 as written.
            return static_cast<std::uint8_t>(((~data_ & 0x0F) << 3) | ((data_ & 0x10) << 3));
        }

    private:
        std::uint8_t data_ = 0;
    } port;
    const LoopbackReport report = checkLoopback(port, kBase, 0);
    EXPECT_TRUE(report.plugFitted);
    for (std::size_t line = 0; line < 5; ++line) EXPECT_EQ(report.lines[line].state, State::unexplained) << line;
    EXPECT_FALSE(report.allAnswer());
}

// The port is left as the caller had it: every pattern keeps the lines
// the plug does not carry (D5..D7, and the word's high byte) at their last
// levels, the last write is the last word itself, and nothing but the data
// register is written or the status register read.
TEST(LoopbackCheck, LeavesTheLastWordAndTouchesOnlyDataAndStatus) {
    for (const std::uint16_t last : {std::uint16_t{0x0000}, std::uint16_t{0x00EA}, std::uint16_t{0x12FF}}) {
        SCOPED_TRACE(last);
        ConnectorPort port(commonPlug());
        (void)checkLoopback(port, kBase, last);
        ASSERT_GE(port.writes.size(), 11u);
        EXPECT_EQ(port.writes.back().value, last);
        std::vector<std::uint8_t> patterns;
        for (const ConnectorPort::Write &write : port.writes) {
            EXPECT_EQ(write.port, kBase);
            EXPECT_EQ(write.value & ~0x1F, last & ~0x1F);
            patterns.push_back(static_cast<std::uint8_t>(write.value & 0x1F));
        }
        patterns.pop_back();
        // Each line alone high, then each alone low: the ten patterns that
        // tell every stuck line and every short apart.
        for (int line = 0; line < 5; ++line) {
            EXPECT_NE(std::find(patterns.begin(), patterns.end(), 1 << line), patterns.end()) << line;
            EXPECT_NE(std::find(patterns.begin(), patterns.end(), 0x1F & ~(1 << line)), patterns.end()) << line;
        }
        for (std::uint16_t read : port.reads) EXPECT_EQ(read, kBase + 1);
    }
}

} // namespace
