// trevask_bench: how close the window's step ticks come to what this kernel
// allows. Drives the real window and timers through the benchmark moves,
// unloaded and with every core loaded, next to two references run the same
// way in the same process (a bare real-time thread and a Qt timer), then
// prints a table and, as its last line, a one-line summary. Writes every tick
// as CSV and a picture as SVG next to the binary (or into --out DIR).
//
// Usage: trevask_bench [--repeats N] [--out DIR] | --profile N [--profile-move I] | --poll-handler
//        [--record FILE]
// Run by `make bench`; never part of the test suite.

#include "bench/bench_moves.h"
#include "bench/cpu_burners.h"
#include "bench/form_moves.h"
#include "bench/poll_handler.h"
#include "bench/process_figures.h"
#include "bench/qtimer_loop.h"
#include "bench/raw_fifo_loop.h"
#include "bench/result_files.h"
#include "bench/statistics.h"
#include "bench/stop_latency.h"
#include "bench/tick_samples.h"

#include "controller/monotonic_clock.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kIdleSeconds = 5;
constexpr int kStartupRuns = 5;

// The offscreen platform says this at every show; it is no news.
QtMessageHandler qtDefaultHandler = nullptr;
void withoutOffscreenNoise(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (message.contains(QLatin1String("propagateSizeHints"))) return;
    qtDefaultHandler(type, context, message);
}

// Spins the event loop, and nothing else, for `ms`.
void idleFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

struct MoveFigures {
    bool loaded;
    int repeat;
    int move;
    FormMoveResult result;
    double rawCpuPct = 0; // the bare threads' move right after it
    // Of each axis's duration, the lateness of its ticks over kStallUs late.
    std::array<double, 2> stalledMs{};
};

// A tick this late was held up by the host (its vCPU stolen or not woken),
// not by the timer: ten times a busy host's usual lateness p90 and twice the
// longest hand-over lead, so no lead could have made up for it.
constexpr double kStallUs = 1000;

double stalledMsOf(const AxisRun &run) {
    std::vector<TickSample> ticks;
    appendSamples(run, {}, ticks);
    double us = 0;
    for (const TickSample &t : ticks)
        if (t.latenessUs > kStallUs) us += t.latenessUs;
    return us / 1e3;
}

MoveFigures figuresOf(bool loaded, int repeat, int move, FormMoveResult result) {
    MoveFigures f{loaded, repeat, move, std::move(result)};
    for (std::size_t a = 0; a < 2; ++a) f.stalledMs[a] = stalledMsOf(f.result.axes[a]);
    return f;
}

// The later of a move's two first ticks after Run, in ms.
double firstTickOf(const FormMoveResult &result) {
    double ms = 0;
    for (const double axis : result.firstTickMs)
        if (!std::isnan(axis)) ms = std::max(ms, axis);
    return ms;
}

// The window's first move, from a window opened a moment ago as an operator
// opens it: both axes tick at once, whatever the scheduling route had still to
// settle.
constexpr BenchMove kFirstMove{"warm-up", 1, 1, 14, 14};

struct Options {
    int repeats = 3;
    std::string outDir;
    bool normalUserChild = false; // run by normal_user.sh, as that user
    int profileRepeats = 0;       // --profile N: where each move's CPU goes, then exit
    int profileMove = -1;         // --profile-move I: only kBenchMoves[I]
    bool pollHandlerOnly = false; // --poll-handler: the status poll's handler alone, then exit
    bool stopLatencyOnly = false; // --stop-latency: the stop input's latency alone, then exit
    std::string recordPath;       // --record FILE: the window's port recorded, as the program's option does
    // --reference-on-request (the normal-user child, run by the bench): after
    // each move, asks the parent on stdout for its bare-thread reference and
    // waits on stdin until it is made.
    bool referenceOnRequest = false;
};

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
            o.repeats = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc)
            o.outDir = argv[++i];
        else if (std::strcmp(argv[i], "--normal-user-child") == 0)
            o.normalUserChild = true;
        else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc)
            o.profileRepeats = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--profile-move") == 0 && i + 1 < argc)
            o.profileMove = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--poll-handler") == 0)
            o.pollHandlerOnly = true;
        else if (std::strcmp(argv[i], "--stop-latency") == 0)
            o.stopLatencyOnly = true;
        else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc)
            o.recordPath = argv[++i];
        else if (std::strcmp(argv[i], "--reference-on-request") == 0)
            o.referenceOnRequest = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--repeats N] [--out DIR] | --profile N [--profile-move I] | --poll-handler "
                         "[--record FILE]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return o;
}

std::vector<double> field(const std::vector<TickSample> &samples, Source source, bool loaded, int repeat,
                          double TickSample::*member) {
    std::vector<double> out;
    for (const TickSample &t : samples)
        if (t.source == source && t.loaded == loaded && (repeat < 0 || t.repeat == repeat)) out.push_back(t.*member);
    return out;
}

