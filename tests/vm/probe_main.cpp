// trevask_vm_probe: runs the port cases inside the emulated PC, as the
// child of its init, and stops the emulator with the verdict.
//
//   trevask_vm_probe --kernel-ports 0x378,0x278 --other-ports 0x268 --words FILE
//   trevask_vm_probe --card-ports 0x3010,0xE800,0xD010 --words FILE
//   trevask_vm_probe --absent-ports 0x378,0x3BC,0x278,0x268 --words FILE
//   trevask_vm_probe --usb-printer-adapters /dev/usb/lp0 --words FILE
//   (a copy of it: --startup-with-file-capability, then the same options;
//   a case's child: --holds-ports 0x378,0x268)
//
// Console lines, for the test on the host (tools/vm/run-emulated-pc.sh):
//   TREVASK-VM: START uptime=<s>
//   TREVASK-VM: PASS <case> | FAIL <case>: <why> | NOTE <case>: <what>
//   TREVASK-VM: SUMMARY passed=<n> failed=<n> seconds=<s>
// then the emulator exits through isa-debug-exit with kPassCode or kFailCode.
//
// It refuses to run anywhere but the emulated PC built by that test: it
// takes port permissions and changes users, which must never happen on a
// development or CI machine.

#include "tests/vm/guest_io.h"
#include "tests/vm/probe_cases.h"
#include "tests/vm/probe_check.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The emulator's exit status is (code << 1) | 1: 33 for a pass, 35 for a
// failure; neither can be mistaken for the emulator's own 0 or 1.
constexpr std::uint8_t kPassCode = 0x10;
constexpr std::uint8_t kFailCode = 0x11;

// A case that takes longer is stuck (a claim that never comes, say).
constexpr unsigned kCaseSeconds = 30;

// Set on the kernel command line by the host's test, and nowhere else.
constexpr const char *kGuestMarker = "trevask.emulated_pc=1";

std::string firstLine(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

long parentOf(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("PPid:", 0) == 0) return std::strtol(line.c_str() + 5, nullptr, 10);
    return -1;
}

// The probe runs as the child of the emulated PC's init; its copy with a
// file capability, as a grandchild of the probe (the case's process execs it);
// a port-holding check, as the child of a case or of that copy.
enum class Role { probe, fileCapabilityCopy, portCheck };

std::string whyNotInsideEmulatedPc(Role role) {
    const bool asFileCapabilityCopy = role == Role::fileCapabilityCopy;
    const std::string cmdline = " " + firstLine("/proc/cmdline") + " ";
    if (cmdline.find(std::string(" ") + kGuestMarker + " ") == std::string::npos)
        return std::string("the kernel command line lacks ") + kGuestMarker;
    if (role == Role::probe && getppid() != 1) return "not started by the emulated PC's init";
    if (role == Role::portCheck) {
        const std::string parent = "/proc/" + std::to_string(getppid());
        if (firstLine((parent + "/comm").c_str()) != std::string("trevask_vm_probe").substr(0, 15))
            return "not started by the probe";
    }
    if (asFileCapabilityCopy) {
        // A user may not read root's /proc/<pid>/exe; names and parents it may.
        const std::string parent = "/proc/" + std::to_string(getppid());
        if (firstLine((parent + "/comm").c_str()) != std::string("trevask_vm_probe").substr(0, 15) ||
            parentOf(parentOf(getppid())) != 1)
            return "not started by the probe";
    }
    const std::string vendor = firstLine("/sys/class/dmi/id/sys_vendor");
    if (vendor != "QEMU") return "the machine's vendor is '" + vendor + "', not QEMU";
    return {};
}

bool parseBases(const std::string &text, std::vector<std::uint16_t> &bases) {
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item.empty()) continue;
        char *end = nullptr;
        const unsigned long value = std::strtoul(item.c_str(), &end, 0);
        if (*end != '\0' || value == 0 || value > 0xFFFF) return false;
        bases.push_back(static_cast<std::uint16_t>(value));
    }
    return true;
}

// "/dev/usb/lp0,/dev/usb/lp1": device paths, each under /dev.
bool parseDevices(const std::string &text, std::vector<std::string> &devices) {
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item.rfind("/dev/", 0) != 0) return false;
        devices.push_back(item);
    }
    return !devices.empty();
}

std::string uptime() {
    const std::string line = firstLine("/proc/uptime");
    return line.substr(0, line.find(' '));
}

