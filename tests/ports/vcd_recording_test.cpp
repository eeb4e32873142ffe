// --record's file, read back by a VCD reader of this test's own (not the
// writer's code): every word and status byte in order with its levels, a
// change of port, a full buffer, a disk that fills, and the window's moves,
// inverted wiring included.

#include "tests/support/clocked_window.h"
#include "tests/support/recording_port.h"

#include "controller/monotonic_clock.h"
#include "controller/port_io.h"
#include "ports/vcd_recording.h"
#include "window/main_window.h"
#include "window/presenter.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One value change as the file has it.
struct Change {
    // The number of the last #N read before this change; several changes can share it, and a
    // change met before the first #N gets -1.
    std::int64_t timeUs;
    std::string wire;
    char level; // '0', '1' or 'x'
};

// What parseVcd() got out of a file. `problem` keeps the first fault found, and the reading goes
// on after it, so the other members hold whatever else could be read.
struct Vcd {
    bool wellFormed = true;
    std::string problem;
    std::map<std::string, std::string> header; // $date, $version, $comment: their text
    std::vector<std::string> wires;            // in declaration order
    std::vector<Change> changes;               // after $enddefinitions, in file order
    std::string closingComment;                // a $comment after the last change, "" if none
    // The last #N seen, whether or not a change came after it; -1 if the file has none.
    std::int64_t lastTimeUs = -1;

    // The levels `wire` took, in order, repeats left out.
    std::string levelsOf(const std::string &wire) const {
        // Compares with the last level kept, so a file that restates a level does not look like an
        // edge: x, 0, 0, 1 gives "x01". A wire the file never changes gives "".
        std::string levels;
        for (const Change &c : changes)
            if (c.wire == wire && (levels.empty() || levels.back() != c.level)) levels += c.level;
        return levels;
    }
    // How often `wire` went from `from` to `to`.
    int edges(const std::string &wire, char from, char to) const {
        // Looks at neighbouring pairs of levelsOf(): "x0101" has two edges from 0 to 1 and one
        // from 1 to 0. The step out of the initial x counts as neither, so a test need not allow
        // for it.
        const std::string l = levelsOf(wire);
        int n = 0;
        for (std::size_t i = 1; i < l.size(); ++i) n += l[i - 1] == from && l[i] == to;
        return n;
    }
};

// Reads a VCD as IEEE 1364 describes it: whitespace-separated tokens,
// sections from $keyword to $end, times (#N, strictly rising), scalar
// changes (0!, 1!, x!).
Vcd parseVcd(const std::string &path) {
    Vcd vcd;
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::istringstream tokens(all.str());
    std::map<std::string, std::string> nameOf;
    // Notes a fault without stopping. Only the first reason is kept, since later ones are often no
    // more than its consequences.
    auto bad = [&](const std::string &why) {
        if (vcd.wellFormed) vcd.problem = why;
        vcd.wellFormed = false;
    };
    std::string token;
    bool definitions = true;
    std::int64_t now = -1;
    while (tokens >> token) {
        // $dumpvars must not be swallowed up to its $end like the other sections: what it holds
        // are value changes, to be read as such below. Its $end then turns up as a lone token,
        // which is why that one is let through too.
        if (token[0] == '$' && token != "$end" && token != "$dumpvars") {
            std::vector<std::string> words;
            std::string word;
            while (tokens >> word && word != "$end") words.push_back(word);
            // The loop stops either at $end or at the end of the input, and in the second case
            // `word` is something other than $end.
            if (word != "$end") bad("a section without $end: " + token);
            std::string text;
            for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
            if (token == "$var") {
                // For "$var wire 1 ! x_step $end" the words are wire, 1, ! and x_step: the width
                // is words[1], the short code the changes use is words[2] and the name is
                // words[3].
                if (words.size() < 4 || words[1] != "1")
                    bad("not a 1-bit wire: " + text);
                else {
                    nameOf[words[2]] = words[3];
                    vcd.wires.push_back(words[3]);
                }
            } else if (token == "$enddefinitions") {
                // From here on scalar changes are allowed, and a $comment is the closing one, no
                // longer part of the header.
                definitions = false;
            } else if (token == "$comment" && !definitions) {
                vcd.closingComment = text;
            } else if (definitions) {
                // Sections that occur twice are run together under their keyword. The words inside
                // a section are joined by single spaces, so tests look for header text with its
                // line breaks gone.
                vcd.header[token] += text;
            } else {
                bad("a section in the changes: " + token);
            }
            continue;
        }
        if (definitions) {
            bad("a token before $enddefinitions: " + token);
            continue;
        }
        // Only changes, times and a stray $end can get here, so this is what holds the closing
        // comment to being the last thing in the file.
        if (!vcd.closingComment.empty()) bad("something after the closing comment: " + token);
        if (token == "$dumpvars" || token == "$end") continue;
        if (token[0] == '#') {
            const std::int64_t t = std::atoll(token.c_str() + 1);
            // `now` starts at -1, so #0 passes as the first time; a repeated or falling time is a
            // fault.
            if (t <= now) bad("time " + token + " after #" + std::to_string(now));
            now = t;
            vcd.lastTimeUs = t;
            continue;
        }
        const char level = token[0];
        const std::string id = token.substr(1);
        // A change is one level character followed directly by a declared code, as in "1!". An
        // undeclared code is a fault, which also keeps nameOf[id] below from adding an empty name.
        if ((level != '0' && level != '1' && level != 'x') || !nameOf.count(id)) {
            bad("not a change: " + token);
            continue;
        }
        if (now < 0) bad("a change before the first time");
        vcd.changes.push_back({now, nameOf[id], level});
    }
    // A file that is empty or could not be opened yields no token at all and is reported here, so
    // tests need no check of their own that it exists.
    if (definitions) bad("no $enddefinitions");
    return vcd;
}

