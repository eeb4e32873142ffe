/*
 * Runs each axis's ticks as a chain of single-shot QTimers inside a local event loop on the
 * calling thread. A timeout handler stamps its start, flips its axis's STEP bit in the word both
 * axes share, writes it, and stamps its return. It then re-arms its own timer or, on the last tick
 * of the last running axis, ends the loop.
 */
#include "bench/qtimer_loop.h"

#include "controller/monotonic_clock.h"
#include "controller/port_io.h"
#include "ports/simulated_table.h"

#include <QEventLoop>
#include <QTimer>

std::array<AxisRun, 2> runQTimerMove(std::array<int, 2> ticks, std::array<int, 2> intervalMs) {
    std::array<AxisRun, 2> axes;
    SimulatedTable port(port::kBase378);
    std::uint16_t word = 0;
    const std::array<std::uint16_t, 2> stepBits{port::kXStep, port::kYStep};
    QEventLoop loop;
    std::array<QTimer, 2> timers;
    int running = 0;
    for (std::size_t a = 0; a < 2; ++a) {
        axes[a].intervalMs = intervalMs[a];
        if (ticks[a] <= 0) continue;
        axes[a].ticks.reserve(static_cast<std::size_t>(ticks[a]));
        QTimer &timer = timers[a];
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, [&, a] {
            TickRecord tick;
            tick.startNs = monotonicNowNs();
            word = static_cast<std::uint16_t>(word ^ stepBits[a]);
            port.write16(port::kBase378, word);
            tick.returnNs = monotonicNowNs();
            axes[a].ticks.push_back(tick);
            if (static_cast<int>(axes[a].ticks.size()) < ticks[a])
                timers[a].start(intervalMs[a]);
            else if (--running == 0)
                loop.quit();
        });
        ++running;
    }
    // With no axis moving, no handler would ever call quit() and exec() would not return.
    if (running == 0) return axes;
    for (std::size_t a = 0; a < 2; ++a)
        if (ticks[a] > 0) timers[a].start(intervalMs[a]);
    loop.exec();
    return axes;
}
