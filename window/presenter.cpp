#include "window/presenter.h"

#include "timer/threaded_timer.h"
#include "window/form_start_failure.h"
#include "window/process_start.h"

#include <locale.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

// --- Ports -------------------------------------------------------------------

std::string osReason(int errnum) {
    // The C locale's messages are the untranslated ones; made once, never freed.
    static const locale_t untranslated = newlocale(LC_ALL_MASK, "C", locale_t{});
    return untranslated != locale_t{} ? strerror_l(errnum, untranslated) : std::strerror(errnum);
}

namespace {

// A clause as a sentence opens. Every clause opens with ASCII; a locale's
// toupper could differ (Turkish i).
std::string capitalised(std::string clause) {
    if (!clause.empty() && clause[0] >= 'a' && clause[0] <= 'z') clause[0] = static_cast<char>(clause[0] - 'a' + 'A');
    return clause;
}

// The window asks for the device again when its base is chosen in the
// menu, and at a Run.
constexpr char kTryTheDeviceAgain[] = "; once it lets go, choose the port in the Port setting menu again";

// The commands the advice gives, as a user types them; the whole line puts
// each between backticks, the summary writes it bare.
constexpr char kLoadDrivers[] = "sudo modprobe -a parport_pc ppdev";
constexpr char kLoadPpdev[] = "sudo modprobe ppdev";
std::string quoted(const std::string &command) { return "`" + command + "`"; }

std::string directIoGrantCommandBare(const std::string &program) {
    return "sudo setcap cap_sys_rawio+ep " + (program.empty() ? std::string("<path to trevask>") : program);
}

std::string notAPortAddressWords(std::uint16_t base) {
    return port::addressText(base) + " is not a parallel port address (Trevask drives 0x378, 0x3BC, 0x278 or 0x268)";
}

// Direct I/O granted at `base` and in use, where no port reads back what it
// is written: the words go nowhere.
std::string nothingAnswersWords(std::uint16_t base) {
    return "nothing answers at " + port::addressText(base) +
           " (no port there reads back what is written): enable the port in the BIOS setup, or choose the address "
           "your port has in the Port setting menu";
}

// Where nothing answers, nothing the window writes reaches a table: no
// count of it is shown.
bool nothingAnswers(const PortReport &report) {
    return report.route == PortRoute::directIo && report.tried && report.tried->directIo.code == PortCode::notFound;
}

// The run-time failure of the port in use; "" while it works, or when it
// cannot tell why it failed (the line's "(failing)" still says that it did).
std::string failureWords(const PortReport &report) {
    if (!report.failing || report.failure.code != PortCode::refused) return {};
    const std::string port = report.device.empty() ? portBackendWords(report) : report.device;
    return std::string(report.failedOnWrite ? "writing to " : "reading from ") + port + " failed (" +
           osReason(report.failure.errnum) +
           "): check that the port and its cable are still there (a USB or docking port may have gone), then "
           "restart Trevask";
}

// The ppdev problem and what came of direct I/O, with its advice.
std::string routesDetail(std::uint16_t base, const PortReport::RoutesTried &tried, const std::string &ppdevProblem,
                         PortResult direct) {
    const bool noDevice = tried.ppdev.code == PortCode::notFound;
    // Where the kernel lists no port, a process without the grant cannot
    // read the base to tell whether anything answers there, and parport_pc,
    // where it is loaded, tried 0x378, 0x278 and 0x3BC by the same read-back
    // and found nothing: a grant (a setcap, or a start without
    // no-new-privileges so the file's one acts) could well end at "nothing
    // answers". The port's own setting is the way then.
    if (noDevice && (direct.code == PortCode::noCapability || direct.code == PortCode::noNewPrivileges))
        return ppdevProblem + ": enable the port in the BIOS setup, or choose the address your port has in the Port "
                              "setting menu";
    // A device exists: fixing its access is the better way, so that advice
    // comes alone when direct I/O was merely not granted, and where the
    // kernel drives the port it is the only way.
    if (!noDevice && (direct.code == PortCode::noCapability || direct.code == PortCode::notAsked ||
                      direct.code == PortCode::kernelDrives))
        return ppdevProblem;
    return ppdevProblem + (noDevice ? ", and " : "; ") + directIoNotGrantedWords(base, direct, tried.programPath);
}

// A base as the menu writes it: "378", "D010".
std::string menuAddressText(std::uint16_t base) { return port::addressText(base).substr(2); }

// A kernel port elsewhere as the "Port setting" menu offers it, quoted: a
// card's "D010 (parport2)"; one of the four is its item, "278", and its device.
std::string menuItemWords(const PortReport::KernelPort &kernelPort) {
    const std::string parport = "parport" + std::to_string(kernelPort.number);
    if (port::isKnownBase(kernelPort.base))
        return "\"" + menuAddressText(kernelPort.base) + "\" (/dev/" + parport + ")";
    return "\"" + menuAddressText(kernelPort.base) + " (" + parport + ")\"";
}

// What this machine offers instead of a base the kernel has no port at, in
// the order that serves a user best, to open the line with (it shows two
// lines; the rest is in its tool tip): the kernel's ports elsewhere, which
// the menu offers (the driver is loaded then, and an adapter beside them does
// not matter); else the USB printer adapters that cannot serve, then the
// driver to load. "" where none applies.
std::string waysOutWords(const PortReport::RoutesTried::MachineFacts &tried) {
    if (!tried.kernelPortsElsewhere.empty()) {
        std::string items;
        for (const PortReport::KernelPort &kernelPort : tried.kernelPortsElsewhere)
            items += (items.empty() ? "" : ", ") + menuItemWords(kernelPort);
        return tried.kernelPortsElsewhere.size() == 1
                   ? "choose the kernel's parallel port in the Port setting menu: " + items
                   : "choose one of the kernel's parallel ports in the Port setting menu: " + items;
    }
    // A USB printer adapter is what such a machine's user reaches for
    // first, so why it cannot serve comes first; the driver may still find
    // a port on the board.
    std::string words;
    if (!tried.usbPrinterAdapters.empty()) {
        std::string adapters;
        for (const std::string &adapter : tried.usbPrinterAdapters)
            adapters += (adapters.empty() ? "" : ", ") + adapter;
        words = (tried.usbPrinterAdapters.size() == 1 ? "a USB printer adapter (" : "USB printer adapters (") +
                adapters + ") cannot drive step lines: use a port on the board or a PCI/PCIe card";
    }
    if (tried.parportDriverMissing) {
        // A new group counts from the next login; a driver loaded counts at
        // once, and the window asks again when the port is chosen.
        const std::string driver = tried.inGroupLp ? "load the parallel-port driver with " + quoted(kLoadDrivers) +
                                                         ", then choose the port in the Port setting menu again"
                                                   : "load the parallel-port driver with " + quoted(kLoadDrivers) +
                                                         " and be in group lp, then start Trevask again";
        words += words.empty() ? driver : ". " + capitalised(driver);
    }
    return words;
}

// Why the automatic choice did not use a better route at `base`; "" where
// ppdev drives the port.
std::string routesWords(std::uint16_t base, const PortReport::RoutesTried &tried, const std::string &device) {
    if (tried.ppdev.code == PortCode::notAPortAddress) return notAPortAddressWords(base);
    if (tried.ppdev.ok()) return {};

    const bool noDevice = tried.ppdev.code == PortCode::notFound;
    const std::string ppdevProblem =
        noDevice ? "no kernel parallel port at " + port::addressText(base) : ppdevOpenWords(device, tried.ppdev);
    PortResult direct = tried.directIo;
    if (direct.ok()) return ppdevProblem + (noDevice ? ", so direct I/O is used" : "; using direct I/O instead");
    if (direct.code == PortCode::notFound) {
        // Granted, but no port is there: a port the kernel has elsewhere is
        // the way out that works.
        const std::string waysOut = noDevice ? waysOutWords(tried.machine) : std::string();
        return waysOut.empty() ? nothingAnswersWords(base) : waysOut + ". " + capitalised(nothingAnswersWords(base));
    }
    if (noDevice) {
        // Advice this kernel cannot honour is never given: no grant on the
        // file helps where it has no ioperm, nor on a processor without
        // port instructions.
        if (!tried.machine.directIoOnThisKernel.ok()) direct = tried.machine.directIoOnThisKernel;
        const std::string waysOut = waysOutWords(tried.machine);
        if (!waysOut.empty()) return waysOut + ". " + capitalised(routesDetail(base, tried, ppdevProblem, direct));
    }
    return routesDetail(base, tried, ppdevProblem, direct);
}

} // namespace

