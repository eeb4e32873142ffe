// Lifetimes on real timers: windows made, shown, set moving on both axes and
// closed or destroyed at random points of the move, and timers alone
// destroyed with a tick pending, from their own handler or from another
// timer's. Nothing may crash or hang, nothing may reach a port or a handler
// after its window or timer is gone, every worker thread must be joined
// (the kernel's task list is back where it was) and memory must not grow
// beyond a small bound once warmed up.
//
// The first wait of every timer is a second long, so windows and timers
// overlap in time: a pool of them lives at once, each one reaching a random
// point of its own move. The windows share the one motion record, as any
// handlers of this program do; that mixes their step counts, which does not
// matter here: the checks are about lifetimes, not steps.
//
// Sizes from the environment (sanitizer builds use smaller ones):
//   TREVASK_LIFECYCLE_WINDOWS (default 1000), TREVASK_LIFECYCLE_TIMERS (default 1000)

#include "tests/support/clocked_window.h"
#include "tests/support/task_info.h"

#include "controller/motion_state.h"
#include "controller/port_io.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint64_t fromEnvironment(const char *name, std::uint64_t fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Resident memory of this process in bytes, from /proc/self/statm.
std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

// AddressSanitizer keeps freed memory in quarantine on purpose, so resident
// memory says nothing about leaks there; its leak checker judges them instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeansSomething = false;
#else
constexpr bool kResidentMemoryMeansSomething = true;
#endif
// Growth allowed after the warm-up: allocator slack and Qt's caches, far
// below what a leaked window (or its threads' stacks) per round would add.
constexpr std::int64_t kGrowthBound = 24 << 20;

// Joined threads leave /proc/self/task a moment after join() returns.
bool tasksSettleAt(std::size_t expected) {
    return QTest::qWaitFor([&] { return passingTasksOfThisProcess().size() == expected; }, 5000);
}

// The threads of this process once one timer has come and gone: a
// sanitizer's runtime starts a helper thread of its own with the first
// thread the process makes, and keeps it.
std::size_t tasksAfterAWarmUpTimer() {
    delete new TThreadedTimer;
    QTest::qWait(10);
    return passingTasksOfThisProcess().size();
}

// --- Windows ----------------------------------------------------------------------

struct PortLedger {
    int writes = 0;
    int reads = 0;
    bool windowClosed = false;
    bool windowDestroyed = false;
    bool portDestroyed = false;
    int accessesAfterClose = 0;       // closed, the window object still there
    int accessesAfterDestruction = 0; // the window or its port gone
};

// A port that books every access in a ledger that outlives it.
class LedgerPort final : public PortBackend {
public:
    explicit LedgerPort(PortLedger &ledger) : ledger_(ledger) {}
    ~LedgerPort() override { ledger_.portDestroyed = true; }
    void write16(std::uint16_t, std::uint16_t) override { book(ledger_.writes); }
    std::uint8_t read8(std::uint16_t) override {
        book(ledger_.reads);
        return 0x78;
    }

private:
    void book(int &count) {
        ++count;
        if (ledger_.windowDestroyed || ledger_.portDestroyed)
            ++ledger_.accessesAfterDestruction;
        else if (ledger_.windowClosed)
            ++ledger_.accessesAfterClose;
    }
    PortLedger &ledger_;
};

struct LiveWindow {
    std::unique_ptr<TForm1> form;
    PortLedger *ledger = nullptr;
    Clock::time_point closeAt;
    Clock::time_point destroyAt; // after the close, or instead of one
    bool closeFirst = false;
};