// Runs one case in its own process, so that its user, capabilities and port
// grants end with it, and a crash or hang fails that case alone.
bool runCase(const ProbeCase &probeCase) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::printf("%s FAIL %s: fork: %s\n", kLinePrefix, probeCase.name.c_str(), std::strerror(errno));
        return false;
    }
    if (child == 0) {
        alarm(kCaseSeconds);
        Check check(probeCase.name);
        if (probeCase.who.uid != 0) {
            const std::string error = guest::become(probeCase.who);
            if (!check.expect(error.empty(), "becoming " + probeCase.who.name + ": " + error)) _exit(1);
        }
        probeCase.run(check);
        std::fflush(stdout);
        _exit(check.failed() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::printf("%s PASS %s (as %s)\n", kLinePrefix, probeCase.name.c_str(), probeCase.who.name.c_str());
        return true;
    }
    std::string why = "its checks failed";
    if (WIFSIGNALED(status))
        why = WTERMSIG(status) == SIGALRM ? "stuck for " + std::to_string(kCaseSeconds) + " s"
                                          : std::string("killed by ") + strsignal(WTERMSIG(status));
    std::printf("%s FAIL %s: %s (as %s)\n", kLinePrefix, probeCase.name.c_str(), why.c_str(),
                probeCase.who.name.c_str());
    return false;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool asFileCapabilityCopy = argc > 1 && std::string(argv[1]) == kFileCapabilityOption;
    const bool asPortCheck = argc == 3 && std::string(argv[1]) == kHoldsPortsOption;
    const std::string notHere = whyNotInsideEmulatedPc(asPortCheck            ? Role::portCheck
                                                       : asFileCapabilityCopy ? Role::fileCapabilityCopy
                                                                              : Role::probe);
    if (!notHere.empty()) {
        std::fprintf(stderr,
                     "trevask_vm_probe: refusing to run: %s.\n"
                     "It only runs inside the emulated PC that tools/vm/run-emulated-pc.sh boots.\n",
                     notHere.c_str());
        return asPortCheck ? kHoldsPortsFailed : 2;
    }

    if (asPortCheck) return holdsPortsExitCode(argv[2]);

    ProbeSetup setup;
    for (int k = asFileCapabilityCopy ? 2 : 1; k + 1 < argc; k += 2) {
        const std::string option = argv[k];
        const std::string value = argv[k + 1];
        bool ok = true;
        if (option == "--kernel-ports")
            ok = parseBases(value, setup.kernelBases);
        else if (option == "--other-ports")
            ok = parseBases(value, setup.otherBases);
        else if (option == "--words")
            setup.wordsPath = value;
        else if (option == "--card-ports")
            ok = parseBases(value, setup.cardBases);
        else if (option == "--absent-ports")
            ok = parseBases(value, setup.absentBases);
        else if (option == "--usb-printer-adapters")
            ok = parseDevices(value, setup.usbPrinterAdapters);
        else
            ok = false;
        if (!ok) {
            std::printf("%s FAIL arguments: cannot use %s %s\n", kLinePrefix, option.c_str(), value.c_str());
            if (!asFileCapabilityCopy) guest::exitEmulator(kFailCode);
            return 2;
        }
    }
    if (asFileCapabilityCopy) {
        Check check(kFileCapabilityCase);
        startupWithFileCapability(check, setup);
        std::fflush(stdout);
        return check.failed() ? 1 : 0;
    }
    if ((setup.kernelBases.empty() && setup.cardBases.empty() && setup.absentBases.empty() &&
         setup.usbPrinterAdapters.empty()) ||
        setup.wordsPath.empty()) {
        std::printf("%s FAIL arguments: --kernel-ports, --card-ports, --absent-ports or --usb-printer-adapters, and "
                    "--words, are needed\n",
                    kLinePrefix);
        guest::exitEmulator(kFailCode);
        return 2;
    }

    std::printf("%s START uptime=%s\n", kLinePrefix, uptime().c_str());
    const auto started = std::chrono::steady_clock::now();
    int passed = 0;
    int failed = 0;
    const std::vector<ProbeCase> cases = !setup.usbPrinterAdapters.empty() ? usbPrinterCases(setup)
                                         : !setup.cardBases.empty()        ? cardCases(setup)
                                         : !setup.absentBases.empty()      ? absentPortCases(setup)
                                                                           : probeCases(setup);
    for (const ProbeCase &probeCase : cases) (runCase(probeCase) ? passed : failed) += 1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%s SUMMARY passed=%d failed=%d seconds=%.2f uptime=%s\n", kLinePrefix, passed, failed, took.count(),
                uptime().c_str());
    std::fflush(stdout);
    guest::exitEmulator(failed == 0 && passed > 0 ? kPassCode : kFailCode);
    return 1; // only reached without the exit device
}
