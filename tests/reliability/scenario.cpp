/*
 * Reads and writes scenarios as lines of short words, plays their events on a ControllerModel, and
 * draws random ones from a seed. The parser and the writer share the word tables below, so a new
 * word belongs in a table and, where it is a new kind, in both of them and in applyTo. The
 * generator runs its own model beside the list it builds: every event is applied there first, so
 * later draws can look at the counts, due times and outstanding ticks that the scenario has led
 * to.
 */
#include "tests/reliability/scenario.h"

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

using model::ControllerModel;
using model::Direction;
using model::Speed;
using model::Timer;

namespace {

// The position in this table is the event's number, and applyTo takes it apart: below 2 is X, even
// is plus. So "y-" is 3, which gives Y and minus. Reordering the words changes what they do.
const std::array<const char *, 4> kPresses = {"x+", "x-", "y+", "y-"};
// Positions here and in kSpeeds are cast straight to model::Direction and model::Speed, so the
// order has to match those enums.
const std::array<const char *, 4> kDirections = {"xcw", "xccw", "ycw", "yccw"};
const std::array<const char *, 3> kSpeeds = {"high", "medium", "slow"};
// Unlike the other tables, a port event carries the base address itself, not the position.
const std::array<std::pair<const char *, int>, 4> kPorts = {
    {{"port378", 0x378}, {"port3BC", 0x3BC}, {"port278", 0x278}, {"port268", 0x268}}};

// Digits only, so a sign is refused, and at most six of them, which keeps std::stoi within range.
// The whole word is passed along just for the message.
int number(const std::string &digits, const std::string &word) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6)
        throw std::invalid_argument("bad number in scenario word '" + word + "'");
    return std::stoi(digits);
}

Event parseOne(const std::string &word) {
    if (word == "activate") return {Event::Kind::Activate};
    if (word == "run") return {Event::Kind::Run};
    for (std::size_t i = 0; i < kPresses.size(); ++i) {
        const std::string p = kPresses[i];
        // A prefix match, since a count may follow: "x+12" is twelve presses and a bare "x+" is
        // one. "x+0" is accepted and presses nothing.
        if (word.rfind(p, 0) == 0)
            return {Event::Kind::Press, static_cast<int>(i),
                    word.size() == p.size() ? 1 : number(word.substr(p.size()), word)};
    }
    for (std::size_t i = 0; i < kDirections.size(); ++i)
        if (word == kDirections[i]) return {Event::Kind::Select, static_cast<int>(i)};
    for (std::size_t i = 0; i < kSpeeds.size(); ++i)
        if (word == kSpeeds[i]) return {Event::Kind::Speed, static_cast<int>(i)};
    for (const auto &[name, base] : kPorts)
        if (word == name) return {Event::Kind::Port, base};
    if (word.rfind("status=", 0) == 0) {
        const int status = number(word.substr(7), word);
        if (status > 255) throw std::invalid_argument("status byte out of range: " + word);
        return {Event::Kind::Status, status};
    }
    if (word.size() > 1 && word[0] == '+') return {Event::Kind::Advance, 0, number(word.substr(1), word)};
    // Timers are counted from 1 in the text and from 0 in the event: "h3" hands over timer 2. The
    // length check keeps "high" out of this branch.
    if (word.size() == 2 && (word[0] == 'h' || word[0] == 'd') && word[1] >= '1' && word[1] <= '3')
        return {word[0] == 'h' ? Event::Kind::HandOver : Event::Kind::Deliver, word[1] - '1'};
    throw std::invalid_argument("unknown scenario word '" + word + "'");
}

// splitmix64: a generator whose stream is fixed by this file alone, so a
// seed names the same scenario with any standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must be above zero. between() includes both ends, and percent(0) never holds while
    // percent(100) always does.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool percent(int p) { return below(100) < p; }

private:
    std::uint64_t state_;
};

class Generator {
public:
    Generator(std::uint64_t seed, std::size_t length) : random_(seed), length_(length) {}

