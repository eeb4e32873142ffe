#include "window/command_line.h"

#include "controller/port_io.h"
#include "window/shown_word.h"

#include <charconv>
#include <string_view>
#include <system_error>

#ifndef TREVASK_VERSION
#error "TREVASK_VERSION must be defined by the build"
#endif

namespace {

constexpr std::string_view kUsage = "Usage: trevask [OPTION]...\n"
                                    "Exercise a two-axis stepper table wired to a PC parallel port.\n"
                                    "\n"
                                    "  --simulate     drive a simulated table at every port address, whatever\n"
                                    "                 ports this machine has: a dry run with the motors connected\n"
                                    "  --invert-step  send the STEP lines inverted, for drivers that step as the\n"
                                    "                 pin rises (pin to STEP+, STEP- to ground); DIR is as sent\n"
                                    "  --port ADDRESS start on the port at ADDRESS, in hex as the Port setting\n"
                                    "                 menu writes it (378, D010, 0xD010), or on /dev/parportN\n"
                                    "  --record FILE  write every word the port is given, and every status byte\n"
                                    "                 read, to FILE as a VCD (PulseView, GTKWave, sigrok-cli);\n"
                                    "                 a FIFO's reader must be started first\n"
                                    "  --stop-on PIN[:low|high]\n"
                                    "                 stop a move while status pin PIN (10, 11, 12, 13 or 15)\n"
                                    "                 is at that level; high if not given, which is what a\n"
                                    "                 normally-closed switch to ground, an open switch and a\n"
                                    "                 broken wire give\n"
                                    "  --check-loopback  check the port with a loopback plug (pins 2-6 to 15, 13,\n"
                                    "                 12, 10, 11; motor drivers unplugged), print what each line\n"
                                    "                 did and exit: 0 when every line answers, 1 otherwise\n"
                                    "  --help         show this help and exit\n"
                                    "  --version      show the version and exit\n"
                                    "\n"
                                    "In the window, Esc stops a move. Wiring and port access: man trevask\n";

constexpr std::string_view kDevicePrefix = "/dev/parport";

// Digits only, no space: std::from_chars over the whole word (an unsigned
// Number takes no sign either).
template <typename Number>
bool wholeNumber(std::string_view digits, int base, Number &value) {
    if (digits.empty()) return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return ec == std::errc{} && end == digits.data() + digits.size();
}

// `word` as --port takes it; false for anything else.
bool parsePortWord(std::string_view word, PortOption &option) {
    if (word.substr(0, kDevicePrefix.size()) == kDevicePrefix) {
        unsigned number = 0; // unsigned: no sign is taken
        if (!wholeNumber(word.substr(kDevicePrefix.size()), 10, number) || number > 9999) return false;
        option.deviceNumber = static_cast<int>(number);
        option.asked = std::string(word);
        return true;
    }
    std::string_view digits = word;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    unsigned value = 0;
    if (digits.size() > 4 || !wholeNumber(digits, 16, value)) return false;
    option.address = static_cast<std::uint16_t>(value);
    option.asked = port::addressText(option.address);
    return true;
}

// `word` as --stop-on takes it: PIN or PIN:LEVEL; false for anything else.
bool parseStopWord(std::string_view word, StopInput &stop) {
    const std::size_t colon = word.find(':');
    unsigned pin = 0;
    if (!wholeNumber(word.substr(0, colon), 10, pin) || pin > 99 || !isStopPin(static_cast<int>(pin))) return false;
    // See kDefaultStopLevel: the level that also stops on a broken wire.
    PinLevel level = kDefaultStopLevel;
    if (colon != std::string_view::npos) {
        const std::string_view name = word.substr(colon + 1);
        if (name == "low")
            level = PinLevel::low;
        else if (name == "high")
            level = PinLevel::high;
        else
            return false;
    }
    stop = StopInput{static_cast<int>(pin), level};
    return true;
}

// A word of the command line inside a refusal: quoted, its control
// characters escaped and a long word cut (window/presenter.h), so that
// nothing typed or pasted reaches the terminal as a command of its own.
std::string quoted(std::string_view word) { return "'" + shownWord(word) + "'"; }

CommandLine usageError(const std::string &words) {
    CommandLine result;
    result.action = CommandLine::Action::exit;
    result.err = "trevask: " + words + "\nTry 'trevask --help'.\n";
    result.exitCode = 2;
    return result;
}

} // namespace

