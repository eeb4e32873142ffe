#include "timer/tick_cpu.h"

#include "timer/realtime_kit.h"
#include "timer/rt_time_safety_net.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace {

// raiseError values besides errno; kRtTimeTooShort: the hard RLIMIT_RTTIME
// is too short to run real-time with.
enum Route : int { kRtTimeTooShort = -3, kNone = -2, kKernel = 0 };
constexpr int kNotPinnedInThisBuild = -1; // a pinError value besides errno

struct State {
    int holds = 0; // main thread only
    std::atomic<int> cpu{-1};
    // What the latest first hold got: -2 none yet, else the kernel's error
    // number (0 = raised), and whether pinning worked.
    std::atomic<int> raiseError{kNone};
    std::atomic<bool> viaRealtimeKit{false}; // the latest first hold ran on RealtimeKit's grant
    std::atomic<int> pinError{0};
    std::atomic<int> raisedOn{-1};
    std::atomic<std::uint64_t> rtTimeHardUs{0}; // with kRtTimeTooShort
    // The main thread's own scheduling, restored by the last hold's end.
    cpu_set_t savedMask{};
    bool maskSaved = false;
    int savedPolicy = SCHED_OTHER;
    sched_param savedParam{};
    bool raisedByKernel = false; // restore the policy at the end
    bool pinned = false;         // restore the mask at the end
    // RealtimeKit for the main thread: asked at most once per process, by
    // the main thread (prepareMainThread or the first hold).
    std::shared_ptr<realtime_kit::Request> realtimeKit;
    bool prepared = false;
};

// Set on the RealtimeKit thread, which may answer while the process exits:
// so a plain atomic outside State, with nothing to destroy.
std::atomic<bool> realtimeKitGranted{false};

State &state() {
    static State s;
    return s;
}

bool callingThreadIsRealTime() {
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

void askRealtimeKit(State &s) {
    if (s.realtimeKit) return;
    s.realtimeKit = realtime_kit::ask(getpid(), TickCpu::kMainThreadFifoPriority, [](const realtime_kit::Answer &a) {
        realtimeKitGranted.store(a.outcome == realtime_kit::Outcome::Granted);
    });
}

void pinHere(State &s) {
    const int here = sched_getcpu();
    int pinError = errno;
    if (here >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(here), &one);
        pinError = pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    s.pinError.store(pinError);
    s.raisedOn.store(here);
    s.pinned = pinError == 0;
    if (s.pinned) s.cpu.store(here);
}

void begin(State &s) {
    pthread_t self = pthread_self();
    pthread_getschedparam(self, &s.savedPolicy, &s.savedParam);
    s.maskSaved = pthread_getaffinity_np(self, sizeof s.savedMask, &s.savedMask) == 0;
    sched_param fifo{};
    fifo.sched_priority = TickCpu::kMainThreadFifoPriority;
    int error = pthread_setschedparam(self, SCHED_FIFO, &fifo);
    // The safety net at once, as on the worker's kernel route: a stalled
    // handler is demoted, never the process killed (rt_time_safety_net.h).
    std::uint64_t rtTimeTooShortUs = 0;
    if (error == 0) {
        const rt_time_safety_net::KernelRouteArm net = rt_time_safety_net::armForKernelGrant();
        if (!net.armed) {
            pthread_setschedparam(self, s.savedPolicy, &s.savedParam);
            error = net.error != 0 ? net.error : kRtTimeTooShort;
            rtTimeTooShortUs = net.hardTooShortUs;
        }
    }
    s.rtTimeHardUs.store(rtTimeTooShortUs);
    s.raiseError.store(error);
    s.raisedByKernel = error == 0;
    // RealtimeKit's grant, kept from an earlier hold, unless the RLIMIT_RTTIME
    // safety net has taken it back since.
    const bool viaRealtimeKit = !s.raisedByKernel && realtimeKitGranted.load() && callingThreadIsRealTime();
    s.viaRealtimeKit.store(viaRealtimeKit);
    if (s.raisedByKernel || viaRealtimeKit) {
        if (TickCpu::kKeepsOnOneCpu)
            pinHere(s);
        else
            s.pinError.store(kNotPinnedInThisBuild); // `pinned` stays false, as every hold's end leaves it
    } else if (error == EPERM) {
        askRealtimeKit(s);
    }
}

void end(State &s) {
    s.cpu.store(-1);
    pthread_t self = pthread_self();
    if (s.pinned && s.maskSaved) pthread_setaffinity_np(self, sizeof s.savedMask, &s.savedMask);
    s.pinned = false;
    if (s.raisedByKernel) pthread_setschedparam(self, s.savedPolicy, &s.savedParam);
    s.raisedByKernel = false;
}

} // namespace

TickCpu::Hold::Hold() {
    State &s = state();
    if (s.holds++ == 0) begin(s);
}

TickCpu::Hold::~Hold() {
    State &s = state();
    if (--s.holds == 0) end(s);
}

int TickCpu::cpu() { return state().cpu.load(); }

void TickCpu::prepareMainThread() {
    State &s = state();
    if (s.prepared || s.holds > 0) return;
    s.prepared = true;
    pthread_t self = pthread_self();
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(self, &policy, &param);
    sched_param fifo{};
    fifo.sched_priority = kMainThreadFifoPriority;
    const int error = pthread_setschedparam(self, SCHED_FIFO, &fifo);
    if (error == 0)
        pthread_setschedparam(self, policy, &param); // the kernel permits it: the first hold raises
    else if (error == EPERM)
        askRealtimeKit(s);
}

MainThreadScheduling TickCpu::mainThreadScheduling() {
    const State &s = state();
    MainThreadScheduling got;
    got.priority = kMainThreadFifoPriority;
    const int raiseError = s.raiseError.load();
    if (raiseError == kNone) return got;
    got.held = true;
    if (raiseError != kKernel && !s.viaRealtimeKit.load()) {
        got.rtTimeTooShort = raiseError == kRtTimeTooShort;
        if (got.rtTimeTooShort)
            got.rtTimeHardUs = s.rtTimeHardUs.load();
        else
            got.raiseError = raiseError;
        got.realtimeKitGrantedSince = realtimeKitGranted.load();
        return got;
    }
    got.route = s.viaRealtimeKit.load() ? SchedulingRoute::RealtimeKit : SchedulingRoute::Kernel;
    const int pinError = s.pinError.load();
    got.pinnedNowhereInThisBuild = pinError == kNotPinnedInThisBuild;
    got.pinError = got.pinnedNowhereInThisBuild ? 0 : pinError;
    got.cpu = s.raisedOn.load();
    return got;
}
