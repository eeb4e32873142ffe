// The command line's decisions, argv in: what runs, what is printed where,
// and the exit status.

#include "window/command_line.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

CommandLine parse(std::initializer_list<const char *> words) {
    std::vector<const char *> argv{"trevask"};
    argv.insert(argv.end(), words);
    argv.push_back(nullptr);
    return parseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
}

std::string refusal(const std::string &word) {
    return "trevask: unknown option '" + word + "'\nTry 'trevask --help'.\n";
}

std::string extraOperand(const std::string &word) {
    return "trevask: extra operand '" + word + "'\nTry 'trevask --help'.\n";
}

struct Row {
    const char *name;
    std::initializer_list<const char *> words;
    bool runs;
    bool simulate;
    bool invertStep;
    int exitCode;     // when it does not run
    std::string err;  // exactly, on stderr
};

TEST(CommandLine, DecidesWhatRunsAndWhatIsSaid) {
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
        {"an option after the end is an operand", {"--", "--simulate"}, false, false, false, 2,
         extraOperand("--simulate")},
        {"the end twice", {"--", "--"}, false, false, false, 2, extraOperand("--")},
        {"an empty operand", {"--", ""}, false, false, false, 2, extraOperand("")},
        {"the first operand is named", {"--", "a", "b"}, false, false, false, 2, extraOperand("a")},
        {"an operand after help: nothing is printed but the refusal", {"--help", "--", "x"}, false, false, false, 2,
         extraOperand("x")},
        {"an unknown option before the end is named first", {"-x", "--", "y"}, false, false, false, 2, refusal("-x")},
        {"unknown after help: nothing is printed but the refusal", {"--help", "-x"}, false, false, false, 2, refusal("-x")},
        {"the first unknown is named", {"--simulate", "-a", "-b"}, false, true, false, 2, refusal("-a")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const CommandLine decision = parse(row.words);
        EXPECT_EQ(decision.action == CommandLine::Action::run, row.runs);
        if (row.runs) {
            EXPECT_EQ(decision.simulate, row.simulate);
            EXPECT_EQ(decision.invertStep, row.invertStep);
            EXPECT_EQ(decision.out, "");
        } else {
            EXPECT_EQ(decision.exitCode, row.exitCode);
        }
        EXPECT_EQ(decision.err, row.err);
        if (row.exitCode == 2) {
            EXPECT_EQ(decision.out, "") << "a refusal prints nothing on stdout";
        }
    }
}

TEST(CommandLine, HelpListsEveryOptionAndVersionNamesTheProgram) {
    const CommandLine help = parse({"--help"});
    EXPECT_EQ(help.out.rfind("Usage: trevask [OPTION]...\n", 0), 0u) << help.out;
    for (const char *option : {"--simulate", "--invert-step", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_NE(help.out.find("Esc stops"), std::string::npos);

    const CommandLine version = parse({"--version"});
    EXPECT_EQ(version.out, versionText() + "\n");
    EXPECT_EQ(versionText().rfind("trevask ", 0), 0u);
    EXPECT_GT(versionText().size(), std::string("trevask ").size());
}

TEST(CommandLine, NoArgumentsAtAllIsARun) {
    // A program may be started with an empty argv (argc 0).
    const char *none[] = {nullptr};
    EXPECT_EQ(parseCommandLine(0, none).action, CommandLine::Action::run);
}

} // namespace
