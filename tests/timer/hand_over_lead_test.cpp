// The hand-over lead against hand-computed figures for the machines it must
// follow: prompt, slow, noisy, with a busy main thread, and at its bounds.

#include "timer/hand_over_lead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::microseconds;

// `ticks` ticks whose wake-up lateness and hand-over cycle through the
// patterns (µs).
struct Segment {
    int ticks;
    std::vector<int> wakeUs;
    std::vector<int> handOverUs;
};

struct LeadCase {
    std::string name;
    std::vector<Segment> segments;
    std::uint16_t intervalMs;
    int leadUs;
};

std::ostream &operator<<(std::ostream &out, const LeadCase &c) { return out << c.name; }

class HandOverLeadCase : public testing::TestWithParam<LeadCase> {};

TEST_P(HandOverLeadCase, FollowsTheRecentTicksWithinItsBounds) {
    const LeadCase &c = GetParam();
    HandOverLead lead;
    for (const Segment &segment : c.segments)
        for (int i = 0; i < segment.ticks; ++i)
            lead.addTick(microseconds(segment.wakeUs[static_cast<std::size_t>(i) % segment.wakeUs.size()]),
                         microseconds(segment.handOverUs[static_cast<std::size_t>(i) % segment.handOverUs.size()]));
    EXPECT_EQ(lead.lead(c.intervalMs), microseconds(c.leadUs));
}

// A spike every `every`-th tick, `normal` otherwise.
std::vector<int> oneIn(int every, int spike, int normal) {
    std::vector<int> pattern(static_cast<std::size_t>(every), normal);
    pattern.back() = spike;
    return pattern;
}

// Margin 10 µs; p50 of 64 ticks is the 32nd smallest.
const LeadCase kCases[] = {
    {"NoTicksYetStartsAt200", {}, 10, 200},
    {"WarmUpKeeps200", {{15, {10}, {30}}}, 10, 200},
    {"PromptMachineSpinsLittle", {{64, {10}, {30}}}, 10, 10 + 30 + 10},
    {"SlowWakeUpsLengthenIt", {{64, {300}, {100}}}, 10, 300 + 100 + 10},
    {"RareWakeUpSpikesAreNotChased", {{64, oneIn(16, 3000, 20), {30}}}, 10, 20 + 30 + 10},
    {"MostlyLateWakeUpsAreCovered", {{64, {300, 300, 20}, {30}}}, 10, 300 + 30 + 10},
    {"HalfLateIsNotMostly", {{64, {300, 20}, {30}}}, 10, 20 + 30 + 10},
    // Two axes due together: the second waits for the first's handler. No
    // lead wins that back, so it must not drive the lead up.
    {"ABusyMainThreadIsNotChased", {{64, {20}, {30, 3000, 30, 3000, 30}}}, 10, 20 + 30 + 10},
    {"NeverLongerThanHalfAMillisecond", {{64, {5000}, {100}}}, 10, 500},
    {"NeverShorterThan30us", {{64, {0}, {0}}}, 10, 30},
    {"EarlyOrNegativeCountsAsOnTime", {{64, {-50}, {-10}}}, 10, 30},
    {"AtMostAQuarterOfAShortInterval", {{64, {400}, {100}}}, 1, 250},
    {"OldTicksLeaveTheWindow", {{64, {400}, {100}}, {64, {10}, {30}}}, 10, 10 + 30 + 10},
    {"AChangeShowsOnceItIsTheRecentHalf", {{64, {10}, {30}}, {33, {400}, {30}}}, 10, 400 + 30 + 10},
    {"ButNotBefore", {{64, {10}, {30}}, {32, {400}, {30}}}, 10, 10 + 30 + 10},
};

INSTANTIATE_TEST_SUITE_P(Leads, HandOverLeadCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LeadCase> &row) { return row.param.name; });

// Against a model that sorts the last 64 samples afresh at every tick: long
// runs of random delays with many repeats (the window drops one of equal
// samples), steps and spikes, at every interval's bound.
TEST(HandOverLead, FollowsAModelThatSortsTheWindowAfresh) {
    std::mt19937 random(20261220);
    for (int run = 0; run < 20; ++run) {
        HandOverLead lead;
        std::deque<std::int64_t> wakes, handOvers;
        const int spread = run % 2 == 0 ? 8 : 600; // few distinct values, or many
        for (int tick = 0; tick < 400; ++tick) {
            const int wakeUs = static_cast<int>(random() % static_cast<unsigned>(spread)) - (tick % 50 == 0 ? 100 : 0);
            const int handOverUs = static_cast<int>(random() % static_cast<unsigned>(spread)) * (tick / 100 + 1);
            lead.addTick(microseconds(wakeUs), microseconds(handOverUs));
            for (auto [window, us] : {std::pair{&wakes, wakeUs}, std::pair{&handOvers, handOverUs}}) {
                window->push_back(std::max(0, us) * std::int64_t{1000});
                if (window->size() > HandOverLead::kWindow) window->pop_front();
            }
            auto median = [](std::deque<std::int64_t> window) {
                std::sort(window.begin(), window.end());
                return window[(window.size() - 1) / 2];
            };
            const auto wanted =
                wakes.size() < HandOverLead::kWarmUp
                    ? HandOverLead::kInitial
                    : std::chrono::nanoseconds(median(wakes) + median(handOvers)) + HandOverLead::kMargin;
            for (const std::uint16_t intervalMs : {std::uint16_t{1}, std::uint16_t{10}}) {
                const auto expected = std::min(std::clamp(wanted, HandOverLead::kShortest, HandOverLead::kLongest),
                                               std::chrono::nanoseconds(std::chrono::milliseconds(intervalMs)) / 4);
                ASSERT_EQ(lead.lead(intervalMs), expected) << "run " << run << ", tick " << tick;
            }
        }
    }
}

} // namespace
