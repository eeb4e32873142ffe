#pragma once
// Whole-process figures: CPU time, peak memory, and the time a fresh program
// start takes to show its window.
//
// Thread safety: any thread; startup measurement blocks until its child exits.

#include <string>

// This process's CPU time (all its threads, user + system) at one moment.
class CpuTime {
public:
    static CpuTime ofThisProcess();
    // CPU used since this moment, as % of one core over the wall time since.
    double percentOfOneCoreUntilNow() const;

private:
    double cpuSeconds_ = 0;
    double wallSeconds_ = 0;
};

// The machine's CPU time by kind (/proc/stat, all CPUs) at one moment, to
// tell how much of it the host took: steal is time a vCPU had work and the
// hypervisor ran something else. A halted (idle) vCPU accrues none, so a late
// wake-up of an idle one does not show here.
class HostCpu {
public:
    static HostCpu now();
    // Steal since this moment, as % of all CPU time since; NaN where the
    // kernel does not say (no /proc/stat, or no steal field).
    double stealPctUntilNow() const;

private:
    long long steal_ = -1;
    long long total_ = 0;
};

// Peak resident set of this process so far, in MB.
double peakRssMb();

struct StartupFigures {
    double shownMs = 0;   // process start -> first paint of the window
    double peakRssMb = 0; // of that process, by the time it exited
    std::string error;    // empty on success
};

// Starts `probePath` (a program that shows the window on the offscreen
// platform, prints "shown_ns=<CLOCK_MONOTONIC ns>" at its first paint and
// exits) and measures it.
StartupFigures measureStartup(const std::string &probePath);