std::string portBackendWords(const PortReport &report) {
    switch (report.route) {
    case PortRoute::custom: return "custom";
    case PortRoute::simulated: return "simulated";
    case PortRoute::simulatedByOption: return "simulated (--simulate)";
    case PortRoute::ppdev: return "ppdev " + report.device;
    case PortRoute::directIo: return "direct I/O";
    }
    return {};
}

std::string portProblemWords(std::uint16_t base, const PortReport &report) {
    const std::string failure = failureWords(report);
    const std::string reason = report.tried ? routesWords(base, *report.tried, report.device) : std::string();
    if (failure.empty()) return reason;
    return reason.empty() ? failure : failure + "; " + reason;
}

std::string portLineWords(std::uint16_t base, const PortReport &report, bool stepInverted, const StepPosition &sent,
                          const std::string &stop) {
    std::string line = "Port " + port::addressText(base) + ": " + portBackendWords(report);
    // Said from the flag, not left to the backend's facts: a failing port
    // must never read like a working one.
    if (report.failing) line += " (failing)";
    if (stepInverted) line += ", STEP inverted";
    // A simulated table says where it is; for any other port the window
    // counts what it sent, as the drivers would.
    if (report.table)
        line += ", table at X " + std::to_string(report.table->x) + ", Y " + std::to_string(report.table->y) + " steps";
    else if (!nothingAnswers(report))
        line += ", sent X " + std::to_string(sent.x) + ", Y " + std::to_string(sent.y) + " steps";
    // A stop is what the operator must act on first: before any problem.
    if (!stop.empty()) line += ". " + capitalised(stop);
    if (const std::string problem = portProblemWords(base, report); !problem.empty())
        line += ". " + capitalised(problem);
    if (report.recordingStopped) line += ". " + recordingStoppedWords(*report.recordingStopped);
    return line;
}

std::string recordingStoppedWords(const PortReport::RecordingStopped &stopped) {
    return "Recording to " + shownWord(stopped.path, kShownPathChars) + " stopped (" + osReason(stopped.why.errnum) +
           "); stepping goes on, unrecorded";
}

std::string ppdevOpenWords(const std::string &device, PortResult result) {
    switch (result.code) {
    case PortCode::ok: return {};
    case PortCode::notAPortAddress:
    case PortCode::notFound:
    case PortCode::notAsked:
    case PortCode::kernelDrives:
    case PortCode::noCapability:
    case PortCode::noNewPrivileges:
    case PortCode::notRaised:
    case PortCode::unsupported:
        return "cannot use " + device; // no open of a device ends so
    // Busy as a shared hold is: only the way it is held differs.
    case PortCode::heldExclusively:
        return device + " is busy: another program holds it exclusively" + kTryTheDeviceAgain;
    case PortCode::refused: break;
    }
    switch (result.errnum) {
    case EACCES:
    case EPERM: return "no permission for " + device + ": add your user to group lp (then log out and in)";
    case EBUSY:
        return device + " is busy: another program (or the lp printer driver) has claimed it" + kTryTheDeviceAgain;
    case ENOENT: return device + " does not exist: load the ppdev driver with " + quoted(kLoadPpdev);
    case ENODEV:
    case ENXIO:
        return device + " has no port behind it (" + osReason(result.errnum) +
               "): check that the parport_pc driver is loaded and the port is enabled in the BIOS";
    case ENOTTY: return device + " is not a parallel port device (" + osReason(result.errnum) + ")";
    default: return "cannot use " + device + ": " + osReason(result.errnum);
    }
}