// The median over repeats of a per-repeat quantile.
double medianOfRepeats(const std::vector<TickSample> &samples, Source source, bool loaded, int repeats,
                       double TickSample::*member, double q) {
    std::vector<double> perRepeat;
    for (int r = 0; r < repeats; ++r) perRepeat.push_back(quantile(field(samples, source, loaded, r, member), q));
    return median(perRepeat);
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// How the axis timers got their scheduling, from the tooltip (which names
// the axis timers first).
const char *routeOf(const std::string &scheduling) {
    if (scheduling.find("through RealtimeKit") != std::string::npos) return "rtkit";
    if (scheduling.find("SCHED_FIFO") != std::string::npos) return "fifo";
    return "normal";
}

// One move's figures in one condition: medians over its repeats.
struct MoveSummary {
    bool made = false;
    std::array<double, 2> errPct{std::nan(""), std::nan("")}; // duration error; NaN for an axis that does not move
    // The worse axis's |duration error| once the stalled ticks' lateness is
    // taken out: what is left to the timer.
    double unstalledErrPct = std::nan("");
    double skewMs = std::nan(""); // two-axis moves only
    double skewLimitMs = std::nan("");
    double cpuPct = 0, rawCpuPct = 0;
    bool stepsRight = true; // every repeat put the asked steps on the port
};

MoveSummary summaryOf(const std::vector<MoveFigures> &figures, bool loaded, std::size_t m) {
    const BenchMove &move = kBenchMoves[m];
    const std::array<int, 2> steps{move.xSteps, move.ySteps};
    const std::array<int, 2> periods{move.xPeriodMs, move.yPeriodMs};
    std::array<std::vector<double>, 2> err, unstalled;
    std::vector<double> skew, cpu, rawCpu;
    MoveSummary s;
    for (const MoveFigures &f : figures) {
        if (f.loaded != loaded || f.move != static_cast<int>(m)) continue;
        for (std::size_t a = 0; a < 2; ++a) {
            if (steps[a] == 0) continue;
            s.stepsRight = s.stepsRight && f.result.stepsOnPort[a] == steps[a];
            err[a].push_back(durationErrorPct(f.result.durationMs[a], steps[a], periods[a]));
            unstalled[a].push_back(durationErrorPct(f.result.durationMs[a] - f.stalledMs[a], steps[a], periods[a]));
        }
        skew.push_back(f.result.skewMs);
        cpu.push_back(f.result.cpuPct);
        rawCpu.push_back(f.rawCpuPct);
    }
    if (cpu.empty()) return s;
    s.made = true;
    for (std::size_t a = 0; a < 2; ++a)
        if (!err[a].empty()) {
            s.errPct[a] = median(err[a]);
            const double u = std::abs(median(unstalled[a]));
            s.unstalledErrPct = std::isnan(s.unstalledErrPct) ? u : std::max(s.unstalledErrPct, u);
        }
    if (steps[0] > 0 && steps[1] > 0) {
        s.skewMs = median(skew);
        s.skewLimitMs = std::max(periods[0], periods[1]) + 1.0;
    }
    s.cpuPct = median(cpu);
    s.rawCpuPct = median(rawCpu);
    return s;
}

// Worst move figures over a set of moves (medians over repeats per move).
struct WorstMoves {
    double errPct = 0;          // |duration error|, worst axis of the worst move
    double unstalledErrPct = 0; // the same without the stalled ticks' lateness
    double skewMs = 0;          // two-axis moves
    bool skewMet = true;        // each two-axis move within its longer period + 1 ms
    double cpuPct = 0;          // the move with the most CPU
};

WorstMoves worstOf(const std::vector<MoveFigures> &figures, bool loaded) {
    WorstMoves w;
    for (std::size_t m = 0; m < kBenchMoves.size(); ++m) {
        const MoveSummary s = summaryOf(figures, loaded, m);
        if (!s.made) continue;
        for (const double e : s.errPct)
            if (!std::isnan(e)) w.errPct = std::max(w.errPct, std::abs(e));
        w.unstalledErrPct = std::max(w.unstalledErrPct, s.unstalledErrPct);
        if (!std::isnan(s.skewMs)) {
            w.skewMs = std::max(w.skewMs, s.skewMs);
            w.skewMet = w.skewMet && s.skewMs <= s.skewLimitMs;
        }
        w.cpuPct = std::max(w.cpuPct, s.cpuPct);
    }
    return w;
}

// The child of the "normal user" condition: the window's moves with every
// core loaded, as whoever runs it; one line of figures for the parent.
int runNormalUserChild(const Options &options) {
    std::vector<TickSample> samples;
    std::vector<MoveFigures> figures;
    std::string scheduling;
    double firstTickMs = std::nan("");
    try {
        FormMoves moves;
        firstTickMs = firstTickOf(moves.run(kFirstMove));
        CpuBurners burners(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
        idleFor(300);
        for (int r = 0; r < options.repeats; ++r) {
            std::fprintf(stderr, "bench: normal user, loaded, repeat %d of %d\n", r + 1, options.repeats);
            for (std::size_t m = 0; m < kBenchMoves.size(); ++m) {
                FormMoveResult ours = moves.run(kBenchMoves[m]);
                if (ours.timedOut)
                    throw std::runtime_error("a move of the window never finished: " +
                                             std::string(kBenchMoves[m].name));
                for (int a = 0; a < 2; ++a)
                    appendSamples(ours.axes[static_cast<std::size_t>(a)],
                                  {Source::ours, true, r, static_cast<int>(m), a}, samples);
                figures.push_back(figuresOf(true, r, static_cast<int>(m), std::move(ours)));
                idleFor(50);
                if (options.referenceOnRequest) {
                    // The parent, root, runs the bare threads in this same
                    // loaded phase; our window waits meanwhile.
                    std::printf("bench-user-reference: %zu\n", m);
                    std::fflush(stdout);
                    char line[64];
                    if (!std::fgets(line, sizeof line, stdin))
                        throw std::runtime_error("the bench stopped answering for its reference");
                    idleFor(50);
                }
            }
        }
        scheduling = moves.schedulingTooltip();
        std::replace(scheduling.begin(), scheduling.end(), '\n', ' '); // one line for the parent
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench: normal user: failed: %s\n", e.what());
        return 1;
    }
    const WorstMoves w = worstOf(figures, true);
    std::printf("bench-user: route=%s lateness_p99_us=%.0f duration_err_pct=%.2f skew_ms=%.1f skew_met=%d "
                "max_move_cpu_pct=%.2f unstalled_err_pct=%.2f first_tick_ms=%.2f\nbench-user-scheduling: %s\n",
                routeOf(scheduling),
                medianOfRepeats(samples, Source::ours, true, options.repeats, &TickSample::latenessUs, 0.99), w.errPct,
                w.skewMs, w.skewMet ? 1 : 0, w.cpuPct, w.unstalledErrPct, firstTickMs, scheduling.c_str());
    return 0;
}

// Each thread's CPU time so far (ns on the CPU, from the scheduler's own
// account), by thread id, with the thread's name.
struct ThreadCpu {
    std::string name;
    std::int64_t ns = 0;
};
std::map<int, ThreadCpu> threadCpuNow() {
    std::map<int, ThreadCpu> out;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ThreadCpu t;
        if (FILE *f = std::fopen(("/proc/self/task/" + tid.toStdString() + "/schedstat").c_str(), "r")) {
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1) t.ns = ns;
            std::fclose(f);
        }
        if (FILE *f = std::fopen(("/proc/self/task/" + tid.toStdString() + "/comm").c_str(), "r")) {
            char name[64] = {};
            if (std::fgets(name, sizeof name, f)) t.name = std::string(name, std::strcspn(name, "\n"));
            std::fclose(f);
        }
        out[tid.toInt()] = t;
    }
    return out;
}