TEST(Lifecycle, WindowsClosedOrDestroyedAtRandomPointsOfATwoAxisMove) {
    const std::size_t total = fromEnvironment("TREVASK_LIFECYCLE_WINDOWS", 1000);
    const std::size_t pool = 60;
    const std::size_t warmUp = std::min<std::size_t>(total / 5, 100);
    std::mt19937 random(7);
    const auto ms = [&](int lo, int hi) {
        return std::chrono::milliseconds(lo + static_cast<int>(random() % static_cast<unsigned>(hi - lo + 1)));
    };

    std::deque<PortLedger> ledgers; // stable addresses, kept to the end
    std::vector<LiveWindow> live;
    std::size_t made = 0, destroyed = 0;
    std::size_t tasksBefore = 0;
    std::int64_t residentAfterWarmUp = 0;
    const auto started = Clock::now();

    const auto destroyDue = [&](Clock::time_point now) {
        for (std::size_t i = 0; i < live.size();) {
            LiveWindow &w = live[i];
            if (w.closeFirst && !w.ledger->windowClosed && now >= w.closeAt) {
                w.form->close();
                w.ledger->windowClosed = true;
            }
            if (now < w.destroyAt) {
                ++i;
                continue;
            }
            w.form.reset();
            w.ledger->windowDestroyed = true;
            ++destroyed;
            live[i] = std::move(live.back());
            live.pop_back();
        }
    };

    while (destroyed < total) {
        if (made == 0) tasksBefore = tasksAfterAWarmUpTimer();
        while (live.size() < pool && made < total) {
            PortLedger &ledger = ledgers.emplace_back();
            resetMotionState();
            LiveWindow w;
            w.ledger = &ledger;
            w.form = std::make_unique<TForm1>(std::make_unique<LedgerPort>(ledger));
            w.form->show();
            sendActivation(*w.form);
            const int x = 1 + static_cast<int>(random() % 30), y = 1 + static_cast<int>(random() % 30);
            for (int k = 0; k < x; ++k) w.form->UpDown1->press(btNext);
            for (int k = 0; k < y; ++k) w.form->UpDown2->press(btNext);
            w.form->Run->click();
            // The first ticks come a second after the window was made; a
            // move of up to 30 steps a side then takes up to about 0.9 s.
            const Clock::time_point now = Clock::now();
            w.closeFirst = random() % 2 == 0;
            w.closeAt = now + ms(200, 2000);
            w.destroyAt = w.closeFirst ? w.closeAt + ms(0, 60) : w.closeAt;
            live.push_back(std::move(w));
            ++made;
        }
        QTest::qWait(2);
        destroyDue(Clock::now());
        if (destroyed >= warmUp && residentAfterWarmUp == 0) residentAfterWarmUp = residentBytes();
        ASSERT_LT(Clock::now() - started, 600s) << "windows stopped going away: " << destroyed << " of " << total;
    }
    QTest::qWait(50); // anything still queued for the windows would arrive now

    int afterClose = 0, afterDestruction = 0, notDestroyed = 0, neverWritten = 0, closed = 0;
    for (const PortLedger &l : ledgers) {
        afterClose += l.accessesAfterClose;
        afterDestruction += l.accessesAfterDestruction;
        notDestroyed += !l.portDestroyed;
        neverWritten += l.writes == 0;
        closed += l.windowClosed;
    }
    EXPECT_EQ(afterClose, 0) << "port accesses after the window was closed";
    EXPECT_EQ(afterDestruction, 0) << "port accesses after the window was destroyed";
    EXPECT_EQ(notDestroyed, 0) << "ports outliving their window";
    EXPECT_LT(neverWritten, static_cast<int>(total)) << "no window lived to move at all";
    EXPECT_TRUE(tasksSettleAt(tasksBefore))
        << passingTasksOfThisProcess().size() << " threads, " << tasksBefore << " before the first window:" << [] {
               std::string names;
               for (pid_t tid : passingTasksOfThisProcess()) names += " " + readTask(tid).name;
               return names;
           }();
    const std::int64_t growth = residentBytes() - residentAfterWarmUp;
    std::cout << "windows: " << total << " in " << std::chrono::duration<double>(Clock::now() - started).count()
              << " s, " << closed << " closed first, " << neverWritten
              << " gone before their first write; resident memory after warm-up " << residentAfterWarmUp / 1024
              << " KiB, growth " << growth / 1024 << " KiB\n";
    if (kResidentMemoryMeansSomething) {
        EXPECT_LT(growth, kGrowthBound);
    }
}

// --- Timers alone ---------------------------------------------------------------------