// The levels a wire of the data byte (bit 0..7) or of the base (a2..a15)
// takes over `words` written to `addresses`, repeats left out: the model
// the file is judged by.
std::string levelsOfBit(const std::vector<unsigned> &values, int bit) {
    // For the values 0x00, 0x01, 0x03, 0x02 and bit 0 the levels are 0, 1, 1, 0, and the result is
    // "x010".
    std::string levels;
    for (unsigned v : values) {
        const char level = ((v >> bit) & 1u) ? '1' : '0';
        if (levels.empty() || levels.back() != level) levels += level;
    }
    // The leading x is the level expected of a wire before its first event, so the result can be
    // compared with Vcd::levelsOf() as it stands. With no values it is "x" alone.
    return "x" + levels;
}

// The index is the bit number in the data byte, which is how the tests pair a wire with
// levelsOfBit(); the order must stay.
const char *const kDataWires[] = {"x_step", "x_dir", "y_step", "y_dir", "d4", "d5", "d6", "d7"};
// Indexed by the bit of the status byte, in the same way.
const char *const kStatusWires[] = {"s0", "s1", "s2", "s3_error", "s4_select", "s5_paper_out", "s6_ack", "s7_busy"};

// A few microseconds, so that one event is one time stamp.
void pause() {
    // Spins for 5000 ns instead of sleeping, as a sleep may last far longer than asked. The file
    // counts in whole microseconds, so events 5 us apart cannot fall on the same one.
    const std::int64_t until = monotonicNowNs() + 5'000;
    while (monotonicNowNs() < until) {}
}

// Gives each test an empty directory and a path_ in it, and clears both away afterwards. Tests
// that record to a pipe or a small disk point path_ there before they call open().
class VcdFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("vcd_recording_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "move.vcd").string();
    }
    void TearDown() override {
        // Comes before remove_all(), which cannot remove a directory while something is mounted on
        // it.
        if (!small_.empty()) ::umount(small_.c_str());
        std::filesystem::remove_all(dir_);
    }

    // A tmpfs of `size` ("8k") at dir_/small, for a disk that fills; ""
    // or why it cannot be had.
    std::string mountSmall(const char *size) {
        if (::geteuid() != 0) return "needs root, to mount a small tmpfs that fills up (`sudo make test` runs it)";
        const std::filesystem::path small = dir_ / "small";
        std::filesystem::create_directories(small);
        // The size is passed as tmpfs's own mount option, so "8k" leaves two pages of 4096 bytes
        // for all the files on it.
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
            return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        // Set only once the mount has succeeded, so TearDown() unmounts nothing that was never
        // mounted.
        small_ = small.string();
        return "";
    }

    // Opens whatever path_ names at the moment of the call. A failed open is reported as a test
    // failure along with its error number, but the test goes on with what open() returned.
    std::unique_ptr<VcdRecording> open(VcdRecording::Options options = {}) {
        VcdOpenResult result;
        auto recording = VcdRecording::open(path_, result, options);
        EXPECT_TRUE(result.ok()) << result.errnum;
        return recording;
    }

    std::filesystem::path dir_;
    std::string small_;
    std::string path_;
    // The version and port texts are looked for again in $version and $comment by the first test,
    // so the two change together. The last value says whether the STEP lines are inverted.
    VcdHeader header_{"trevask 9.9", "simulated (--simulate)", port::kBase378, false};
};

// Plays a fixed list of writes and reads through the recording port, then checks both ends: the
// port behind must have seen the same accesses in the same order, and each wire in the file must
// have taken the levels worked out from the list.
TEST_F(VcdFile, HoldsEveryWordAndStatusByteInOrderWithItsBaseAndPassesThemOn) {
    auto log = std::make_shared<PortLog>();
    auto recording = open();
    VcdRecordingPort port(std::make_unique<RecordingPort>(log), *recording, header_);
    // Every data line alone and together, status bytes with every bit, and
    // the port changed mid-way (a card's base among them).
    struct Step {
        bool write;
        std::uint16_t address;
        unsigned value;
    };
    // The single-bit words tell the data lines apart. 0x78 and 0x87 are each other's complement,
    // so those two reads alone take every status wire through both levels. The base 0xD010 sets
    // address bits 15, 14 and 12, which the other bases leave at 0.
    const std::vector<Step> steps = {
        {true, 0x378, 0x00},   {true, 0x378, 0x01}, {false, 0x379, 0x78}, {true, 0x378, 0x02},  {true, 0x378, 0x04},
        {true, 0x378, 0x08},   {true, 0x378, 0x10}, {true, 0x378, 0x20},  {true, 0x378, 0x40},  {true, 0x378, 0x80},
        {false, 0x379, 0x87},  {true, 0x378, 0xFF}, {true, 0x278, 0x0F},  {false, 0x279, 0x00}, {true, 0xD010, 0x05},
        {false, 0xD011, 0xFF}, {true, 0x3BC, 0x0A}, {true, 0x378, 0x00},
    };
    std::vector<unsigned> words, bases, statuses;
    for (const Step &s : steps) {
        if (s.write) {
            port.write16(s.address, static_cast<std::uint16_t>(s.value));
            words.push_back(s.value);
            // Bases are gathered from the writes only. That is enough because each read in the
            // list is at the base of the write before it; a read elsewhere would have to add its
            // base here.
            bases.push_back(port::baseOf(s.address));
        } else {
            // The port behind answers a read with log->status, so it is set first; the read then
            // also shows that the byte comes back through the recording unchanged.
            log->status = static_cast<std::uint8_t>(s.value);
            EXPECT_EQ(port.read8(s.address), s.value);
            statuses.push_back(s.value);
        }
        pause();
    }
    // The file is complete only after finish(); until then events may still be waiting in the
    // buffer.
    recording->finish();

    std::vector<PortAccess> passedOn;
    for (const Step &s : steps)
        passedOn.push_back(
            {s.write ? PortAccess::Write : PortAccess::Read, s.address, static_cast<std::uint16_t>(s.value)});
    EXPECT_EQ(log->accesses, passedOn);

    const Vcd vcd = parseVcd(path_);
    ASSERT_TRUE(vcd.wellFormed) << vcd.problem;
    for (int bit = 0; bit < 8; ++bit) {
        EXPECT_EQ(vcd.levelsOf(kDataWires[bit]), levelsOfBit(words, bit)) << kDataWires[bit];
        EXPECT_EQ(vcd.levelsOf(kStatusWires[bit]), levelsOfBit(statuses, bit)) << kStatusWires[bit];
    }
    for (int bit = 2; bit < 16; ++bit)
        EXPECT_EQ(vcd.levelsOf("port_a" + std::to_string(bit)), levelsOfBit(bases, bit)) << bit;
    // One time stamp per event, none merged: the events are 5 us apart.
    std::vector<std::int64_t> times;
    // Time 0 holds the initial levels and is left out. The count works because every step in the
    // list alters at least one wire; a step that repeated the values before it might leave no
    // change to find.
    for (const Change &c : vcd.changes)
        if (c.timeUs > 0 && (times.empty() || times.back() != c.timeUs)) times.push_back(c.timeUs);
    EXPECT_EQ(times.size(), steps.size());
    EXPECT_EQ(vcd.header.at("$version"), "trevask 9.9");
    EXPECT_NE(vcd.header.at("$comment").find("Port: simulated (--simulate) at 0x378"), std::string::npos);
    EXPECT_NE(vcd.header.at("$comment").find("x_step: D0, pin 2"), std::string::npos);
    EXPECT_NE(vcd.closingComment.find("every word and status byte kept"), std::string::npos);
}