std::string directIoNotGrantedWords(std::uint16_t base, PortResult result, const std::string &program) {
    const std::string at = port::addressText(base);
    switch (result.code) {
    case PortCode::ok: return {};
    case PortCode::notAsked: return "direct I/O at " + at + " was not set up when Trevask started";
    case PortCode::notAPortAddress: return notAPortAddressWords(base);
    case PortCode::notFound: return nothingAnswersWords(base);
    case PortCode::kernelDrives:
        return "direct I/O at " + at +
               " was not set up, since the kernel drove that port when Trevask started: " + "start Trevask again";
    case PortCode::noCapability:
        return "no direct I/O permission for " + at + ": grant it with " + directIoGrantCommand(program) +
               ", then start Trevask again";
    // The file may well carry the capability: a setcap cannot help here.
    case PortCode::noNewPrivileges:
        return "direct I/O at " + at +
               " cannot be had: Trevask was started with no-new-privileges (setpriv --no-new-privs, "
               "NoNewPrivileges= in a systemd unit, or a container), under which the program file's raw-I/O "
               "capability cannot act; start it without that";
    case PortCode::notRaised:
        return "Trevask held the raw-I/O capability but the system refused to make it effective (" +
               osReason(result.errnum) + "), so direct I/O at " + at + " was not asked for: use a port the kernel " +
               "drives";
    case PortCode::unsupported: return "direct port I/O exists only on x86 PCs";
    case PortCode::heldExclusively: // a device's result: its errno says the rest
    case PortCode::refused: break;
    }
    switch (result.errnum) {
    // With the capability held, EPERM comes from the kernel's lockdown
    // (Secure Boot), which no grant on the file can lift.
    case EPERM:
        return "the kernel refused direct I/O at " + at +
               " although Trevask held the raw-I/O capability (Secure Boot lockdown does this): use a port the "
               "kernel drives";
    case EACCES: return "no direct I/O permission for " + at + ": grant it with " + directIoGrantCommand(program);
    // An x86 kernel built without ioperm support (as some virtual machines'
    // kernels are).
    case ENOSYS: return "this kernel offers no direct port I/O (it was built without ioperm)";
    case EINVAL: return notAPortAddressWords(base);
    default: return "direct I/O at " + at + " refused: " + osReason(result.errnum);
    }
}

std::string directIoGrantCommand(const std::string &program) { return quoted(directIoGrantCommandBare(program)); }

std::string kernelPortMenuText(const ParportDevice &device) {
    return menuAddressText(device.base) + " (parport" + std::to_string(device.number) + ")";
}

std::string portOptionRefusal(const std::string &asked, const std::vector<ParportDevice> &kernelPorts) {
    std::vector<ParportDevice> drivable;
    for (const ParportDevice &device : kernelPorts)
        if (kernelPortAt(kernelPorts, device.base) == &device) drivable.push_back(device);
    std::sort(drivable.begin(), drivable.end(),
              [](const ParportDevice &a, const ParportDevice &b) { return a.base < b.base; });
    std::string has;
    for (const ParportDevice &device : drivable)
        has += (has.empty() ? "" : ", ") + menuAddressText(device.base) + " on " + device.devicePath;
    return "--port: no parallel port at " + asked +
           (has.empty() ? std::string(" (the kernel drives no parallel port)") : " (the kernel has " + has + ")");
}

// --- Timer scheduling --------------------------------------------------------