    // Good for one call, as it moves the list out. A turn may add several events or none, so the
    // loop goes by the list's size and the surplus of the last turn is cut off. Until the first
    // activation each turn has a 25 percent chance of being one; other events may come before it.
    std::vector<Event> make() {
        while (events_.size() < length_) {
            if (!model_.activated() && random_.percent(25)) {
                emit({Event::Kind::Activate});
                continue;
            }
            const int pick = random_.below(100);
            if (pick < 42)
                timePasses();
            else if (pick < 48)
                strayTimerStep();
            else
                operatorAction(false);
        }
        events_.resize(length_);
        return std::move(events_);
    }

private:
    void emit(const Event &e) {
        applyTo(model_, e);
        events_.push_back(e);
    }

    static Timer timerAt(int i) { return static_cast<Timer>(i); }

    // Time passes, the workers hand their due ticks over, and the main thread
    // delivers them, sometimes after an operator action got in between and
    // sometimes not yet.
    void timePasses() {
        // The earliest hand-over due on any of the three timers; empty when none has one.
        std::optional<std::int64_t> next;
        for (int i = 0; i < 3; ++i)
            if (const auto due = model_.handOverDueMs(timerAt(i)); due && (!next || *due < *next)) next = due;
        int ms = 0;
        // Mostly jumps to that due time or up to 2 ms past it: at 100 ms with dues at 112 and 130,
        // the step is 12 to 14 ms. An overdue tick counts as 0 ms away. With nothing due, the
        // first case drops into the short random step. In the last 5 percent the clock stands
        // still.
        const int how = random_.below(100);
        if (how < 55 && next)
            ms = static_cast<int>(std::max<std::int64_t>(0, *next - model_.nowMs())) + random_.below(3);
        else if (how < 80)
            ms = random_.between(1, 15);
        else if (how < 95)
            ms = random_.between(50, 1300);
        if (ms > 0) emit({Event::Kind::Advance, 0, ms});

        // Starting at a random timer varies the order: from 2 it goes 2, 0, 1. Due times are asked
        // for again because the clock has moved since. The 12 percent left out stay pending for a
        // later turn.
        const int first = random_.below(3);
        for (int k = 0; k < 3; ++k) {
            const Timer t = timerAt((first + k) % 3);
            const auto due = model_.handOverDueMs(t);
            if (due && *due <= model_.nowMs() && random_.percent(88))
                emit({Event::Kind::HandOver, static_cast<int>(t)});
        }
        if (random_.percent(20)) operatorAction(true);
        // Drawn apart from the hand-over order, so ticks may be delivered in another order than
        // they were handed over.
        const int order = random_.below(3);
        for (int k = 0; k < 3; ++k) {
            const Timer t = timerAt((order + k) % 3);
            if (model_.tickOut(t) && random_.percent(88)) emit({Event::Kind::Deliver, static_cast<int>(t)});
        }
    }

    // A step of a worker or the main thread that may have nothing to do.
    void strayTimerStep() {
        const Event::Kind kind = random_.percent(50) ? Event::Kind::HandOver : Event::Kind::Deliver;
        emit({kind, random_.below(3)});
    }

    bool moving() const { return model_.timerEnabled(Timer::X) || model_.timerEnabled(Timer::Y); }

    void operatorAction(bool whileTicksOut) {
        // With ticks out, what matters most is a Run or a port change.
        if (whileTicksOut && random_.percent(60)) {
            if (random_.percent(30)) zeroACount();
            if (random_.percent(75))
                emit({Event::Kind::Run});
            else
                emit({Event::Kind::Port, kPorts[static_cast<std::size_t>(random_.below(4))].second});
            return;
        }
        const int pick = random_.below(100);
        if (pick < 32) {
            // Picks 0 or 2 for the axis, then adds 1 for minus, as in kPresses. Plus is favoured,
            // so counts tend to grow and give moves something to do.
            const int which = random_.below(2) * 2 + (random_.percent(62) ? 0 : 1);
            int presses = 1;
            const int size = random_.below(100);
            if (size < 30)
                presses = random_.between(2, 8);
            else if (size < 37)
                presses = random_.between(9, 60);
            else if (size < 39)
                presses = random_.between(1000, 1003); // to an end of the range
            emit({Event::Kind::Press, which, presses});
        } else if (pick < 38) {
            zeroACount();
            if (random_.percent(60)) emit({Event::Kind::Run});
        } else if (pick < 52) {
            emit({Event::Kind::Select, random_.below(4)});
        } else if (pick < 60) {
            emit({Event::Kind::Port, kPorts[static_cast<std::size_t>(random_.below(4))].second});
        } else if (pick < 66) {
            emit({Event::Kind::Speed, random_.below(3)});
        } else if (pick < 70) {
            emit({Event::Kind::Status, random_.below(256)});
        } else if (pick < 72) {
            // A run during a move is let through only 15 percent of the time; otherwise nothing is
            // emitted and make() takes another turn.
            emit({Event::Kind::Activate}); // back from another application: no reset
        } else if (!moving() || random_.percent(15)) {
            emit({Event::Kind::Run});
        }
    }

