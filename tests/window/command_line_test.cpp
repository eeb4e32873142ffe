// The command line's decisions, argv in: what runs, what is printed where,
// and the exit status.

#include "window/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

// Feeds argument lists to the command line parser and compares the decision it returns: whether to
// run, the options taken, the exit status and the exact texts for stdout and stderr. The cases
// reach the parser through one helper, which puts the program name first and a null pointer last
// and leaves that null out of the count, so `--port 278` arrives as argc 3. The tests are mostly
// tables of rows walked by a loop, with small builders for the expected refusals. The reset's
// choice of base is tested apart from parsing, on port options and kernel port lists made by hand.
CommandLine parse(std::initializer_list<const char *> words) {
    std::vector<const char *> argv{"trevask"};
    argv.insert(argv.end(), words);
    argv.push_back(nullptr);
    return parseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
}

// The word goes in as it should appear on the terminal: a row whose argument holds control
// characters passes the escaped form, and a long word is passed already cut.
std::string refusal(const std::string &word) {
    return "trevask: unknown option '" + word + "'\nTry 'trevask --help'.\n";
}

// Kept apart from refusal() because the same word is named differently by its place: `--simulated`
// before `--` is an unknown option, while even `--simulate` after it is an operand.
std::string extraOperand(const std::string &word) {
    return "trevask: extra operand '" + word + "'\nTry 'trevask --help'.\n";
}

// The arrays behind `words` live as long as the table only because each row is brace-initialized
// in place. A Row copied out of the table, or built through a constructor taking the list, could
// be left pointing at a dead array.
struct Row {
    const char *name;
    std::initializer_list<const char *> words;
    bool runs;
    // This and invertStep are compared only in rows that run; in the others the value has no
    // effect on the result.
    bool simulate;
    bool invertStep;
    int exitCode;    // when it does not run
    // Compared in every row, so a run, --help and --version must each leave stderr empty.
    std::string err; // exactly, on stderr
};

