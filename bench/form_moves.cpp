/*
 * Drives the real window through one benchmark move at a time and measures it from two sides: the
 * axis timers' tick times and the simulated port's record of writes. The constructor builds the
 * port chain and the form, then hooks itself into the two axis timers. Each run sets the targets,
 * presses Run and spins a local event loop, which tickObserved ends once both axes have their
 * ticks or a watchdog ends on timeout. The figures are worked out after that loop returns, from
 * the stored ticks and the port's writes.
 */
#include "bench/form_moves.h"

#include "bench/allocation_counter.h"
#include "bench/process_figures.h"
#include "controller/motion_state.h"
#include "controller/port_io.h"
#include "ports/simulated_table.h"
#include "ports/vcd_recording.h"
#include "window/main_window.h"
#include "window/presenter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace {

// Press times, tick times and the port's write stamps are subtracted from one another, so all must
// count nanoseconds from the same epoch.
std::int64_t nsOf(TickSchedule::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string recordPath;

} // namespace

void recordFormMovesTo(std::string path) { recordPath = std::move(path); }

FormMoves::FormMoves() {
    auto table = std::make_unique<SimulatedTable>(port::kBase378);
    // The raw pointer is taken before ownership moves into the port chain, since run() still needs
    // the table's record afterwards.
    table_ = table.get();
    std::unique_ptr<PortBackend> port = std::move(table);
    if (!recordPath.empty()) {
        VcdOpenResult opened;
        recording_ = VcdRecording::open(recordPath, opened);
        if (!recording_) throw std::runtime_error(recordOpenRefusal(recordPath, opened));
        port = std::make_unique<VcdRecordingPort>(std::move(port), *recording_,
                                                  VcdHeader{"trevask_bench", "simulated", port::kBase378, false});
    }
    form_ = std::make_unique<TForm1>(std::move(port));
    form_->show();
    form_->activateWindow();
    if (!QTest::qWaitForWindowActive(form_.get())) throw std::runtime_error("the window never became active");
    form_->ThreadedTimer1->setTickObserver(this);
    form_->ThreadedTimer2->setTickObserver(this);
    // Let the workers apply their priorities, and the first status poll come.
    QTest::qWait(1200);
}

FormMoves::~FormMoves() {
    // Detached first, so no tick can call back into this object while the form is being torn down.
    form_->ThreadedTimer1->setTickObserver(nullptr);
    form_->ThreadedTimer2->setTickObserver(nullptr);
    form_.reset();
}

std::string FormMoves::schedulingTooltip() const {
    // The tip is rich text; the figures want it plain, a line per paragraph.
    return QTextDocumentFragment::fromHtml(form_->portLineTip()).toPlainText().toStdString();
}

std::string FormMoves::axisScheduling() const { return schedulingText(form_->ThreadedTimer1->scheduling()); }

void FormMoves::setStatusPoll(bool on) { form_->ThreadedTimer3->setEnabled(on); }

void FormMoves::tickObserved(TThreadedTimer &timer, const TickTimes &times) {
    // Stops at the reserved capacity: a push_back that grew the vector would itself allocate and
    // spoil the count being taken.
    if (allocationsAtTick_.size() < allocationsAtTick_.capacity()) allocationsAtTick_.push_back(allocationsSoFar());
    // Only the two axis timers have this observer, so whatever is not ThreadedTimer1 is the Y
    // axis.
    const std::size_t axis = &timer == form_->ThreadedTimer1 ? 0 : 1;
    AxisRun &run = axes_[axis];
    if (static_cast<int>(run.ticks.size()) < wanted_[axis])
        run.ticks.push_back(TickRecord{nsOf(times.workerWoke), nsOf(times.mainThreadTookUp), nsOf(times.handlerStarted),
                                       nsOf(times.handlerReturned)});
    if (loop_ && static_cast<int>(axes_[0].ticks.size()) >= wanted_[0] &&
        static_cast<int>(axes_[1].ticks.size()) >= wanted_[1])
        loop_->quit();
}

