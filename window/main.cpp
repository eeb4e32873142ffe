// Trevask: put right or refuse the process as it was launched, take the port
// grant and give up every capability, read the command line (--simulate
// gives the grant back) and open the file of --record, then start the
// application, show the one window, run until it closes.

#include "ports/automatic_port.h"
#include "ports/loopback_check.h"
#include "ports/ppdev_port.h"
#include "ports/simulated_ports.h"
#include "ports/startup_grant.h"
#include "ports/vcd_recording.h"
#include "window/command_line.h"
#include "window/main_window.h"
#include "window/presenter.h"
#include "window/process_start.h"
#include "window/termination_signals.h"

#include <QApplication>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

QtMessageHandler qtDefaultMessages = nullptr;

// What Qt says while the application starts is held back: a start that
// fails says so in one line of this program's own, not in Qt's two to four
// lines about plugins and reinstalling; a start that succeeds hands it all
// on as Qt would have printed it.
struct HeldMessage {
    QtMsgType type;
    QString category;
    QString text;
};
bool holdingMessages = false;
std::vector<HeldMessage> heldMessages;

bool isSet(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The platforms that draw on a display server: X11 (Qt's default here) and
// Wayland. The others (offscreen, a frame buffer, VNC) need neither variable.
bool platformNeedsDisplay() {
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || *platform == '\0') return true;
    const std::string name(platform);
    return name.rfind("xcb", 0) == 0 || name.rfind("wayland", 0) == 0;
}

// The connection's own reason where the platform gave one (the X11
// plugin's "could not connect to display :5"), else Qt's own words.
std::string failureReason(const QString &fatal) {
    for (const HeldMessage &held : heldMessages)
        if (held.category.startsWith(QLatin1String("qt.qpa")) && held.type != QtDebugMsg)
            return held.text.trimmed().toStdString();
    return fatal.section(QLatin1Char('\n'), 0, 0).trimmed().toStdString();
}

// Qt ends the process on a fatal error (no display, no platform plugin, no
// file descriptor left): say what failed, as this program, and exit 1
// rather than abort with a core dump.
void onQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    // A thread of the toolkit's own that did not start (the process limit
    // reached since the start's own check) is waited for by the toolkit
    // for ever, inside the first label it draws: end here, saying so.
    static const QLatin1String threadFailure("QThread::start: Thread creation error");
    if (message.startsWith(threadFailure)) {
        QString reason = message.mid(threadFailure.size()).trimmed();
        if (reason.startsWith(QLatin1Char('(')) && reason.endsWith(QLatin1Char(')')))
            reason = reason.mid(1, reason.size() - 2);
        std::fprintf(stderr, "trevask: %s\n", toolkitThreadWords(reason.toStdString()).c_str());
        std::_Exit(1);
    }
    if (type != QtFatalMsg) {
        if (holdingMessages) {
            heldMessages.push_back({type, QString::fromLatin1(context.category), message});
            return;
        }
        if (qtDefaultMessages != nullptr) qtDefaultMessages(type, context, message);
        return;
    }
    const bool noDisplay = holdingMessages && platformNeedsDisplay() && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY");
    std::fprintf(stderr, "trevask: %s\n", windowOpenFailure(noDisplay, failureReason(message)).c_str());
    std::_Exit(1);
}

// The messages held back while the application started, as Qt would have
// printed them.
void releaseHeldMessages() {
    holdingMessages = false;
    for (const HeldMessage &held : heldMessages) {
        const QByteArray category = held.category.toLatin1();
        const QMessageLogContext context(nullptr, 0, nullptr, category.constData());
        if (qtDefaultMessages != nullptr) qtDefaultMessages(held.type, context, held.text);
    }
    heldMessages.clear();
}

// Tests fake a loopback plug on the simulated port at `base` by
// TREVASK_SIMULATED_PLUG (ports/simulated_plug.h); unset, none is fitted.
// False, with the refusal said, for words that name no plug.
bool fitTestPlug(SimulatedPorts &ports, std::uint16_t base) {
    const char *text = std::getenv("TREVASK_SIMULATED_PLUG");
    if (text == nullptr) return true;
    const std::optional<SimulatedPlug> plug = parseSimulatedPlug(text);
    if (!plug) {
        std::fprintf(stderr, "trevask: %s\n", simulatedPlugRefusal(text).c_str());
        return false;
    }
    if (SimulatedTable *table = ports.tableAt(base)) table->fitPlug(plug);
    return true;
}

