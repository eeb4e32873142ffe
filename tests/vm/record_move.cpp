// trevask_record_move FILE: makes a two-axis move in Trevask's own window on
// a simulated table, here on the host, and writes the words it put on the
// data register to FILE (move_words.h), for the emulated PC to replay through
// the real port backends.
//
// The move is made as a user makes it: the window is shown and activated
// (its first activation resets the port), the counts are entered with the
// arrow buttons, a direction chosen, Run clicked, and the move runs on the
// window's own timers until both axes are done. The table must then stand
// where the counts and directions say, or nothing is written.

#include "ports/simulated_table.h"
#include "tests/vm/move_words.h"
#include "window/main_window.h"

#include <QApplication>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// A short move of both axes, X clockwise and Y counter-clockwise, so that
// both DIR lines take both levels over the file.
constexpr int kXSteps = 5;
constexpr int kYSteps = 3;
constexpr int kMoveTimeoutMs = 60000; // generous: a shared CI machine

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trevask_record_move FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    auto owned = std::make_unique<SimulatedTable>(port::kBase378);
    SimulatedTable *table = owned.get();
    TForm1 form(std::move(owned));
    form.show();
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form)) {
        std::fprintf(stderr, "trevask_record_move: the window never became active\n");
        return 1;
    }
    for (int i = 0; i < kXSteps; ++i) form.UpDown1->press(btNext);
    for (int i = 0; i < kYSteps; ++i) form.UpDown2->press(btNext);
    form.RadioButton1->click(); // X cw
    form.RadioButton4->click(); // Y ccw
    form.Run->click();
    const bool ended =
        QTest::qWaitFor([&] { return form.GroupBox1->isEnabled() && form.GroupBox2->isEnabled(); }, kMoveTimeoutMs);
    if (!ended) {
        std::fprintf(stderr, "trevask_record_move: the move did not end within %d ms\n", kMoveTimeoutMs);
        return 1;
    }

    if (table->totalWrites() != table->writes().size()) {
        std::fprintf(stderr, "trevask_record_move: the record overflowed\n");
        return 1;
    }
    std::vector<std::uint16_t> words;
    for (const SimulatedTable::Write &write : table->writes())
        if (write.port == table->base()) words.push_back(write.value);
    if (table->xPosition() != kXSteps || table->yPosition() != -kYSteps) {
        std::fprintf(stderr, "trevask_record_move: the table stands at x %lld, y %lld, not %d, %d\n",
                     static_cast<long long>(table->xPosition()), static_cast<long long>(table->yPosition()), kXSteps,
                     -kYSteps);
        return 1;
    }
    const std::vector<std::string> comments = {
        "Words Trevask's window wrote to the data register at 0x378 for a move of",
        "X " + std::to_string(kXSteps) + " steps clockwise and Y " + std::to_string(kYSteps) +
            " steps counter-clockwise, on a simulated table.",
    };
    if (!move_words::save(path, comments, words)) {
        std::fprintf(stderr, "trevask_record_move: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