// The header names the stop input chosen at start by its pin, the input's
// name and the level, or says there is none.
TEST_F(VcdFile, TheHeaderNamesTheStopInputChosenAtStart) {
    struct Row {
        StopInput stop;
        const char *line;
    };
    for (const Row &row :
         {Row{StopInput{}, "Stop input: none"}, Row{StopInput{11, PinLevel::low}, "Stop input: pin 11 (BUSY) low"},
          Row{StopInput{15, PinLevel::high}, "Stop input: pin 15 (ERROR) high"}}) {
        SCOPED_TRACE(row.line);
        {
            auto recording = open();
            // No port is built here, so the test hands the header over itself, and finish() then
            // closes a file without a single event.
            recording->start(VcdHeader{"trevask 9.9", "simulated", port::kBase378, false, row.stop});
            recording->finish();
        }
        const Vcd vcd = parseVcd(path_);
        ASSERT_TRUE(vcd.wellFormed) << vcd.problem;
        const std::string &comment = vcd.header.at("$comment");
        // parseVcd() turns line breaks into single spaces, so " Time:" is the start of the next
        // line. Looking for it as well shows that the stop input's line ends where the row says,
        // with nothing after "none" or the level.
        EXPECT_NE(comment.find(std::string(row.line) + " Time:"), std::string::npos) << comment;
    }
}

// What the window asks of the port besides its words reaches the port
// behind the recording: asking a port again (a device let go since) and an
// operator's status input on a simulated table.
TEST_F(VcdFile, TheRecordingPassesOnEveryRequestToThePortBehindIt) {
    class Asked final : public PortBackend {
    public:
        void write16(std::uint16_t, std::uint16_t) override {}
        std::uint8_t read8(std::uint16_t) override { return 0x78; }
        void tryAgain(std::uint16_t base) override { askedAgain.push_back(base); }
        bool takesInputLevels(std::uint16_t base) override { return base == port::kBase278; }
        bool setInputLevel(std::uint16_t base, int pin, bool high) override {
            // Notes the request before deciding on it, so that the test can see a refused one
            // arrive as well.
            inputs.push_back({base, pin, high});
            return takesInputLevels(base);
        }
        struct Input {
            std::uint16_t base;
            int pin;
            bool high;
        };
        std::vector<std::uint16_t> askedAgain;
        std::vector<Input> inputs;
    };
    auto recording = open();
    auto asked = std::make_unique<Asked>();
    // Taken before the move below: the port then owns the object, and this reference stays good
    // for as long as the port lives.
    Asked &behind = *asked;
    VcdRecordingPort port(std::move(asked), *recording, header_);
    port.tryAgain(port::kBase3BC);
    EXPECT_EQ(behind.askedAgain, std::vector<std::uint16_t>{port::kBase3BC});
    EXPECT_TRUE(port.takesInputLevels(port::kBase278));
    EXPECT_FALSE(port.takesInputLevels(port::kBase378));
    EXPECT_TRUE(port.setInputLevel(port::kBase278, 10, false));
    // The refusal must come from the port behind, not from the recording: the result is false, yet
    // the request is the second one in behind.inputs.
    EXPECT_FALSE(port.setInputLevel(port::kBase378, 15, true));
    ASSERT_EQ(behind.inputs.size(), 2u);
    EXPECT_EQ(behind.inputs[0].pin, 10);
    EXPECT_FALSE(behind.inputs[0].high);
    EXPECT_EQ(behind.inputs[1].base, port::kBase378);
    recording->finish();
}

