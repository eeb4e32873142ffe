/*
 * Takes CPU, memory and start-up figures from the kernel. HostCpu and CpuTime are snapshots: one
 * is taken before the work, and asking it for a percentage takes a second and compares the two.
 * measureStartup() runs a probe program with its stdout on a pipe, reads until the pipe closes,
 * reaps the child, and subtracts its own start time from the time the probe printed.
 */
#include "bench/process_figures.h"

#include "controller/monotonic_clock.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char **environ;

namespace {

double secondsOf(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// A pipe whose two ends are closed by their owner.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps both ends out of the spawned program; the copy that dup2 makes on
        // its stdout does not carry the flag and stays open.
        if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void closeEnd(int end) {
        if (fds[end] >= 0) close(fds[end]);
        // Marking the end closed keeps the destructor from closing the number again, when it may
        // belong to another descriptor.
        fds[end] = -1;
    }
};

} // namespace

HostCpu HostCpu::now() {
    HostCpu c;
    FILE *f = std::fopen("/proc/stat", "r");
    if (!f) return c;
    // user nice system idle iowait irq softirq steal: guest time is already in user and nice.
    long long v[8] = {};
    if (std::fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                    &v[7]) == 8) {
        c.steal_ = v[7];
        for (long long x : v) c.total_ += x;
    }
    std::fclose(f);
    return c;
}

double HostCpu::stealPctUntilNow() const {
    const HostCpu later = now();
    // NaN when either reading failed or no time was counted between them, which would divide by
    // zero. Otherwise 5 stolen out of 200 elapsed gives 2.5.
    if (steal_ < 0 || later.steal_ < 0 || later.total_ <= total_) return std::nan("");
    return 100.0 * static_cast<double>(later.steal_ - steal_) / static_cast<double>(later.total_ - total_);
}

CpuTime CpuTime::ofThisProcess() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    CpuTime t;
    t.cpuSeconds_ = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    t.wallSeconds_ = static_cast<double>(monotonicNowNs()) / 1e9;
    return t;
}

// Half a CPU second over two seconds of wall time gives 25. Threads add up, so several busy ones
// can exceed 100.
double CpuTime::percentOfOneCoreUntilNow() const {
    const CpuTime now = ofThisProcess();
    const double wall = now.wallSeconds_ - wallSeconds_;
    return wall > 0 ? 100.0 * (now.cpuSeconds_ - cpuSeconds_) / wall : 0.0;
}

// The peak over the process's whole life so far; it does not fall when memory is freed.
double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB
}

StartupFigures measureStartup(const std::string &probePath) {
    StartupFigures figures;
    Pipe out;
    if (out.fds[0] < 0) {
        figures.error = "pipe: " + std::string(std::strerror(errno));
        return figures;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    // Qt's start-up chatter on the offscreen platform is not a figure.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
    // The inherited platform setting is left out, so the child sees just the one above. Comparing
    // 16 characters includes the equals sign, so longer names with the same beginning are kept.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
    // The pointers refer into env's strings, so env must be complete by now and outlive the spawn.
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = probePath;
    char *argv[] = {path.data(), nullptr};

    pid_t child = -1;
    const std::int64_t startNs = monotonicNowNs();
    const int error = posix_spawn(&child, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the read loop below would never see end of file.
    out.closeEnd(1);
    if (error != 0) {
        figures.error = "cannot start " + probePath + ": " + std::strerror(error);
        return figures;
    }
    std::string text;
    char buffer[256];
    // Reading to the end comes before waiting: a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t n = read(out.fds[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child alone, apart from other children.
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {}
    figures.peakRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const std::size_t at = text.find("shown_ns=");
    if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        figures.error = "the startup probe did not report a shown window";
        return figures;
    }
    // Skips the 9 characters of the label. The probe's stamp must come from the same clock as
    // startNs: 5180000000 against a start of 5000000000 gives 180 ms.
    const long long shownNs = std::strtoll(text.c_str() + at + 9, nullptr, 10);
    figures.shownMs = static_cast<double>(shownNs - startNs) / 1e6;
    return figures;
}
