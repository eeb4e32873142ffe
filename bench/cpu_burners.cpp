#include "bench/cpu_burners.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

[[noreturn]] void spinUntilKilled(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork() and prctl().
    if (getppid() != parent) _exit(0);
    // A fork copies the forking thread's CPU mask and policy; a burner is a
    // plain program that may run on any core at normal priority.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
    sched_setaffinity(0, sizeof all, &all);
    sched_param normal{};
    sched_setscheduler(0, SCHED_OTHER, &normal);
    volatile unsigned long sink = 0;
    for (;;) sink = sink + 1;
}

} // namespace

CpuBurners::CpuBurners(int count) {
    const pid_t self = getpid();
    children_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) spinUntilKilled(self);
        if (child < 0) {
            const int error = errno;
            stopAll(); // the ones already started must not outlive the failure
            throw std::system_error(error, std::system_category(), "fork for a CPU burner");
        }
        children_.push_back(child);
    }
}

CpuBurners::~CpuBurners() { stopAll(); }

void CpuBurners::stopAll() {
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    children_.clear();
}