// Writes 0, 1, 0, 1 and so on with no pause, so that words can follow each other faster than the
// file's clock ticks. The times must still rise strictly for parseVcd(), and no pulse may vanish
// into one that shares its microsecond.
TEST_F(VcdFile, ALineThatChangesWithinAMicrosecondKeepsEveryEdge) {
    auto log = std::make_shared<PortLog>();
    auto recording = open();
    VcdRecordingPort port(std::make_unique<RecordingPort>(log), *recording, header_);
    for (int i = 0; i < 100; ++i) port.write16(0x378, static_cast<std::uint16_t>(i & 1));
    recording->finish();
    const Vcd vcd = parseVcd(path_);
    ASSERT_TRUE(vcd.wellFormed) << vcd.problem;
    // The words begin with 0 and end with 1, so 100 of them make 50 rises with 49 falls between
    // them. The first step, from x to 0, is not counted.
    EXPECT_EQ(vcd.edges("x_step", '0', '1'), 50);
    EXPECT_EQ(vcd.edges("x_step", '1', '0'), 49);
}

// Overruns a tiny buffer, gives it time to empty, then writes five more words. From the file alone
// it works out which words are missing and checks that words_lost and the closing comment say the
// same.
TEST_F(VcdFile, AFullBufferIsMarkedWhereAndHowManyWordsWereLost) {
    // Eight events of room, emptied every 20 ms: 100 words at once fill it.
    auto recording = open({8, 20ms});
    VcdRecordingPort port(std::make_unique<RecordingPort>(std::make_shared<PortLog>()), *recording, header_);
    // Each word is told apart by its base: word i at 0x400 + 4 i.
    auto word = [&](int i) { port.write16(static_cast<std::uint16_t>(0x400 + 4 * i), 0); };
    for (int i = 0; i < 100; ++i) word(i);
    // Ten times the emptying interval, so the words after it find room again.
    std::this_thread::sleep_for(200ms);
    for (int i = 100; i < 105; ++i) {
        word(i);
        pause();
    }
    recording->finish();

    const Vcd vcd = parseVcd(path_);
    ASSERT_TRUE(vcd.wellFormed) << vcd.problem;
    // The bases the file kept, in order, and when words_lost changed.
    std::map<std::int64_t, unsigned> baseAt;
    std::vector<std::pair<std::int64_t, char>> lost;
    std::map<std::string, char> level;
    for (const Change &c : vcd.changes) {
        level[c.wire] = c.level;
        if (c.wire == "words_lost") lost.emplace_back(c.timeUs, c.level);
        unsigned base = 0;
        // Puts the base together from the levels known so far; a wire still at x, or not seen yet,
        // counts as 0. Word 3 has bits 10, 3 and 2 set, 0x40C, and (0x40C - 0x400) / 4 gives 3
        // again.
        for (int bit = 2; bit < 16; ++bit) base |= (level["port_a" + std::to_string(bit)] == '1' ? 1u : 0u) << bit;
        // A new base usually changes several wires at one time. Each of them overwrites the entry
        // for that time, so the last one leaves the whole base there and the half-changed ones are
        // gone.
        if (c.wire.rfind("port_a", 0) == 0 && c.timeUs > 0) baseAt[c.timeUs] = base;
    }
    std::vector<int> kept;
    for (const auto &[t, base] : baseAt) kept.push_back(static_cast<int>((base - 0x400) / 4));
    ASSERT_FALSE(kept.empty());
    // In order, and the missing ones one run from the first word lost.
    std::vector<int> missing;
    // Walks the numbers 0 to 104 with `k` at the next word kept; a number that is not kept[k] is
    // missing. If 0 to 7 and 100 to 104 were kept, 8 to 99 would be missing.
    for (int i = 0, k = 0; i < 105; ++i) {
        if (k < static_cast<int>(kept.size()) && kept[static_cast<std::size_t>(k)] == i)
            ++k;
        else
            missing.push_back(i);
    }
    ASSERT_FALSE(missing.empty()) << "the buffer never filled";
    // The span equals the count only when there is no gap: for 8 to 99 both are 92.
    EXPECT_EQ(missing.back() - missing.front() + 1, static_cast<int>(missing.size())) << "one run";
    EXPECT_EQ(kept.back(), 104) << "the words after the loss are kept";
    ASSERT_EQ(lost.size(), 3u) << "0 at the start, 1 at the loss, 0 at the next word kept";
    EXPECT_EQ(lost[1].second, '1');
    EXPECT_EQ(lost[2].second, '0');
    // upper_bound() finds the first word later than the fall, and the one before it is the last
    // word at or before the fall. The two times are equal only if a word was kept at the very
    // moment words_lost fell.
    EXPECT_EQ(lost[2].first, std::prev(baseAt.upper_bound(lost[2].first))->first)
        << "words_lost falls with the first word kept after the loss";
    EXPECT_NE(vcd.closingComment.find(std::to_string(missing.size()) + " lost to a full buffer"), std::string::npos)
        << vcd.closingComment;
    // Besides the total, the comment lists the run itself, as the time words_lost rose and the
    // number of words lost.
    EXPECT_NE(vcd.closingComment.find("#" + std::to_string(lost[1].first) + ": " + std::to_string(missing.size())),
              std::string::npos)
        << vcd.closingComment;
}

TEST_F(VcdFile, ADiskThatIsFullStopsTheRecordingAndThePortLineSaysSoWhileThePortGoesOn) {
    auto log = std::make_shared<PortLog>();
    VcdOpenResult result;
    // /dev/full opens like any file but fails every write with ENOSPC, so a full disk can be had
    // without root. It is opened directly, leaving path_ alone.
    auto recording = VcdRecording::open("/dev/full", result);
    ASSERT_TRUE(recording) << "open /dev/full: " << result.errnum;
    VcdRecordingPort port(std::make_unique<RecordingPort>(log), *recording, header_);
    port.write16(0x378, 0x05);
    // Time for the recording to try a write and fail, so that the next word comes after the stop.
    std::this_thread::sleep_for(250ms);
    port.write16(0x378, 0x0A);
    const PortReport report = port.report(0x378);
    // Must be an ASSERT: the lines below reach into recordingStopped, which is empty while the
    // recording runs.
    ASSERT_TRUE(report.recordingStopped);
    EXPECT_EQ(report.recordingStopped->path, "/dev/full");
    EXPECT_EQ(report.recordingStopped->why, PortResult::refusedWith(ENOSPC));
    // The second word was written after the recording had stopped and must have reached the port
    // all the same.
    EXPECT_EQ(log->wordsWritten(), (std::vector<std::uint16_t>{0x05, 0x0A}));
    const std::string line = portLineWords(0x378, report, false, StepPosition{});
    EXPECT_NE(line.find(". Recording to /dev/full stopped (No space left on device); stepping goes on, unrecorded"),
              std::string::npos)
        << line;
}

