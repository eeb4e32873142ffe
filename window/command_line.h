#pragma once
// Trevask's own command line: argv in, a decision out. Nothing here prints,
// exits or touches Qt; main() acts on the decision, and the toolkit is never
// handed the arguments (so its own options, such as -reverse, are refused
// here like any other unknown word).
//
// Options, exactly: --help, --version, --simulate, --invert-step, --port
// ADDRESS (or --port=ADDRESS), --record FILE (or --record=FILE), --stop-on
// PIN[:low|high] (or --stop-on=...; PIN one of the five status inputs, 10,
// 11, 12, 13 or 15, the level high unless given), --check-loopback (not
// with --record), and `--`,
// which ends them; the program takes no operands, so a word after `--` is
// refused as an extra operand. Anything else is refused: the first unknown
// word is named, and nothing runs. An option's value in the next word never
// begins with '-': that word is refused as an option the user meant (a file
// so named is given as ./-x, or glued on). Every word a refusal echoes is
// shown escaped and cut as shownWord() (window/presenter.h) shows it.
//
// Thread safety: pure; callable from any thread.

#include "controller/stop_input.h"
#include "ports/ppdev_port.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What `--port` asked for: a base in hex as the menu writes it, with or
// without 0x ("D010", "0xd010"), or the kernel's device ("/dev/parport2").
struct PortOption {
    bool given = false;
    std::uint16_t address = 0; // when no device was named
    int deviceNumber = -1;     // N of /dev/parportN; -1 for an address
    std::string asked;         // as the refusal names it: "0xD011", "/dev/parport5"
};

struct CommandLine {
    enum class Action {
        run,  // open the window
        exit, // print `out` and `err`, then exit with `exitCode`
    };
    Action action = Action::run;
    bool simulate = false;   // every base on a simulated table
    bool invertStep = false; // STEP lines inverted at the port
    PortOption port;         // the base the reset selects, if given
    std::string recordPath;  // --record: where the VCD goes; "" if not asked
    StopInput stopOn;        // --stop-on: the input that stops a move; none if not asked
    // --check-loopback: check the port with a loopback plug, print the
    // report and exit (0 when every line answers, 1 otherwise); no window.
    bool checkLoopback = false;
    std::string out;  // for stdout
    std::string err;  // for stderr
    int exitCode = 0; // 0 after --help or --version, 2 for a usage error
};

CommandLine parseCommandLine(int argc, const char *const argv[]);

// "trevask 0.1.0": what --version prints, without the newline.
std::string versionText();

// The base `option` selects among the ports the kernel lists (kernelPorts,
// read once at start): one of the four as it is, or a base the kernel drives
// (port::isDrivableBase, kernelPortAt); for a device, the base the kernel
// lists it at. nullopt where there is no port to be had so, which
// portOptionRefusal() (window/presenter.h) words.
std::optional<std::uint16_t> portOptionBase(const PortOption &option, const std::vector<ParportDevice> &kernelPorts);