    // Presses minus as often as the count stands, so an X count of 7 becomes "x-7". A count
    // already at zero adds no event.
    void zeroACount() {
        const bool x = random_.percent(50);
        const int n = model_.count(x ? model::Axis::X : model::Axis::Y);
        if (n > 0) emit({Event::Kind::Press, x ? 1 : 3, n});
    }

    Random random_;
    std::size_t length_;
    ControllerModel model_;
    std::vector<Event> events_;
};

} // namespace

// The inverse of parseOne. A press count of 1 is left out, and at() throws on a number outside its
// table. A base missing from kPorts becomes "port?", which the parser refuses.
std::string toText(const Event &e) {
    switch (e.kind) {
    case Event::Kind::Activate: return "activate";
    case Event::Kind::Run: return "run";
    case Event::Kind::Press: {
        std::string word = kPresses.at(static_cast<std::size_t>(e.what));
        return e.amount == 1 ? word : word + std::to_string(e.amount);
    }
    case Event::Kind::Select: return kDirections.at(static_cast<std::size_t>(e.what));
    case Event::Kind::Speed: return kSpeeds.at(static_cast<std::size_t>(e.what));
    case Event::Kind::Port:
        for (const auto &[name, base] : kPorts)
            if (base == e.what) return name;
        return "port?";
    case Event::Kind::Status: return "status=" + std::to_string(e.what);
    case Event::Kind::Advance: return "+" + std::to_string(e.amount);
    case Event::Kind::HandOver: return "h" + std::to_string(e.what + 1);
    case Event::Kind::Deliver: return "d" + std::to_string(e.what + 1);
    }
    return "?";
}

std::string toText(const std::vector<Event> &events) {
    std::string text;
    for (const Event &e : events) {
        if (!text.empty()) text += ' ';
        text += toText(e);
    }
    return text;
}

// Splits at any white space, so a scenario may span lines. One bad word throws and no events are
// returned; empty text gives an empty list.
std::vector<Event> parseEvents(const std::string &text) {
    std::istringstream words(text);
    std::vector<Event> events;
    for (std::string word; words >> word;) events.push_back(parseOne(word));
    return events;
}

// The result carries news only for HandOver and Deliver, passed on from the model. Every other
// kind returns false even though it was applied, so false is not a sign of failure.
bool applyTo(ControllerModel &m, const Event &e) {
    switch (e.kind) {
    case Event::Kind::Activate: m.activate(); break;
    case Event::Kind::Press:
        for (int i = 0; i < e.amount; ++i) m.press(e.what < 2 ? model::Axis::X : model::Axis::Y, e.what % 2 == 0);
        break;
    case Event::Kind::Select: m.select(static_cast<Direction>(e.what)); break;
    case Event::Kind::Port: m.choosePort(static_cast<std::uint16_t>(e.what)); break;
    case Event::Kind::Speed: m.chooseSpeed(static_cast<Speed>(e.what)); break;
    case Event::Kind::Run: m.run(); break;
    case Event::Kind::Status: m.setStatusInput(static_cast<std::uint8_t>(e.what)); break;
    case Event::Kind::Advance: m.advance(e.amount); break;
    case Event::Kind::HandOver: return m.handOver(static_cast<Timer>(e.what));
    case Event::Kind::Deliver: return m.deliver(static_cast<Timer>(e.what));
    }
    return false;
}

std::vector<Event> randomScenario(std::uint64_t seed, std::size_t length) { return Generator(seed, length).make(); }
