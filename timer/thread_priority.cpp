#include "timer/thread_priority.h"

#include "timer/rt_time_safety_net.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Request {
    int fifoPriority; // 0: normal scheduling
    int nice;         // for normal scheduling
};

Request requestFor(TThreadPriority priority) {
    switch (priority) {
    case tpIdle: return {0, 19};
    case tpLowest: return {0, 10};
    case tpLower: return {0, 5};
    case tpNormal: return {0, 0};
    case tpHigher: return {0, -5};
    case tpHighest: return {10, 0};
    case tpTimeCritical: return {kHighestFifoPriority, 0};
    }
    return {0, 0};
}

// Returns an error number, 0 on success.
int setPolicy(int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    const int error = pthread_setschedparam(pthread_self(), policy, &param);
    // RealtimeKit's grants carry SCHED_RESET_ON_FORK, which an unprivileged
    // thread may not clear: leaving one keeps the flag.
    if (error == EPERM && policy == SCHED_OTHER &&
        sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) == 0)
        return 0;
    return error;
}

// Nice is per thread on Linux when addressed by thread id.
void setNice(int nice, AppliedPriority &got) {
    got.nice = nice;
    got.niceError = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0 ? 0 : errno;
}

// Slack 0 restores the thread's default (what it inherited at creation).
// The slack is read back afterwards: recent kernels give real-time threads
// no slack at all, whatever was asked.
void setSlack(unsigned long slackNs, AppliedPriority &got) {
    got.slackAskedNs = slackNs;
    got.slackError = prctl(PR_SET_TIMERSLACK, slackNs, 0, 0, 0) == 0 ? 0 : errno;
    got.slackNs = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
}

// What the kernel refused, RealtimeKit may grant: a thread of an unprivileged
// process gets SCHED_RR there. A grant is kept until the priority changes.
AppliedPriority applyThroughRealtimeKit(int priority) {
    AppliedPriority got;
    got.realtimeKit = realtime_kit::makeThreadRealtime(gettid(), priority);
    // Asked of the kernel: glibc's pthread_getschedparam() answers from what
    // this thread last set itself, which the daemon's grant bypassed.
    sched_param param{};
    const int nowPolicy = sched_getscheduler(0);
    sched_getparam(0, &param);
    switch (got.realtimeKit.outcome) {
    case realtime_kit::Outcome::Granted:
        if ((nowPolicy & ~SCHED_RESET_ON_FORK) == SCHED_RR) {
            got.route = SchedulingRoute::RealtimeKit;
            got.rtPriority = param.sched_priority;
            setSlack(1, got);
            return got;
        }
        got.fallback = AppliedPriority::Fallback::RealtimeKitGrantMissing;
        break;
    case realtime_kit::Outcome::Refused:
        got.fallback = AppliedPriority::Fallback::RealtimeKitRefused;
        break;
    case realtime_kit::Outcome::Absent:
        got.fallback = AppliedPriority::Fallback::RealtimeKitAbsent;
        break;
    }
    setNice(0, got);
    setSlack(1, got);
    return got;
}

} // namespace

AppliedPriority applyPriorityToCallingThread(TThreadPriority priority) {
    const Request request = requestFor(priority);
    if (request.fifoPriority > 0) {
        int error = setPolicy(SCHED_FIFO, request.fifoPriority);
        // The safety net, at once: an inherited RLIMIT_RTTIME with no room
        // for SIGXCPU would otherwise kill the process at the first stall.
        rt_time_safety_net::KernelRouteArm net;
        if (error == 0) {
            net = rt_time_safety_net::armForKernelGrant();
            error = net.error; // setrlimit() lowering a limit: no such failure is known
            if (net.armed) {
                AppliedPriority got;
                got.route = SchedulingRoute::Kernel;
                got.rtPriority = request.fifoPriority;
                setSlack(1, got);
                return got;
            }
        }
        // Leave any earlier real-time policy too: the fallback is normal.
        setPolicy(SCHED_OTHER, 0);
        if (error == EPERM)
            return applyThroughRealtimeKit(request.fifoPriority);
        AppliedPriority got;
        if (error == 0) {
            got.fallback = AppliedPriority::Fallback::RtTimeTooShort;
            got.rtTimeHardUs = net.hardTooShortUs;
        } else {
            got.fallback = AppliedPriority::Fallback::KernelRefused;
            got.kernelError = error;
        }
        setNice(0, got);
        setSlack(1, got);
        return got;
    }
    AppliedPriority got;
    got.kernelError = setPolicy(SCHED_OTHER, 0);
    setNice(request.nice, got);
    setSlack(0, got);
    return got;
}
