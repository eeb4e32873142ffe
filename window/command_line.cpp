#include "window/command_line.h"

#include <string_view>

#ifndef TREVASK_VERSION
#error "TREVASK_VERSION must be defined by the build"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: trevask [OPTION]...\n"
    "Exercise a two-axis stepper table wired to a PC parallel port.\n"
    "\n"
    "  --simulate     drive a simulated table at every port address, whatever\n"
    "                 ports this machine has: a dry run with the motors connected\n"
    "  --invert-step  send the STEP lines inverted, for drivers that step as the\n"
    "                 pin rises (pin to STEP+, STEP- to ground); DIR is as sent\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "In the window, Esc stops a move. Wiring and port access: man trevask\n";

} // namespace

std::string versionText() { return std::string("trevask ") + TREVASK_VERSION; }

CommandLine parseCommandLine(int argc, const char *const argv[]) {
    CommandLine result;
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i] != nullptr ? argv[i] : "";
        if (word == "--help") {
            help = true;
        } else if (word == "--version") {
            version = true;
        } else if (word == "--simulate") {
            result.simulate = true;
        } else if (word == "--invert-step") {
            result.invertStep = true;
        } else if (word == "--") {
            // The end of the options, and no operand may follow: the program
            // takes none.
            if (i + 1 < argc) {
                const std::string_view operand = argv[i + 1] != nullptr ? argv[i + 1] : "";
                result.action = CommandLine::Action::exit;
                result.err = "trevask: extra operand '" + std::string(operand) + "'\nTry 'trevask --help'.\n";
                result.exitCode = 2;
                return result;
            }
        } else {
            result.action = CommandLine::Action::exit;
            result.err = "trevask: unknown option '" + std::string(word) + "'\nTry 'trevask --help'.\n";
            result.exitCode = 2;
            return result;
        }
    }
    if (help) {
        result.action = CommandLine::Action::exit;
        result.out = kUsage;
    } else if (version) {
        result.action = CommandLine::Action::exit;
        result.out = versionText() + "\n";
    }
    return result;
}
