// The whole system on the simulated table: random sequences of completed
// moves, each entered through the controls, with the window's own timers in
// test mode so that long moves take no real time. The table must end each
// move exactly at the sum of the signed steps entered so far, every move
// writes two words per step, and no word ever carries a falling STEP edge of
// an axis together with a change of that axis's DIR line.

#include "tests/support/clocked_window.h"

#include "controller/motion_state.h"
#include "controller/port_io.h"
#include "ports/simulated_table.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::uint64_t fromEnvironment(const char *name, std::uint64_t fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// A falling STEP edge whose word also flips that axis's DIR line.
int edgesWithDirChange(std::uint16_t before, const std::vector<SimulatedTable::Write> &writes) {
    int bad = 0;
    for (const SimulatedTable::Write &w : writes) {
        const std::uint16_t now = w.value;
        const std::uint16_t changed = before ^ now;
        const bool xFalls = (before & port::kXStep) && !(now & port::kXStep);
        const bool yFalls = (before & port::kYStep) && !(now & port::kYStep);
        bad += (xFalls && (changed & port::kXDir)) + (yFalls && (changed & port::kYDir));
        before = now;
    }
    return bad;
}

class TableSequence {
public:
    TableSequence() : TableSequence(std::make_unique<SimulatedTable>()) {}

    // Sets a count with the arrows, from whatever the entry shows now.
    void enter(TUpDown *upDown, QLineEdit *edit, int count) {
        while (edit->text().toInt() < count) upDown->upArrow()->click();
        while (edit->text().toInt() > count) upDown->downArrow()->click();
    }

    // The worker and the main thread, one millisecond at a time, until the
    // groups of the moving axes are usable again. False if that never came.
    bool driveToEnd(bool xMoves, bool yMoves) {
        return window_.runUntil(
            [&] { return (!xMoves || form_->GroupBox1->isEnabled()) && (!yMoves || form_->GroupBox2->isEnabled()); },
            5'000'000ms);
    }

    // In this order: the table is known before the window takes it over.
    SimulatedTable *table_;
    ClockedWindow window_;
    std::unique_ptr<TForm1> &form_ = window_.form;

private:
    explicit TableSequence(std::unique_ptr<SimulatedTable> table) : table_(table.get()), window_(std::move(table)) {
        window_.activate();
    }
};

TEST(SimulatedTableSequences, EndAtTheSumOfSignedEnteredStepsWithCleanEdges) {
    const std::uint64_t sequences = fromEnvironment("TREVASK_TABLE_SEQUENCES", 60);
    std::mt19937 random(20240611);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (std::uint64_t sequence = 0; sequence < sequences; ++sequence) {
        TableSequence s;
        TForm1 &f = *s.form_;
        std::int64_t expectedX = 0, expectedY = 0;
        bool xCw = true, yCw = true;         // as the reset leaves them
        bool xUsable = true, yUsable = true; // what the operator may click
        const int moves = 3 + below(6);
        for (int move = 0; move < moves; ++move) {
            const auto count = [&] {
                const int size = below(100);
                return size < 15 ? 0 : size < 85 ? 1 + below(40) : size < 97 ? 41 + below(300) : 1000;
            };
            const int x = count(), y = count();
            ASSERT_EQ(f.GroupBox1->isEnabled(), xUsable) << "sequence " << sequence << " move " << move;
            ASSERT_EQ(f.GroupBox2->isEnabled(), yUsable) << "sequence " << sequence << " move " << move;
            if (xUsable && below(2)) {
                xCw = below(2);
                (xCw ? f.RadioButton1 : f.RadioButton2)->click();
            }
            if (yUsable && below(2)) {
                yCw = below(2);
                (yCw ? f.RadioButton3 : f.RadioButton4)->click();
            }
            SCOPED_TRACE(testing::Message() << "sequence " << sequence << " move " << move << ": X " << x
                                            << (xCw ? " cw" : " ccw") << ", Y " << y << (yCw ? " cw" : " ccw"));
            QAction *speeds[] = {f.high1, f.medium1, f.slow1};
            if (below(3) == 0) speeds[below(3)]->trigger();
            s.enter(f.UpDown1, f.Edit1, x);
            s.enter(f.UpDown2, f.Edit2, y);

            const std::uint16_t before = s.table_->dataRegister();
            s.table_->clearRecord();
            f.Run->click();
            ASSERT_TRUE(s.driveToEnd(x > 0, y > 0));
            // A group stays locked after a move its axis had no part in.
            xUsable = x > 0;
            yUsable = y > 0;
            expectedX += xCw ? x : -x;
            expectedY += yCw ? y : -y;

            ASSERT_EQ(s.table_->xPosition(), expectedX);
            ASSERT_EQ(s.table_->yPosition(), expectedY);
            EXPECT_EQ(s.table_->totalWrites(), static_cast<std::size_t>(2 * (x + y)));
            EXPECT_EQ(edgesWithDirChange(before, s.table_->writes()), 0);
            for (const SimulatedTable::Write &w : s.table_->writes()) ASSERT_EQ(w.port, port::kBase378);
        }
    }
}

} // namespace