namespace {

std::string niceText(const AppliedPriority &got) {
    const std::string nice = ", nice " + std::to_string(got.nice);
    if (got.niceError != 0) return nice + " not permitted (" + osReason(got.niceError) + ")";
    return got.nice == 0 ? std::string() : nice;
}

// A slack put back to the thread's default is not worth a word.
std::string slackText(const AppliedPriority &got) {
    if (got.slackError != 0) return ", slack unchanged (" + osReason(got.slackError) + ")";
    if (got.slackAskedNs == 0) return {};
    return ", slack " + std::to_string(got.slackNs) + " ns";
}

std::string refusalText(const realtime_kit::Answer &answer) {
    using realtime_kit::Refusal;
    switch (answer.refusal) {
    case Refusal::MaxPriorityTooLow: return "MaxRealtimePriority " + std::to_string(answer.priority);
    case Refusal::HardRtTimeTooShort:
        return "hard RLIMIT_RTTIME of " + std::to_string(answer.hardRtTimeUs) + " us is too short";
    case Refusal::RtTimeNotSet: return "RLIMIT_RTTIME not set: " + osReason(answer.error);
    case Refusal::Daemon:
    case Refusal::None: break;
    }
    return answer.daemonMessage.empty() ? "no answer" : answer.daemonMessage;
}

// The kernel would allow real-time scheduling, but a thread that ran one
// scheduler tick at it could get the process killed.
std::string rtTimeTooShortText(std::uint64_t hardUs) {
    return "hard RLIMIT_RTTIME of " + std::to_string(hardUs) + " us is too short for real-time scheduling";
}

std::string workerText(const AppliedPriority &got) {
    using Fallback = AppliedPriority::Fallback;
    switch (got.route) {
    case SchedulingRoute::Kernel: return "SCHED_FIFO " + std::to_string(got.rtPriority) + slackText(got);
    case SchedulingRoute::RealtimeKit:
        return "SCHED_RR " + std::to_string(got.rtPriority) + " through RealtimeKit" + slackText(got);
    case SchedulingRoute::Normal: break;
    }
    std::string text = "normal";
    switch (got.fallback) {
    case Fallback::None:
        if (got.kernelError != 0) text += ": leaving real-time scheduling refused (" + osReason(got.kernelError) + ")";
        break;
    case Fallback::KernelRefused: text += ": real-time scheduling refused (" + osReason(got.kernelError) + ")"; break;
    case Fallback::RealtimeKitAsking: text += ": asking RealtimeKit"; break;
    case Fallback::RtTimeTooShort: text += ": " + rtTimeTooShortText(got.rtTimeHardUs); break;
    case Fallback::RealtimeKitAbsent: text += ": no RealtimeKit on the system bus"; break;
    case Fallback::RealtimeKitNoAnswer: text += ": the system bus did not answer"; break;
    case Fallback::RealtimeKitNotAsked:
        text += ": RealtimeKit not asked (no thread to ask on: " + osReason(got.realtimeKit.error) + ")";
        break;
    case Fallback::RealtimeKitRefused: text += ": RealtimeKit refused (" + refusalText(got.realtimeKit) + ")"; break;
    case Fallback::RealtimeKitGrantMissing:
        text += ": RealtimeKit granted SCHED_RR, yet the thread does not have it";
        break;
    }
    return text + niceText(got) + slackText(got);
}

// Empty before the first hold.
std::string mainThreadText(const MainThreadScheduling &got) {
    if (!got.held) return {};
    const std::string rr = "SCHED_RR " + std::to_string(got.priority) + " through RealtimeKit";
    if (got.route == SchedulingRoute::Normal) {
        // Granted during this hold: kept on one CPU from the next one on.
        if (got.realtimeKitGrantedSince) return rr;
        if (got.rtTimeTooShort) return "normal (" + rtTimeTooShortText(got.rtTimeHardUs) + ")";
        const char *why = got.raiseError == EPERM ? "not permitted" : "refused";
        return std::string("normal (real-time scheduling ") + why + ": " + osReason(got.raiseError) + ")";
    }
    const std::string granted =
        got.route == SchedulingRoute::RealtimeKit ? rr + "," : "SCHED_FIFO " + std::to_string(got.priority);
    if (got.pinnedNowhereInThisBuild || got.pinError != 0)
        return granted + " while real-time timers run, not kept on one CPU (" +
               (got.pinnedNowhereInThisBuild ? std::string("a sanitizer build") : osReason(got.pinError)) + ")";
    return granted + " on CPU " + std::to_string(got.cpu) + " while real-time timers run";
}

std::string demotedText(const std::string &had, std::uint64_t softLimitUs) {
    return "normal: demoted after " + std::to_string(softLimitUs / 1000) +
           " ms at real-time priority without a pause (had " + had + ")";
}

} // namespace

std::string schedulingText(const TimerScheduling &scheduling) {
    if (!scheduling.worker) return {};
    std::string text = workerText(*scheduling.worker);
    if (!scheduling.mainThread) return text;
    if (scheduling.workerDemoted) text = demotedText(text, scheduling.rtTimeSoftLimitUs);
    // The main thread runs the handlers: its scheduling matters as much.
    std::string mainThread = mainThreadText(*scheduling.mainThread);
    if (scheduling.mainThreadDemoted) mainThread = demotedText(mainThread, scheduling.rtTimeSoftLimitUs);
    if (mainThread.empty()) {
        // Before the first move: what it will ask for, on the worker's route.
        const std::string priority = std::to_string(scheduling.mainThread->priority);
        mainThread = scheduling.worker->route == SchedulingRoute::RealtimeKit
                         ? "SCHED_RR " + priority + " through RealtimeKit from the first move on"
                         : "SCHED_FIFO " + priority + " while real-time timers run, where permitted";
    }
    return text + "; main thread: " + mainThread;
}

// --- Start-up ----------------------------------------------------------------

std::string capabilitiesLeftWords(const CapabilitiesLeft &left) {
    using Step = CapabilitiesLeft::Step;
    std::string failed;
    switch (left.failedStep) {
    case Step::none: break;
    case Step::lockSecurebits: failed = "locking root's securebits"; break;
    case Step::emptyBoundingSet: failed = "emptying the capability bounding set"; break;
    case Step::becomeInvokingUser: failed = "becoming the user who asked for root"; break;
    case Step::noNewPrivileges: failed = "setting no-new-privileges"; break;
    case Step::clearAmbient: failed = "clearing the ambient capabilities"; break;
    case Step::keepCapsOff: failed = "turning keep-caps off"; break;
    case Step::emptySets: failed = "emptying the capability sets"; break;
    }
    if (!failed.empty()) failed += ": " + osReason(left.failedErrno);
    const std::string held = left.held.empty() ? "" : left.held + " in thread " + left.heldByThread;
    if (!failed.empty() || !held.empty())
        return "cannot give up its capabilities (" +
               (failed.empty() ? held : failed + (held.empty() ? "" : "; " + held)) + "); not starting with them";
    if (!left.unreadable.empty())
        return "cannot check that no capability is left (cannot read " + left.unreadable + ": " +
               osReason(left.unreadableErrno) + "); not starting";
    if (left.noThreadFound)
        return "cannot check that no capability is left (cannot read no thread found in /proc/self/task); not starting";
    return {};
}

std::string processStartRefusal(const ProcessStart &start) {
    switch (start.problem) {
    case ProcessStartProblem::none: break;
    case ProcessStartProblem::noStandardDescriptor:
        return std::string("cannot open /dev/null for a closed standard input, output or error: ") +
               osReason(start.errnum);
    case ProcessStartProblem::setIdProgram:
        return "the program file is setuid or setgid: remove that (chmod u-s,g-s) and grant the port with setcap "
               "instead";
    case ProcessStartProblem::tooFewDescriptors:
        return "the open-file limit is " + std::to_string(start.descriptorLimit) + " and the window needs at least " +
               std::to_string(kWindowDescriptorFloor) +
               " descriptors: raise it (`ulimit -n 1024` is the usual limit) and start Trevask again";
    }
    return {};
}

