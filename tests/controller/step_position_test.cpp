// The drivers' reading of the data lines, judged against hand-worked word
// sequences (the simulated table's own tests cover the same rule through the
// table).

#include "controller/step_position.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

namespace {

using port::kXDir;
using port::kXStep;
using port::kYDir;
using port::kYStep;

struct Row {
    const char *name;
    std::initializer_list<std::uint16_t> words;
    StepEdge edge;
    std::int64_t x, y;
};

TEST(StepPosition, FollowsTheEdgeTheWiringStepsOnWithTheDirOfThatWord) {
    const Row rows[] = {
        {"a pulse, falling", {kXStep | kXDir, kXDir}, StepEdge::falling, 1, 0},
        {"a rise alone is no falling step", {kXStep | kXDir}, StepEdge::falling, 0, 0},
        {"the first word from low lines", {kXStep | kYStep}, StepEdge::falling, 0, 0},
        {"DIR of the falling word, not the rising one", {kYStep | kYDir, 0}, StepEdge::falling, 0, -1},
        {"both axes in one word, each by its own DIR", {kXStep | kYStep, kYDir}, StepEdge::falling, -1, 1},
        {"the high byte and D4..D7 are no lines", {0xFF00 | kXStep, 0xF0, 0x10 | kXStep}, StepEdge::falling, -1, 0},
        // Common cathode: the step is the rise.
        {"a rise, rising", {kXStep | kXDir}, StepEdge::rising, 1, 0},
        {"a fall alone is no rising step", {kYStep | kYDir, kYDir}, StepEdge::rising, 0, 1},
        {"DIR of the rising word", {kXDir, kXStep}, StepEdge::rising, -1, 0},
        {"lines held high step once", {kYStep, kYStep | kYDir, kYStep}, StepEdge::rising, 0, -1},
        {"inverted pulses: low, high per step", {kXDir, kXStep | kXDir, kXDir, kXStep | kXDir}, StepEdge::rising, 2, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StepPosition position;
        for (std::uint16_t word : row.words) position.follow(word, row.edge);
        EXPECT_EQ(position.x, row.x);
        EXPECT_EQ(position.y, row.y);
        EXPECT_EQ(position.lines, *(row.words.end() - 1));
    }
}

TEST(PortPositions, KeepsEachBaseApartAndIgnoresOtherAddresses) {
    PortPositions positions;
    const std::uint16_t pulse[] = {kXStep | kXDir, kXDir};
    for (std::uint16_t word : pulse) positions.follow(port::kBase378, word, StepEdge::falling);
    // 0x3BC starts from low lines of its own, not from 0x378's last word.
    positions.follow(port::kBase3BC, kYStep, StepEdge::falling);
    positions.follow(port::kBase3BC, 0, StepEdge::falling);
    // The status register's address and an unknown base move nothing.
    for (std::uint16_t address : {std::uint16_t(port::kBase378 + 1), std::uint16_t(0x300)}) {
        positions.follow(address, kXStep, StepEdge::falling);
        positions.follow(address, 0, StepEdge::falling);
    }
    EXPECT_EQ(positions.at(port::kBase378).x, 1);
    EXPECT_EQ(positions.at(port::kBase378).y, 0);
    EXPECT_EQ(positions.at(port::kBase3BC).x, 0);
    EXPECT_EQ(positions.at(port::kBase3BC).y, -1);
    EXPECT_EQ(positions.at(port::kBase278).x, 0);
    EXPECT_EQ(positions.at(0x300).x, 0);
}

// A card's base counts once kept, from low lines of its own, and keeps its
// count when kept again; base 0 is never kept, and no more than the kernel
// can number.
TEST(PortPositions, CountsACardsBaseOnlyOnceKept) {
    PortPositions positions;
    const std::uint16_t pulse[] = {kXStep | kXDir, kXDir};
    for (std::uint16_t word : pulse) positions.follow(0xD010, word, StepEdge::falling);
    EXPECT_EQ(positions.at(0xD010).x, 0) << "not kept yet";

    EXPECT_TRUE(positions.keep(0xD010));
    for (std::uint16_t word : pulse) positions.follow(0xD010, word, StepEdge::falling);
    EXPECT_TRUE(positions.keep(0xD010));
    for (std::uint16_t word : pulse) positions.follow(0xD010, word, StepEdge::falling);
    EXPECT_EQ(positions.at(0xD010).x, 2);
    EXPECT_EQ(positions.at(port::kBase378).x, 0);
    EXPECT_TRUE(positions.keep(port::kBase378)) << "the four are always counted";

    EXPECT_FALSE(positions.keep(0));
    positions.follow(0, kXStep, StepEdge::falling);
    positions.follow(0, 0, StepEdge::falling);
    EXPECT_EQ(positions.at(0).x, 0);

    for (std::uint16_t k = 1; k < PortPositions::kOtherBases; ++k)
        EXPECT_TRUE(positions.keep(static_cast<std::uint16_t>(0xE000 + 8 * k)));
    EXPECT_FALSE(positions.keep(0xF000)) << "every place taken";
    EXPECT_EQ(positions.at(0xD010).x, 2) << "and the first kept is kept still";
}

} // namespace