// Where each move's CPU goes, unloaded, move by move (`only`: an index in
// kBenchMoves, or -1 for all): each thread's share, the main thread's spin to
// the deadline (handler start - the main thread taking the tick up), and the
// move's lateness and duration error to judge a change by. Quick (about 10 s
// a repeat of all moves), without the references, the load or the files;
// made to run under a profiler too.
int runProfile(int repeats, int only) {
    FormMoves moves;
    moves.run({"warm-up", 1, 1, 14, 14});
    const int mainTid = static_cast<int>(getpid());
    std::printf("move: lateness us p50/p90/p99, worker wake p50 (us, against the due time), duration error "
                "X/Y %%; CPU %% of a core (process, then its time); main thread's spin; doorbell to take-up; "
                "per thread\n");
    for (std::size_t m = 0; m < kBenchMoves.size(); ++m) {
        const BenchMove &move = kBenchMoves[m];
        if (only >= 0 && only != static_cast<int>(m)) continue;
        for (int r = 0; r < repeats; ++r) {
            const std::map<int, ThreadCpu> before = threadCpuNow();
            const std::int64_t startNs = monotonicNowNs();
            const FormMoveResult result = moves.run(move);
            const std::int64_t wallNs = monotonicNowNs() - startNs;
            const std::map<int, ThreadCpu> after = threadCpuNow();
            std::int64_t spinNs = 0, handOverNs = 0;
            int ticks = 0;
            std::vector<double> spins;
            for (const AxisRun &axis : result.axes)
                for (const TickRecord &t : axis.ticks) {
                    spinNs += t.startNs - t.tookUpNs;
                    handOverNs += t.tookUpNs - t.wokeNs;
                    spins.push_back(static_cast<double>(t.startNs - t.tookUpNs) / 1e3);
                    ++ticks;
                }
            const double wall = static_cast<double>(wallNs);
            std::int64_t totalNs = 0;
            std::string threads;
            for (const auto &[tid, t] : after) {
                const auto was = before.find(tid);
                const std::int64_t ns = t.ns - (was == before.end() ? 0 : was->second.ns);
                totalNs += ns;
                if (ns > 0) {
                    char line[128];
                    std::snprintf(line, sizeof line, " %s%s=%.2f%%", tid == mainTid ? "main:" : "", t.name.c_str(),
                                  100.0 * static_cast<double>(ns) / wall);
                    threads += line;
                }
            }
            std::vector<TickSample> samples;
            for (int a = 0; a < 2; ++a)
                appendSamples(result.axes[static_cast<std::size_t>(a)], {Source::ours, false, r, 0, a}, samples);
            std::vector<double> late, wake;
            for (const TickSample &t : samples) {
                late.push_back(t.latenessUs);
                wake.push_back(t.wakeLatenessUs);
            }
            auto errPct = [&](int a, int steps, int periodMs) {
                return steps > 0 ? durationErrorPct(result.durationMs[static_cast<std::size_t>(a)], steps, periodMs)
                                 : 0.0;
            };
            std::printf("%-18s late %.0f/%.0f/%.0f wake %.0f err %.2f/%.2f cpu=%.2f%% (%.2f ms in %.0f ms) "
                        "spin=%.2f%% (%.2f ms, p50 %.0f us, %d ticks) take-up=%.0f us/tick |%s\n",
                        std::string(move.name).c_str(), quantile(late, 0.5), quantile(late, 0.9), quantile(late, 0.99),
                        quantile(wake, 0.5), errPct(0, move.xSteps, move.xPeriodMs),
                        errPct(1, move.ySteps, move.yPeriodMs), result.cpuPct, static_cast<double>(totalNs) / 1e6,
                        wall / 1e6, 100.0 * static_cast<double>(spinNs) / wall, static_cast<double>(spinNs) / 1e6,
                        quantile(spins, 0.5), ticks, ticks ? static_cast<double>(handOverNs) / 1e3 / ticks : 0.0,
                        threads.c_str());
            std::fflush(stdout);
            idleFor(50);
        }
    }
    return 0;
}

// What the child of the "normal user" condition reported.
struct NormalUserFigures {
    bool measured = false;
    std::string why; // when not measured
    std::string route = "none";
    std::string scheduling;
    double p99Us = std::nan(""), errPct = std::nan(""), skewMs = std::nan(""), cpuPct = std::nan("");
    double unstalledErrPct = std::nan("");
    double firstTickMs = std::nan("");
    bool skewMet = false;
    // The root bare threads, a move after each of the user's, in the same
    // loaded phase, and their lateness p99 (median over repeats).
    std::vector<TickSample> rawSamples;
    double rawP99Us = std::nan("");
};

