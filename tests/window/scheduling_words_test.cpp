// The presenter's words for the timers: from the facts a timer reports
// (its worker's request, the main thread's hold, the RLIMIT_RTTIME safety
// net) and the codes of a failed start, to the texts of the port line's
// tooltip and of the program's start-up error. One row per case the timer
// layer can report; the expected texts are the ones the window has always
// shown.

#include "timer/threaded_timer.h"
#include "window/main_window.h"
#include "window/presenter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Route = SchedulingRoute;
using Fallback = AppliedPriority::Fallback;
using realtime_kit::Refusal;

// --- The worker's request

AppliedPriority fifo(int priority, long slackNs) {
    // The fields not set here keep their defaults, so both error codes and the fallback stay as a
    // fresh AppliedPriority has them, and a row that wants a failure sets it on the returned copy.
    // slackAskedNs is 1 whatever slackNs says: the rows give the slack the thread ended up with,
    // which may differ from the one asked for.
    AppliedPriority got;
    got.route = Route::Kernel;
    got.rtPriority = priority;
    got.slackAskedNs = 1;
    got.slackNs = slackNs;
    return got;
}

// Differs from fifo() in the route alone. The expected texts turn from "SCHED_FIFO 10" to
// "SCHED_RR 10 through RealtimeKit" on that one field, so the policy's name is derived from the
// route and is not a fact of its own.
AppliedPriority rr(int priority, long slackNs) {
    AppliedPriority got = fifo(priority, slackNs);
    got.route = Route::RealtimeKit;
    return got;
}

// A normal request asking for `nice`, the thread's default slack back.
AppliedPriority normal(int nice = 0) {
    // The slack fields are left alone, unlike in fifo() and fellBack(). That is why the plain rows
    // expect no slack in the text: "normal, nice 19" and nothing after it.
    AppliedPriority got;
    got.nice = nice;
    return got;
}

// A real-time request that ended in normal scheduling.
AppliedPriority fellBack(Fallback fallback, long slackNs = 1) {
    // The route is left at its default; it is the fallback that tells this request from one made
    // by normal(). The requested real-time priority is not recorded either, and no expected text
    // of a fallen-back worker names it.
    AppliedPriority got;
    got.fallback = fallback;
    got.slackAskedNs = 1;
    got.slackNs = slackNs;
    // Keeps the RealtimeKit answer consistent with the fallback. The three cases named here leave
    // it at its default; a missing grant means RealtimeKit did say yes, hence Granted; everything
    // else becomes Refused. Callers whose case is neither (no answer, still asking, not asked)
    // must overwrite the outcome afterwards, as the rows below do.
    if (fallback != Fallback::RealtimeKitAbsent && fallback != Fallback::KernelRefused &&
        fallback != Fallback::RtTimeTooShort)
        got.realtimeKit.outcome = fallback == Fallback::RealtimeKitGrantMissing ? realtime_kit::Outcome::Granted
                                                                                : realtime_kit::Outcome::Refused;
    return got;
}

// RealtimeKitRefused has several reasons, told apart by the refusal. Each reason reads a detail
// field of its own (a message, a priority, a limit or an errno), which the caller fills in on the
// returned copy.
AppliedPriority refusedBy(Refusal refusal) {
    AppliedPriority got = fellBack(Fallback::RealtimeKitRefused);
    got.realtimeKit.refusal = refusal;
    return got;
}

// --- The main thread's hold

MainThreadScheduling noHoldYet() {
    // The state before the main thread's first raise: the priority is known, but held, route and
    // cpu are not set. With so little to go on, the expected words for it depend on the worker's
    // route.
    MainThreadScheduling got;
    got.priority = 5;
    return got;
}

// A hold that succeeded. The route picks the words, as for the worker: Kernel reads "SCHED_FIFO
// 5", RealtimeKit "SCHED_RR 5 through RealtimeKit". The cpu is named only if pinning worked, so
// rows that set a pin failure expect it to vanish from the text.
MainThreadScheduling raised(Route route, int cpu) {
    MainThreadScheduling got = noHoldYet();
    got.held = true;
    got.route = route;
    got.cpu = cpu;
    return got;
}

// A hold that was tried and left the thread at normal priority. Pass 0 where a flag set
// afterwards, not an errno, is to explain the failure.
MainThreadScheduling notRaised(int error) {
    MainThreadScheduling got = noHoldYet();
    got.held = true;
    got.raiseError = error;
    return got;
}

// --- A timer's report

