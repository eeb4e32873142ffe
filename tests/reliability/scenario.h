#pragma once
// Operator scenarios: one event at a time, as the window's event loop can
// interleave them, in a short text form for regression rows and failure
// reports, and made at random from a seed (the same seed, the same events,
// on every machine).
//
// Text form, events separated by blanks:
//   activate              the window becomes active
//   x+ x- y+ y-           one arrow press of a count entry; "x+40" is 40 presses
//   xcw xccw ycw yccw     a click on a direction button
//   port378 port3BC port278 port268    a Port setting choice
//   high medium slow      a Speed Setting choice
//   run                   the Run button
//   status=N              the port's status register reads N from now on
//   +N                    N ms pass
//   h1 h2 h3              ThreadedTimer1/2/3's worker hands a due tick over
//   d1 d2 d3              the main thread delivers timer 1/2/3's handed-over tick
//
// Thread safety: pure functions.

#include "tests/reliability/controller_model.h"

#include <cstdint>
#include <string>
#include <vector>

struct Event {
    enum class Kind { Activate, Press, Select, Port, Speed, Run, Status, Advance, HandOver, Deliver };
    Kind kind = Kind::Activate;
    int what = 0;   // Press: 0 x+, 1 x-, 2 y+, 3 y-; Select: model::Direction; Port: the base;
                    // Speed: model::Speed; Status: the byte; HandOver/Deliver: model::Timer
    int amount = 1; // Press: presses; Advance: ms
    bool operator==(const Event &) const = default;
};

std::string toText(const Event &event);
std::string toText(const std::vector<Event> &events);
// Throws std::invalid_argument on a word it does not know.
std::vector<Event> parseEvents(const std::string &text);

// Applies `event` to the model; for a timer step returns what the model says
// the step does (a tick handed over / a handler ran), otherwise false.
bool applyTo(model::ControllerModel &model, const Event &event);

// `length` events from `seed`. The generator watches a model of its own to
// steer towards what matters: ticks near their deadlines, moves that end,
// a Run or a port choice while a tick is handed over but not yet delivered,
// counts brought to 0 on a moving axis, clicks on locked groups, and the
// ends of the count range.
std::vector<Event> randomScenario(std::uint64_t seed, std::size_t length);