namespace {

std::string processLimitAdvice(unsigned long long processLimit) {
    if (processLimit == 0)
        return "memory or address space for the threads' stacks ran out (ulimit -v, ulimit -s); free some or raise "
               "the limit, then start Trevask again";
    return "this user may run " + std::to_string(processLimit) +
           " processes and threads at once (ulimit -u); end some programs or raise the limit, then start Trevask "
           "again";
}

} // namespace

std::string threadShortageWords(unsigned needed, unsigned started, int errnum, unsigned long long processLimit) {
    return "cannot start the " + std::to_string(needed) + " threads the window needs (" + std::to_string(started) +
           " started, then " + osReason(errnum) + "): " + processLimitAdvice(processLimit);
}

std::string toolkitThreadWords(const std::string &reason) {
    return "cannot start a thread of the window toolkit (" + reason +
           "): end some programs of this user, or raise its process limit (ulimit -u), then start Trevask again";
}

std::string recordOpenRefusal(const std::string &path, const VcdOpenResult &result) {
    std::string words = "cannot record to " + shownWord(path, kShownPathChars) + ": ";
    switch (result.problem) {
    case VcdOpenResult::Problem::none:
    case VcdOpenResult::Problem::refused: return words + osReason(result.errnum);
    case VcdOpenResult::Problem::noReader:
        return words + "it is a FIFO that no program reads; start the program that reads it first, then Trevask";
    case VcdOpenResult::Problem::inUse:
        return words +
               (result.lockHolderPid > 0 ? "process " + std::to_string(result.lockHolderPid) : "another process") +
               " is recording to it (it holds the file's lock); end that recording first, or record to another file";
    }
    return words + osReason(result.errnum);
}

std::string startFailureText(const FormStartFailure &failure) {
    const char *timer = nullptr;
    switch (failure.timer) {
    case FormStartFailure::Timer::None: return {};
    case FormStartFailure::Timer::XAxis: timer = "X axis timer"; break;
    case FormStartFailure::Timer::YAxis: timer = "Y axis timer"; break;
    case FormStartFailure::Timer::StatusPoll: timer = "status poll timer"; break;
    }
    const std::string text = std::string("cannot create the ") + timer;
    const std::string error = osReason(failure.cause.error);
    using Resource = TimerStartFailure::Resource;
    switch (failure.cause.resource) {
    case Resource::Eventfd: return text + ": eventfd for a threaded timer: " + error;
    case Resource::Timerfd: return text + ": timerfd for a threaded timer: " + error;
    case Resource::Thread: return text + ": " + error;
    case Resource::Memory: return text + ": std::bad_alloc"; // as the allocator's exception names itself
    case Resource::None:
    case Resource::Unknown: break;
    }
    return text;
}

std::string windowOpenFailure(bool noDisplay, const std::string &reason) {
    if (noDisplay) return "cannot open the window: no display (DISPLAY and WAYLAND_DISPLAY are not set)";
    return "cannot open the window: " + reason;
}

// --- The port line's tool tip -------------------------------------------------

namespace {

// The worker's scheduling as an operator would say it: whether the ticks
// run at real-time priority, and if not, the one reason that matters.
std::string prioritySummary(const TimerScheduling &scheduling) {
    const AppliedPriority &got = *scheduling.worker;
    if (scheduling.workerDemoted) return "normal priority: demoted after running too long without a pause";
    using Fallback = AppliedPriority::Fallback;
    switch (got.route) {
    case SchedulingRoute::Kernel: return "real-time priority";
    case SchedulingRoute::RealtimeKit: return "real-time priority (through RealtimeKit)";
    case SchedulingRoute::Normal: break;
    }
    switch (got.fallback) {
    case Fallback::None: break;
    case Fallback::KernelRefused: return "normal priority: real-time priority refused";
    case Fallback::RtTimeTooShort: return "normal priority: the real-time time limit is too short";
    case Fallback::RealtimeKitAsking: return "normal priority while RealtimeKit is asked";
    case Fallback::RealtimeKitAbsent: return "normal priority: no RealtimeKit to ask";
    case Fallback::RealtimeKitNoAnswer: return "normal priority: the system bus did not answer";
    case Fallback::RealtimeKitNotAsked: return "normal priority: RealtimeKit could not be asked";
    case Fallback::RealtimeKitRefused: return "normal priority: RealtimeKit refused";
    case Fallback::RealtimeKitGrantMissing: return "normal priority: RealtimeKit's grant did not take";
    }
    return "normal priority";
}

} // namespace

std::string schedulingWords(const TimerScheduling &scheduling) {
    const std::string kernel = schedulingText(scheduling);
    if (kernel.empty() || !scheduling.worker) return kernel;
    return prioritySummary(scheduling) + ". Kernel: " + kernel;
}

std::string portModesWords(const PortReport &report) {
    if (report.route != PortRoute::ppdev || !report.kernelModes) return {};
    // The kernel's names (drivers/parport/procfs.c); one it adds later is shown as it writes it.
    struct Mode {
        std::string_view kernel;
        const char *words;
    };
    constexpr Mode kModes[] = {{"PCSPP", "SPP"}, {"TRISTATE", "tristate"}, {"COMPAT", "compatibility"},
                               {"EPP", "EPP"},   {"ECP", "ECP"},           {"DMA", "DMA"}};
    std::string words;
    bool spp = false;
    std::string_view rest = *report.kernelModes;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view mode = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (mode.empty()) continue;
        std::string said(mode);
        for (const Mode &known : kModes)
            if (known.kernel == mode) said = known.words;
        spp = spp || mode == "PCSPP";
        words += (words.empty() ? "" : ", ") + said;
    }
    if (words.empty()) return {};
    words = "Kernel modes of " + report.device + ": " + words;
    // Without PCSPP the kernel does not drive the port through a PC's port
    // registers, the layout the step and direction pins are wired for.
    if (!spp)
        words += ". No SPP mode: this is not a PC-style port, and its data lines may not be pins 2 to 5 that the "
                 "table's drivers are wired to";
    return words;
}