TEST_F(VcdFile, AFilesystemThatFillsMidMoveLeavesAFileEndingAtAWholeLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small tmpfs that fills up (`sudo make test` runs it)";
    const std::filesystem::path small = dir_ / "small";
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Unmounts however the test ends, a failed ASSERT included. It is declared before the
    // recording and the input stream, so both are gone by then; an open file would keep the mount
    // busy. small_ stays empty, so TearDown() does not unmount a second time.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{small.string()};
    path_ = (small / "move.vcd").string();
    {
        // Room for 32768 events, more than the 4000 words to come, so that the disk is what gives
        // out and not the buffer.
        auto recording = open({std::size_t{1} << 15, 10ms});
        VcdRecordingPort port(std::make_unique<RecordingPort>(std::make_shared<PortLog>()), *recording, header_);
        for (int i = 0; i < 4000 && !port.report(0x378).recordingStopped; ++i) {
            port.write16(0x378, static_cast<std::uint16_t>(i & 0xF));
            // Every 100 words the buffer gets longer than its 10 ms interval to be written out, so
            // the stop shows up while the loop still runs.
            if (i % 100 == 0) std::this_thread::sleep_for(15ms);
        }
        const PortReport report = port.report(0x378);
        ASSERT_TRUE(report.recordingStopped);
        EXPECT_EQ(report.recordingStopped->why, PortResult::refusedWith(ENOSPC));
        recording->finish();
    }
    std::ifstream in(path_, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(text.size(), 4000u);
    EXPECT_EQ(text.back(), '\n');
    const Vcd vcd = parseVcd(path_);
    EXPECT_TRUE(vcd.wellFormed) << vcd.problem;
    EXPECT_GT(vcd.edges("x_step", '0', '1'), 100);
}

// How often `wire` took a level, 0 or 1, in the file: with a wire that
// flips at every event, how many of those events the file holds.
int levelsTaken(const Vcd &vcd, const std::string &wire) {
    int n = 0;
    // The x is the initial level and stands for no event: the words 0, 1, 0 leave x, 0, 1, 0 in
    // the file and count as 3.
    for (const Change &c : vcd.changes) n += c.wire == wire && c.level != 'x';
    return n;
}

// Fills a small disk in mid-recording and reads the file twice, once while the recording is still
// open and once after finish(). Both times the closing comment must name the stop, and the second
// time its counts must match what the test knows it wrote and the file does not hold.
TEST_F(VcdFile, ADiskThatFillsLeavesAClosingCommentThatSaysSoAndCountsWhatTheFileLacks) {
    if (const std::string why = mountSmall("8k"); !why.empty()) GTEST_SKIP() << why;
    path_ = small_ + "/move.vcd";
    auto log = std::make_shared<PortLog>();
    auto recording = open({std::size_t{1} << 15, 10ms});
    VcdRecordingPort port(std::make_unique<RecordingPort>(log), *recording, header_);
    // Every word flips x_step and every status byte s0, so the file's own
    // levels count how many of each it holds.
    std::uint64_t words = 0, reads = 0;
    // The counters go up after use, so the first word and the first status byte are 0 and their
    // lowest bits alternate from there. One status byte is read after every fourth word: 8 words
    // bring 2 reads.
    auto give = [&] {
        port.write16(0x378, static_cast<std::uint16_t>(words++ & 0xF));
        if (words % 4 == 0) {
            log->status = static_cast<std::uint8_t>(reads++ & 1);
            port.read8(0x379);
        }
    };
    for (int i = 0; i < 8000 && !port.report(0x378).recordingStopped; ++i) {
        give();
        if (i % 100 == 0) std::this_thread::sleep_for(15ms);
    }
    const PortReport report = port.report(0x378);
    ASSERT_TRUE(report.recordingStopped) << "the disk never filled";
    EXPECT_EQ(report.recordingStopped->why, PortResult::refusedWith(ENOSPC));

    // While the program still runs, as a crash would leave it.
    const Vcd during = parseVcd(path_);
    ASSERT_TRUE(during.wellFormed) << during.problem;
    // Both readings are checked against this one time: the comment written at the end must still
    // name the moment the file stopped.
    const std::string after = "after #" + std::to_string(during.lastTimeUs);
    EXPECT_NE(during.closingComment.find("Recording stopped " + after + ": No space left on device."),
              std::string::npos)
        << during.closingComment;
    EXPECT_NE(during.closingComment.find("Not in the file so far"), std::string::npos) << during.closingComment;

    // None of these can get into the file, which is why at least 50 words must be missing below.
    for (int i = 0; i < 50; ++i) give();
    recording->finish();
    const Vcd vcd = parseVcd(path_);
    ASSERT_TRUE(vcd.wellFormed) << vcd.problem;
    EXPECT_EQ(vcd.lastTimeUs, during.lastTimeUs) << "nothing more after the stop";
    // Words written less words found. This holds only because x_step flips at every word, so each
    // one kept leaves exactly one change.
    const std::uint64_t unkeptWords = words - static_cast<std::uint64_t>(levelsTaken(vcd, "x_step"));
    const std::uint64_t unkeptReads = reads - static_cast<std::uint64_t>(levelsTaken(vcd, "s0"));
    EXPECT_GE(unkeptWords, 50u);
    EXPECT_NE(vcd.closingComment.find("Recording stopped " + after + ": No space left on device."), std::string::npos)
        << vcd.closingComment;
    EXPECT_NE(vcd.closingComment.find("Recording closed: " + std::to_string(unkeptWords) + " words written and " +
                                      std::to_string(unkeptReads) + " status bytes read " + after +
                                      " are not in the file."),
              std::string::npos)
        << vcd.closingComment;
    EXPECT_GT(levelsTaken(vcd, "x_step"), 100);
    // The room kept for the comment is given back with the end.
    struct stat file {};
    ASSERT_EQ(::stat(path_.c_str(), &file), 0);
    // st_blocks counts units of 512 bytes. The right side rounds the size up to whole pages of
    // 4096: 5000 bytes may take 8192. Anything above that would be room still held beyond the end.
    EXPECT_LE(file.st_blocks * 512, (file.st_size + 4095) / 4096 * 4096);
}

TEST_F(VcdFile, ADiskAlreadyFullIsRefusedAtTheOpenAndAFullRecordingGivesItsRoomBack) {
    if (const std::string why = mountSmall("16k"); !why.empty()) GTEST_SKIP() << why;
    // A recording that ends well keeps no room beyond its end.
    path_ = small_ + "/move.vcd";
    {
        auto recording = open();
        VcdRecordingPort port(std::make_unique<RecordingPort>(std::make_shared<PortLog>()), *recording, header_);
        port.write16(0x378, 0x05);
        recording->finish();
        struct stat file {};
        ASSERT_EQ(::stat(path_.c_str(), &file), 0);
        EXPECT_LE(file.st_blocks * 512, (file.st_size + 4095) / 4096 * 4096);
        EXPECT_NE(parseVcd(path_).closingComment.find("every word and status byte kept"), std::string::npos);
    }
    // A disk with a page left: room for a closing comment, not for a header
    // as well; then none.
    const std::string filler = small_ + "/filler";
    for (const std::uintmax_t left : {std::uintmax_t{4096}, std::uintmax_t{0}}) {
        // Removed before the space is measured, so that the second round fills the disk afresh; in
        // the first round there is no such file, which is no error.
        std::filesystem::remove(filler);
        const std::filesystem::space_info space = std::filesystem::space(small_);
        ASSERT_GE(space.available, left);
        // The stream is a temporary and is closed at the end of this statement, so the filler is
        // written out before the space is measured again.
        std::ofstream(filler, std::ios::binary) << std::string(space.available - left, 'f') << std::flush;
        ASSERT_EQ(std::filesystem::space(small_).available, left);
        VcdOpenResult result;
        EXPECT_FALSE(VcdRecording::open(small_ + "/full.vcd", result)) << left << " bytes left";
        // The third value is the id of a process that holds the file; here the disk is what
        // refuses, so it is 0.
        EXPECT_EQ(result, (VcdOpenResult{VcdOpenResult::Problem::refused, ENOSPC, 0})) << left << " bytes left";
    }
}

TEST_F(VcdFile, AFifoWithNoReaderIsRefusedAtOnceAndOneWithASlowReaderGetsEveryWord) {
    const std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    {
        // An open that waits for a reader gets one after 3 s: the test
        // fails, rather than hanging for good.
        std::atomic<bool> returned{false};
        // Polls for up to 300 times 10 ms, then opens the reading end, which lets a blocked open
        // for writing go on. It keeps that end open until the open has returned.
        std::thread rescue([&] {
            for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(10ms);
            if (returned) return;
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            while (!returned) std::this_thread::sleep_for(10ms);
            if (fd >= 0) ::close(fd);
        });
        VcdOpenResult result;
        auto recording = VcdRecording::open(fifo, result);
        // Set before join(): the thread's second loop waits for it and would never end otherwise.
        returned = true;
        rescue.join();
        EXPECT_FALSE(recording) << "opened only once a reader came";
        EXPECT_EQ(result.problem, VcdOpenResult::Problem::noReader);
    }
    // A reader that starts reading late: far more than a pipe holds waits
    // for it, none of it lost.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // Opening a FIFO for reading with O_NONBLOCK returns at once without a writer, so reader and
    // recording can both be opened from this one thread.
    ASSERT_GE(reader, 0);
    path_ = fifo;
    auto recording = open();
    ASSERT_TRUE(recording);
    // Clears O_NONBLOCK again now that the recording holds the writing end, so that the thread's
    // reads wait for data and do not fail while the pipe is empty.
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    const std::string copy = (dir_ / "read.vcd").string();
    std::thread read([&] {
        std::this_thread::sleep_for(300ms);
        std::ofstream out(copy, std::ios::binary);
        char buffer[4096];
        // read() gives 0 once no writer is left. `recording` is still in scope at the join below,
        // so the thread ends because finish() has closed the writing end.
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) out.write(buffer, n);
        ::close(reader);
    });
    {
        VcdRecordingPort port(std::make_unique<RecordingPort>(std::make_shared<PortLog>()), *recording, header_);
        for (int i = 0; i < 20000; ++i) port.write16(0x378, static_cast<std::uint16_t>(i & 1));
        // The reader starts only 300 ms after its thread does, so the report is normally taken
        // while the pipe is full; a pipe that is merely full must not count as a failed write.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(port.report(0x378).recordingStopped);
        recording->finish();
    }
    read.join();
    EXPECT_GT(std::filesystem::file_size(copy), 65536u) << "more than a pipe holds";
    const Vcd vcd = parseVcd(copy);
    ASSERT_TRUE(vcd.wellFormed) << vcd.problem;
    // 20000 words alternating from 0 to a final 1 rise 10000 times, so a single lost pulse would
    // show.
    EXPECT_EQ(vcd.edges("x_step", '0', '1'), 10000);
    EXPECT_NE(vcd.closingComment.find("every word and status byte kept"), std::string::npos) << vcd.closingComment;
}