enum class Fate {
    DestroyedWithTickPending, // by the main thread, while its tick is handed over
    DestroysItself,           // from inside its own handler
    DestroysAPartner,         // from inside its handler, a timer likely holding a pending tick
    DestroyedWhileWaiting,    // by the main thread before any tick
};

struct TimerLife {
    QPointer<TThreadedTimer> timer;
    Fate fate = Fate::DestroyedWhileWaiting;
    std::size_t partner = 0;
    int ticks = 0;
    bool gone = false; // set the moment it is destroyed
};

TEST(Lifecycle, TimersDestroyedWithATickPendingOrWhileAHandlerRuns) {
    const std::size_t total = fromEnvironment("TREVASK_LIFECYCLE_TIMERS", 1000);
    const std::size_t batch = 200;
    std::mt19937 random(11);
    const auto started = Clock::now();
    const std::size_t tasksBefore = tasksAfterAWarmUpTimer();
    std::int64_t residentAfterWarmUp = 0;
    int handlersAfterDestruction = 0, pendingTicksDropped = 0, handlerDestructions = 0;

    for (std::size_t done = 0; done < total; done += batch) {
        const std::size_t n = std::min(batch, total - done);
        std::vector<TimerLife> lives(n);
        for (std::size_t i = 0; i < n; ++i) {
            TimerLife &life = lives[i];
            life.fate = static_cast<Fate>(random() % 4);
            life.partner = (i + 1 + random() % (n - 1 ? n - 1 : 1)) % n;
            auto *timer = new TThreadedTimer;
            life.timer = timer;
            timer->setInterval(static_cast<std::uint16_t>(1 + random() % 5));
            const int lastTick = static_cast<int>(random() % 4);
            timer->setOnTimer([&lives, &handlersAfterDestruction, &handlerDestructions, i, lastTick](QObject *sender) {
                TimerLife &me = lives[i];
                if (me.gone) ++handlersAfterDestruction;
                ++me.ticks;
                if (me.ticks <= lastTick) return;
                if (me.fate == Fate::DestroysItself) {
                    me.gone = true;
                    ++handlerDestructions;
                    delete sender;
                } else if (me.fate == Fate::DestroysAPartner && i != me.partner && lives[me.partner].timer) {
                    lives[me.partner].gone = true;
                    ++handlerDestructions;
                    delete lives[me.partner].timer.data();
                }
            });
        }
        // Waiting ones go before their first tick, a second after creation.
        QTest::qWait(static_cast<int>(random() % 900));
        for (TimerLife &life : lives)
            if (life.fate == Fate::DestroyedWhileWaiting && life.timer) {
                life.gone = true;
                delete life.timer.data();
            }
        // Let the others tick for a while.
        QTest::qWait(1000 + static_cast<int>(random() % 100));
        // The main thread busy: every running timer's worker hands its tick
        // over and waits; those ticks are pending when the timers go.
        std::this_thread::sleep_for(30ms);
        for (TimerLife &life : lives)
            if (life.timer) {
                pendingTicksDropped += life.fate == Fate::DestroyedWithTickPending;
                life.gone = true;
                delete life.timer.data();
            }
        QTest::qWait(20); // a dropped tick would run its handler now
        EXPECT_TRUE(tasksSettleAt(tasksBefore))
            << "after a batch: " << passingTasksOfThisProcess().size() << " threads, " << tasksBefore << " before";
        if (residentAfterWarmUp == 0) residentAfterWarmUp = residentBytes();
    }
    const std::int64_t growth = residentBytes() - residentAfterWarmUp;
    std::cout << "timers: " << total << " in " << std::chrono::duration<double>(Clock::now() - started).count()
              << " s, " << pendingTicksDropped << " destroyed with a tick pending, " << handlerDestructions
              << " from inside a handler; resident memory growth after the first batch " << growth / 1024 << " KiB\n";
    EXPECT_EQ(handlersAfterDestruction, 0);
    EXPECT_GT(pendingTicksDropped, 0);
    EXPECT_GT(handlerDestructions, 0);
    if (kResidentMemoryMeansSomething) {
        EXPECT_LT(growth, kGrowthBound);
    }
}

} // namespace