TimerScheduling normalTimer(const AppliedPriority &worker) {
    // mainThread stays empty, and that is what marks the timer as not real-time: the text then
    // ends after the worker's part, whatever the worker itself reports.
    TimerScheduling facts;
    facts.worker = worker;
    facts.rtTimeSoftLimitUs = rt_time_safety_net::RtTimeLimit::kUnlimited; // never armed
    return facts;
}

// Filling in mainThread makes this the report of a real-time timer, so a second part beginning ";
// main thread: " is expected after the worker's. The soft limit stays unlimited; the demotion rows
// replace it with a finite one.
TimerScheduling realTimeTimer(const AppliedPriority &worker, const MainThreadScheduling &mainThread) {
    TimerScheduling facts = normalTimer(worker);
    facts.mainThread = mainThread;
    return facts;
}

// One case: the facts go in, the whole text comes out. The name becomes part of the test's name,
// so it must be unique in the table and hold only letters, digits and underscores, or GoogleTest
// rejects it.
struct SchedulingRow {
    std::string name;
    TimerScheduling facts;
    std::string words;
};

// GoogleTest prints a parameter through this operator. It has to stay in the row type's own
// namespace to be found there; without it a failing row would be shown as a dump of its bytes.
std::ostream &operator<<(std::ostream &out, const SchedulingRow &row) { return out << row.name; }

class SchedulingWords : public testing::TestWithParam<SchedulingRow> {};

// Compares the complete string, so separators and word order count too: a comma moved in the
// presenter fails a row here.
TEST_P(SchedulingWords, AreTheTooltipsText) { EXPECT_EQ(schedulingText(GetParam().facts), GetParam().words); }

