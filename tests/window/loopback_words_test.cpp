// The loopback check's report in words: each line's verdict with its pins,
// and the report's first sentence, which must never call a port checked
// where no real port was reached or the port failed meanwhile.

#include "ports/loopback_check.h"
#include "window/presenter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sets only the base, the fitted plug and each line's wire. The state of each line keeps its
// default, which must mean "answers": the tests below expect "Every line answers" from this report
// unchanged, and derive the broken and unplugged reports from copies of it.
LoopbackReport allAnswering() {
    LoopbackReport report;
    report.base = 0x378;
    report.plugFitted = true;
    for (std::size_t i = 0; i < report.lines.size(); ++i) report.lines[i].wire = kLoopbackWiring[i];
    return report;
}

// Leaves the simulated and failing flags at their defaults, so this stands for a real port that
// works; tests set flags on a copy.
PortReport ppdev() {
    PortReport port;
    port.route = PortRoute::ppdev;
    port.device = "/dev/parport0";
    return port;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(LoopbackWords, EachLineSaysItsVerdictWithItsPins) {
    struct Row {
        // Index into kLoopbackWiring, counted from 0 and equal to the data line's number: 4 gives
        // D4 on pin 6.
        std::size_t line;
        LoopbackLineState state;
        // Bit n stands for line Dn: 0x08 is D3, and 0x14 is 0x10 + 0x04, so D4 and D2, named
        // lowest first. It is 0 in the rows whose state is not joined.
        std::uint8_t joinedWith;
        std::string words;
    };
    // Joined has two rows because the sentence changes with the number of other lines: "follows it
    // too" for one, "follows them too" for several.
    for (const Row &row : {
             Row{0, LoopbackLineState::answers, 0, "D0 (pin 2 to pin 15, ERROR): answers"},
             Row{4, LoopbackLineState::stuckHigh, 0,
                 "D4 (pin 6 to pin 11, BUSY): stuck high: pin 11 stays high whatever D4 is"},
             Row{2, LoopbackLineState::stuckLow, 0,
                 "D2 (pin 4 to pin 12, PAPER OUT): stuck low: pin 12 stays low whatever D2 is"},
             Row{1, LoopbackLineState::joined, 0x08,
                 "D1 (pin 3 to pin 13, SELECT): joined to D3 (pin 5): pin 13 follows it too"},
             Row{0, LoopbackLineState::joined, 0x14,
                 "D0 (pin 2 to pin 15, ERROR): joined to D2 (pin 4) and D4 (pin 6): pin 15 follows them too"},
             Row{3, LoopbackLineState::unexplained, 0,
                 "D3 (pin 5 to pin 10, ACK): pin 10 changes, but neither with D3 nor with another line"},
         }) {
        LoopbackLine line{kLoopbackWiring[row.line], row.state, row.joinedWith};
        EXPECT_EQ(loopbackLineWords(line), row.words);
    }
}

TEST(LoopbackWords, TheReportSaysWhatWasCheckedAndWhatToDo) {
    LoopbackReport good = allAnswering();
    const std::string whole = loopbackReportWords(good, ppdev());
    // Compares the first line whole. Without a newline, find gives npos and substr returns the
    // entire text.
    EXPECT_EQ(whole.substr(0, whole.find('\n')), "Loopback check of the port at 0x378 (ppdev /dev/parport0):");
    EXPECT_TRUE(has(whole, "\nEvery line answers"));

    LoopbackReport broken = good;
    broken.lines[4].state = LoopbackLineState::stuckLow;
    const std::string faulty = loopbackReportWords(broken, ppdev());
    EXPECT_TRUE(has(faulty, "\n4 of 5 lines answer. Check the plug's wires"));
    EXPECT_FALSE(has(faulty, "Every line answers"));

    LoopbackReport none = good;
    // The lines still hold their answering states, so the missing plug has to outweigh them.
    none.plugFitted = false;
    const std::string unplugged = loopbackReportWords(none, ppdev());
    EXPECT_TRUE(has(unplugged, "no loopback plug is fitted"));
    EXPECT_FALSE(has(unplugged, "\n")) << "no line-by-line list without a plug";

    // A table standing in where no port could be had: its silence is not
    // the port's.
    PortReport standIn;
    standIn.route = PortRoute::simulated;
    standIn.simulated = true;
    // Passes the unplugged report on purpose: the missing real port must be told instead of the
    // missing plug.
    const std::string simulated = loopbackReportWords(none, standIn);
    EXPECT_TRUE(has(simulated, "no real port was reached, so nothing was checked")) << simulated;
    EXPECT_FALSE(has(simulated, "plug is fitted"));

    PortReport failing = ppdev();
    failing.failing = true;
    // 5 is EIO on Linux, the source of "Input/output error" below.
    failing.failure = PortResult::refusedWith(5);
    failing.failedOnWrite = true;
    // Every line in this report answers, so the port's failure must override a good result.
    const std::string failed = loopbackReportWords(good, failing);
    EXPECT_TRUE(has(failed, "the port failed during the check")) << failed;
    EXPECT_TRUE(has(failed, "Writing to /dev/parport0 failed (Input/output error)")) << failed;
    EXPECT_FALSE(has(failed, "Every line answers"));
}

TEST(LoopbackWords, TheQuestionWarnsOfTheDrivers) {
    const std::string question = loopbackConfirmationWords(0x278);
    EXPECT_TRUE(has(question, "0x278"));
    EXPECT_TRUE(has(question, "test patterns"));
    EXPECT_TRUE(has(question, "unplug them"));
}

} // namespace
