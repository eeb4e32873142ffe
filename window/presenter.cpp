#include "window/presenter.h"

#include "timer/threaded_timer.h"
#include "window/main_window.h"

#include <cerrno>
#include <system_error>

// --- Ports -------------------------------------------------------------------

// --- Timer scheduling --------------------------------------------------------

namespace {

std::string schedulingErrorText(int error) { return std::system_category().message(error); }

std::string niceText(const AppliedPriority &got) {
    const std::string nice = ", nice " + std::to_string(got.nice);
    if (got.niceError != 0)
        return nice + " not permitted (" + schedulingErrorText(got.niceError) + ")";
    return got.nice == 0 ? std::string() : nice;
}

// A slack put back to the thread's default is not worth a word.
std::string slackText(const AppliedPriority &got) {
    if (got.slackError != 0)
        return ", slack unchanged (" + schedulingErrorText(got.slackError) + ")";
    if (got.slackAskedNs == 0)
        return {};
    return ", slack " + std::to_string(got.slackNs) + " ns";
}

std::string refusalText(const realtime_kit::Answer &answer) {
    using realtime_kit::Refusal;
    switch (answer.refusal) {
    case Refusal::MaxPriorityTooLow: return "MaxRealtimePriority " + std::to_string(answer.priority);
    case Refusal::HardRtTimeTooShort:
        return "hard RLIMIT_RTTIME of " + std::to_string(answer.hardRtTimeUs) + " us is too short";
    case Refusal::RtTimeNotSet: return "RLIMIT_RTTIME not set: " + schedulingErrorText(answer.error);
    case Refusal::Daemon:
    case Refusal::None: break;
    }
    return answer.daemonMessage.empty() ? "no answer" : answer.daemonMessage;
}

std::string workerText(const AppliedPriority &got) {
    using Fallback = AppliedPriority::Fallback;
    switch (got.route) {
    case SchedulingRoute::Kernel: return "SCHED_FIFO " + std::to_string(got.rtPriority) + slackText(got);
    case SchedulingRoute::RealtimeKit:
        return "SCHED_RR " + std::to_string(got.rtPriority) + " through RealtimeKit" + slackText(got);
    case SchedulingRoute::Normal: break;
    }
    std::string text = "normal";
    switch (got.fallback) {
    case Fallback::None:
        if (got.kernelError != 0)
            text += ": leaving real-time scheduling refused (" + schedulingErrorText(got.kernelError) + ")";
        break;
    case Fallback::KernelRefused:
        text += ": real-time scheduling refused (" + schedulingErrorText(got.kernelError) + ")";
        break;
    case Fallback::RealtimeKitAbsent: text += ": no RealtimeKit on the system bus"; break;
    case Fallback::RealtimeKitRefused: text += ": RealtimeKit refused (" + refusalText(got.realtimeKit) + ")"; break;
    case Fallback::RealtimeKitGrantMissing:
        text += ": RealtimeKit granted SCHED_RR, yet the thread does not have it";
        break;
    }
    return text + niceText(got) + slackText(got);
}

// Empty before the first hold.
std::string mainThreadText(const MainThreadScheduling &got) {
    if (!got.held)
        return {};
    const std::string rr = "SCHED_RR " + std::to_string(got.priority) + " through RealtimeKit";
    if (got.route == SchedulingRoute::Normal) {
        // Granted during this hold: kept on one CPU from the next one on.
        if (got.realtimeKitGrantedSince)
            return rr;
        const char *why = got.raiseError == EPERM ? "not permitted" : "refused";
        return std::string("normal (real-time scheduling ") + why + ": " + schedulingErrorText(got.raiseError) +
               ")";
    }
    const std::string granted =
        got.route == SchedulingRoute::RealtimeKit ? rr + "," : "SCHED_FIFO " + std::to_string(got.priority);
    if (got.pinnedNowhereInThisBuild || got.pinError != 0)
        return granted + " while real-time timers run, not kept on one CPU (" +
               (got.pinnedNowhereInThisBuild ? std::string("a sanitizer build") : schedulingErrorText(got.pinError)) +
               ")";
    return granted + " on CPU " + std::to_string(got.cpu) + " while real-time timers run";
}

std::string demotedText(const std::string &had, std::uint64_t softLimitUs) {
    return "normal: demoted after " + std::to_string(softLimitUs / 1000) +
           " ms at real-time priority without a pause (had " + had + ")";
}

} // namespace

std::string schedulingText(const TimerScheduling &scheduling) {
    if (!scheduling.worker)
        return {};
    std::string text = workerText(*scheduling.worker);
    if (!scheduling.mainThread)
        return text;
    if (scheduling.workerDemoted)
        text = demotedText(text, scheduling.rtTimeSoftLimitUs);
    // The main thread runs the handlers: its scheduling matters as much.
    std::string mainThread = mainThreadText(*scheduling.mainThread);
    if (scheduling.mainThreadDemoted)
        mainThread = demotedText(mainThread, scheduling.rtTimeSoftLimitUs);
    if (mainThread.empty()) {
        // Before the first move: what it will ask for, on the worker's route.
        const std::string priority = std::to_string(scheduling.mainThread->priority);
        mainThread = scheduling.worker->route == SchedulingRoute::RealtimeKit
                         ? "SCHED_RR " + priority + " through RealtimeKit from the first move on"
                         : "SCHED_FIFO " + priority + " while real-time timers run, where permitted";
    }
    return text + "; main thread: " + mainThread;
}

// --- Start-up ----------------------------------------------------------------

std::string startFailureText(const FormStartFailure &failure) {
    const char *timer = nullptr;
    switch (failure.timer) {
    case FormStartFailure::Timer::None: return {};
    case FormStartFailure::Timer::XAxis: timer = "X axis timer"; break;
    case FormStartFailure::Timer::YAxis: timer = "Y axis timer"; break;
    case FormStartFailure::Timer::StatusPoll: timer = "status poll timer"; break;
    }
    const std::string text = std::string("cannot create the ") + timer;
    const std::string error = std::system_category().message(failure.cause.error);
    using Resource = TimerStartFailure::Resource;
    switch (failure.cause.resource) {
    case Resource::Eventfd: return text + ": eventfd for a threaded timer: " + error;
    case Resource::Timerfd: return text + ": timerfd for a threaded timer: " + error;
    case Resource::Thread: return text + ": " + error;
    case Resource::Memory: return text + ": std::bad_alloc"; // as the allocator's exception names itself
    case Resource::None:
    case Resource::Unknown: break;
    }
    return text;
}
