// The probe that finds whether a port answers at a base, judged on models of
// what can be behind one: a latch, an empty bus, a bus that reads low, a
// latch of four lines, a port in reverse mode. Every write it makes is
// checked against what the table's drivers may see: no edge on a STEP line,
// DIR lines untouched, and the register left as it was.

#include "ports/data_latch_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// What answers at the base, with every write recorded.
class ModelRegister final : public DataRegister {
public:
    enum class Kind { latch, emptyBus, lowBus, fourLineLatch, reverseMode };
    ModelRegister(Kind kind, std::uint8_t latched) : kind_(kind), latched_(latched) {}

    std::uint8_t read() override {
        switch (kind_) {
        case Kind::latch: return latched_;
        case Kind::emptyBus: return 0xFF;
        case Kind::lowBus: return 0x00;
        // The lines above D3 float high, as an unconnected input does.
        case Kind::fourLineLatch: return static_cast<std::uint8_t>(0xF0 | (latched_ & 0x0F));
        // The data lines are inputs: the pins read, pulled up by the drivers.
        case Kind::reverseMode: return 0xFF;
        }
        return 0xFF;
    }
    void write(std::uint8_t value) override {
        writes.push_back(value);
        latched_ = value;
    }
    std::uint8_t latched() const { return latched_; }

    std::vector<std::uint8_t> writes;

private:
    Kind kind_;
    std::uint8_t latched_;
};

TEST(DataLatchProbe, AnswersOnlyWhereTheLatchReadsBackAndNeverMovesALineTheDriversWatch) {
    using Kind = ModelRegister::Kind;
    struct Row {
        const char *name;
        Kind kind;
        bool answers;
    };
    const Row rows[] = {
        {"a port's latch", Kind::latch, true},
        {"an empty bus (0xFF)", Kind::emptyBus, false},
        {"a bus that reads low", Kind::lowBus, false},
        {"a latch of the four low lines only", Kind::fourLineLatch, false},
        {"a port in reverse mode", Kind::reverseMode, false},
    };
    // The lines as the last move left them: STEP high or low, DIR either
    // way, and the upper lines as the firmware left them.
    const std::uint8_t levels[] = {0x00, 0x05, 0x0A, 0x0F, 0xF5, 0x3C};
    for (const Row &row : rows)
        for (std::uint8_t before : levels) {
            ModelRegister data(row.kind, before);
            const PortResult result = probeDataLatch(data);
            const std::string name = std::string(row.name) + " holding " + std::to_string(before);
            EXPECT_EQ(result, row.answers ? PortResult{} : PortResult{PortCode::notFound}) << name;
            ASSERT_FALSE(data.writes.empty()) << name;
            // What the lines were before: a latch's own value, or what an
            // absent port was read as (nothing drives them).
            const std::uint8_t start = row.kind == Kind::latch ? before : ModelRegister(row.kind, before).read();
            for (std::uint8_t written : data.writes)
                EXPECT_EQ(written & 0x0F, start & 0x0F) << name << ": wrote " << int(written);
            EXPECT_EQ(data.writes.back(), start) << name << ": the register is not left as it was";
            // Both patterns on each of the upper four lines, each high once and low once.
            EXPECT_EQ(data.writes.size(), 3u) << name;
        }
}

} // namespace
