#include "timer/tick_cpu.h"

#include "timer/realtime_kit.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

struct State {
    int holds = 0; // main thread only
    std::atomic<int> cpu{-1};
    // What the latest first hold got: -2 none yet, else the error number
    // (0 = raised), and whether pinning worked.
    std::atomic<int> raiseError{-2};
    std::atomic<int> pinError{0};
    std::atomic<int> raisedOn{-1};
    // The main thread's own scheduling, restored by the last hold's end.
    cpu_set_t savedMask{};
    bool maskSaved = false;
    int savedPolicy = SCHED_OTHER;
    sched_param savedParam{};
    bool raised = false;
    // RealtimeKit's nice value for the main thread; 1 while none was granted.
    std::atomic<int> realtimeKitNice{1};
    // Not std::call_once: its thread-local state would make the program
    // link the dynamic loader directly.
    std::mutex realtimeKitMutex;
    bool realtimeKitAsked = false;
};

State &state() {
    static State s;
    return s;
}

void begin(State &s) {
    pthread_t self = pthread_self();
    pthread_getschedparam(self, &s.savedPolicy, &s.savedParam);
    s.maskSaved = pthread_getaffinity_np(self, sizeof s.savedMask, &s.savedMask) == 0;
    sched_param fifo{};
    fifo.sched_priority = TickCpu::kMainThreadFifoPriority;
    const int error = pthread_setschedparam(self, SCHED_FIFO, &fifo);
    s.raiseError.store(error);
    s.raised = error == 0;
    if (!s.raised)
        return;
    const int here = sched_getcpu();
    int pinError = errno;
    if (here >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(here), &one);
        pinError = pthread_setaffinity_np(self, sizeof one, &one);
    }
    s.pinError.store(pinError);
    s.raisedOn.store(here);
    if (pinError == 0)
        s.cpu.store(here);
}

void end(State &s) {
    s.cpu.store(-1);
    if (!s.raised)
        return;
    pthread_t self = pthread_self();
    if (s.maskSaved)
        pthread_setaffinity_np(self, sizeof s.savedMask, &s.savedMask);
    pthread_setschedparam(self, s.savedPolicy, &s.savedParam);
    s.raised = false;
}

} // namespace

TickCpu::Hold::Hold() {
    State &s = state();
    if (s.holds++ == 0)
        begin(s);
}

TickCpu::Hold::~Hold() {
    State &s = state();
    if (--s.holds == 0)
        end(s);
}

int TickCpu::cpu() { return state().cpu.load(); }

void TickCpu::raiseMainThreadThroughRealtimeKit() {
    State &s = state();
    std::lock_guard lock(s.realtimeKitMutex);
    if (s.realtimeKitAsked)
        return;
    s.realtimeKitAsked = true;
    const realtime_kit::Answer answer = realtime_kit::makeThreadHighPriority(getpid(), kMainThreadNice);
    if (answer.outcome == realtime_kit::Outcome::Granted)
        s.realtimeKitNice.store(answer.nice);
}

std::string TickCpu::mainThreadScheduling() {
    const State &s = state();
    const int raiseError = s.raiseError.load();
    const int nice = s.realtimeKitNice.load();
    if (raiseError != 0 && nice <= 0)
        return "nice " + std::to_string(nice) + " through RealtimeKit";
    if (raiseError == -2)
        return {};
    if (raiseError != 0) {
        const char *why = raiseError == EPERM ? "not permitted" : "refused";
        return std::string("normal (real-time scheduling ") + why + ": " + std::strerror(raiseError) + ")";
    }
    const std::string fifo = "SCHED_FIFO " + std::to_string(kMainThreadFifoPriority);
    if (const int pinError = s.pinError.load(); pinError != 0)
        return fifo + " while real-time timers run, not kept on one CPU (" + std::strerror(pinError) + ")";
    return fifo + " on CPU " + std::to_string(s.raisedOn.load()) + " while real-time timers run";
}
