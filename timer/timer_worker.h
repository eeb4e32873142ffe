#pragma once
// The inside of a TThreadedTimer (threaded_timer.h): the state its worker
// thread and the main thread share, and the worker thread with its wait.
//
// The worker only waits: it sleeps on its WorkerWake until the schedule's
// hand-over moment (a real-time timer's a lead before the deadline), hands
// the tick over through its TickDoorbell, and sleeps on. It applies a
// changed priority itself (where RealtimeKit is asked, it ticks on at normal
// scheduling and the RealtimeKit thread rings its WorkerWake with the
// answer) and follows the main thread to the tick CPU while a real-time
// timer runs. It never waits for the main thread or for the system bus,
// and never without also watching `quit`.
//
// Thread safety: every field of Shared is read and written under its mutex,
// by the worker and the main thread; the Worker is made and destroyed on the
// main thread.

#include "timer/hand_over_lead.h"
#include "timer/threaded_timer.h"
#include "timer/wake_fds.h"

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

struct TThreadedTimer::Shared {
    explicit Shared(TickSchedule::TimePoint created) : schedule(created) {}

    std::mutex mutex;
    TickSchedule schedule;
    TThreadPriority wantedPriority = tpNormal;
    // A real-time timer's worker hands its tick over early, by a lead that
    // follows this machine's wake-ups and hand-overs (HandOverLead), and the
    // main thread spins the rest of the way to the deadline.
    bool earlyHandOver = false;
    HandOverLead lead;
    std::chrono::nanoseconds leadNow() const {
        return earlyHandOver ? lead.lead(schedule.intervalMs()) : std::chrono::nanoseconds{0};
    }
    // The tick out: when the worker meant to hand it over, whether it slept
    // until then (else its lateness says nothing about wake-ups: a resumed
    // wait whose deadline had passed), and when it did.
    TickSchedule::TimePoint plannedHandOver{};
    bool sleptToPlannedHandOver = false;
    std::optional<AppliedPriority> schedulingGot; // the worker's latest request, written by the worker
    pid_t workerTid = 0;                          // written by the worker before its first request
    TickSchedule::TimePoint handedOverAt{};       // when the tick out was handed over
    // The time the worker's wake timer was last armed for; the epoch after a change.
    TickSchedule::TimePoint armedFor{};
    bool quit = false;
};

struct TThreadedTimer::Worker {
    // Starts the thread unless a descriptor or the thread itself could not
    // be had: then `failure` says which, and the worker must be destroyed
    // unused.
    explicit Worker(Shared &s);
    ~Worker(); // stops and joins the thread

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Both with shared.mutex held.
    void wakeAt(TickSchedule::TimePoint t) {
        shared.armedFor = t;
        wake.armAt(t);
    }
    // The next look re-arms the timer if its wait is still to come.
    void wakeNow() {
        shared.armedFor = {};
        wake.ringChange();
    }

    Shared &shared;
    TickDoorbell doorbell;
    WorkerWake wake;
    TimerStartFailure failure;
    std::thread thread; // started last, once the rest exists

private:
    void run();
};