// `--check-loopback`: the check on the start's base, on the port the
// window would have used, and its report on standard output. 0 when every
// line answers, 1 otherwise, 2 for a test plug that is none.
int runLoopbackCheck(bool simulate, std::uint16_t base, StartupGrant &start, bool outputClosed) {
    std::unique_ptr<PortBackend> port;
    if (simulate) {
        auto ports = std::make_unique<SimulatedPorts>();
        if (!fitTestPlug(*ports, base)) return 2;
        port = std::move(ports);
    } else {
        port = std::make_unique<AutomaticPort>(PortSystem::real(start));
    }
    // This process has written nothing at the base: its lines are taken to
    // be low, as a port's are after power-up, and are left so.
    const LoopbackReport report = checkLoopback(*port, base, 0);
    const std::string words = loopbackReportWords(report, port->report(base)) + "\n";
    if (outputClosed || std::fputs(words.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        const int error = outputClosed ? EBADF : errno;
        std::fprintf(stderr, "trevask: cannot write to standard output: %s\n", osReason(error).c_str());
        return 1;
    }
    return report.allAnswer() ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    // Before anything else, the grant and --version included: a setuid or
    // setgid file must not get as far as either, and the rest is what every
    // later step inherits (window/process_start.h).
    const ProcessStart process = prepareProcessStart();
    if (process.problem != ProcessStartProblem::none) {
        std::fprintf(stderr, "trevask: %s\n", processStartRefusal(process).c_str());
        return 1;
    }
    // Nothing the window does needs a process of its own: no bus is
    // autolaunched into a daemon that outlives the program.
    turnSessionBusAutolaunchOff();

    // Root's real-time timers by an rtprio limit, as the capability that
    // gave them is dropped next; without it they take a normal user's
    // routes, and the tooltip says so.
    raiseRootRealTimePriorityLimit();

    // Then, while this is the only thread and before any code a user
    // could have loaded runs: the direct-I/O grant, then no capability left
    // in any thread (ports/startup_grant.h).
    // As root, the user who asked for it is looked up now, while root can
    // still read the user database whatever its permissions.
    const std::optional<InvokingUser> invokingUser = invokingUserOfRoot();
    StartupGrant start =
        takeStartupGrant("/proc/sys/dev/parport", DirectIoPort::open, invokingUser ? &*invokingUser : nullptr);
    if (!start.capabilitiesLeft.none()) {
        std::fprintf(stderr, "trevask: %s\n", capabilitiesLeftWords(start.capabilitiesLeft).c_str());
        return 1;
    }

    // Decided before any Qt object exists, so --help and --version work
    // without a display, and the toolkit never sees the arguments: none of
    // its own options (-reverse, -platform, -platformpluginpath, -style,
    // -plugin, which would load code named on the command line) act.
    const CommandLine options = parseCommandLine(argc, argv);
    // A standard output closed at start is /dev/null by now, which takes
    // anything: what was asked for would be lost without a word.
    const bool stdoutClosedAtStart = (process.closedAtStart & (1u << STDOUT_FILENO)) != 0;
    if (options.action == CommandLine::Action::exit) {
        std::fputs(options.err.c_str(), stderr);
        const bool outputClosed = stdoutClosedAtStart && !options.out.empty();
        if (outputClosed || std::fputs(options.out.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
            const int error = outputClosed ? EBADF : errno;
            std::fprintf(stderr, "trevask: cannot write to standard output: %s\n", osReason(error).c_str());
            return 1;
        }
        return options.exitCode;
    }
    // --port is checked against the kernel's ports as they are now, once:
    // an address with no port behind it is refused before any window.
    std::uint16_t resetBase = port::kBase378;
    if (options.port.given) {
        const std::vector<ParportDevice> kernelPorts = listParports();
        const std::optional<std::uint16_t> chosen = portOptionBase(options.port, kernelPorts);
        if (!chosen) {
            std::fprintf(stderr, "trevask: %s\n", portOptionRefusal(options.port.asked, kernelPorts).c_str());
            return 2;
        }
        resetBase = *chosen;
    }
    // A dry run drives no port: the grant goes now, while this is still
    // the only thread (a give-back later would reach this thread alone).
    if (options.simulate) giveBackStartupGrant(start);
    // The check needs no window and no thread of its own: it runs before
    // any Qt object exists.
    if (options.checkLoopback) return runLoopbackCheck(options.simulate, resetBase, start, stdoutClosedAtStart);

    // Every thread a window needs, tried before any is needed: the toolkit
    // would wait for ever for one that did not start.
    const unsigned threadsNeeded = kStartThreads + (options.recordPath.empty() ? 0 : 1);
    unsigned threadsStarted = 0;
    if (const int error = tryStartingThreads(threadsNeeded, threadsStarted); error != 0) {
        rlimit processes{};
        const bool limited = getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY;
        std::fprintf(
            stderr, "trevask: %s\n",
            threadShortageWords(threadsNeeded, threadsStarted, error, limited ? processes.rlim_cur : 0).c_str());
        return 1;
    }

    // --record's file is opened now, as the user asked, with no capability
    // left: a path that cannot be written is refused before any window.
    std::unique_ptr<VcdRecording> recording;
    if (!options.recordPath.empty()) {
        // A reader of the file that goes away (a FIFO's, `| head`) makes
        // the writer's write fail with EPIPE, and the recording stops as on
        // a full disk; SIGPIPE would end the program mid-move instead. The
        // program execs nothing that would inherit the disposition.
        std::signal(SIGPIPE, SIG_IGN);
        VcdOpenResult opened;
        recording = VcdRecording::open(options.recordPath, opened);
        if (!recording) {
            std::fprintf(stderr, "trevask: %s\n", recordOpenRefusal(options.recordPath, opened).c_str());
            return 1;
        }
    }

    static char programName[] = "trevask";
    int qtArgc = 1;
    char *qtArgv[] = {programName, nullptr};
    qtDefaultMessages = qInstallMessageHandler(onQtMessage);
    holdingMessages = true;
    int status = 1;
    int caughtSignal = 0;
    try {
        QApplication app(qtArgc, qtArgv);
        releaseHeldMessages();
        std::unique_ptr<PortBackend> port;
        if (options.simulate) {
            auto ports = std::make_unique<SimulatedPorts>();
            if (!fitTestPlug(*ports, resetBase)) return 2;
            port = std::move(ports);
        } else
            port = std::make_unique<AutomaticPort>(PortSystem::real(start));
        if (recording) {
            // The start's base is where the port is first used: its route
            // goes into the file's header.
            const VcdHeader header{versionText(), portBackendWords(port->report(resetBase)), resetBase,
                                   options.invertStep, options.stopOn};
            port = std::make_unique<VcdRecordingPort>(std::move(port), *recording, header);
        }
        TForm1 form(std::move(port));
        if (!form.startFailure().empty()) {
            std::fprintf(stderr, "trevask: %s\n", startFailureText(form.startFailure()).c_str());
            return 1;
        }
        form.setStepInverted(options.invertStep);
        form.setStopInput(options.stopOn);
        form.setResetBase(resetBase);
        form.show();
        // Ask for focus as a newly started program does; where no window manager
        // hands it out (a bare X server), this is what activates the window.
        form.activateWindow();
        // Ctrl+C, SIGTERM and SIGHUP close the window, so that the file gets its
        // last batch and its end before the signal ends the process.
        std::optional<TerminationSignals> termination;
        if (recording)
            termination.emplace([&form] {
                form.close();
                QApplication::quit();
            });
        status = QApplication::exec();
        if (termination) caughtSignal = termination->caught();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "trevask: cannot open the window: %s\n", error.what());
        return 1;
    }
    // The window and its timers are gone: nothing more reaches the port.
    if (recording) recording->finish();
    if (caughtSignal != 0) {
        std::signal(caughtSignal, SIG_DFL);
        std::raise(caughtSignal);
    }
    return status;
}
