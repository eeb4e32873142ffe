/*
 * Times ticks on one bare thread per moving axis and gathers the results once both are joined.
 * Each thread asks for real-time scheduling, then tickLoop alternates an absolute sleep with one
 * port write, whose return time sets the next deadline. The threads need no lock, because each has
 * its own port object and writes its own slot of the result arrays.
 */
#include "bench/raw_fifo_loop.h"

#include "controller/monotonic_clock.h"
#include "controller/port_io.h"
#include "ports/simulated_table.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <cstring>
#include <thread>

namespace {

// Same priority as the axis timers ask for (tpHighest).
constexpr int kFifoPriority = 10;

timespec toTimespec(std::int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

std::int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string becomeRealTime() {
    // A new thread inherits its creator's CPU mask: the reference may run
    // anywhere, as the kernel places it.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
    pthread_setaffinity_np(pthread_self(), sizeof all, &all);
    sched_param param{};
    param.sched_priority = kFifoPriority;
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    // Real-time threads ignore timer slack, so this counts when SCHED_FIFO was refused: the wider
    // default slack would then add to the measured lateness.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (error != 0) return std::string("normal (SCHED_FIFO refused: ") + std::strerror(error) + ")";
    return "SCHED_FIFO " + std::to_string(kFifoPriority);
}

void tickLoop(AxisRun &run, int ticks, std::uint16_t stepBit, std::int64_t startNs) {
    SimulatedTable port(port::kBase378);
    run.ticks.reserve(static_cast<std::size_t>(ticks));
    std::int64_t previousReturn = startNs;
    std::uint16_t word = 0;
    for (int i = 0; i < ticks; ++i) {
        const timespec deadline = toTimespec(previousReturn + run.intervalMs * 1'000'000LL);
        // A signal can end the sleep early; since the deadline is absolute, repeating the call
        // waits only for what is left. A return at 5,000,000 ns with a 2 ms interval gives a
        // deadline of 7,000,000 ns.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {}
        TickRecord tick;
        tick.startNs = monotonicNowNs();
        word = static_cast<std::uint16_t>(word ^ stepBit); // the half step's work
        port.write16(port::kBase378, word);
        tick.returnNs = monotonicNowNs();
        run.ticks.push_back(tick);
        previousReturn = tick.returnNs;
    }
}

} // namespace

RawFifoResult runRawFifoMove(std::array<int, 2> ticks, std::array<int, 2> intervalMs) {
    RawFifoResult result;
    std::array<std::string, 2> scheduling;
    std::array<std::int64_t, 2> cpuNs{};
    const std::array<std::uint16_t, 2> stepBits{port::kXStep, port::kYStep};
    const std::int64_t start = monotonicNowNs();
    std::array<std::thread, 2> threads;
    for (std::size_t a = 0; a < 2; ++a) {
        result.axes[a].intervalMs = intervalMs[a];
        if (ticks[a] <= 0) continue;
        // The index is copied because the loop goes on changing it; everything else is taken by
        // reference and outlives the thread thanks to the join below.
        threads[a] = std::thread([&, a] {
            scheduling[a] = becomeRealTime();
            const std::int64_t cpuBefore = threadCpuNs();
            tickLoop(result.axes[a], ticks[a], stepBits[a], start);
            cpuNs[a] = threadCpuNs() - cpuBefore;
        });
    }
    for (std::thread &t : threads)
        if (t.joinable()) t.join();
    // An axis that did not move leaves its string empty. When both moved, X's outcome stands for
    // both.
    result.scheduling = !scheduling[0].empty() ? scheduling[0] : scheduling[1];
    result.cpuPct = 100.0 * static_cast<double>(cpuNs[0] + cpuNs[1]) / static_cast<double>(monotonicNowNs() - start);
    return result;
}