// The script as a child whose stdin and stdout are pipes of ours; false if it
// could not be started.
struct ScriptChild {
    pid_t pid = -1;
    FILE *out = nullptr; // its stdout
    FILE *in = nullptr;  // its stdin
};
bool startScript(const std::vector<std::string> &args, ScriptChild &child) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    if (child.pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    child.out = fdopen(fromChild[0], "r");
    child.in = fdopen(toChild[1], "w");
    return child.out && child.in;
}

NormalUserFigures measureNormalUser(int repeats) {
    NormalUserFigures f;
    if (geteuid() != 0) {
        f.why = "not measured: needs root, to start a system bus, polkitd and rtkit-daemon of its own";
        return f;
    }
    ScriptChild child;
    if (!startScript({"/bin/bash", TREVASK_BENCH_NORMAL_USER_SCRIPT,
                      QCoreApplication::applicationFilePath().toStdString(), std::to_string(repeats),
                      "--reference-on-request"},
                     child)) {
        f.why = "not measured: could not start normal_user.sh";
        return f;
    }
    std::array<int, kBenchMoves.size()> referencesMade{};
    char line[4096];
    while (std::fgets(line, sizeof line, child.out)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.rfind("bench-user-scheduling: ", 0) == 0) {
            f.scheduling = text.substr(23);
            continue;
        }
        std::size_t m = 0;
        if (std::sscanf(text.c_str(), "bench-user-reference: %zu", &m) == 1 && m < kBenchMoves.size()) {
            const BenchMove &move = kBenchMoves[m];
            const RawFifoResult raw =
                runRawFifoMove({2 * move.xSteps, 2 * move.ySteps}, {move.xPeriodMs, move.yPeriodMs});
            for (int a = 0; a < 2; ++a)
                appendSamples(raw.axes[static_cast<std::size_t>(a)],
                              {Source::raw, true, referencesMade[m], static_cast<int>(m), a}, f.rawSamples);
            ++referencesMade[m];
            std::fputs("made\n", child.in);
            std::fflush(child.in);
            continue;
        }
        char route[32] = {};
        int skewMet = 0;
        if (std::sscanf(text.c_str(),
                        "bench-user: route=%31s lateness_p99_us=%lf duration_err_pct=%lf skew_ms=%lf "
                        "skew_met=%d max_move_cpu_pct=%lf unstalled_err_pct=%lf first_tick_ms=%lf",
                        route, &f.p99Us, &f.errPct, &f.skewMs, &skewMet, &f.cpuPct, &f.unstalledErrPct,
                        &f.firstTickMs) == 8) {
            f.measured = true;
            f.route = route;
            f.skewMet = skewMet != 0;
        }
    }
    std::fclose(child.in);
    std::fclose(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!f.measured) f.why = "not measured: normal_user.sh failed (exit status " + std::to_string(status) + ")";
    if (!f.rawSamples.empty())
        f.rawP99Us = medianOfRepeats(f.rawSamples, Source::raw, true, repeats, &TickSample::latenessUs, 0.99);
    return f;
}

// Everything a full run measured, in the order main() measures it.
struct Measured {
    std::vector<TickSample> samples;      // every tick of every source and condition
    std::vector<MoveFigures> moveFigures; // the window's moves
    std::string axisScheduling, tooltip, rawScheduling;
    std::uint64_t tickPathAllocations = 0;
    int tickPathTicks = 0;
    double idleCpuPct = 0;
    std::array<double, 2> stealPct{std::nan(""), std::nan("")}; // unloaded, loaded
    NormalUserFigures normalUser;
    double normalUserStealPct = std::nan("");
    std::vector<double> startupMs;
    double startupRssMb = 0;
    std::string startupError;
    double rssMb = 0;
    PollHandlerFigures pollHandler;
    StopLatencyFigures stopLatency;
    double rootFirstTickMs = std::nan(""); // the root window's first move
};

// The tick path alone: a one-axis move with the status poll paused.
void measureTickPath(FormMoves &moves, Measured &m) {
    moves.setStatusPoll(false);
    const FormMoveResult quiet = moves.run(kBenchMoves[0]);
    moves.setStatusPoll(true);
    m.tickPathAllocations = quiet.tickPathAllocations;
    m.tickPathTicks = quiet.tickPathTicks;
}

// The process's CPU with only the status poll running.
void measureIdle(Measured &m) {
    const CpuTime idleStart = CpuTime::ofThisProcess();
    idleFor(kIdleSeconds * 1000);
    m.idleCpuPct = idleStart.percentOfOneCoreUntilNow();
}

// One root condition: every move of the window, each followed by the same
// move on the bare real-time threads and on QTimers, `repeats` times; with
// every core loaded by burners of our own when `loaded`.
void measureCondition(FormMoves &moves, bool loaded, int repeats, int cores, Measured &m) {
    std::unique_ptr<CpuBurners> burners;
    if (loaded) {
        burners = std::make_unique<CpuBurners>(cores);
        idleFor(300);
    }
    const HostCpu conditionStart = HostCpu::now();
    for (int r = 0; r < repeats; ++r) {
        std::fprintf(stderr, "bench: %s, repeat %d of %d\n", loaded ? "loaded" : "unloaded", r + 1, repeats);
        for (std::size_t mi = 0; mi < kBenchMoves.size(); ++mi) {
            const BenchMove &move = kBenchMoves[mi];
            const std::array<int, 2> ticks{2 * move.xSteps, 2 * move.ySteps};
            const std::array<int, 2> periods{move.xPeriodMs, move.yPeriodMs};
            const int index = static_cast<int>(mi);

            FormMoveResult ours = moves.run(move);
            if (ours.timedOut)
                throw std::runtime_error("a move of the window never finished: " + std::string(move.name));
            for (int a = 0; a < 2; ++a)
                appendSamples(ours.axes[static_cast<std::size_t>(a)], {Source::ours, loaded, r, index, a}, m.samples);
            m.moveFigures.push_back(figuresOf(loaded, r, index, std::move(ours)));
            idleFor(50);

            const RawFifoResult raw = runRawFifoMove(ticks, periods);
            m.rawScheduling = raw.scheduling;
            m.moveFigures.back().rawCpuPct = raw.cpuPct;
            for (int a = 0; a < 2; ++a)
                appendSamples(raw.axes[static_cast<std::size_t>(a)], {Source::raw, loaded, r, index, a}, m.samples);
            idleFor(50);

            const std::array<AxisRun, 2> qt = runQTimerMove(ticks, periods);
            for (int a = 0; a < 2; ++a)
                appendSamples(qt[static_cast<std::size_t>(a)], {Source::qtimer, loaded, r, index, a}, m.samples);
            idleFor(50);
        }
    }
    m.stealPct[loaded ? 1 : 0] = conditionStart.stealPctUntilNow();
}

