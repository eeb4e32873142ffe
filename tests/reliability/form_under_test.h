#pragma once
// The real window, driven event by event the way a scenario says: a fresh
// TForm1 as at program start, with its three timers in test mode on a clock
// of its own and a recording port, so that every tick comes exactly when the
// scenario makes it come and every port access is seen.
//
// Operator actions go through the controls themselves (a button's click(),
// which does nothing on a disabled button, a menu action's trigger(), the
// window's own activation event), never through the handlers.
//
// Thread safety: GUI thread only.

#include "tests/reliability/controller_model.h"
#include "tests/reliability/scenario.h"
#include "tests/support/recording_port.h"

#include "timer/threaded_timer.h"

#include <memory>
#include <vector>

class TForm1;

class FormUnderTest {
public:
    FormUnderTest();
    ~FormUnderTest();
    FormUnderTest(const FormUnderTest &) = delete;
    FormUnderTest &operator=(const FormUnderTest &) = delete;

    // For a timer step, whether it handed a tick over / ran a handler.
    bool apply(const Event &event);

    model::View view() const;
    bool timerEnabled(model::Timer timer) const;
    std::uint16_t timerIntervalMs(model::Timer timer) const;
    // Every access so far, in the model's terms.
    std::vector<model::Access> accesses() const;

    TForm1 &form() { return *form_; }

private:
    TThreadedTimer &timer(model::Timer t) const;

    ManualClock clock_;
    std::shared_ptr<PortLog> log_;
    std::unique_ptr<TForm1> form_;
};
