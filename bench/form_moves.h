#pragma once
// The real window (TForm1) with its real timers, driven through benchmark
// moves the way an operator makes them: counts entered, Run pressed, the
// move left to the axis timers. Its port is a simulated table whose
// time-stamped write record says when each step reached the wire.
//
// The axis timers' tick times come from their TickObserver seam; nothing of
// the timer's or the window's code is copied here.
//
// Thread safety: main thread only (it owns a window).

#include "bench/bench_moves.h"
#include "bench/tick_samples.h"
#include "timer/threaded_timer.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

class SimulatedTable;
class TForm1;
class VcdRecording;

// Every FormMoves made after this records its port to `path` as --record
// does (ports/vcd_recording.h), each replacing the file; "" records nothing.
void recordFormMovesTo(std::string path);

struct FormMoveResult {
    std::array<AxisRun, 2> axes;
    std::array<double, 2> durationMs{}; // Run pressed -> the axis's last STEP falling edge on the port
    std::array<int, 2> stepsOnPort{};   // falling STEP edges the port saw
    double skewMs = 0;                  // between the two axes' last edges (two-axis moves)
    // Run pressed -> each axis's first handler start; NaN for an axis that
    // does not move. A window's first move ticks at once (its timers' first
    // wait ended long ago), a later one after one interval.
    std::array<double, 2> firstTickMs{std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::quiet_NaN()};
    double cpuPct = 0; // this process's CPU over the move, % of one core
    // Heap allocations of the whole process from the move's first tick to
    // its last tick but one (the last one ends the move and updates the
    // window), over that many ticks.
    std::uint64_t tickPathAllocations = 0;
    int tickPathTicks = 0;
    bool timedOut = false;
};

class FormMoves final : private TickObserver {
public:
    FormMoves();
    ~FormMoves();

    FormMoves(const FormMoves &) = delete;
    FormMoves &operator=(const FormMoves &) = delete;

    FormMoveResult run(const BenchMove &move);
    // Starts or stops the window's status poll (its own work allocates).
    void setStatusPoll(bool on);

    // The axis timers' and the status poll's scheduling, as the window's
    // status bar tooltip shows it.
    std::string schedulingTooltip() const;
    std::string axisScheduling() const;

    TForm1 &form() { return *form_; }

private:
    void tickObserved(TThreadedTimer &timer, const TickTimes &times) override;

    SimulatedTable *table_ = nullptr;         // owned by the form
    std::unique_ptr<VcdRecording> recording_; // outlives the form, whose port writes to it
    std::unique_ptr<TForm1> form_;
    std::array<AxisRun, 2> axes_;
    std::array<int, 2> wanted_{};
    std::vector<std::uint64_t> allocationsAtTick_; // in the order ticks came
    class QEventLoop *loop_ = nullptr;             // the move's loop while it runs
};
