#pragma once
// Trevask's own command line: argv in, a decision out. Nothing here prints,
// exits or touches Qt; main() acts on the decision, and the toolkit is never
// handed the arguments (so its own options, such as -reverse, are refused
// here like any other unknown word).
//
// Options, exactly: --help, --version, --simulate, --invert-step, and `--`,
// which ends them; the program takes no operands, so a word after `--` is
// refused as an extra operand. Anything else is refused: the first unknown
// word is named, and nothing runs.
//
// Thread safety: pure; callable from any thread.

#include <string>

struct CommandLine {
    enum class Action {
        run,     // open the window
        exit,    // print `out` and `err`, then exit with `exitCode`
    };
    Action action = Action::run;
    bool simulate = false; // every base on a simulated table
    bool invertStep = false; // STEP lines inverted at the port
    std::string out;       // for stdout
    std::string err;       // for stderr
    int exitCode = 0;      // 0 after --help or --version, 2 for a usage error
};

CommandLine parseCommandLine(int argc, const char *const argv[]);

// "trevask 0.1.0": what --version prints, without the newline.
std::string versionText();