// Another process, forked, that takes or looks at `path`'s POSIX lock as
// another program would. Its child makes only async-signal-safe calls, as a
// fork of a process with threads must.
class OtherProcess {
public:
    // Holds a write lock on the whole of `path` until release().
    static OtherProcess holdingLockOf(const std::string &path) { return OtherProcess(path, true); }
    // Looks at the lock a write lock on `path` would meet and says it.
    static struct flock lockMetAt(const std::string &path) {
        OtherProcess look(path, false);
        struct flock seen {};
        // On a short read the type becomes -1, which equals neither F_WRLCK nor F_UNLCK, so a look
        // that failed cannot pass for an answer.
        if (::read(look.from_, &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) seen.l_type = -1;
        look.release();
        return seen;
    }

    OtherProcess(OtherProcess &&other) noexcept : pid_(other.pid_), from_(other.from_), to_(other.to_) {
        // The source gives up the child, so its destructor neither closes the pipes nor waits for
        // a process that now belongs to this object.
        other.pid_ = -1;
    }
    ~OtherProcess() { release(); }

    pid_t pid() const { return pid_; }
    // Waits for the child's one byte, which says whether it got the lock. The child sends it once
    // and then stays quiet, so a second call would block; call it before relying on the lock,
    // once.
    bool holds() {
        char ok = 0;
        return ::read(from_, &ok, 1) == 1 && ok == 1;
    }
    void release() {
        // Covers a fork that failed, an object moved from and one released before, so release()
        // may be called again, as the destructor does. Otherwise closing `to_` ends the child's
        // wait, the child's exit drops its lock, and waitpid() returns only after that, so the
        // lock is gone when release() returns.
        if (pid_ <= 0) return;
        ::close(to_);
        ::close(from_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    OtherProcess(const std::string &path, bool hold) {
        // `up` carries the child's answer to the parent; `down` carries nothing, and its closing
        // tells the child to end.
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        const char *const file = path.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // Never closed in the child: the lock lasts until the process closes the file or
            // exits.
            const int fd = ::open(file, O_RDWR);
            // All zero but for the two fields below: a start of 0 and a length of 0 mean from the
            // first byte to the end, however far the file grows.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (hold) {
                // F_SETLK does not wait, so a lock already taken is reported as 0 and the parent
                // is not left hanging.
                const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
                if (::write(up[1], &ok, 1) != 1) ::_exit(1);
            } else {
                // F_GETLK overwrites `lock` with the one that stands in the way, or sets its type
                // to F_UNLCK if there is none. It does not report locks of the asking process
                // itself, which is why the question has to come from a child.
                if (fd < 0 || ::fcntl(fd, F_GETLK, &lock) != 0) lock.l_type = -1;
                if (::write(up[1], &lock, sizeof lock) != static_cast<ssize_t>(sizeof lock)) ::_exit(1);
            }
            char end;
            // Returns 0 when the parent closes its end, or dies. This works because the child has
            // closed its own copy of that end. Then _exit() leaves without running the parent's
            // exit handlers or flushing its copied buffers.
            while (::read(down[0], &end, 1) > 0) {}
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        from_ = up[0];
        to_ = down[1];
    }

    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
};

TEST_F(VcdFile, AFileAnotherProcessRecordsToIsRefusedNamingItAndLeftWhole) {
    const std::string first = "#0\n1! the first recording's file, whole\n";
    std::ofstream(path_) << first;
    {
        OtherProcess other = OtherProcess::holdingLockOf(path_);
        ASSERT_TRUE(other.holds());
        VcdOpenResult result;
        EXPECT_FALSE(VcdRecording::open(path_, result));
        // The refusal names the process holding the lock and carries no error number.
        EXPECT_EQ(result, (VcdOpenResult{VcdOpenResult::Problem::inUse, 0, other.pid()}));
        std::ifstream in(path_);
        // A refused open must not have truncated the file on its way to finding the lock.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), first);
    }
    // Once the other one is done, the file is this one's, replaced.
    auto recording = open();
    ASSERT_TRUE(recording);
    recording->start(header_);
    recording->finish();
    const Vcd vcd = parseVcd(path_);
    EXPECT_TRUE(vcd.wellFormed) << vcd.problem;
    EXPECT_NE(vcd.closingComment.find("every word and status byte kept"), std::string::npos);
}

// Asks another process for the lock at three moments: after the open and before any header, after
// some writing, and after finish(). Asking from a child also matters because closing any
// descriptor of the file in this process would drop the very lock under test.
TEST_F(VcdFile, ARecordingHoldsItsFilesLockFromTheOpenUntilItFinishes) {
    auto recording = open();
    ASSERT_TRUE(recording);
    const struct flock opened = OtherProcess::lockMetAt(path_);
    EXPECT_EQ(opened.l_type, F_WRLCK);
    EXPECT_EQ(opened.l_pid, ::getpid());
    EXPECT_EQ(opened.l_len, 0) << "the whole file";
    {
        VcdRecordingPort port(std::make_unique<RecordingPort>(std::make_shared<PortLog>()), *recording, header_);
        for (int i = 0; i < 100; ++i) port.write16(0x378, static_cast<std::uint16_t>(i & 3));
        std::this_thread::sleep_for(150ms); // a batch or more written
        EXPECT_EQ(OtherProcess::lockMetAt(path_).l_type, F_WRLCK);
        recording->finish();
    }
    // `recording` still exists here, so it is finish() that gives the lock up, not the destructor.
    EXPECT_EQ(OtherProcess::lockMetAt(path_).l_type, F_UNLCK);
}

TEST_F(VcdFile, AReaderThatGoesAwayStopsTheRecordingAndThePortLineSaysSoWhileThePortGoesOn) {
    // As main() has it while recording: a write to a pipe with no reader
    // fails with EPIPE, no signal.
    struct IgnoredSigpipe {
        // Stores the old handler as it sets the new one. `ignored` is declared first and so
        // destroyed last, and the signal stays ignored until the recording is gone.
        void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnoredSigpipe() { std::signal(SIGPIPE, previous); }
    } ignored;
    path_ = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
    // The reading end comes first: without a reader the recording's open would be refused with
    // noReader.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto recording = open();
    ASSERT_TRUE(recording);
    auto log = std::make_shared<PortLog>();
    VcdRecordingPort port(std::make_unique<RecordingPort>(log), *recording, header_);
    char header[200];
    // This descriptor does not block, so the header must already be in the pipe when the port's
    // constructor returns; otherwise the read would fail instead of waiting.
    EXPECT_EQ(::read(reader, header, sizeof header), static_cast<ssize_t>(sizeof header));
    ::close(reader);
    // Each round gives the recording a word to write and 20 ms to fail on it, for about a second
    // at most.
    for (int i = 0; i < 50 && !port.report(0x378).recordingStopped; ++i) {
        port.write16(0x378, static_cast<std::uint16_t>(i & 1));
        std::this_thread::sleep_for(20ms);
    }
    port.write16(0x378, 0x0F);
    const PortReport report = port.report(0x378);
    ASSERT_TRUE(report.recordingStopped);
    EXPECT_EQ(report.recordingStopped->why, PortResult::refusedWith(EPIPE));
    // This word was written after the stop was seen, and the port behind must still get it.
    EXPECT_EQ(log->wordsWritten().back(), 0x0F);
    const std::string line = portLineWords(0x378, report, false, StepPosition{});
    EXPECT_NE(line.find(". Recording to " + path_ + " stopped (Broken pipe); stepping goes on, unrecorded"),
              std::string::npos)
        << line;
    recording->finish();
}

// The window's own moves, through the recording, judged wire by wire
// against the words the port was handed (as the pins get them).
struct WindowMove {
    // Becomes the last part of the test's name, so it may hold only letters and digits and must be
    // unique in the list below.
    const char *name;
    bool inverted;
    int xSteps, ySteps;
    bool xCw, yCw;
};

class RecordedWindowMove : public VcdFile, public ::testing::WithParamInterface<WindowMove> {};

TEST_P(RecordedWindowMove, PutsEveryLineTheWindowWroteInTheFile) {
    const WindowMove move = GetParam();
    auto log = std::make_shared<PortLog>();
    // Outside the block on purpose: the window owns the port that feeds this recording, so the
    // recording has to outlive it.
    auto recording = open();
    {
        // The header and the form are told of the inversion separately, here and by
        // setStepInverted() below, and must agree, since the header is checked against
        // move.inverted.
        ClockedWindow window(
            std::make_unique<VcdRecordingPort>(std::make_unique<RecordingPort>(log), *recording,
                                               VcdHeader{"trevask 9.9", "custom", port::kBase378, move.inverted}));
        TForm1 &form = *window.form;
        form.setStepInverted(move.inverted);
        window.activate();
        form.Edit1->setText(QString::number(move.xSteps));
        form.Edit2->setText(QString::number(move.ySteps));
        (move.xCw ? form.RadioButton1 : form.RadioButton2)->click();
        (move.yCw ? form.RadioButton3 : form.RadioButton4)->click();
        form.Run->click();
        // The move is over when both timers have switched themselves off, one for each axis.
        ASSERT_TRUE(
            window.runUntil([&] { return !form.ThreadedTimer1->Enabled() && !form.ThreadedTimer2->Enabled(); }));
        form.close();
    }
    // Called after the window is gone, so whatever it wrote to the port while closing is in the
    // file and in the log alike.
    recording->finish();
    const Vcd vcd = parseVcd(path_);
    ASSERT_TRUE(vcd.wellFormed) << vcd.problem;
    std::vector<unsigned> words;
    for (std::uint16_t w : log->wordsWritten()) words.push_back(w);
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(vcd.levelsOf(kDataWires[bit]), levelsOfBit(words, bit)) << kDataWires[bit];
    // And as a driver on those pins counts: each step one edge of its kind.
    const char stepFrom = move.inverted ? '0' : '1', stepTo = move.inverted ? '1' : '0';
    EXPECT_EQ(vcd.edges("x_step", stepFrom, stepTo), move.xSteps);
    EXPECT_EQ(vcd.edges("y_step", stepFrom, stepTo), move.ySteps);
    EXPECT_EQ(vcd.levelsOf("x_dir").back(), move.xCw ? '1' : '0');
    EXPECT_EQ(vcd.levelsOf("y_dir").back(), move.yCw ? '1' : '0');
    EXPECT_NE(vcd.header.at("$comment").find(move.inverted ? "STEP lines inverted (--invert-step)" : "STEP as sent"),
              std::string::npos);
    EXPECT_NE(vcd.closingComment.find("every word and status byte kept"), std::string::npos) << vcd.closingComment;
    // One level from start to end: the wire began at 0, with no x before it, and never rose, so
    // the buffer kept up even with the move of 1000 by 1000 steps.
    EXPECT_EQ(vcd.levelsOf("words_lost"), "0");
}

INSTANTIATE_TEST_SUITE_P(Wirings, RecordedWindowMove,
                         ::testing::Values(WindowMove{"AsSent", false, 5, 3, true, false},
                                           WindowMove{"StepInverted", true, 4, 6, false, true},
                                           // At the fastest speed (a reset's), on a clock far faster than real.
                                           WindowMove{"ThousandByThousand", false, 1000, 1000, true, true}),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