// The window's timers and both references through both root conditions; false
// (said on stderr) if a move failed.
bool measureRootConditions(int repeats, int cores, Measured &m) {
    try {
        FormMoves moves;
        m.axisScheduling = moves.axisScheduling();
        m.tooltip = moves.schedulingTooltip();
        // The first enable of an axis timer after the window opens ticks at
        // once (its first wait was frozen); a short move first leaves both
        // timers as every later move finds them.
        m.rootFirstTickMs = firstTickOf(moves.run(kFirstMove));
        measureTickPath(moves, m);
        measureIdle(m);
        for (const bool loaded : {false, true}) measureCondition(moves, loaded, repeats, cores, m);
        m.tooltip = moves.schedulingTooltip();
        m.axisScheduling = moves.axisScheduling();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench: failed: %s\n", e.what());
        return false;
    }
    return true;
}

// A window of its own on the automatic port, with the bench's first window
// gone so that no other timer runs; false (said on stderr) if a move failed.
bool measurePollHandlerCondition(Measured &m) {
    std::fprintf(stderr, "bench: the status poll's handler, automatic port\n");
    try {
        m.pollHandler = measurePollHandler();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench: failed: %s\n", e.what());
        return false;
    }
    if (m.pollHandler.timedOut) {
        std::fprintf(stderr, "bench: failed: a move of the poll's window never finished\n");
        return false;
    }
    return true;
}

// A window of its own, a stop input chosen, stopped by a simulated switch;
// false (said on stderr) if a move was never stopped.
bool measureStopLatencyCondition(Measured &m) {
    std::fprintf(stderr, "bench: the stop input's latency\n");
    try {
        m.stopLatency = measureStopLatency();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench: failed: %s\n", e.what());
        return false;
    }
    if (m.stopLatency.timedOut) {
        std::fprintf(stderr, "bench: failed: the stop input never stopped a move\n");
        return false;
    }
    return true;
}

void printStopLatency(const StopLatencyFigures &s) {
    std::printf("Stop input (pin 15 on a simulated table, one axis at %.0f ms a tick, %zu stops): change to the "
                "last STEP edge written worst %.3f ms, to the stopping tick median %.2f ms, worst %.2f ms; "
                "%llu heap allocations over %d ticks that read it\n",
                s.tickMs, s.lastEdgeMs.size(), s.worstLastEdgeMs, median(s.seenMs), s.worstSeenMs,
                static_cast<unsigned long long>(s.tickPathAllocations), s.tickPathTicks);
}

void printPollHandler(const PollHandlerFigures &p) {
    std::printf("Status poll's handler (automatic port, simulated table), median: moving %.1f us (%zu polls, "
                "max %.0f), at rest %.1f us (%zu polls, max %.0f)\n",
                p.movingMedianUs, p.movingUs.size(), maximum(p.movingUs), p.idleMedianUs, p.idleUs.size(),
                maximum(p.idleUs));
}

// Run with our own window gone, so that only the child's timers run.
void measureNormalUserCondition(int repeats, Measured &m) {
    std::fprintf(stderr, "bench: normal user, through the hermetic desktop daemons\n");
    const HostCpu normalUserStart = HostCpu::now();
    m.normalUser = measureNormalUser(repeats);
    m.normalUserStealPct = normalUserStart.stealPctUntilNow();
}

// Fresh starts of the program to its first paint, and the peak RSS after all.
void measureStartupAndMemory(Measured &m) {
    const std::string probe = QCoreApplication::applicationDirPath().toStdString() + "/trevask_startup_probe";
    for (int i = 0; i < kStartupRuns; ++i) {
        const StartupFigures s = measureStartup(probe);
        if (!s.error.empty()) {
            m.startupError = s.error;
            break;
        }
        m.startupMs.push_back(s.shownMs);
        m.startupRssMb = std::max(m.startupRssMb, s.peakRssMb);
    }
    m.rssMb = peakRssMb();
}

// --- Figures --------------------------------------------------------------

struct Lateness {
    double p50, p90, p99, max;
};

// Lateness of one source in one root condition: quantiles as medians over
// repeats, the max over every tick.
Lateness latenessOf(const Measured &m, Source s, bool loaded, int repeats) {
    return {
        medianOfRepeats(m.samples, s, loaded, repeats, &TickSample::latenessUs, 0.5),
        medianOfRepeats(m.samples, s, loaded, repeats, &TickSample::latenessUs, 0.9),
        medianOfRepeats(m.samples, s, loaded, repeats, &TickSample::latenessUs, 0.99),
        maximum(field(m.samples, s, loaded, -1, &TickSample::latenessUs)),
    };
}