// The rows fix an order of precedence: an unknown option or an extra operand beats --help, and
// --help beats a run option. Of several bad words the first is named, so `-x -- y` complains of
// `-x` and not of `y`.
TEST(CommandLine, DecidesWhatRunsAndWhatIsSaid) {
    // Rows with control characters expect them spelled out in the message: the escape byte as \e,
    // the bell as \x07, a newline as \n. Printed raw, they could change the terminal's title,
    // clear its screen or break the line.
    const Row rows[] = {
        {"no options", {}, true, false, false, 0, ""},
        {"simulate", {"--simulate"}, true, true, false, 0, ""},
        {"simulate twice", {"--simulate", "--simulate"}, true, true, false, 0, ""},
        {"invert-step", {"--invert-step"}, true, false, true, 0, ""},
        {"both run options", {"--invert-step", "--simulate"}, true, true, true, 0, ""},
        {"invert with a value", {"--invert-step=1"}, false, false, false, 2, refusal("--invert-step=1")},
        {"help", {"--help"}, false, false, false, 0, ""},
        {"version", {"--version"}, false, false, false, 0, ""},
        {"help wins over a run option", {"--simulate", "--help"}, false, true, false, 0, ""},
        // Qt's own options are not ours.
        {"Qt's -reverse", {"-reverse"}, false, false, false, 2, refusal("-reverse")},
        {"Qt's -platform", {"-platform", "offscreen"}, false, false, false, 2, refusal("-platform")},
        {"a single dash", {"-help"}, false, false, false, 2, refusal("-help")},
        {"a value glued on", {"--simulate=yes"}, false, false, false, 2, refusal("--simulate=yes")},
        {"a near miss", {"--simulated"}, false, false, false, 2, refusal("--simulated")},
        {"a word", {"378"}, false, false, false, 2, refusal("378")},
        {"an empty word", {""}, false, false, false, 2, refusal("")},
        // `--` ends the options, and the program takes no operands.
        {"the end of the options", {"--"}, true, false, false, 0, ""},
        {"run options, then the end", {"--simulate", "--invert-step", "--"}, true, true, true, 0, ""},
        {"version, then the end", {"--version", "--"}, false, false, false, 0, ""},
        {"a word after the end", {"--", "378"}, false, false, false, 2, extraOperand("378")},
        {"an option after the end is an operand",
         {"--", "--simulate"},
         false,
         false,
         false,
         2,
         extraOperand("--simulate")},
        {"the end twice", {"--", "--"}, false, false, false, 2, extraOperand("--")},
        {"an empty operand", {"--", ""}, false, false, false, 2, extraOperand("")},
        {"the first operand is named", {"--", "a", "b"}, false, false, false, 2, extraOperand("a")},
        {"an operand after help: nothing is printed but the refusal",
         {"--help", "--", "x"},
         false,
         false,
         false,
         2,
         extraOperand("x")},
        {"an unknown option before the end is named first", {"-x", "--", "y"}, false, false, false, 2, refusal("-x")},
        {"unknown after help: nothing is printed but the refusal",
         {"--help", "-x"},
         false,
         false,
         false,
         2,
         refusal("-x")},
        {"the first unknown is named", {"--simulate", "-a", "-b"}, false, true, false, 2, refusal("-a")},
        {"a terminal's escape, shown escaped",
         {"-\x1b]0;owned\x07\x1b[2J"},
         false,
         false,
         false,
         2,
         refusal("-\\e]0;owned\\x07\\e[2J")},
        {"a newline, shown escaped", {"--", "a\nb"}, false, false, false, 2, extraOperand("a\\nb")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const CommandLine decision = parse(row.words);
        // Compares two booleans, so one expectation covers both directions: a row that should run
        // but exits fails here, and so does the reverse.
        EXPECT_EQ(decision.action == CommandLine::Action::run, row.runs);
        if (row.runs) {
            EXPECT_EQ(decision.simulate, row.simulate);
            EXPECT_EQ(decision.invertStep, row.invertStep);
            // A run prints nothing itself before the window starts; only an exit may carry text
            // for stdout.
            EXPECT_EQ(decision.out, "");
        } else {
            EXPECT_EQ(decision.exitCode, row.exitCode);
        }
        EXPECT_EQ(decision.err, row.err);
        // Status 2 marks a refusal. --help and --version also do not run, but exit with 0 and do
        // have output, which the next test looks at.
        if (row.exitCode == 2) {
            EXPECT_EQ(decision.out, "") << "a refusal prints nothing on stdout";
        }
    }
}

// --port and --stop-on are missing from the list of options here because their own tests look for
// them in the help.
TEST(CommandLine, HelpListsEveryOptionAndVersionNamesTheProgram) {
    const CommandLine help = parse({"--help"});
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this line; anything else gives npos.
    EXPECT_EQ(help.out.rfind("Usage: trevask [OPTION]...\n", 0), 0u) << help.out;
    for (const char *option :
         {"--simulate", "--invert-step", "--record FILE", "--check-loopback", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_NE(help.out.find("Esc stops"), std::string::npos);

    const CommandLine version = parse({"--version"});
    EXPECT_EQ(version.out, versionText() + "\n");
    EXPECT_EQ(versionText().rfind("trevask ", 0), 0u);
    // The prefix alone would satisfy the check above, so this one asks for at least one character
    // after the name and space.
    EXPECT_GT(versionText().size(), std::string("trevask ").size());
}

// --check-loopback runs the check in place of the window, on the port
// --simulate and --port choose; it records nothing, so --record is refused
// with it in either order, and --help still wins.
TEST(CommandLine, CheckLoopbackRunsWithThePortOptionsButNoRecord) {
    // The reference for the last check of this test: the help text as printed when nothing else on
    // the line conflicts.
    const CommandLine plain = parse({"--help", "--simulate"});
    EXPECT_FALSE(parse({"--simulate"}).checkLoopback);
    // The port's word stands first and has no 0x, so this also shows that 278 is read as hex (632
    // in decimal) and that the options are kept together whatever their order.
    const CommandLine check = parse({"--port", "278", "--check-loopback", "--simulate"});
    EXPECT_EQ(check.action, CommandLine::Action::run);
    EXPECT_TRUE(check.checkLoopback);
    EXPECT_TRUE(check.simulate);
    EXPECT_EQ(check.port.address, 0x278);
    // Each inner list spells out its type because a nested brace list alone gives the loop nothing
    // to deduce from. The two rows also cover both forms of --record, separate and glued on.
    for (std::initializer_list<const char *> words :
         {std::initializer_list<const char *>{"--check-loopback", "--record", "a.vcd"},
          std::initializer_list<const char *>{"--record=a.vcd", "--check-loopback"}}) {
        const CommandLine refused = parse(words);
        EXPECT_EQ(refused.action, CommandLine::Action::exit);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.err, "trevask: --record cannot be used with --check-loopback\nTry 'trevask --help'.\n");
    }
    // The pair refused above becomes plain help once --help is added, even as the last word. So
    // the conflict may be reported only after the whole line has been read, unlike an unknown
    // option, which is refused in spite of --help.
    EXPECT_EQ(parse({"--check-loopback", "--record", "a.vcd", "--help"}).out, plain.out);
}

// --port's word: hex as the menu writes it (0x optional, either case), or
// the kernel's device; the check against the kernel's ports comes after.
TEST(CommandLine, PortTakesAnAddressOrADevice) {
    // `address` is an int, wider than the 16-bit base, so that -1 can mean "none" without
    // colliding with any real base such as 0xFFFF.
    struct PortRow {
        const char *name;
        std::initializer_list<const char *> words;
        int address;      // -1: a device was named
        int deviceNumber; // -1: an address
        // The port as later messages can name it: an address is normalized to 0x and capitals, so
        // `3bc` becomes 0x3BC, while a device path stays as typed.
        std::string asked;
    };
    const PortRow accepted[] = {
        {"as the menu", {"--port", "D010"}, 0xD010, -1, "0xD010"},
        {"with 0x", {"--port", "0xd010"}, 0xD010, -1, "0xD010"},
        {"with 0X", {"--port", "0XE800"}, 0xE800, -1, "0xE800"},
        {"a classic base", {"--port", "3bc"}, 0x3BC, -1, "0x3BC"},
        {"glued on", {"--port=278"}, 0x278, -1, "0x278"},
        {"a device", {"--port", "/dev/parport2"}, -1, 2, "/dev/parport2"},
        {"the last one given", {"--port", "378", "--port", "D010", "--simulate"}, 0xD010, -1, "0xD010"},
    };
    for (const PortRow &row : accepted) {
        SCOPED_TRACE(row.name);
        const CommandLine decision = parse(row.words);
        // An ASSERT, since the port fields mean nothing after a refusal; it ends the test at the
        // first such row and prints the parser's own message.
        ASSERT_EQ(decision.action, CommandLine::Action::run) << decision.err;
        EXPECT_TRUE(decision.port.given);
        if (row.address >= 0) {
            EXPECT_EQ(decision.port.address, row.address);
        }
        // Checked for addresses too: they must leave the device number at -1, or the option would
        // name two ports at once.
        EXPECT_EQ(decision.port.deviceNumber, row.deviceNumber);
        EXPECT_EQ(decision.port.asked, row.asked);
    }
    EXPECT_FALSE(parse({"--simulate"}).port.given);

    const auto notAPortWord = [](const std::string &word) {
        return "trevask: --port: '" + word +
               "' is neither a port address in hex (D010, 0xD010) nor /dev/parportN\n"
               "Try 'trevask --help'.\n";
    };
    struct Refused {
        std::initializer_list<const char *> words;
        std::string err;
    };
    // A separate word that begins with '-' counts as a forgotten address, whereas the same word
    // after `=` is judged as an address and fails as one. An empty word is likewise present but
    // wrong, not missing.
    const Refused refused[] = {
        {{"--port"}, "trevask: option '--port' needs an address\nTry 'trevask --help'.\n"},
        {{"--port", "D0100"}, notAPortWord("D0100")}, // past 16 bits
        {{"--port", "0x"}, notAPortWord("0x")},
        {{"--port", "-378"}, "trevask: option '--port' needs an address, not '-378'\nTry 'trevask --help'.\n"},
        {{"--port", "--simulate"},
         "trevask: option '--port' needs an address, not '--simulate'\nTry 'trevask --help'.\n"},
        {{"--port=-378"}, notAPortWord("-378")}, // glued on, taken as written
        {{"--port", "\x1b[31m"}, notAPortWord("\\e[31m")},
        {{"--port", "378h"}, notAPortWord("378h")},
        {{"--port", " 378"}, notAPortWord(" 378")},
        {{"--port", ""}, notAPortWord("")},
        {{"--port="}, notAPortWord("")},
        {{"--port", "/dev/parport"}, notAPortWord("/dev/parport")},
        {{"--port", "/dev/parport-1"}, notAPortWord("/dev/parport-1")},
        {{"--port", "/dev/usb/lp0"}, notAPortWord("/dev/usb/lp0")},
        {{"--portal"}, refusal("--portal")},
    };
    for (const Refused &row : refused) {
        const CommandLine decision = parse(row.words);
        EXPECT_EQ(decision.action, CommandLine::Action::exit);
        EXPECT_EQ(decision.exitCode, 2);
        EXPECT_EQ(decision.err, row.err);
        EXPECT_EQ(decision.out, "");
    }
    EXPECT_NE(parse({"--help"}).out.find("--port ADDRESS"), std::string::npos);
}

// Which base the reset takes from --port, against the kernel's ports as
// they were at start.
TEST(CommandLine, PortBaseIsOneOfTheFourOrOneTheKernelDrives) {
    // Two entries are traps: 0xC011 leaves a remainder of 1 when divided by 4, and the last port
    // has address 0, meaning none is known. Being listed by the kernel must not be enough to make
    // either usable.
    const std::vector<ParportDevice> kernel = {{0, 0x3010, "/dev/parport0"}, {1, 0xE800, "/dev/parport1"},
                                               {2, 0xD010, "/dev/parport2"}, {3, 0xC011, "/dev/parport3"},
                                               {4, 0x378, "/dev/parport4"},  {5, 0, "/dev/parport5"}};
    // Sets only one of the two ways to name a port and leaves the other at its default, as the
    // parser does.
    const auto address = [](std::uint16_t base) {
        PortOption option;
        option.given = true;
        option.address = base;
        return option;
    };
    const auto device = [](int number) {
        PortOption option;
        option.given = true;
        option.deviceNumber = number;
        return option;
    };
    // Each row carries its own kernel list, since the same address can be accepted with one list
    // and refused with another: 0xD010 needs its entry, 0x268 does not. An empty `base` means the
    // option is refused.
    struct BaseRow {
        const char *name;
        PortOption option;
        std::vector<ParportDevice> kernel;
        std::optional<std::uint16_t> base;
    };
    // The "base 0" row uses the full list on purpose: its last entry also has address 0, so a
    // plain search of the list would find a match and accept it.
    const BaseRow rows[] = {
        {"a card's base", address(0xD010), kernel, 0xD010},
        {"one of the four, no kernel port", address(0x268), {}, 0x268},
        {"one of the four the kernel drives", address(0x378), kernel, 0x378},
        {"next to a card", address(0xD011), kernel, std::nullopt},
        {"a card the kernel does not list", address(0xD010), {}, std::nullopt},
        {"listed, but not 4-aligned", address(0xC011), kernel, std::nullopt},
        {"in the legacy range", address(0x370), {{0, 0x370, "/dev/parport0"}}, std::nullopt},
        {"base 0", address(0), kernel, std::nullopt},
        {"a card's device", device(2), kernel, 0xD010},
        {"a device at one of the four", device(4), kernel, 0x378},
        {"a device the kernel does not list", device(7), kernel, std::nullopt},
        {"a device without an address", device(5), kernel, std::nullopt},
        {"a device at a base never driven", device(3), kernel, std::nullopt},
    };
    for (const BaseRow &row : rows) EXPECT_EQ(portOptionBase(row.option, row.kernel), row.base) << row.name;
}

// --record's file as given, with any other option; never an empty name.
TEST(CommandLine, RecordTakesAFile) {
    struct RecordRow {
        const char *name;
        std::initializer_list<const char *> words;
        std::string path; // "" when refused
        std::string err;
    };
    const std::string needsFile = "trevask: option '--record' needs a file\nTry 'trevask --help'.\n";
    // The hint puts ./ before the name, so `-x.vcd` is suggested as ./-x.vcd, which no longer
    // looks like an option. Both arguments are given in escaped form.
    const auto notAFile = [](const std::string &shown, const std::string &asPath) {
        return "trevask: option '--record' needs a file, not '" + shown + "' (name a file that begins with '-' as ./" +
               asPath + ")\nTry 'trevask --help'.\n";
    };
    // The path is kept byte for byte, newline included; only the message escapes. A leading '-' is
    // refused just for a separate word, so that `--record --simulate` does not write a file called
    // --simulate.
    const RecordRow rows[] = {
        {"separate", {"--record", "move.vcd"}, "move.vcd", ""},
        {"glued on", {"--record=/tmp/a b.vcd"}, "/tmp/a b.vcd", ""},
        {"before another option", {"--record", "--simulate"}, "", notAFile("--simulate", "--simulate")},
        {"before a dash", {"--record", "-"}, "", notAFile("-", "-")},
        {"before a word with a dash", {"--record", "-x.vcd", "--simulate"}, "", notAFile("-x.vcd", "-x.vcd")},
        {"a dashed name as a path", {"--record", "./--simulate", "--simulate"}, "./--simulate", ""},
        {"a dashed name glued on", {"--record=--simulate"}, "--simulate", ""},
        {"after another option", {"--simulate", "--record", "move.vcd"}, "move.vcd", ""},
        {"a name with a newline", {"--record", "a\nb.vcd"}, "a\nb.vcd", ""},
        {"an escape before", {"--record", "-\x1b]0;x\x07"}, "", notAFile("-\\e]0;x\\x07", "-\\e]0;x\\x07")},
        {"last word", {"--record"}, "", needsFile},
        {"empty", {"--record="}, "", needsFile},
        {"empty separate", {"--record", ""}, "", needsFile},
    };
    for (const RecordRow &row : rows) {
        const CommandLine line = parse(row.words);
        // Checked in refused rows as well: a refusal must leave no path behind.
        EXPECT_EQ(line.recordPath, row.path) << row.name;
        EXPECT_EQ(line.err, row.err) << row.name;
        EXPECT_EQ(line.action == CommandLine::Action::run, row.err.empty()) << row.name;
    }
}

// --stop-on takes exactly the five status pins, alone (stopping at high, the
// level an open switch or a broken wire gives) or with :low or :high; any
// other word is refused saying what is allowed, and a next word that is an
// option is taken for one.
TEST(CommandLine, StopOnTakesTheFiveStatusPinsAtEitherLevel) {
    const std::string allowed = " is no stop input: give a status pin, 10, 11, 12, 13 or 15, alone or with :low "
                                "or :high (PIN alone stops at high)\nTry 'trevask --help'.\n";
    // `allowed` starts with a space because it follows the closing quote directly.
    auto notAnInput = [&](const std::string &word) { return "trevask: --stop-on: '" + word + "'" + allowed; };
    const std::string needsPin = "trevask: option '--stop-on' needs a status pin\nTry 'trevask --help'.\n";
    struct StopRow {
        const char *name;
        std::initializer_list<const char *> words;
        int pin; // 0: none
        PinLevel level;
        std::string err;
    };
    // The match is exact: no sign, space, capitals or signal names, and a colon must be followed
    // by a level. When the option is repeated the last one replaces pin and level together, so
    // `10` and then `15:low` gives 15 at low.
    const StopRow rows[] = {
        {"not given", {}, 0, PinLevel::high, ""},
        {"pin 10 alone", {"--stop-on", "10"}, 10, PinLevel::high, ""},
        {"pin 11 low", {"--stop-on", "11:low"}, 11, PinLevel::low, ""},
        {"pin 12 high", {"--stop-on", "12:high"}, 12, PinLevel::high, ""},
        {"pin 13 glued on", {"--stop-on=13:low"}, 13, PinLevel::low, ""},
        {"pin 15", {"--stop-on", "15"}, 15, PinLevel::high, ""},
        {"the last one given", {"--stop-on", "10", "--stop-on", "15:low"}, 15, PinLevel::low, ""},
        {"pin 14, an output", {"--stop-on", "14"}, 0, PinLevel::high, notAnInput("14")},
        {"pin 2, a data line", {"--stop-on", "2"}, 0, PinLevel::high, notAnInput("2")},
        {"pin 0", {"--stop-on", "0"}, 0, PinLevel::high, notAnInput("0")},
        {"a signed pin", {"--stop-on", "+10"}, 0, PinLevel::high, notAnInput("+10")},
        {"a level sideways", {"--stop-on", "10:sideways"}, 0, PinLevel::high, notAnInput("10:sideways")},
        {"a level in capitals", {"--stop-on", "10:LOW"}, 0, PinLevel::high, notAnInput("10:LOW")},
        {"no level after the colon", {"--stop-on", "10:"}, 0, PinLevel::high, notAnInput("10:")},
        {"a level alone", {"--stop-on", ":low"}, 0, PinLevel::high, notAnInput(":low")},
        {"a name", {"--stop-on", "BUSY"}, 0, PinLevel::high, notAnInput("BUSY")},
        {"a space inside", {"--stop-on", "10 :low"}, 0, PinLevel::high, notAnInput("10 :low")},
        {"empty glued on", {"--stop-on="}, 0, PinLevel::high, notAnInput("")},
        {"last word", {"--stop-on"}, 0, PinLevel::high, needsPin},
        {"an option next",
         {"--stop-on", "--simulate"},
         0,
         PinLevel::high,
         "trevask: option '--stop-on' needs a status pin, not '--simulate'\nTry 'trevask --help'.\n"},
    };
    for (const StopRow &row : rows) {
        const CommandLine line = parse(row.words);
        EXPECT_EQ(line.err, row.err) << row.name;
        EXPECT_EQ(line.action == CommandLine::Action::run, row.err.empty()) << row.name;
        if (!row.err.empty()) {
            EXPECT_EQ(line.exitCode, 2) << row.name;
            // After a refusal the stop input is not looked at, so the pin and level in those rows
            // are only fillers.
            continue;
        }
        EXPECT_EQ(line.stopOn.pin, row.pin) << row.name;
        // Without a pin there is nothing to stop on, and the level is left unchecked.
        if (row.pin != 0) {
            EXPECT_EQ(line.stopOn.level, row.level) << row.name;
        }
    }
    // The help names the option, its pins and the level taken when none is given.
    const std::string help = parse({"--help"}).out;
    EXPECT_NE(help.find("--stop-on PIN[:low|high]"), std::string::npos) << help;
    EXPECT_NE(help.find("10, 11, 12, 13 or 15"), std::string::npos) << help;
    EXPECT_NE(help.find("high if not given"), std::string::npos) << help;
}

// A word of any length is echoed at a length a terminal line holds.
TEST(CommandLine, ALongWordIsEchoedCut) {
    // 10,001 characters, of which the message shows the first 64, the dash and 63 x's, followed by
    // three dots.
    const std::string word = "-" + std::string(10'000, 'x');
    const CommandLine line = parse({word.c_str()});
    EXPECT_EQ(line.err, refusal("-" + std::string(63, 'x') + "..."));
    const std::string port = std::string(10'000, '3');
    // Only a bound, to show that --port's own message cuts the word too: with 64 characters and
    // the dots it comes to 175, uncut to more than 10,000.
    EXPECT_LT(parse({"--port", port.c_str()}).err.size(), 200u);
}

// Calls the parser directly, because the helper always supplies a program name. The array holds
// just the null, so a parser that skips the name without comparing with argc would read past its
// end.
TEST(CommandLine, NoArgumentsAtAllIsARun) {
    // A program may be started with an empty argv (argc 0).
    const char *none[] = {nullptr};
    EXPECT_EQ(parseCommandLine(0, none).action, CommandLine::Action::run);
}

} // namespace
