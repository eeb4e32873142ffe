#include "bench/poll_handler.h"

#include "bench/bench_moves.h"
#include "bench/statistics.h"
#include "controller/port_io.h"
#include "ports/automatic_port.h"
#include "ports/direct_io_port.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace {

// Records each poll's handler time, sorted by whether the table was moving.
class PollDurations final : public TickObserver {
public:
    void tickObserved(TThreadedTimer &, const TickTimes &times) override {
        const double us =
            std::chrono::duration<double, std::micro>(times.handlerReturned - times.handlerStarted).count();
        (moving ? figures.movingUs : figures.idleUs).push_back(us);
    }

    bool moving = false;
    PollHandlerFigures figures;
};

// The choice as a normal user's program makes it on a machine without a
// kernel parallel port: nothing under the parport directory, no grant (the
// file carries no capability), the program's own path in the setcap advice.
PortSystem withoutPortOrGrant() {
    PortSystem system;
    system.procParportDir = "/nonexistent/trevask-bench/parport";
    for (const std::uint16_t base : port::kKnownBases) system.directIoGrants.set(base, {PortCode::noCapability});
    system.programPath = runningProgramPath();
    return system;
}

} // namespace

PollHandlerFigures measurePollHandler(int moves) {
    TForm1 form(std::make_unique<AutomaticPort>(withoutPortOrGrant()));
    form.show();
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form)) throw std::runtime_error("the window never became active");
    PollDurations polls;
    form.ThreadedTimer3->setTickObserver(&polls);
    // The first poll comes a second after the window was made.
    QTest::qWait(1200);
    polls.figures = {};

    const BenchMove &move = kBenchMoves[0];
    const double moveMs = nominalMs(move.xSteps, move.xPeriodMs);
    for (int i = 0; i < moves; ++i) {
        form.Edit1->setText(QString::number(move.xSteps));
        form.Edit2->setText(QString::number(move.ySteps));
        polls.moving = true;
        form.Run->click();
        if (!QTest::qWaitFor([&] { return !form.ThreadedTimer1->Enabled(); }, static_cast<int>(2 * moveMs) + 2000))
            polls.figures.timedOut = true;
        polls.moving = false;
    }
    QTest::qWait(static_cast<int>(moves * moveMs));
    form.ThreadedTimer3->setTickObserver(nullptr);

    PollHandlerFigures f = polls.figures;
    f.movingMedianUs = median(f.movingUs);
    f.idleMedianUs = median(f.idleUs);
    f.medianUs = std::max(f.movingMedianUs, f.idleMedianUs);
    return f;
}
