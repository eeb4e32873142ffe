#pragma once
// Runs a scenario on the real window and on the reference model side by
// side, comparing after every event, and shrinks a failing scenario to a
// short one that still fails.
//
// Thread safety: GUI thread only.

#include "tests/reliability/scenario.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct Mismatch {
    std::size_t eventIndex = 0; // the event after which window and model first differ
    std::string what;           // what differs, the window's side and the model's
};

std::optional<Mismatch> firstMismatch(const std::vector<Event> &events);

// A shorter scenario that still shows a mismatch: delta debugging over the
// events, then single drops and smaller press counts and waits until none
// of them keeps it failing, within `maxRuns` replays.
std::vector<Event> shrink(std::vector<Event> failing, int maxRuns = 3000);