std::optional<std::uint16_t> portOptionBase(const PortOption &option, const std::vector<ParportDevice> &kernelPorts) {
    if (option.deviceNumber < 0) {
        if (port::isKnownBase(option.address) || kernelPortAt(kernelPorts, option.address) != nullptr)
            return option.address;
        return std::nullopt;
    }
    for (const ParportDevice &device : kernelPorts)
        if (device.number == option.deviceNumber && kernelPortAt(kernelPorts, device.base) != nullptr)
            return device.base;
    return std::nullopt;
}

std::string versionText() { return std::string("trevask ") + TREVASK_VERSION; }

namespace {

// The value of the option `word` (--port or --record), glued on after '='
// or in the next word, which `i` then passes. A next word that begins with
// '-' is taken for an option the user meant, not for the value: `--record
// --simulate` must not record into a file named "--simulate" and start on
// the real port. Glued on, a value is taken as written. `what` names the
// value in the refusal, `hint` ends it.
std::optional<std::string_view> optionValue(std::string_view option, std::string_view word, int argc,
                                            const char *const argv[], int &i, const char *what, std::string &refusal) {
    if (word.size() > option.size()) return word.substr(option.size() + 1);
    const std::string needs = "option '" + std::string(option) + "' needs " + what;
    if (i + 1 >= argc) {
        refusal = needs;
        return std::nullopt;
    }
    const std::string_view next = argv[i + 1] != nullptr ? argv[i + 1] : "";
    if (!next.empty() && next[0] == '-') {
        refusal = needs + ", not " + quoted(next);
        if (option == "--record") refusal += " (name a file that begins with '-' as ./" + shownWord(next) + ")";
        return std::nullopt;
    }
    ++i;
    return next;
}

} // namespace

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
        } else if (word == "--check-loopback") {
            result.checkLoopback = true;
        } else if (word == "--port" || word.substr(0, 7) == "--port=") {
            std::string refusal;
            const std::optional<std::string_view> value =
                optionValue("--port", word, argc, argv, i, "an address", refusal);
            if (!value) return usageError(refusal);
            PortOption option;
            option.given = true;
            if (!parsePortWord(*value, option))
                return usageError("--port: " + quoted(*value) +
                                  " is neither a port address in hex (D010, 0xD010) nor /dev/parportN");
            result.port = option;
        } else if (word == "--record" || word.substr(0, 9) == "--record=") {
            std::string refusal;
            const std::optional<std::string_view> value =
                optionValue("--record", word, argc, argv, i, "a file", refusal);
            if (!value) return usageError(refusal);
            if (value->empty()) return usageError("option '--record' needs a file");
            result.recordPath = std::string(*value);
        } else if (word == "--stop-on" || word.substr(0, 10) == "--stop-on=") {
            std::string refusal;
            const std::optional<std::string_view> value =
                optionValue("--stop-on", word, argc, argv, i, "a status pin", refusal);
            if (!value) return usageError(refusal);
            if (!parseStopWord(*value, result.stopOn))
                return usageError("--stop-on: " + quoted(*value) +
                                  " is no stop input: give a status pin, 10, 11, 12, 13 or 15, alone or with "
                                  ":low or :high (PIN alone stops at high)");
        } else if (word == "--") {
            // The end of the options, and no operand may follow: the program
            // takes none.
            if (i + 1 < argc) {
                const std::string_view operand = argv[i + 1] != nullptr ? argv[i + 1] : "";
                result.action = CommandLine::Action::exit;
                result.err = "trevask: extra operand " + quoted(operand) + "\nTry 'trevask --help'.\n";
                result.exitCode = 2;
                return result;
            }
        } else {
            result.action = CommandLine::Action::exit;
            result.err = "trevask: unknown option " + quoted(word) + "\nTry 'trevask --help'.\n";
            result.exitCode = 2;
            return result;
        }
    }
    // The check writes its patterns and exits: there is no move to record.
    if (!help && !version && result.checkLoopback && !result.recordPath.empty())
        return usageError("--record cannot be used with --check-loopback");
    if (help) {
        result.action = CommandLine::Action::exit;
        result.out = kUsage;
    } else if (version) {
        result.action = CommandLine::Action::exit;
        result.out = versionText() + "\n";
    }
    return result;
}
