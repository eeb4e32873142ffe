#include "timer/thread_priority.h"

#include "timer/realtime_kit.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
    case tpTimeCritical: return {20, 0};
    }
    return {0, 0};
}

std::string errorText(int error) { return std::system_category().message(error); }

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
std::string setNice(int nice) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0)
        return nice == 0 ? std::string() : ", nice " + std::to_string(nice);
    return ", nice " + std::to_string(nice) + " not permitted (" + errorText(errno) + ")";
}

// Slack 0 restores the thread's default (what it inherited at creation). The
// description gives the slack the kernel reports afterwards: recent kernels
// give real-time threads no slack at all, whatever was asked.
std::string setSlack(unsigned long slackNs) {
    if (prctl(PR_SET_TIMERSLACK, slackNs, 0, 0, 0) != 0)
        return ", slack unchanged (" + errorText(errno) + ")";
    if (slackNs == 0)
        return {};
    return ", slack " + std::to_string(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) + " ns";
}

// What the kernel refused, RealtimeKit may grant: a thread of an unprivileged
// process gets SCHED_RR there. A grant is kept until the priority changes.
AppliedPriority applyThroughRealtimeKit(int priority) {
    const realtime_kit::Answer answer = realtime_kit::makeThreadRealtime(gettid(), priority);
    // Asked of the kernel: glibc's pthread_getschedparam() answers from what
    // this thread last set itself, which the daemon's grant bypassed.
    sched_param param{};
    const int nowPolicy = sched_getscheduler(0);
    sched_getparam(0, &param);
    switch (answer.outcome) {
    case realtime_kit::Outcome::Granted:
        if ((nowPolicy & ~SCHED_RESET_ON_FORK) == SCHED_RR)
            return {"SCHED_RR " + std::to_string(param.sched_priority) + " through RealtimeKit" +
                        setSlack(1),
                    true};
        return {"normal: RealtimeKit granted SCHED_RR, yet the thread does not have it" + setNice(0) +
                    setSlack(1),
                false};
    case realtime_kit::Outcome::Refused:
        return {"normal: RealtimeKit refused (" + answer.reason + ")" + setNice(0) + setSlack(1), false};
    case realtime_kit::Outcome::Absent:
        break;
    }
    return {"normal: no RealtimeKit on the system bus" + setNice(0) + setSlack(1), false};
}

} // namespace

AppliedPriority applyPriorityToCallingThread(TThreadPriority priority) {
    const Request request = requestFor(priority);
    if (request.fifoPriority > 0) {
        const int error = setPolicy(SCHED_FIFO, request.fifoPriority);
        if (error == 0)
            return {"SCHED_FIFO " + std::to_string(request.fifoPriority) + setSlack(1), false};
        // Leave any earlier real-time policy too: the fallback is normal.
        setPolicy(SCHED_OTHER, 0);
        if (error == EPERM)
            return applyThroughRealtimeKit(request.fifoPriority);
        return {"normal: real-time scheduling refused (" + errorText(error) + ")" + setNice(0) +
                    setSlack(1),
                false};
    }
    std::string text = "normal";
    if (const int error = setPolicy(SCHED_OTHER, 0); error != 0)
        text += ": leaving real-time scheduling refused (" + errorText(error) + ")";
    return {text + setNice(request.nice) + setSlack(0), false};
}

std::string applyToCallingThread(TThreadPriority priority) {
    return applyPriorityToCallingThread(priority).text;
}
