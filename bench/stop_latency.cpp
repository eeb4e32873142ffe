#include "bench/stop_latency.h"

#include "bench/allocation_counter.h"
#include "controller/monotonic_clock.h"
#include "controller/port_io.h"
#include "controller/stop_input.h"
#include "ports/simulated_table.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

constexpr int kStopPin = 15;
constexpr int kSteps = 1000;
constexpr int kOneAxisTickMs = 10; // the planner's interval for an axis alone, at every speed setting

std::int64_t nsOf(TickSchedule::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The handler start of every axis tick, in the order they came.
class TickStarts final : public TickObserver {
public:
    void tickObserved(TThreadedTimer &, const TickTimes &times) override {
        if (startsNs.size() < startsNs.capacity()) {
            startsNs.push_back(nsOf(times.handlerStarted));
            allocations.push_back(allocationsSoFar());
        }
    }
    std::vector<std::int64_t> startsNs;
    std::vector<std::uint64_t> allocations; // the process's count after each tick
    void reserve(std::size_t ticks) {
        startsNs.clear();
        allocations.clear();
        startsNs.reserve(ticks);
        allocations.reserve(ticks);
    }
};

} // namespace

StopLatencyFigures measureStopLatency(int stops) {
    auto owned = std::make_unique<SimulatedTable>(port::kBase378);
    SimulatedTable &table = *owned;
    TForm1 form(std::move(owned));
    form.show();
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form)) throw std::runtime_error("the window never became active");
    TickStarts ticks;
    form.ThreadedTimer1->setTickObserver(&ticks);
    form.ThreadedTimer2->setTickObserver(&ticks);
    form.setStopInput(StopInput{kStopPin, PinLevel::low});
    QTest::qWait(1200); // the workers' priorities applied, the first poll come
    // The poll's own work allocates, and its byte is not the one that stops.
    form.ThreadedTimer3->setEnabled(false);

    StopLatencyFigures f;
    f.tickMs = kOneAxisTickMs;
    std::minstd_rand random(20270104);
    std::uniform_int_distribution<int> delayMs(30, 200);
    for (int i = 0; i < stops; ++i) {
        table.setPinLevel(kStopPin, PinLevel::high);
        const bool xAxis = i % 2 == 0;
        form.Edit1->setText(QString::number(xAxis ? kSteps : 0));
        form.Edit2->setText(QString::number(xAxis ? 0 : kSteps));
        ticks.reserve(2 * kSteps + 2);
        table.clearRecord();
        const std::uint16_t before = table.dataRegister();

        std::atomic<std::int64_t> changedNs{0};
        const int delay = delayMs(random);
        // Started first: a thread's start allocates.
        std::thread switchOpens([&table, &changedNs, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            // Timed before the change: a tick reading the byte meanwhile
            // counts against the stop, never for it.
            changedNs.store(monotonicNowNs());
            table.setPinLevel(kStopPin, PinLevel::low);
        });
        form.Run->click();
        const bool stopped = QTest::qWaitFor([&] { return form.stoppedByPin() == kStopPin; }, 5000);
        switchOpens.join();
        if (!stopped) {
            f.timedOut = true;
            break;
        }
        QTest::qWait(2 * kOneAxisTickMs); // a tick already due comes too

        const std::int64_t change = changedNs.load();
        std::int64_t lastEdgeNs = change;
        std::uint16_t previous = before;
        for (const SimulatedTable::Write &w : table.writes()) {
            if (w.port != port::kBase378) continue;
            if (((previous ^ w.value) & (port::kXStep | port::kYStep)) != 0 && w.timeNs > lastEdgeNs)
                lastEdgeNs = w.timeNs;
            previous = w.value;
        }
        f.lastEdgeMs.push_back(static_cast<double>(lastEdgeNs - change) / 1e6);
        const auto seen = std::find_if(ticks.startsNs.begin(), ticks.startsNs.end(),
                                       [change](std::int64_t startNs) { return startNs >= change; });
        if (seen != ticks.startsNs.end()) {
            f.seenMs.push_back(static_cast<double>(*seen - change) / 1e6);
            // From the first tick to the last one before the stopping tick,
            // which ends the move and updates the window.
            const auto stopping = static_cast<std::size_t>(seen - ticks.startsNs.begin());
            if (stopping >= 2) {
                f.tickPathAllocations += ticks.allocations[stopping - 1] - ticks.allocations[0];
                f.tickPathTicks += static_cast<int>(stopping - 1);
            }
        }
    }
    form.ThreadedTimer1->setTickObserver(nullptr);
    form.ThreadedTimer2->setTickObserver(nullptr);
    for (double ms : f.lastEdgeMs) f.worstLastEdgeMs = std::max(f.worstLastEdgeMs, ms);
    for (double ms : f.seenMs) f.worstSeenMs = std::max(f.worstSeenMs, ms);
    return f;
}