FormMoveResult FormMoves::run(const BenchMove &move) {
    const std::array<int, 2> steps{move.xSteps, move.ySteps};
    for (std::size_t a = 0; a < 2; ++a) {
        axes_[a] = AxisRun{};
        // Each step takes two ticks, one per STEP level, so a 3/4 move waits for 6 and 8 ticks. An
        // axis with no steps wants 0 and counts as finished from the start.
        wanted_[a] = 2 * steps[a];
        axes_[a].ticks.reserve(static_cast<std::size_t>(wanted_[a]));
    }
    allocationsAtTick_.clear();
    allocationsAtTick_.reserve(static_cast<std::size_t>(wanted_[0] + wanted_[1]));
    form_->Edit1->setText(QString::number(move.xSteps));
    form_->Edit2->setText(QString::number(move.ySteps));
    // An operator's counts were painted as they were typed, before the press:
    // their painting is no part of the move.
    QCoreApplication::sendPostedEvents();
    table_->clearRecord();
    // The level before the first write, needed to tell whether that write is already a falling
    // edge.
    const std::uint16_t wordBefore = table_->dataRegister();

    QEventLoop loop;
    FormMoveResult result;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    const double longestMs = std::max(nominalMs(move.xSteps, move.xPeriodMs), nominalMs(move.ySteps, move.yPeriodMs));
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
        result.timedOut = true;
        loop.quit();
    });
    // For 3/4 @17/13 the axes need 102 and 104 ms, so the limit is 3 * 104 + 5000 = 5312 ms.
    watchdog.start(static_cast<int>(3 * longestMs) + 5000);
    loop_ = &loop;

    const CpuTime cpuBefore = CpuTime::ofThisProcess();
    const std::int64_t pressedNs = nsOf(TickSchedule::Clock::now());
    form_->Run->click();
    // The planner's periods are part of the move as benchmarked.
    if ((move.xPeriodMs > 0 && form_->ThreadedTimer1->Interval() != move.xPeriodMs) ||
        (move.yPeriodMs > 0 && form_->ThreadedTimer2->Interval() != move.yPeriodMs))
        throw std::runtime_error("the window planned other periods than the benchmark expects");
    loop.exec();
    loop_ = nullptr;
    // Read before the analysis below, so that its work is not charged to the move.
    result.cpuPct = cpuBefore.percentOfOneCoreUntilNow();
    result.axes = axes_;
    if (allocationsAtTick_.size() >= 2) {
        // Each sample is taken after its tick's handler returned, so the difference leaves out the
        // first tick's own handler and the last tick. With 14 samples it spans 12 ticks.
        result.tickPathAllocations = allocationsAtTick_[allocationsAtTick_.size() - 2] - allocationsAtTick_.front();
        result.tickPathTicks = static_cast<int>(allocationsAtTick_.size()) - 2;
    }
    for (std::size_t a = 0; a < 2; ++a)
        if (!result.axes[a].ticks.empty())
            result.firstTickMs[a] = static_cast<double>(result.axes[a].ticks.front().startNs - pressedNs) / 1e6;
    result.axes[0].intervalMs = move.xPeriodMs;
    result.axes[1].intervalMs = move.yPeriodMs;

    // When each axis's steps reached the wire, from the port's own record.
    const std::array<std::uint16_t, 2> stepBits{port::kXStep, port::kYStep};
    // Starting from the press gives an axis without edges a duration of 0.
    std::array<std::int64_t, 2> lastEdgeNs{pressedNs, pressedNs};
    std::uint16_t previous = wordBefore;
    for (const SimulatedTable::Write &w : table_->writes()) {
        if (w.port != port::kBase378) continue;
        for (std::size_t a = 0; a < 2; ++a) {
            // A step counts when its bit was set in the previous data word and is clear in this
            // one; writes that change only other bits count nothing.
            if ((previous & stepBits[a]) != 0 && (w.value & stepBits[a]) == 0) {
                ++result.stepsOnPort[a];
                lastEdgeNs[a] = w.timeNs;
            }
        }
        previous = w.value;
    }
    for (std::size_t a = 0; a < 2; ++a) result.durationMs[a] = static_cast<double>(lastEdgeNs[a] - pressedNs) / 1e6;
    if (move.xSteps > 0 && move.ySteps > 0)
        result.skewMs = std::abs(static_cast<double>(lastEdgeNs[0] - lastEdgeNs[1])) / 1e6;
    return result;
}
