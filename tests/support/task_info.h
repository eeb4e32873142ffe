#pragma once
// The kernel's own view of this process's threads, read from /proc, so that
// tests judge scheduling by what the kernel applied rather than by what our
// code says it asked for.
//
// Thread safety: reads only; callable from any thread.

#include <sys/types.h>

#include <string>
#include <vector>

struct TaskInfo {
    std::string name; // comm, at most 15 characters
    int policy = -1;  // SCHED_OTHER, SCHED_FIFO, ...
    int rtPriority = -1;
    int nice = 0;
    long voluntarySwitches = -1; // times it gave up the CPU to wait (proc(5) status)
};

// Empty name and policy -1 if the task does not exist (any more).
TaskInfo readTask(pid_t tid);

// Thread ids of this process, as /proc/self/task lists them right now.
std::vector<pid_t> tasksOfThisProcess();
// The threads that come and go with timers and windows: all of this
// process's but RealtimeKit's asking thread, which the first request to
// RealtimeKit starts for the rest of the process (timer/realtime_kit.h).
std::vector<pid_t> passingTasksOfThisProcess();

// The worker threads of this process's live timers, found by the name they
// give themselves ("trevask timer").
std::vector<pid_t> timerWorkers();

// Whether the calling thread holds CAP_SYS_NICE (real-time scheduling and
// lower nice values are then permitted whatever the resource limits say).
bool callingThreadMayRaisePriority();

// Leaves the calling thread exactly what a normal user has on a default
// system: drops CAP_SYS_NICE from it if held (capabilities are per thread on
// Linux, and threads it creates afterwards inherit the drop), and sets the
// soft RLIMIT_RTPRIO and RLIMIT_NICE to 0, which affects the whole process
// (each test runs in a process of its own). Returns false if that failed.
bool makeCallingThreadUnprivileged();
