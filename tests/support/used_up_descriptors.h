#pragma once
// Every file descriptor below a lowered limit in use, for tests of what the
// timers and the window do when none is left (a user's `ulimit -n`, a
// descriptor leak elsewhere). The soft RLIMIT_NOFILE is lowered to a few
// above the lowest free descriptor and the rest filled with copies of 0;
// giveBack() closes them all and puts the limit back, as the destructor
// does if the test ended first.
//
// Thread safety: none; descriptors and limits are the whole process's.

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

class UsedUpDescriptors {
public:
    UsedUpDescriptors() {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int probe = dup(0);
        if (probe < 0) return;
        close(probe);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(probe + 16);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
    }
    ~UsedUpDescriptors() { giveBack(); }
    UsedUpDescriptors(const UsedUpDescriptors &) = delete;
    UsedUpDescriptors &operator=(const UsedUpDescriptors &) = delete;

    // Whether the limit was lowered and every descriptor under it taken.
    bool usedUp() const { return lowered_; }

    // Every descriptor closed and the limit as it was; whether the limit came back.
    bool giveBack() {
        for (int fd : held_) close(fd);
        held_.clear();
        if (!lowered_) return true;
        lowered_ = false;
        return setrlimit(RLIMIT_NOFILE, &saved_) == 0;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> held_;
};