void printHeader(const Measured &m, int repeats, int cores) {
    std::printf("\nTrevask step timing benchmark: %d repeats per condition, %d cores (%s)\n", repeats, cores,
                "shared machine: other builds and tests may run at the same time");
    std::printf("axis timers: %s\nraw reference threads: %s\n", m.axisScheduling.c_str(), m.rawScheduling.c_str());
    std::printf("status bar tooltip: %s\n", m.tooltip.c_str());
    std::printf("host steal (a vCPU with work, the host running something else), %% of all CPU time: "
                "unloaded %.2f, loaded %.2f",
                m.stealPct[0], m.stealPct[1]);
    if (m.normalUser.measured) std::printf(", normal user %.2f", m.normalUserStealPct);
    std::printf("\n");
}

void printLatenessTable(const Measured &m, int repeats) {
    std::printf("\nLateness in us (p50/p90/p99: medians over repeats; max: over all ticks)\n");
    std::printf("%-10s %-9s %8s %8s %8s %8s\n", "source", "condition", "p50", "p90", "p99", "max");
    for (const bool loaded : {false, true})
        for (const Source s : {Source::ours, Source::raw, Source::qtimer}) {
            const Lateness l = latenessOf(m, s, loaded, repeats);
            std::printf("%-10s %-9s %8.0f %8.0f %8.0f %8.0f\n", std::string(sourceName(s)).c_str(),
                        loaded ? "loaded" : "unloaded", l.p50, l.p90, l.p99, l.max);
        }
}

void printOursSplit(const Measured &m, int repeats) {
    const std::vector<TickSample> &samples = m.samples;
    const int R = repeats;
    std::printf("\nOurs, split (us, medians over repeats): worker wake-up late by / hand-off to the handler, "
                "of it the main thread's spin to the deadline\n");
    for (const bool loaded : {false, true})
        std::printf("  %-9s wake p50 %6.0f p99 %6.0f | hand-off p50 %6.0f p99 %6.0f | spin p50 %6.0f p90 %6.0f\n",
                    loaded ? "loaded" : "unloaded",
                    medianOfRepeats(samples, Source::ours, loaded, R, &TickSample::wakeLatenessUs, 0.5),
                    medianOfRepeats(samples, Source::ours, loaded, R, &TickSample::wakeLatenessUs, 0.99),
                    medianOfRepeats(samples, Source::ours, loaded, R, &TickSample::handoffUs, 0.5),
                    medianOfRepeats(samples, Source::ours, loaded, R, &TickSample::handoffUs, 0.99),
                    medianOfRepeats(samples, Source::ours, loaded, R, &TickSample::spinUs, 0.5),
                    medianOfRepeats(samples, Source::ours, loaded, R, &TickSample::spinUs, 0.9));
}

void printTickPath(const Measured &m) {
    std::printf("\nTick path: %llu heap allocations in the whole process over %d ticks of a one-axis move "
                "(status poll paused)\n",
                static_cast<unsigned long long>(m.tickPathAllocations), m.tickPathTicks);
}

// The worst of the window's moves over both root conditions, for the targets.
struct MoveTotals {
    double worstErrPct = 0, worstUnstalledPct = 0, worstSkewMs = 0, minGap = 1e9;
    double moveCpuPct = 0, rawMoveCpuPct = 0; // the 100/100 move, unloaded
    bool durationMet = true, skewMet = true, stepsRight = true;
};

MoveTotals printMovesTable(const Measured &m) {
    std::printf("\nMoves of the window (medians over repeats; min gap over all ticks; \"unstalled\": the worse "
                "axis's error without the ticks over %.0f us late)\n",
                kStallUs);
    std::printf("%-20s %-9s %9s %9s %9s %9s %8s %8s %8s %8s\n", "move", "condition", "X err %", "Y err %", "unstalled",
                "skew ms", "limit", "min gap", "CPU %", "bare %");
    MoveTotals t;
    for (const bool loaded : {false, true})
        for (std::size_t mi = 0; mi < kBenchMoves.size(); ++mi) {
            const MoveSummary s = summaryOf(m.moveFigures, loaded, mi);
            t.stepsRight = t.stepsRight && s.stepsRight;
            std::vector<double> gaps;
            for (const TickSample &tick : m.samples)
                if (tick.source == Source::ours && tick.loaded == loaded && tick.move == static_cast<int>(mi))
                    gaps.push_back(tick.gapRatio);
            const double gap = minimum(gaps);
            t.minGap = std::min(t.minGap, gap);
            for (const double e : s.errPct)
                if (!std::isnan(e)) {
                    t.worstErrPct = std::max(t.worstErrPct, std::abs(e));
                    t.durationMet = t.durationMet && std::abs(e) <= 1.0;
                }
            t.worstUnstalledPct = std::max(t.worstUnstalledPct, s.unstalledErrPct);
            if (!std::isnan(s.skewMs)) {
                t.worstSkewMs = std::max(t.worstSkewMs, s.skewMs);
                t.skewMet = t.skewMet && s.skewMs <= s.skewLimitMs;
            }
            if (!loaded && mi == 1) {
                t.moveCpuPct = s.cpuPct;
                t.rawMoveCpuPct = s.rawCpuPct;
            }
            std::printf("%-20s %-9s %9.2f %9.2f %9.2f %9.2f %8.0f %8.3f %8.2f %8.2f\n",
                        std::string(kBenchMoves[mi].name).c_str(), loaded ? "loaded" : "unloaded", s.errPct[0],
                        s.errPct[1], s.unstalledErrPct, s.skewMs, s.skewLimitMs, gap, s.cpuPct, s.rawCpuPct);
        }
    if (!t.stepsRight) std::printf("WARNING: a move put another number of steps on the port than asked for\n");
    return t;
}

// The median start to first paint, NaN if none was measured.
double printProcess(Measured &m, const MoveTotals &t) {
    std::sort(m.startupMs.begin(), m.startupMs.end());
    const double startup = m.startupMs.empty() ? std::nan("") : median(m.startupMs);
    std::printf("\nProcess: idle CPU %.3f %% of a core (status poll only, %d s); two-axis move CPU %.2f %%; "
                "peak RSS %.1f MB (bench process), %.1f MB (fresh program at first show)\n",
                m.idleCpuPct, kIdleSeconds, t.moveCpuPct, m.rssMb, m.startupRssMb);
    std::printf("Start to window shown: median %.0f ms over %zu starts%s%s\n", startup, m.startupMs.size(),
                m.startupError.empty() ? "" : "; ", m.startupError.c_str());
    printPollHandler(m.pollHandler);
    printStopLatency(m.stopLatency);
    return startup;
}

