#pragma once
// The cases the probe runs inside the emulated PC against the real kernel
// driver and the real port instructions, each judged by what the hardware
// registers hold afterwards, read through a channel other than the backend's.
//
// Thread safety: the table is built once; each case runs in its own process.

#include "tests/vm/guest_io.h"
#include "tests/vm/probe_check.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the emulated PC was built with, as the host's test command chose it.
struct ProbeSetup {
    // Ports the kernel driver was told about, in the order given: the k-th
    // one becomes /dev/parport<k>.
    std::vector<std::uint16_t> kernelBases;
    // Emulated ports the kernel driver was not told about.
    std::vector<std::uint16_t> otherBases;
    // The recorded move's words (see move_words.h).
    std::string wordsPath;
    // The second machine: ports at cards' addresses, which the kernel found
    // by itself (ACPI PnP) in an order of its own; none at the four bases.
    std::vector<std::uint16_t> cardBases;
    // The third machine: no parallel port at all; the known bases to try.
    std::vector<std::uint16_t> absentBases;
    // The third machine: no parallel port, and the kernel's USB printer
    // adapters ("/dev/usb/lp0"), with parport_pc and ppdev loaded.
    std::vector<std::string> usbPrinterAdapters;
};

struct ProbeCase {
    std::string name;
    guest::Identity who;
    std::function<void(Check &)> run;
};

std::vector<ProbeCase> probeCases(const ProbeSetup &setup);
// The cases of the machine with cards' ports (setup.cardBases).
std::vector<ProbeCase> cardCases(const ProbeSetup &setup);
// The cases of the machine without a port (setup.absentBases).
std::vector<ProbeCase> absentPortCases(const ProbeSetup &setup);

// The cases of the machine with only a USB printer adapter
// (setup.usbPrinterAdapters).
std::vector<ProbeCase> usbPrinterCases(const ProbeSetup &setup);

// Case startup.file-capability execs a copy of the probe that carries
// cap_sys_rawio+ep on its file, as a plain user, with this option first and
// the probe's own options after it; the copy then runs this, the start-up
// step as the program meets it, and exits 0 if every check passed.
inline constexpr const char *kFileCapabilityOption = "--startup-with-file-capability";
inline constexpr const char *kFileCapabilityCase = "startup.file-capability";
void startupWithFileCapability(Check &check, const ProbeSetup &setup);

// A child's side of the grant cases: the probe, exec'd by a case after its
// fork, with this option first and a list of bases after it, tries an inb at
// each register of each base (a fault caught, not fatal) and exits with bit k
// set where any register of the k-th base could be read: 0 when the child
// holds no port. kHoldsPortsFailed when it cannot tell.
inline constexpr const char *kHoldsPortsOption = "--holds-ports";
inline constexpr int kHoldsPortsFailed = 100;
int holdsPortsExitCode(const std::string &bases);