std::vector<SchedulingRow> schedulingRows() {
    std::vector<SchedulingRow> rows;
    // Takes its arguments by value, so a row keeps the facts as they were at the call. A named
    // object may be copied and altered for a later row, as mainDemoted is for bothDemoted, without
    // changing the earlier one.
    const auto add = [&](std::string name, TimerScheduling facts, std::string words) {
        rows.push_back({std::move(name), std::move(facts), std::move(words)});
    };

    // Nothing known: the worker has not applied its priority, or test mode.
    add("NothingKnownYet", TimerScheduling{}, "");
    // The worker is left empty while the main thread is fully described. The expected text is
    // still empty: without the worker's part nothing is said of the main thread.
    TimerScheduling unknownRealTime;
    unknownRealTime.mainThread = raised(Route::Kernel, 3);
    add("NothingKnownYetForARealTimeTimer", unknownRealTime, "");

    // Normal requests: the worker's part alone.
    add("Normal", normalTimer(normal()), "normal");
    add("Nice19", normalTimer(normal(19)), "normal, nice 19");
    add("NiceMinus5", normalTimer(normal(-5)), "normal, nice -5");
    // A refused nice keeps the value that was asked for, -5, and adds the C library's message for
    // the errno in brackets. The expected texts of this table are bound to that library's English
    // wording.
    AppliedPriority niceRefused = normal(-5);
    niceRefused.niceError = EACCES;
    add("NiceRefused", normalTimer(niceRefused), "normal, nice -5 not permitted (Permission denied)");
    // Nice 0 goes unmentioned when it is applied, as in the row "Normal", but must be named when
    // it is refused, or the message would have nothing to refer to.
    AppliedPriority nice0Refused = normal(0);
    nice0Refused.niceError = EACCES;
    add("Nice0Refused", normalTimer(nice0Refused), "normal, nice 0 not permitted (Permission denied)");
    // On a normal request kernelError means that the step out of real-time scheduling failed. That
    // reason follows a colon directly after "normal", and the nice value comes last.
    AppliedPriority leaveRefused = normal(10);
    leaveRefused.kernelError = EPERM;
    add("LeavingRealTimeRefused", normalTimer(leaveRefused),
        "normal: leaving real-time scheduling refused (Operation not permitted), nice 10");
    // No slack was asked for here, yet a slack error must still show: the words "slack unchanged"
    // stand in place of a value.
    AppliedPriority slackRefused = normal();
    slackRefused.slackError = EINVAL;
    add("DefaultSlackRefused", normalTimer(slackRefused), "normal, slack unchanged (Invalid argument)");
    // The priority went back to normal before the worker applied it: the
    // last request's words, without the main thread.
    add("RealTimeRequestOfATimerNowNormal", normalTimer(fifo(10, 1)), "SCHED_FIFO 10, slack 1 ns");

    // Real-time requests: the worker's part, then the main thread's.
    const MainThreadScheduling onCpu3 = raised(Route::Kernel, 3);
    const std::string mainOnCpu3 = "; main thread: SCHED_FIFO 5 on CPU 3 while real-time timers run";
    add("Fifo10", realTimeTimer(fifo(10, 1), onCpu3), "SCHED_FIFO 10, slack 1 ns" + mainOnCpu3);
    add("Fifo20WithoutSlack", realTimeTimer(fifo(20, 0), onCpu3), "SCHED_FIFO 20, slack 0 ns" + mainOnCpu3);
    // The 50000 ns are there to prove that they are not printed: once slackError is set, the text
    // says "slack unchanged" and the reason instead of a number.
    AppliedPriority fifoSlackRefused = fifo(10, 50000);
    fifoSlackRefused.slackError = EPERM;
    add("FifoSlackRefused", realTimeTimer(fifoSlackRefused, onCpu3),
        "SCHED_FIFO 10, slack unchanged (Operation not permitted)" + mainOnCpu3);
    add("RealtimeKitGranted", realTimeTimer(rr(10, 0), raised(Route::RealtimeKit, 2)),
        "SCHED_RR 10 through RealtimeKit, slack 0 ns; main thread: SCHED_RR 5 through RealtimeKit, on CPU 2 while "
        "real-time timers run");
    AppliedPriority kernelRefused = fellBack(Fallback::KernelRefused);
    kernelRefused.kernelError = EINVAL;
    // EPERM reads "not permitted", other errors such as the EINVAL below read "refused". Most
    // fallback rows share this hold and its text, so that their differences lie in the worker's
    // part.
    const MainThreadScheduling notPermitted = notRaised(EPERM);
    const std::string mainNotPermitted =
        "; main thread: normal (real-time scheduling not permitted: Operation not permitted)";
    add("KernelRefusedOtherwise", realTimeTimer(kernelRefused, notRaised(EINVAL)),
        "normal: real-time scheduling refused (Invalid argument), slack 1 ns; main thread: normal (real-time "
        "scheduling refused: Invalid argument)");
    // An inherited hard RLIMIT_RTTIME too short to run real-time with: the
    // kernel route leaves real-time scheduling again, for both threads.
    AppliedPriority rtTimeTooShort = fellBack(Fallback::RtTimeTooShort);
    rtTimeTooShort.rtTimeHardUs = 10000;
    // Error 0, because nothing was refused by errno: the rtTimeTooShort flag must choose the
    // words. The limit is given for the main thread separately, as each part prints the figure
    // from its own facts.
    MainThreadScheduling mainRtTimeTooShort = notRaised(0);
    mainRtTimeTooShort.rtTimeTooShort = true;
    mainRtTimeTooShort.rtTimeHardUs = 10000;
    add("KernelRouteHardRtTimeTooShort", realTimeTimer(rtTimeTooShort, mainRtTimeTooShort),
        "normal: hard RLIMIT_RTTIME of 10000 us is too short for real-time scheduling, slack 1 ns; main thread: "
        "normal (hard RLIMIT_RTTIME of 10000 us is too short for real-time scheduling)");
    add("NoRealtimeKit", realTimeTimer(fellBack(Fallback::RealtimeKitAbsent), notPermitted),
        "normal: no RealtimeKit on the system bus, slack 1 ns" + mainNotPermitted);
    // A hung bus, and the moments before any answer: the timer ticks on at normal.
    AppliedPriority busSilent = fellBack(Fallback::RealtimeKitNoAnswer);
    // fellBack() has set Refused for this fallback; the outcome is put right so that the row
    // describes a state in which no answer came.
    busSilent.realtimeKit.outcome = realtime_kit::Outcome::NoAnswer;
    add("SystemBusDidNotAnswer", realTimeTimer(busSilent, notPermitted),
        "normal: the system bus did not answer, slack 1 ns" + mainNotPermitted);
    AppliedPriority asking = fellBack(Fallback::RealtimeKitAsking);
    // Clears the Refused that fellBack() filled in: while the question is open there is no outcome
    // yet. The main thread has had no hold either, so its part speaks of what is to come.
    asking.realtimeKit = {};
    add("RealtimeKitBeingAsked", realTimeTimer(asking, noHoldYet()),
        "normal: asking RealtimeKit, slack 1 ns; main thread: SCHED_FIFO 5 while real-time timers run, where "
        "permitted");
    AppliedPriority daemonSaidNo = refusedBy(Refusal::Daemon);
    daemonSaidNo.realtimeKit.daemonMessage = "Operation not permitted";
    add("RealtimeKitRefused", realTimeTimer(daemonSaidNo, notPermitted),
        "normal: RealtimeKit refused (Operation not permitted), slack 1 ns" + mainNotPermitted);
    // Same refusal as the row before with another message, which shows that the daemon's own words
    // are passed on and not a fixed text.
    AppliedPriority daemonBusy = refusedBy(Refusal::Daemon);
    daemonBusy.realtimeKit.daemonMessage = "Device or resource busy";
    add("RealtimeKitBusy", realTimeTimer(daemonBusy, notPermitted),
        "normal: RealtimeKit refused (Device or resource busy), slack 1 ns" + mainNotPermitted);
    add("RealtimeKitRefusedWithoutAMessage", realTimeTimer(refusedBy(Refusal::Daemon), notPermitted),
        "normal: RealtimeKit refused (no answer), slack 1 ns" + mainNotPermitted);
    AppliedPriority maxPriority = refusedBy(Refusal::MaxPriorityTooLow);
    maxPriority.realtimeKit.priority = 0;
    add("RealtimeKitMaxPriorityTooLow", realTimeTimer(maxPriority, notPermitted),
        "normal: RealtimeKit refused (MaxRealtimePriority 0), slack 1 ns" + mainNotPermitted);
    // The same shortage as in the kernel route's row, but found on the RealtimeKit route: the
    // limit is read from realtimeKit.hardRtTimeUs, not from rtTimeHardUs, and the text stands in
    // the brackets of a refusal.
    AppliedPriority tooShort = refusedBy(Refusal::HardRtTimeTooShort);
    tooShort.realtimeKit.hardRtTimeUs = 10000;
    add("RealtimeKitHardRtTimeTooShort", realTimeTimer(tooShort, notPermitted),
        "normal: RealtimeKit refused (hard RLIMIT_RTTIME of 10000 us is too short), slack 1 ns" + mainNotPermitted);
    AppliedPriority notSet = refusedBy(Refusal::RtTimeNotSet);
    notSet.realtimeKit.error = EPERM;
    add("RealtimeKitRtTimeNotSet", realTimeTimer(notSet, notPermitted),
        "normal: RealtimeKit refused (RLIMIT_RTTIME not set: Operation not permitted), slack 1 ns" + mainNotPermitted);
    // Here the errno tells why no question was sent, so the outcome must be NotAsked instead of
    // the Refused that fellBack() sets.
    AppliedPriority noThread = fellBack(Fallback::RealtimeKitNotAsked);
    noThread.realtimeKit.outcome = realtime_kit::Outcome::NotAsked;
    noThread.realtimeKit.error = EAGAIN;
    add("RealtimeKitNotAskedForWantOfAThread", realTimeTimer(noThread, notPermitted),
        "normal: RealtimeKit not asked (no thread to ask on: Resource temporarily unavailable), slack 1 ns" +
            mainNotPermitted);
    add("RealtimeKitGrantMissing", realTimeTimer(fellBack(Fallback::RealtimeKitGrantMissing), notPermitted),
        "normal: RealtimeKit granted SCHED_RR, yet the thread does not have it, slack 1 ns" + mainNotPermitted);
    // Two failures in one text: the reason for the fallback first, then the refused nice. The
    // slack shown is the 50000 ns the thread has, not the 1 ns asked for.
    AppliedPriority fallbackNiceRefused = fellBack(Fallback::RealtimeKitAbsent, 50000);
    fallbackNiceRefused.niceError = EACCES;
    add("FallbackNiceRefused", realTimeTimer(fallbackNiceRefused, notPermitted),
        "normal: no RealtimeKit on the system bus, nice 0 not permitted (Permission denied), slack 50000 ns" +
            mainNotPermitted);

    // The main thread's part, before and after its first hold.
    add("MainThreadBeforeTheFirstMove", realTimeTimer(fifo(10, 0), noHoldYet()),
        "SCHED_FIFO 10, slack 0 ns; main thread: SCHED_FIFO 5 while real-time timers run, where permitted");
    // Same hold as in the row before; only the worker's route differs. That alone turns the
    // forecast from "SCHED_FIFO 5 ... where permitted" into "SCHED_RR 5 through RealtimeKit from
    // the first move on".
    add("MainThreadBeforeTheFirstMoveOnRealtimeKit", realTimeTimer(rr(10, 0), noHoldYet()),
        "SCHED_RR 10 through RealtimeKit, slack 0 ns; main thread: SCHED_RR 5 through RealtimeKit from the first "
        "move on");
    add("MainThreadBeforeTheFirstMoveWithoutRealtimeKit",
        realTimeTimer(fellBack(Fallback::RealtimeKitAbsent), noHoldYet()),
        "normal: no RealtimeKit on the system bus, slack 1 ns; main thread: SCHED_FIFO 5 while real-time timers run, "
        "where permitted");
    // cpu is still 3, but with a pin error the text must not claim "on CPU 3"; it gives the reason
    // for not being kept on one CPU.
    MainThreadScheduling pinFailed = raised(Route::Kernel, 3);
    pinFailed.pinError = EINVAL;
    add("MainThreadNotPinned", realTimeTimer(fifo(10, 0), pinFailed),
        "SCHED_FIFO 10, slack 0 ns; main thread: SCHED_FIFO 5 while real-time timers run, not kept on one CPU "
        "(Invalid argument)");
    MainThreadScheduling sanitizer = raised(Route::Kernel, 3);
    sanitizer.pinnedNowhereInThisBuild = true;
    add("MainThreadInASanitizerBuild", realTimeTimer(fifo(10, 0), sanitizer),
        "SCHED_FIFO 10, slack 0 ns; main thread: SCHED_FIFO 5 while real-time timers run, not kept on one CPU (a "
        "sanitizer build)");
    MainThreadScheduling rrSanitizer = raised(Route::RealtimeKit, 3);
    rrSanitizer.pinnedNowhereInThisBuild = true;
    add("MainThreadOnRealtimeKitInASanitizerBuild", realTimeTimer(rr(10, 0), rrSanitizer),
        "SCHED_RR 10 through RealtimeKit, slack 0 ns; main thread: SCHED_RR 5 through RealtimeKit, while real-time "
        "timers run, not kept on one CPU (a sanitizer build)");
    // The hold failed with EPERM, but a grant came afterwards. The later grant wins: the expected
    // text names SCHED_RR 5 and drops the errno, and it claims no CPU.
    MainThreadScheduling grantedSince = notRaised(EPERM);
    grantedSince.realtimeKitGrantedSince = true;
    add("MainThreadGrantedDuringItsFirstMove", realTimeTimer(rr(10, 0), grantedSince),
        "SCHED_RR 10 through RealtimeKit, slack 0 ns; main thread: SCHED_RR 5 through RealtimeKit");

    // The RLIMIT_RTTIME safety net stepped in.
    TimerScheduling workerDemoted = realTimeTimer(rr(10, 0), raised(Route::RealtimeKit, 2));
    // Demotion does not erase the earlier facts: the worker's usual text moves into "(had ...)"
    // behind the new state. The limit is in microseconds and the text in milliseconds, so 100'000
    // reads "100 ms".
    workerDemoted.workerDemoted = true;
    workerDemoted.rtTimeSoftLimitUs = 100'000;
    add("WorkerDemoted", workerDemoted,
        "normal: demoted after 100 ms at real-time priority without a pause (had SCHED_RR 10 through RealtimeKit, "
        "slack 0 ns); main thread: SCHED_RR 5 through RealtimeKit, on CPU 2 while real-time timers run");
    TimerScheduling mainDemoted = realTimeTimer(fifo(10, 0), raised(Route::Kernel, 1));
    // The two demotion flags are independent: here the worker's part stays as it was and only the
    // main thread's part is wrapped in "(had ...)".
    mainDemoted.mainThreadDemoted = true;
    mainDemoted.rtTimeSoftLimitUs = 50'000;
    add("MainThreadDemoted", mainDemoted,
        "SCHED_FIFO 10, slack 0 ns; main thread: normal: demoted after 50 ms at real-time priority without a pause "
        "(had SCHED_FIFO 5 on CPU 1 while real-time timers run)");
    TimerScheduling bothDemoted = mainDemoted;
    bothDemoted.workerDemoted = true;
    bothDemoted.rtTimeSoftLimitUs = 1'999; // whole milliseconds, rounded down
    add("BothDemoted", bothDemoted,
        "normal: demoted after 1 ms at real-time priority without a pause (had SCHED_FIFO 10, slack 0 ns); main "
        "thread: normal: demoted after 1 ms at real-time priority without a pause (had SCHED_FIFO 5 on CPU 1 while "
        "real-time timers run)");
    TimerScheduling demotedBeforeAHold = realTimeTimer(rr(10, 0), noHoldYet());
    demotedBeforeAHold.mainThreadDemoted = true;
    demotedBeforeAHold.rtTimeSoftLimitUs = 100'000;
    add("MainThreadDemotedBeforeAnyHold", demotedBeforeAHold,
        "SCHED_RR 10 through RealtimeKit, slack 0 ns; main thread: normal: demoted after 100 ms at real-time "
        "priority without a pause (had )");
    // The worker has lost its priority, but its route is still RealtimeKit, and the main thread's
    // forecast goes by the route: it promises SCHED_RR from the first move on all the same.
    TimerScheduling demotedWorkerBeforeAHold = realTimeTimer(rr(10, 0), noHoldYet());
    demotedWorkerBeforeAHold.workerDemoted = true;
    demotedWorkerBeforeAHold.rtTimeSoftLimitUs = 100'000;
    add("WorkerDemotedBeforeTheFirstMove", demotedWorkerBeforeAHold,
        "normal: demoted after 100 ms at real-time priority without a pause (had SCHED_RR 10 through RealtimeKit, "
        "slack 0 ns); main thread: SCHED_RR 5 through RealtimeKit from the first move on");
    // A timer no longer real-time says nothing of the net.
    TimerScheduling demotedNowNormal = normalTimer(normal());
    // The flag and a finite limit are both set, but mainThread is empty, so the timer counts as
    // normal and neither may show in the text.
    demotedNowNormal.workerDemoted = true;
    demotedNowNormal.rtTimeSoftLimitUs = 100'000;
    add("DemotedWorkerOfATimerNowNormal", demotedNowNormal, "normal");
    return rows;
}

