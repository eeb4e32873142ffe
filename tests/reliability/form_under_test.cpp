/*
 * Translates scenario events into clicks and triggers on a live window, and reads the outcome back
 * as the reference model's own types so the two can be compared with ==. An event goes in through
 * apply, which reaches the controls, the port log, the clock or one timer. The view, the timer
 * queries and the access list then report the resulting state without changing it.
 */
#include "tests/reliability/form_under_test.h"

#include "tests/support/clocked_window.h"

#include "controller/motion_state.h"
#include "window/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <chrono>

using model::Timer;

FormUnderTest::FormUnderTest() : log_(std::make_shared<PortLog>()) {
    // The motion record outlives any one window, so it is cleared before the new form can use it.
    resetMotionState();
    // Nothing may depend on the clock's epoch.
    clock_.set(TickSchedule::TimePoint{} + std::chrono::hours(5));
    // The scope lasts only for this constructor, so the form and its timers must be made inside
    // it. They can go on using clock_ because it is declared before form_ and so destroyed after
    // it.
    const TThreadedTimer::TestClockScope scope(clock_);
    form_ = std::make_unique<TForm1>(std::make_unique<RecordingPort>(log_));
}

// Defaulted here because the header only forward-declares TForm1, and unique_ptr needs the
// complete type to delete it.
FormUnderTest::~FormUnderTest() = default;

TThreadedTimer &FormUnderTest::timer(Timer t) const {
    switch (t) {
    case Timer::X: return *form_->ThreadedTimer1;
    case Timer::Y: return *form_->ThreadedTimer2;
    case Timer::Status: break;
    }
    return *form_->ThreadedTimer3;
}

bool FormUnderTest::apply(const Event &e) {
    TForm1 &f = *form_;
    switch (e.kind) {
    case Event::Kind::Activate: sendActivation(f); break;
    case Event::Kind::Press: {
        // The value packs axis and direction: 0 and 1 are up and down on UpDown1, 2 and 3 the same
        // on UpDown2. So 3 fails the < 2 test and has remainder 1, giving UpDown2's down arrow.
        TUpDown *upDown = e.what < 2 ? f.UpDown1 : f.UpDown2;
        QToolButton *arrow = e.what % 2 == 0 ? upDown->upArrow() : upDown->downArrow();
        for (int i = 0; i < e.amount; ++i) arrow->click();
        break;
    }
    case Event::Kind::Select: {
        QRadioButton *buttons[] = {f.RadioButton1, f.RadioButton2, f.RadioButton3, f.RadioButton4};
        buttons[e.what]->click();
        break;
    }
    case Event::Kind::Port:
        switch (e.what) {
        case 0x378: f.N3781->trigger(); break;
        case 0x3BC: f.N3BC1->trigger(); break;
        case 0x278: f.N2781->trigger(); break;
        case 0x268: f.N2681->trigger(); break;
        }
        break;
    case Event::Kind::Speed: {
        QAction *items[] = {f.high1, f.medium1, f.slow1};
        items[e.what]->trigger();
        break;
    }
    case Event::Kind::Run: f.Run->click(); break;
    case Event::Kind::Status: log_->status = static_cast<std::uint8_t>(e.what); break;
    case Event::Kind::Advance: clock_.advance(std::chrono::milliseconds(e.amount)); break;
    case Event::Kind::HandOver: return timer(static_cast<Timer>(e.what)).handOverIfDue();
    case Event::Kind::Deliver: return timer(static_cast<Timer>(e.what)).deliver();
    }
    return false;
}

model::View FormUnderTest::view() const {
    const TForm1 &f = *form_;
    // Filled by position: the first five fields are all strings, so swapping two would still
    // compile.
    return model::View{f.Edit1->text().toStdString(),  f.Edit2->text().toStdString(),  f.Label1->text().toStdString(),
                       f.Label2->text().toStdString(), f.Label7->text().toStdString(), f.GroupBox1->isEnabled(),
                       f.GroupBox2->isEnabled()};
}

bool FormUnderTest::timerEnabled(Timer t) const { return timer(t).Enabled(); }
std::uint16_t FormUnderTest::timerIntervalMs(Timer t) const { return timer(t).Interval(); }

std::vector<model::Access> FormUnderTest::accesses() const {
    std::vector<model::Access> out;
    out.reserve(log_->accesses.size());
    for (const PortAccess &a : log_->accesses) out.push_back({a.kind == PortAccess::Write, a.port, a.value});
    return out;
}
