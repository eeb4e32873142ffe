// The presenter's words for the port line's tool tip as the operator reads
// them: a timer's priority in plain words before the kernel's, the speed
// setting the menus do not mark, the data lines with their pins.

#include "timer/threaded_timer.h"
#include "window/presenter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using Fallback = AppliedPriority::Fallback;

// Builds the priority record a timer's worker would hold after the given outcome. Only the fields
// which that outcome implies are filled in and the rest keep their defaults, so a refusal's
// details appear in no other row.
AppliedPriority onRoute(SchedulingRoute route, Fallback fallback = Fallback::None) {
    AppliedPriority got;
    got.route = route;
    got.fallback = fallback;
    // A normal thread has no real-time priority, hence 0. The 10 comes back in the expected text
    // "SCHED_RR 10" below.
    got.rtPriority = route == SchedulingRoute::Normal ? 0 : 10;
    if (fallback == Fallback::KernelRefused) got.kernelError = EINVAL;
    // The daemon's message has to be set here because the kernel half quotes it: "RealtimeKit
    // refused (not permitted)".
    if (fallback == Fallback::RealtimeKitRefused) {
        got.realtimeKit.outcome = realtime_kit::Outcome::Refused;
        got.realtimeKit.refusal = realtime_kit::Refusal::Daemon;
        got.realtimeKit.daemonMessage = "not permitted";
    }
    return got;
}

struct SummaryRow {
    const char *name;
    AppliedPriority worker;
    // Kept apart from the worker's route, since a demoted worker still records the route it was
    // granted. The last row pairs the Kernel route with true and expects "normal priority".
    bool demoted;
    const char *opensWith; // the plain words, before ". Kernel: "
};

const SummaryRow kSummaries[] = {
    {"kernel", onRoute(SchedulingRoute::Kernel), false, "real-time priority"},
    {"RealtimeKit", onRoute(SchedulingRoute::RealtimeKit), false, "real-time priority (through RealtimeKit)"},
    {"normal asked", onRoute(SchedulingRoute::Normal), false, "normal priority"},
    {"kernel refused", onRoute(SchedulingRoute::Normal, Fallback::KernelRefused), false,
     "normal priority: real-time priority refused"},
    {"time limit too short", onRoute(SchedulingRoute::Normal, Fallback::RtTimeTooShort), false,
     "normal priority: the real-time time limit is too short"},
    {"asking RealtimeKit", onRoute(SchedulingRoute::Normal, Fallback::RealtimeKitAsking), false,
     "normal priority while RealtimeKit is asked"},
    {"no RealtimeKit", onRoute(SchedulingRoute::Normal, Fallback::RealtimeKitAbsent), false,
     "normal priority: no RealtimeKit to ask"},
    {"silent bus", onRoute(SchedulingRoute::Normal, Fallback::RealtimeKitNoAnswer), false,
     "normal priority: the system bus did not answer"},
    {"RealtimeKit refused", onRoute(SchedulingRoute::Normal, Fallback::RealtimeKitRefused), false,
     "normal priority: RealtimeKit refused"},
    {"grant missing", onRoute(SchedulingRoute::Normal, Fallback::RealtimeKitGrantMissing), false,
     "normal priority: RealtimeKit's grant did not take"},
    {"demoted", onRoute(SchedulingRoute::Kernel), true,
     "normal priority: demoted after running too long without a pause"},
};

// The kernel half is taken from schedulingText, not spelled out, so this test fixes only the plain
// words and the way the two halves are joined. The next test spells out two lines in full.
TEST(SchedulingWords, PlainWordsFirstThenTheKernelsTerms) {
    for (const SummaryRow &row : kSummaries) {
        SCOPED_TRACE(row.name);
        TimerScheduling scheduling;
        scheduling.worker = row.worker;
        scheduling.workerDemoted = row.demoted;
        if (row.demoted) {
            scheduling.mainThread = MainThreadScheduling{};
            scheduling.rtTimeSoftLimitUs = 200000;
        }
        const std::string words = schedulingWords(scheduling);
        const std::string kernel = schedulingText(scheduling);
        // Without this check an empty kernel text would pass, as words ending in a bare ". Kernel:
        // " would still equal the expected string.
        ASSERT_FALSE(kernel.empty());
        EXPECT_EQ(words, std::string(row.opensWith) + ". Kernel: " + kernel);
    }
}

TEST(SchedulingWords, TheWholeLineForTheTwoRoutesAnOperatorMeetsMost) {
    TimerScheduling rr;
    rr.worker = onRoute(SchedulingRoute::RealtimeKit);
    // The worker is empty until the assignment above, so its slack can only be set after it.
    rr.worker->slackAskedNs = 1;
    rr.worker->slackNs = 1;
    EXPECT_EQ(schedulingWords(rr),
              "real-time priority (through RealtimeKit). Kernel: SCHED_RR 10 through RealtimeKit, slack 1 ns");
    TimerScheduling refused;
    // No slack is set here, and the expected line accordingly ends without a slack part.
    refused.worker = onRoute(SchedulingRoute::Normal, Fallback::RealtimeKitRefused);
    EXPECT_EQ(schedulingWords(refused),
              "normal priority: RealtimeKit refused. Kernel: normal: RealtimeKit refused (not permitted)");
}

// With no worker recorded the result is wholly empty, without even the "Kernel: " joint.
TEST(SchedulingWords, NothingWhileNothingIsKnown) { EXPECT_EQ(schedulingWords(TimerScheduling{}), ""); }

// 1.0 belongs to no menu item, so it gets words of its own instead of the nearest choice's.
TEST(SpeedSettingWords, EachMenuChoiceAndTheResetsFactor) {
    EXPECT_EQ(speedSettingWords(1.2), "high");
    EXPECT_EQ(speedSettingWords(1.6), "medium");
    EXPECT_EQ(speedSettingWords(2.0), "slow");
    EXPECT_EQ(speedSettingWords(1.0), "none chosen (the fastest)");
}

TEST(DataLineWords, EachLineWithItsPinAndLevel) {
    struct Row {
        std::uint16_t lines;
        const char *words;
    };
    // Bits 0 to 3 stand for pins 2 to 5, so 0x2 raises only X DIR on pin 3. The single-bit rows
    // would expose two swapped lines, which 0x0 and 0xF cannot. 0xF0 must read the same as 0x0.
    const Row rows[] = {
        {0x0, "X STEP pin 2 low, X DIR pin 3 low, Y STEP pin 4 low, Y DIR pin 5 low"},
        {0xF, "X STEP pin 2 high, X DIR pin 3 high, Y STEP pin 4 high, Y DIR pin 5 high"},
        {0x1, "X STEP pin 2 high, X DIR pin 3 low, Y STEP pin 4 low, Y DIR pin 5 low"},
        {0x2, "X STEP pin 2 low, X DIR pin 3 high, Y STEP pin 4 low, Y DIR pin 5 low"},
        {0x4, "X STEP pin 2 low, X DIR pin 3 low, Y STEP pin 4 high, Y DIR pin 5 low"},
        {0x8, "X STEP pin 2 low, X DIR pin 3 low, Y STEP pin 4 low, Y DIR pin 5 high"},
        {0xF0, "X STEP pin 2 low, X DIR pin 3 low, Y STEP pin 4 low, Y DIR pin 5 low"}, // D4..D7 are no line of ours
    };
    // A failure prints the word in decimal, so the 0xF0 row shows as 240.
    for (const Row &row : rows) EXPECT_EQ(dataLineWords(row.lines), row.words) << row.lines;
}

} // namespace
