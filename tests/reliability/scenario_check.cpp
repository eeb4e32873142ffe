/*
 * Replays a list of events on a fresh window and a fresh reference model in lockstep, and stops at
 * the first event after which their step results, port accesses, displays or timers differ. A
 * shrinker uses the same replay as its yes-or-no test: it cuts a failing list by pieces, then
 * simplifies what is left, keeping a candidate only if its replay still fails. Both stages draw on
 * one budget of replays. Any mismatch counts as failing, so the short list may show a different
 * one from the list it came from.
 */
#include "tests/reliability/scenario_check.h"

#include "tests/reliability/controller_model.h"
#include "tests/reliability/form_under_test.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

using model::Timer;

namespace {

std::string describe(const model::Access &a) {
    // The longest text, with two full 32-bit values, is "write 0xFFFFFFFF to 0xFFFFFFFF": 30
    // characters and the terminator, inside 48.
    char text[48];
    if (a.isWrite)
        std::snprintf(text, sizeof text, "write 0x%X to 0x%X", a.value, a.address);
    else
        std::snprintf(text, sizeof text, "read at 0x%X", a.address);
    return text;
}

std::string describeAccesses(const std::vector<model::Access> &all, std::size_t from) {
    if (from >= all.size()) return "nothing";
    std::string text;
    for (std::size_t i = from; i < all.size(); ++i) text += (i > from ? ", " : "") + describe(all[i]);
    return text;
}

// Reads are compared by address: the byte they return is the port's answer.
bool sameAccess(const model::Access &a, const model::Access &b) {
    return a.isWrite == b.isWrite && a.address == b.address && (!a.isWrite || a.value == b.value);
}

template <typename T>
void compare(std::ostringstream &out, const char *what, const T &window, const T &model) {
    if (!(window == model)) out << what << ": window '" << window << "', model '" << model << "'; ";
}

// An empty result means agreement, and firstMismatch relies on that. Each differing item adds its
// own part, so one report can name several.
std::string differences(const FormUnderTest &form, const model::ControllerModel &m) {
    std::ostringstream out;
    const model::View w = form.view();
    const model::View v = m.view();
    compare(out, "Edit1", w.edit1, v.edit1);
    compare(out, "Edit2", w.edit2, v.edit2);
    compare(out, "Label1", w.label1, v.label1);
    compare(out, "Label2", w.label2, v.label2);
    compare(out, "Label7", w.label7, v.label7);
    compare(out, "GroupBox1 enabled", w.xGroupEnabled, v.xGroupEnabled);
    compare(out, "GroupBox2 enabled", w.yGroupEnabled, v.yGroupEnabled);
    const char *names[] = {"ThreadedTimer1", "ThreadedTimer2", "ThreadedTimer3"};
    for (int i = 0; i < 3; ++i) {
        const auto t = static_cast<Timer>(i);
        compare(out, (std::string(names[i]) + " Enabled").c_str(), form.timerEnabled(t), m.timerEnabled(t));
        compare(out, (std::string(names[i]) + " Interval").c_str(), int{form.timerIntervalMs(t)},
                int{m.timerIntervalMs(t)});
    }
    return out.str();
}

} // namespace

std::optional<Mismatch> firstMismatch(const std::vector<Event> &events) {
    FormUnderTest form;
    model::ControllerModel m;
    // At the start of each pass both records have this length, since unequal ones have already
    // ended the replay. So only the current event's accesses are compared and reported.
    std::size_t compared = 0; // accesses already matched
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        const bool windowStep = form.apply(e);
        const bool modelStep = applyTo(m, e);
        std::ostringstream out;
        if (windowStep != modelStep)
            out << toText(e) << (e.kind == Event::Kind::HandOver ? " handed a tick over" : " ran a handler")
                << ": window " << windowStep << ", model " << modelStep << "; ";

        const std::vector<model::Access> windowAccesses = form.accesses();
        const std::vector<model::Access> &modelAccesses = m.accesses();
        // With the first `compared` entries already matched, equal totals mean equally many new
        // accesses. The check also keeps the loop's index inside both records.
        bool same = windowAccesses.size() == modelAccesses.size();
        for (std::size_t k = compared; same && k < windowAccesses.size(); ++k)
            same = sameAccess(windowAccesses[k], modelAccesses[k]);
        if (!same)
            out << "port: window " << describeAccesses(windowAccesses, compared) << "; model "
                << describeAccesses(modelAccesses, compared) << "; ";
        compared = windowAccesses.size();

        out << differences(form, m);
        if (!out.str().empty()) return Mismatch{i, out.str()};
    }
    return std::nullopt;
}

