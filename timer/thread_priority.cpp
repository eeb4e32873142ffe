#include "timer/thread_priority.h"

#include "timer/rt_time_safety_net.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
// process gets SCHED_RR there. Asked on the RealtimeKit thread, so that a bus
// that is slow or hung never holds this thread (a timer's worker) up: the
// thread runs normal meanwhile. A grant is kept until the priority changes.
PriorityRequest applyThroughRealtimeKit(int priority, realtime_kit::Request::OnAnswer onAnswer) {
    PriorityRequest request;
    request.got.fallback = AppliedPriority::Fallback::RealtimeKitAsking;
    setNice(0, request.got);
    setSlack(1, request.got);
    request.realtimeKit = realtime_kit::ask(gettid(), priority, std::move(onAnswer));
    return request;
}

} // namespace

PriorityRequest applyPriorityToCallingThread(TThreadPriority priority, realtime_kit::Request::OnAnswer onAnswer) {
    const Request request = requestFor(priority);
    PriorityRequest made;
    AppliedPriority &got = made.got;
    if (request.fifoPriority > 0) {
        int error = setPolicy(SCHED_FIFO, request.fifoPriority);
        // The safety net, at once: an inherited RLIMIT_RTTIME with no room
        // for SIGXCPU would otherwise kill the process at the first stall.
        rt_time_safety_net::KernelRouteArm net;
        if (error == 0) {
            net = rt_time_safety_net::armForKernelGrant();
            error = net.error; // setrlimit() lowering a limit: no such failure is known
            if (net.armed) {
                got.route = SchedulingRoute::Kernel;
                got.rtPriority = request.fifoPriority;
                setSlack(1, got);
                return made;
            }
        }
        // Leave any earlier real-time policy too: the fallback is normal.
        setPolicy(SCHED_OTHER, 0);
        if (error == EPERM) return applyThroughRealtimeKit(request.fifoPriority, std::move(onAnswer));
        if (error == 0) {
            got.fallback = AppliedPriority::Fallback::RtTimeTooShort;
            got.rtTimeHardUs = net.hardTooShortUs;
        } else {
            got.fallback = AppliedPriority::Fallback::KernelRefused;
            got.kernelError = error;
        }
        setNice(0, got);
        setSlack(1, got);
        return made;
    }
    got.kernelError = setPolicy(SCHED_OTHER, 0);
    setNice(request.nice, got);
    setSlack(0, got);
    return made;
}

AppliedPriority withRealtimeKitAnswer(AppliedPriority asking, const realtime_kit::Answer &answer) {
    using Fallback = AppliedPriority::Fallback;
    AppliedPriority got = std::move(asking);
    got.realtimeKit = answer;
    switch (answer.outcome) {
    case realtime_kit::Outcome::Granted: {
        // Asked of the kernel: glibc's pthread_getschedparam() answers from
        // what this thread last set itself, which the daemon's grant bypassed.
        sched_param param{};
        const int nowPolicy = sched_getscheduler(0);
        sched_getparam(0, &param);
        if ((nowPolicy & ~SCHED_RESET_ON_FORK) != SCHED_RR) {
            got.fallback = Fallback::RealtimeKitGrantMissing;
            return got;
        }
        got.route = SchedulingRoute::RealtimeKit;
        got.fallback = Fallback::None;
        got.rtPriority = param.sched_priority;
        setSlack(1, got); // read back: a real-time thread may get none at all
        return got;
    }
    case realtime_kit::Outcome::Refused: got.fallback = Fallback::RealtimeKitRefused; break;
    case realtime_kit::Outcome::Absent: got.fallback = Fallback::RealtimeKitAbsent; break;
    case realtime_kit::Outcome::NoAnswer: got.fallback = Fallback::RealtimeKitNoAnswer; break;
    case realtime_kit::Outcome::NotAsked: got.fallback = Fallback::RealtimeKitNotAsked; break;
    }
    return got;
}