// The 100/100 move unloaded: our CPU over the bare threads' of the move
// right after it, the median over repeats.
double moveCpuVsRaw(const Measured &m) {
    std::vector<double> ratios;
    for (const MoveFigures &f : m.moveFigures)
        if (!f.loaded && f.move == 1 && f.rawCpuPct > 0) ratios.push_back(f.result.cpuPct / f.rawCpuPct);
    return ratios.empty() ? std::nan("") : median(ratios);
}

// The worst first tick after Run over the routes measured: the root
// window's and, when measured, the normal user's.
double worstFirstTickMs(const Measured &m) {
    double ms = m.rootFirstTickMs;
    if (m.normalUser.measured && !std::isnan(m.normalUser.firstTickMs)) ms = std::max(ms, m.normalUser.firstTickMs);
    return ms;
}

// The normal user's lateness p99 over the root bare threads' of the same
// phase.
double userP99VsRaw(const Measured &m) { return m.normalUser.p99Us / m.normalUser.rawP99Us; }

void printTargets(const Measured &m, int repeats, const MoveTotals &t, double startup) {
    const Lateness ou = latenessOf(m, Source::ours, false, repeats), ol = latenessOf(m, Source::ours, true, repeats);
    const Lateness ru = latenessOf(m, Source::raw, false, repeats), rl = latenessOf(m, Source::raw, true, repeats);
    const Lateness qu = latenessOf(m, Source::qtimer, false, repeats),
                   ql = latenessOf(m, Source::qtimer, true, repeats);
    std::printf("\nTargets\n");
    std::printf("  lateness p50 <= 80 us unloaded: %.0f, %s\n", ou.p50, verdict(ou.p50 <= 80));
    std::printf("  lateness p50 <= 150 us loaded: %.0f, %s\n", ol.p50, verdict(ol.p50 <= 150));
    std::printf("  p99 <= 1.5 x bare thread: unloaded %.3g x, %s; loaded %.3g x, %s\n", ou.p99 / ru.p99,
                verdict(ou.p99 <= 1.5 * ru.p99), ol.p99 / rl.p99, verdict(ol.p99 <= 1.5 * rl.p99));
    std::printf("  p99 better than QTimer: unloaded %.3g x, %s; loaded %.3g x, %s\n", ou.p99 / qu.p99,
                verdict(ou.p99 < qu.p99), ol.p99 / ql.p99, verdict(ol.p99 < ql.p99));
    std::printf("  duration within 1 %% on every move: worst %.2f %%, %s (unstalled %.2f %%)\n", t.worstErrPct,
                verdict(t.durationMet), t.worstUnstalledPct);
    std::printf("  min gap ratio >= 0.98: %.3f, %s\n", t.minGap, verdict(t.minGap >= 0.98));
    std::printf("  end skew <= longer period + 1 ms: worst %.1f ms, %s\n", t.worstSkewMs, verdict(t.skewMet));
    const double maxMoveCpuPct = std::max(worstOf(m.moveFigures, false).cpuPct, worstOf(m.moveFigures, true).cpuPct);
    const double cpuVsRaw = moveCpuVsRaw(m);
    std::printf("  idle CPU <= 0.3 %%: %.3f, %s; 100/100 move CPU <= 2.5 x the bare threads': %.2f %% against "
                "%.2f %%, %.3g x, %s; every move <= 5 %%: worst %.2f, %s\n",
                m.idleCpuPct, verdict(m.idleCpuPct <= 0.3), t.moveCpuPct, t.rawMoveCpuPct, cpuVsRaw,
                verdict(cpuVsRaw <= 2.5), maxMoveCpuPct, verdict(maxMoveCpuPct <= 5));
    const double firstTick = worstFirstTickMs(m);
    std::printf("  first tick <= 2 ms after Run on every route: %s %.2f ms", routeOf(m.axisScheduling),
                m.rootFirstTickMs);
    if (m.normalUser.measured)
        std::printf(", normal user %s %.2f ms", m.normalUser.route.c_str(), m.normalUser.firstTickMs);
    std::printf(", %s\n", verdict(firstTick <= 2));
    std::printf("  RSS <= 60 MB: %.1f, %s; shown <= 300 ms: %.0f, %s\n", m.rssMb, verdict(m.rssMb <= 60), startup,
                verdict(startup <= 300));
    std::printf("  status poll's handler median <= 40 us, moving and at rest: %.1f and %.1f, %s\n",
                m.pollHandler.movingMedianUs, m.pollHandler.idleMedianUs, verdict(m.pollHandler.medianUs <= 40));
    // One tick of the fastest axis, then a millisecond for the handler.
    const double stopTargetMs = m.stopLatency.tickMs + 1;
    std::printf("  stop input <= %.0f ms, change to the last STEP edge and to the stopping tick: %.3f and %.2f, %s\n",
                stopTargetMs, m.stopLatency.worstLastEdgeMs, m.stopLatency.worstSeenMs,
                verdict(m.stopLatency.worstLastEdgeMs <= stopTargetMs && m.stopLatency.worstSeenMs <= stopTargetMs));
}