namespace {

class Shrinker {
public:
    explicit Shrinker(int maxRuns) : runsLeft_(maxRuns) {}

    bool fails(const std::vector<Event> &events) {
        // Once the budget is spent, a candidate counts as not failing and is dropped, so the
        // caller keeps its last list known to fail.
        if (runsLeft_ <= 0) return false;
        --runsLeft_;
        return firstMismatch(events).has_value();
    }

    // Zeller's ddmin: try ever finer pieces, and the rest without each.
    std::vector<Event> deltaDebug(std::vector<Event> c) {
        std::size_t n = 2;
        while (c.size() >= 2 && runsLeft_ > 0) {
            // Rounded up so that at most n pieces cover the list: 10 events with n = 4 give a
            // chunk of 3 and pieces of 3, 3, 3 and 1.
            const std::size_t chunk = (c.size() + n - 1) / n;
            bool reduced = false;
            for (std::size_t start = 0; start < c.size() && !reduced; start += chunk) {
                const auto first = c.begin() + static_cast<std::ptrdiff_t>(start);
                const auto last = c.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, c.size()));
                std::vector<Event> piece(first, last);
                if (fails(piece)) {
                    c = std::move(piece);
                    n = 2;
                    reduced = true;
                    break;
                }
                std::vector<Event> rest(c.begin(), first);
                rest.insert(rest.end(), last, c.end());
                // At n = 2 the rest is just the other half, which gets its own turn as a piece, so
                // trying it here would spend a second replay on it.
                if (n > 2 && fails(rest)) {
                    c = std::move(rest);
                    n = std::max<std::size_t>(n - 1, 2);
                    reduced = true;
                }
            }
            if (!reduced) {
                // The pieces were single events here, so no finer cut exists.
                if (n >= c.size()) break;
                n = std::min(c.size(), n * 2);
            }
        }
        return c;
    }

    // One event at a time, adjacent waits as one, then smaller counts and
    // waits, until nothing helps.
    std::vector<Event> polish(std::vector<Event> c) {
        for (bool changed = true; changed && runsLeft_ > 0;) {
            changed = false;
            // Going backwards folds a run of waits into one: +3 +5 +2 becomes +3 +7, then +10. The
            // total time stays the same, so this can work where dropping a wait cannot.
            for (std::size_t i = c.size(); i-- > 1;) {
                if (c[i].kind != Event::Kind::Advance || c[i - 1].kind != Event::Kind::Advance) continue;
                std::vector<Event> merged = c;
                merged[i - 1].amount += merged[i].amount;
                merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(i));
                if (fails(merged)) {
                    c = std::move(merged);
                    changed = true;
                }
            }
            for (std::size_t i = c.size(); i-- > 0;) {
                std::vector<Event> without = c;
                without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
                if (fails(without)) {
                    c = std::move(without);
                    changed = true;
                }
            }
            for (std::size_t i = 0; i < c.size(); ++i) {
                if (c[i].kind != Event::Kind::Press && c[i].kind != Event::Kind::Advance) continue;
                // The boldest cut comes first: a count of 40 tries 1, 20 and 39. The first that
                // still fails is taken, and the next outer pass goes on from there.
                for (int smaller : {1, c[i].amount / 2, c[i].amount - 1}) {
                    if (smaller < 1 || smaller >= c[i].amount) continue;
                    std::vector<Event> tried = c;
                    tried[i].amount = smaller;
                    if (fails(tried)) {
                        c = std::move(tried);
                        changed = true;
                        break;
                    }
                }
            }
        }
        return c;
    }

private:
    int runsLeft_;
};

} // namespace

std::vector<Event> shrink(std::vector<Event> failing, int maxRuns) {
    // The replay that finds where to cut the tail calls firstMismatch directly, so it takes
    // nothing from maxRuns. A mismatch at index 4 keeps events 0 to 4; a list without one stays
    // whole.
    Shrinker shrinker(maxRuns);
    // Events after the first mismatch cannot matter.
    if (const auto m = firstMismatch(failing)) failing.resize(m->eventIndex + 1);
    return shrinker.polish(shrinker.deltaDebug(std::move(failing)));
}
