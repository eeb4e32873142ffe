#pragma once
// CpuBurners: one child process per core, each spinning at normal priority,
// to show how the step timing holds up on a machine whose every core is busy.
//
// Processes, not threads, so that the burners' CPU time is never counted as
// the benchmark's own (getrusage of this process). Each child asks the kernel
// to kill it when its parent dies, so not even a crashed benchmark leaves one
// spinning; the destructor kills and reaps them all.
//
// Thread safety: create and destroy on one thread. Forking a process with
// threads is safe here because a child only spins and exits, calling nothing
// that could need a lock the parent held.

#include <sys/types.h>

#include <vector>

class CpuBurners {
public:
    explicit CpuBurners(int count);
    ~CpuBurners();

    CpuBurners(const CpuBurners &) = delete;
    CpuBurners &operator=(const CpuBurners &) = delete;

    int count() const { return static_cast<int>(children_.size()); }

private:
    void stopAll();

    std::vector<pid_t> children_;
};