void printNormalUser(const Measured &m) {
    const NormalUserFigures &normalUser = m.normalUser;
    std::printf("\nNormal user (hermetic desktop daemons, every core loaded)\n");
    const double userVsRaw = userP99VsRaw(m);
    if (!normalUser.measured) {
        std::printf("  %s\n", normalUser.why.c_str());
    } else {
        std::printf("  tooltip: %s\n", normalUser.scheduling.c_str());
        std::printf("  lateness p99 <= 1.5 x the root bare thread's in the same phase: %.0f us against %.0f us, "
                    "%.3g x, %s\n",
                    normalUser.p99Us, normalUser.rawP99Us, userVsRaw, verdict(userVsRaw <= 1.5));
        std::printf("  every move within 0.5 %%: worst %.2f %%, %s (unstalled %.2f %%)\n", normalUser.errPct,
                    verdict(normalUser.errPct <= 0.5), normalUser.unstalledErrPct);
        std::printf("  end skew <= longer period + 1 ms: worst %.1f ms, %s\n", normalUser.skewMs,
                    verdict(normalUser.skewMet));
        std::printf("  every move CPU <= 5 %%: worst %.2f, %s\n", normalUser.cpuPct, verdict(normalUser.cpuPct <= 5));
    }
}

void writeSampleFiles(const Measured &m, const std::string &outDir) {
    std::string error;
    const std::string csv = outDir + "/tick_samples.csv";
    const std::string svg = outDir + "/lateness.svg";
    if (writeSamplesCsv(csv, m.samples, error) && writeLatenessSvg(svg, m.samples, error))
        std::printf("\nper-tick samples: %s\nplot: %s\n", csv.c_str(), svg.c_str());
    else
        std::printf("\n%s\n", error.c_str());
}

// The one-line summary, the last line of the output, for scripts.
void printSummaryLine(const Measured &m, int repeats, const MoveTotals &t, double startup) {
    const Lateness ou = latenessOf(m, Source::ours, false, repeats);
    const Lateness ru = latenessOf(m, Source::raw, false, repeats);
    const Lateness qu = latenessOf(m, Source::qtimer, false, repeats);
    const double userVsRaw = userP99VsRaw(m);
    const double maxMoveCpuPct = std::max(worstOf(m.moveFigures, false).cpuPct, worstOf(m.moveFigures, true).cpuPct);
    std::printf("bench: lateness_p50_us=%.0f lateness_p99_us=%.0f p99_vs_raw=%.3g p99_vs_qtimer=%.3g "
                "duration_err_pct=%.2f min_gap_ratio=%.3f skew_ms=%.1f idle_cpu_pct=%.2f move_cpu_pct=%.2f "
                "rss_mb=%.0f startup_ms=%.0f max_move_cpu_pct=%.2f user_route=%s user_lateness_p99_us=%.0f "
                "user_p99_vs_raw=%.3g user_duration_err_pct=%.2f user_skew_ms=%.1f raw_move_cpu_pct=%.2f "
                "unstalled_err_pct=%.2f user_unstalled_err_pct=%.2f poll_handler_us=%.1f first_tick_ms=%.2f "
                "move_cpu_vs_raw=%.2f stop_latency_ms=%.3f stop_seen_ms=%.2f\n",
                ou.p50, ou.p99, ou.p99 / ru.p99, ou.p99 / qu.p99, t.worstErrPct, t.minGap, t.worstSkewMs, m.idleCpuPct,
                t.moveCpuPct, m.rssMb, startup, maxMoveCpuPct, m.normalUser.route.c_str(), m.normalUser.p99Us,
                userVsRaw, m.normalUser.errPct, m.normalUser.skewMs, t.rawMoveCpuPct, t.worstUnstalledPct,
                m.normalUser.unstalledErrPct, m.pollHandler.medianUs, worstFirstTickMs(m), moveCpuVsRaw(m),
                m.stopLatency.worstLastEdgeMs, m.stopLatency.worstSeenMs);
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qtDefaultHandler = qInstallMessageHandler(withoutOffscreenNoise);
    QApplication app(argc, argv);
    // QApplication took the desktop's locale for the C library; the bench's
    // figures are read by scripts and compared across runs, so they are
    // written with a decimal point whatever the desktop's language.
    std::setlocale(LC_NUMERIC, "C");
    recordFormMovesTo(options.recordPath);
    if (options.normalUserChild) return runNormalUserChild(options);
    if (options.profileRepeats > 0) return runProfile(options.profileRepeats, options.profileMove);
    if (options.pollHandlerOnly) {
        Measured m;
        if (!measurePollHandlerCondition(m)) return 1;
        printPollHandler(m.pollHandler);
        std::printf("bench: poll_handler_us=%.1f\n", m.pollHandler.medianUs);
        return 0;
    }
    if (options.stopLatencyOnly) {
        Measured m;
        if (!measureStopLatencyCondition(m)) return 1;
        printStopLatency(m.stopLatency);
        std::printf("bench: stop_latency_ms=%.3f stop_seen_ms=%.2f\n", m.stopLatency.worstLastEdgeMs,
                    m.stopLatency.worstSeenMs);
        return 0;
    }
    const std::string outDir =
        options.outDir.empty() ? QCoreApplication::applicationDirPath().toStdString() : options.outDir;
    QDir().mkpath(QString::fromStdString(outDir));
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const int repeats = options.repeats;

    // The conditions measured: the tick path, idle, unloaded and loaded (the
    // window next to both references), the normal user, start-up.
    Measured m;
    if (!measureRootConditions(repeats, cores, m) || !measurePollHandlerCondition(m) || !measureStopLatencyCondition(m))
        return 1;
    measureNormalUserCondition(repeats, m);
    measureStartupAndMemory(m);

    printHeader(m, repeats, cores);
    printLatenessTable(m, repeats);
    printOursSplit(m, repeats);
    printTickPath(m);
    const MoveTotals totals = printMovesTable(m);
    const double startup = printProcess(m, totals);
    printTargets(m, repeats, totals, startup);
    printNormalUser(m);
    writeSampleFiles(m, outDir);
    printSummaryLine(m, repeats, totals, startup);
    return 0;
}