std::string speedSettingWords(double speedFactor) {
    // The factors the Speed Setting menu sets, exactly as it sets them.
    if (speedFactor == 1.2) return "high";
    if (speedFactor == 1.6) return "medium";
    if (speedFactor == 2.0) return "slow";
    return "none chosen (the fastest)";
}

std::string dataLineWords(std::uint16_t lines) {
    struct Line {
        const char *name;
        std::uint16_t bit;
    };
    std::string text;
    for (const Line &line : {Line{"X STEP pin 2", port::kXStep}, Line{"X DIR pin 3", port::kXDir},
                             Line{"Y STEP pin 4", port::kYStep}, Line{"Y DIR pin 5", port::kYDir}}) {
        if (!text.empty()) text += ", ";
        text += std::string(line.name) + ((lines & line.bit) != 0 ? " high" : " low");
    }
    return text;
}

namespace {

// Milliseconds to a tenth, as an operator reads a lateness: "0.4 ms", "12.0 ms".
std::string millisecondsText(std::int64_t us) {
    const std::int64_t tenths = (us + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
}

std::string axisTimingWords(const char *axis, const TickLateness::Summary &s, std::uint16_t periodMs) {
    std::string words = std::string(axis) + ": " + std::to_string(s.ticks) + (s.ticks == 1 ? " tick" : " ticks");
    if (s.timed > 0)
        words += ", the worst " + millisecondsText(s.worstUs) + " late, 99 % within " + millisecondsText(s.p99Us);
    if (const std::optional<double> percent = moveLengthenedPercent(s, periodMs)) {
        // To a tenth of a per cent, in the C locale's digits whatever the user's.
        const auto tenths = static_cast<long long>(std::llround(std::abs(*percent) * 10));
        const std::string figure = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
        words += tenths == 0 ? "; from its first tick to its last it took the time planned"
                             : "; from its first tick to its last it took " + figure +
                                   (*percent > 0 ? " longer than planned" : " less than planned");
    }
    return words;
}

} // namespace

std::string moveTimingWords(const TickLateness::Summary &x, std::uint16_t xPeriodMs, const TickLateness::Summary &y,
                            std::uint16_t yPeriodMs) {
    std::string words;
    if (x.ticks > 0) words = axisTimingWords("X", x, xPeriodMs);
    if (y.ticks > 0) words += (words.empty() ? "" : ". ") + axisTimingWords("Y", y, yPeriodMs);
    return words.empty() ? words : "Timing of the last move: " + words + ".";
}

// --- The loopback check ----------------------------------------------------

namespace {

const char *statusInputName(std::uint8_t statusBit) {
    switch (statusBit) {
    case 3: return "ERROR";
    case 4: return "SELECT";
    case 5: return "PAPER OUT";
    case 6: return "ACK";
    case 7: return "BUSY";
    }
    return "status";
}

std::string dataLineName(std::uint8_t dataBit) { return "D" + std::to_string(dataBit); }

// "D3" or "D1 and D3" or "D0, D2 and D4", with their pins.
std::string dataLinesNamed(std::uint8_t mask) {
    std::vector<std::string> names;
    for (const LoopbackWire &wire : kLoopbackWiring)
        if ((unsigned{mask} >> wire.dataBit) & 1u)
            names.push_back(dataLineName(wire.dataBit) + " (pin " + std::to_string(wire.dataPin) + ")");
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

} // namespace

std::string loopbackLineWords(const LoopbackLine &line) {
    const LoopbackWire &wire = line.wire;
    const std::string name = dataLineName(wire.dataBit);
    const std::string input = "pin " + std::to_string(wire.statusPin);
    std::string text = name + " (pin " + std::to_string(wire.dataPin) + " to " + input + ", " +
                       statusInputName(wire.statusBit) + "): ";
    switch (line.state) {
    case LoopbackLineState::answers: return text + "answers";
    case LoopbackLineState::stuckHigh: return text + "stuck high: " + input + " stays high whatever " + name + " is";
    case LoopbackLineState::stuckLow: return text + "stuck low: " + input + " stays low whatever " + name + " is";
    case LoopbackLineState::joined:
        return text + "joined to " + dataLinesNamed(line.joinedWith) + ": " + input + " follows " +
               (line.joinedWith & (line.joinedWith - 1) ? "them" : "it") + " too";
    case LoopbackLineState::unexplained:
        return text + input + " changes, but neither with " + name + " nor with another line";
    }
    return text;
}

std::string loopbackReportWords(const LoopbackReport &report, const PortReport &port) {
    std::string text =
        "Loopback check of the port at " + port::addressText(report.base) + " (" + portBackendWords(port) + ")";
    // A table standing in, or a base where nothing answers, says nothing of
    // a port's lines: no plug verdict is given for either.
    const bool noRealPort = port.simulated && port.route != PortRoute::simulatedByOption;
    if (noRealPort || nothingAnswers(port)) {
        const std::string why = portProblemWords(report.base, port);
        return text + (noRealPort ? ": no real port was reached" : ": no port answers there") +
               ", so nothing was checked" + (why.empty() ? "" : ". " + capitalised(why)) + ".";
    }
    if (port.failing) {
        const std::string why = failureWords(port);
        return text + ": the port failed during the check, so its result means nothing" +
               (why.empty() ? "" : ". " + capitalised(why)) + ".";
    }
    if (!report.plugFitted)
        return text + ": no loopback plug is fitted: no status input followed any data line. Fit a plug wired "
                      "pin 2 to 15, 3 to 13, 4 to 12, 5 to 10 and 6 to 11, then check again; with one fitted, no "
                      "data line works: use another port.";
    text += ":";
    std::size_t answering = 0;
    for (const LoopbackLine &line : report.lines) {
        text += "\n" + loopbackLineWords(line);
        if (line.state == LoopbackLineState::answers) ++answering;
    }
    if (answering == report.lines.size())
        return text + "\nEvery line answers: D0 to D4 and the five status inputs work.";
    return text + "\n" + std::to_string(answering) + " of " + std::to_string(report.lines.size()) +
           " lines answer. Check the plug's wires and pins for the lines named; if the plug is sound, the port is "
           "faulty on those lines: use another port or card.";
}

std::string loopbackConfirmationWords(std::uint16_t base) {
    return "The check writes test patterns to the data lines D0 to D4 of the port at " + port::addressText(base) +
           " (pins 2 to 6, the step and direction lines among them) and reads them back on the status inputs "
           "through a loopback plug. Motor drivers on the port would step: unplug them and fit the plug first. "
           "Check now?";
}

std::string simulatedPlugRefusal(std::string_view text) {
    return "TREVASK_SIMULATED_PLUG: '" + shownWord(text) +
           "' is no plug (good, or stuck-high=Dn, stuck-low=Dn, joined=Dn+Dm, joined by commas; n in 0..4)";
}

namespace {
std::string pinWords(int pin) {
    const port::StatusInput *input = port::statusInputAtPin(pin);
    return "pin " + std::to_string(pin) + (input != nullptr ? std::string(" (") + input->name + ")" : std::string());
}
PinLevel otherLevel(PinLevel level) { return level == PinLevel::high ? PinLevel::low : PinLevel::high; }
} // namespace

std::string stopInputWords(const StopInputFacts &facts) {
    const char *level = pinLevelName(facts.input.level);
    if (facts.stoppedByPin != 0) {
        std::string words = pinWords(facts.stoppedByPin) + " stopped the move";
        if (facts.active && facts.input.pin == facts.stoppedByPin)
            words += std::string("; Run starts nothing while it is ") + level;
        else if (facts.active)
            words += "; Run starts nothing while " + pinWords(facts.input.pin) + " is " + level;
        return words;
    }
    if (!facts.input.chosen() || !facts.active) return {};
    return "stop input " + pinWords(facts.input.pin) + " is " + level + ": Run starts nothing until it is " +
           pinLevelName(otherLevel(facts.input.level));
}

std::string stopInputMenuText(StopInput input) {
    if (!input.chosen()) return "none";
    return pinWords(input.pin) + " " + pinLevelName(input.level);
}

// --- The port line's summary ----------------------------------------------------
//
// Each problem the whole line words has its advice here, on the same
// branches, in two lengths: the full one names the command where there is
// one, the brief one is a few words that still say what to do.

namespace {

struct Advice {
    std::string full;
    std::string brief; // "" where the full one is brief already
    bool any() const { return !full.empty(); }
};

constexpr char kBiosOrAddress[] = "enable the port in the BIOS, or choose its address in Port setting";
constexpr char kBiosBrief[] = "Enable the port in BIOS, or choose another";
constexpr char kKernelsPort[] = "Use a port the kernel drives";

Advice notAPortAddressAdvice() {
    return {"Choose 378, 3BC, 278 or 268 in the Port setting menu", "Choose 378, 3BC, 278 or 268"};
}

Advice ppdevAdvice(const std::string &device, PortResult result) {
    switch (result.code) {
    case PortCode::ok: return {};
    case PortCode::heldExclusively:
        return {"Close the program holding " + device + ", then choose the port again",
                "Free " + device + ", then choose it again"};
    case PortCode::refused: break;
    default: return {"Cannot use " + device, {}};
    }
    switch (result.errnum) {
    case EACCES:
    case EPERM: return {"Add your user to group lp, then log out and in", "Join group lp, log in again"};
    case EBUSY:
        return {"Close the program or lp driver holding " + device + ", then choose the port again",
                "Free " + device + ", then choose it again"};
    case ENOENT: return {std::string("Load the ppdev driver: ") + kLoadPpdev, "Load the ppdev driver"};
    case ENODEV:
    case ENXIO: return {"Load parport_pc and enable the port in the BIOS", "Load parport_pc, enable the port in BIOS"};
    case ENOTTY: return {device + " is not a parallel port", {}};
    default: return {"Cannot use " + device + ": " + osReason(result.errnum), "Cannot use " + device};
    }
}

// Direct I/O not to be had at `base`, where the kernel lists no port there
// either.
Advice directIoAdvice(std::uint16_t base, PortResult result, const std::string &program) {
    const std::string at = port::addressText(base);
    switch (result.code) {
    case PortCode::ok: return {};
    case PortCode::notAPortAddress: return notAPortAddressAdvice();
    case PortCode::notFound: return {"Nothing answers at " + at + ": " + kBiosOrAddress, kBiosBrief};
    case PortCode::kernelDrives: return {"Start Trevask again to use the kernel's port", "Start Trevask again"};
    case PortCode::noCapability:
        return {"Grant direct I/O: " + directIoGrantCommandBare(program), "Grant direct I/O (Ctrl+I shows how)"};
    case PortCode::noNewPrivileges:
        return {"Start Trevask without no-new-privileges for direct I/O", "Start without no-new-privileges"};
    case PortCode::notRaised: return {std::string(kKernelsPort) + ": raw I/O was refused", kKernelsPort};
    case PortCode::notAsked:
    case PortCode::unsupported: return {"No kernel parallel port at " + at, "No port at " + at};
    case PortCode::heldExclusively:
    case PortCode::refused: break;
    }
    switch (result.errnum) {
    case EPERM: return {std::string(kKernelsPort) + ": the kernel's lockdown refuses direct I/O", kKernelsPort};
    case EACCES: return directIoAdvice(base, {PortCode::noCapability}, program);
    case ENOSYS: return {std::string(kKernelsPort) + ": this kernel has no direct I/O", kKernelsPort};
    case EINVAL: return notAPortAddressAdvice();
    default: return {"Direct I/O at " + at + " refused: " + osReason(result.errnum), "Direct I/O refused"};
    }
}

// What the machine offers instead of a base the kernel has no port at, in
// the order waysOutWords() names them; the first is the advice.
Advice waysOutAdvice(const PortReport::RoutesTried::MachineFacts &machine) {
    const std::vector<PortReport::KernelPort> &elsewhere = machine.kernelPortsElsewhere;
    if (elsewhere.size() == 1)
        return {"Choose " + menuItemWords(elsewhere.front()) + " in the Port setting menu",
                "Choose " + menuItemWords(elsewhere.front()) + " in Port setting"};
    if (!elsewhere.empty()) {
        std::string items;
        for (const PortReport::KernelPort &kernelPort : elsewhere)
            items += (items.empty() ? "" : ", ") + menuItemWords(kernelPort);
        return {"Choose a kernel port in Port setting: " + items, "Choose a kernel port in Port setting"};
    }
    if (!machine.usbPrinterAdapters.empty())
        return {"Use a port on the board or a PCI card: a USB printer adapter cannot step",
                "Use a board port or card, not USB"};
    if (machine.parportDriverMissing)
        return machine.inGroupLp
                   ? Advice{std::string("Load the driver: ") + kLoadDrivers, "Load the parallel-port driver"}
                   : Advice{std::string("Load the driver (") + kLoadDrivers + "), join group lp",
                            "Load the port driver, join group lp"};
    return {};
}

// routesWords()'s advice, on its branches.
Advice routesAdvice(std::uint16_t base, const PortReport::RoutesTried &tried, const std::string &device) {
    if (tried.ppdev.code == PortCode::notAPortAddress) return notAPortAddressAdvice();
    if (tried.ppdev.ok() || tried.directIo.ok()) return {}; // a route that works: nothing to do
    const bool noDevice = tried.ppdev.code == PortCode::notFound;
    PortResult direct = tried.directIo;
    if (noDevice && direct.code != PortCode::notFound && !tried.machine.directIoOnThisKernel.ok())
        direct = tried.machine.directIoOnThisKernel;
    if (noDevice) {
        const Advice waysOut = waysOutAdvice(tried.machine);
        if (waysOut.any()) return waysOut;
    }
    if (direct.code == PortCode::notFound) return directIoAdvice(base, direct, tried.programPath);
    if (noDevice) {
        // As the whole line: no grant is advised where nothing shows that a
        // port would answer.
        if (direct.code == PortCode::noCapability || direct.code == PortCode::noNewPrivileges)
            return {capitalised(kBiosOrAddress), kBiosBrief};
        return directIoAdvice(base, direct, tried.programPath);
    }
    return ppdevAdvice(device, tried.ppdev);
}

Advice stopInputAdvice(const StopInputFacts &stop) {
    const std::string words = stopInputWords(stop);
    if (words.empty()) return {};
    if (stop.stoppedByPin != 0)
        return {capitalised(words), capitalised(pinWords(stop.stoppedByPin)) + " stopped the move"};
    return {capitalised(words),
            "Stop input " + pinWords(stop.input.pin) + " is " + pinLevelName(stop.input.level) + ": Run waits"};
}

Advice summaryAdvice(std::uint16_t base, const PortReport &report, const StopInputFacts &stop) {
    if (Advice advice = stopInputAdvice(stop); advice.any()) return advice;
    if (report.failing && report.failure.code == PortCode::refused)
        return {"Check the port and its cable, then restart Trevask", "Check the cable, restart Trevask"};
    if (report.tried)
        if (Advice advice = routesAdvice(base, *report.tried, report.device); advice.any()) return advice;
    if (report.recordingStopped)
        return {"Recording to " + shownWord(report.recordingStopped->path) + " stopped (" +
                    osReason(report.recordingStopped->why.errnum) + ")",
                "Recording stopped (" + osReason(report.recordingStopped->why.errnum) + ")"};
    return {};
}

// The backend as the summary names it, without its device.
std::string backendKind(const PortReport &report) {
    return report.route == PortRoute::ppdev ? std::string("ppdev") : portBackendWords(report);
}

} // namespace

std::vector<std::string> portLineSummaries(std::uint16_t base, const PortReport &report, bool stepInverted,
                                           const StopInputFacts &stop) {
    const std::string failing = report.failing ? " (failing)" : "";
    const std::string inverted = stepInverted ? ", STEP inverted" : "";
    const std::string at = port::addressText(base);
    const Advice advice = summaryAdvice(base, report, stop);
    if (!advice.any()) {
        std::vector<std::string> ways{"Port " + at + ": " + portBackendWords(report) + failing + inverted};
        if (report.route == PortRoute::ppdev) ways.push_back("Port " + at + ": ppdev" + failing + inverted);
        return ways;
    }
    // The port after the advice, shorter at each step; the advice alone last.
    const std::string brief = advice.brief.empty() ? advice.full : advice.brief;
    const std::string kind = backendKind(report) + (report.failing ? ", failing" : "");
    const std::string port = at + " " + kind + inverted;
    std::vector<std::string> ways{advice.full + " (" + port + ")", brief + " (" + port + ")", brief + " (" + kind + ")",
                                  brief};
    ways.erase(std::unique(ways.begin(), ways.end()), ways.end());
    return ways;
}