// Names each test after its row, such as Timers/SchedulingWords.AreTheTooltipsText/Nice19, so that
// a filter or a failure points to the case and not to an index that shifts when rows are added.
INSTANTIATE_TEST_SUITE_P(Timers, SchedulingWords, testing::ValuesIn(schedulingRows()),
                         [](const testing::TestParamInfo<SchedulingRow> &row) { return row.param.name; });

// --- Start-up

struct StartFailureRow {
    std::string name;
    FormStartFailure failure;
    std::string words;
};

std::ostream &operator<<(std::ostream &out, const StartFailureRow &row) { return out << row.name; }

class StartFailureWords : public testing::TestWithParam<StartFailureRow> {};

TEST_P(StartFailureWords, AreTheProgramsError) { EXPECT_EQ(startFailureText(GetParam().failure), GetParam().words); }

using Timer = FormStartFailure::Timer;
using Resource = TimerStartFailure::Resource;

// Each failure is the timer, then the resource and its errno. An eventfd or timerfd failure names
// the call before the errno's message; a thread failure gives the message alone. Memory and
// Unknown carry 0 and must not print a message for it: the first reads "std::bad_alloc", the
// second stops after the timer's name. An untouched failure gives no text at all.
const StartFailureRow kStartFailures[] = {
    {"WholeWindow", {}, ""},
    {"NoDescriptorForTheXAxisDoorbell",
     {Timer::XAxis, {Resource::Eventfd, EMFILE}},
     "cannot create the X axis timer: eventfd for a threaded timer: Too many open files"},
    {"NoKernelMemoryForAnEventfd",
     {Timer::StatusPoll, {Resource::Eventfd, ENOMEM}},
     "cannot create the status poll timer: eventfd for a threaded timer: Cannot allocate memory"},
    {"NoDescriptorInTheSystemForTheYAxisWake",
     {Timer::YAxis, {Resource::Timerfd, ENFILE}},
     "cannot create the Y axis timer: timerfd for a threaded timer: Too many open files in system"},
    {"NoThreadForTheStatusPoll",
     {Timer::StatusPoll, {Resource::Thread, EAGAIN}},
     "cannot create the status poll timer: Resource temporarily unavailable"},
    {"NoMemory", {Timer::XAxis, {Resource::Memory, 0}}, "cannot create the X axis timer: std::bad_alloc"},
    {"SomethingElse", {Timer::YAxis, {Resource::Unknown, 0}}, "cannot create the Y axis timer"},
};

INSTANTIATE_TEST_SUITE_P(Window, StartFailureWords, testing::ValuesIn(kStartFailures),
                         [](const testing::TestParamInfo<StartFailureRow> &row) { return row.param.name; });

} // namespace
