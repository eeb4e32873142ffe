#include "timer/realtime_kit.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace realtime_kit {

namespace {

using Clock = std::chrono::steady_clock;

const char *const kService = "org.freedesktop.RealtimeKit1";
const char *const kPath = "/org/freedesktop/RealtimeKit1";

struct Reply {
    std::optional<std::int64_t> value; // the first argument of a method return, if an integer
    bool returned = false;             // a method return came
    Outcome failure = Outcome::Absent; // otherwise: Absent, NoAnswer, or Refused with `error`
    std::string error;                 // the daemon's error message
};

bool meansAbsent(const std::string &errorName) {
    static const char *const kAbsent[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",
        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",
        "org.freedesktop.DBus.Error.Spawn.ChildExited",
        "org.freedesktop.DBus.Error.Spawn.ExecFailed",
        "org.freedesktop.DBus.Error.Spawn.Failed",
        "org.freedesktop.DBus.Error.Spawn.ServiceNotFound",
        "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.NoServer",
    };
    return std::find(std::begin(kAbsent), std::end(kAbsent), errorName) != std::end(kAbsent) ||
           errorName.rfind("org.freedesktop.systemd1.", 0) == 0;
}

enum class Status {
    Ok,
    NoBus,    // no socket, nobody listening, hung up, or not D-Bus
    NoAnswer, // the deadline passed first
};

// sd-bus's own waits are no bound: a blocking sd_bus_call waits for Hello
// up to its 90 s authentication timeout, and a call up to 25 s, whatever
// timeout it is given. So every wait here is the program's own loop of
// sd_bus_process and sd_bus_wait, which looks at the deadline at every
// turn: a bus that never stops sending keeps sd_bus_process busy without
// ever letting sd_bus_wait time out.
template <typename Done>
Status turnUntil(sd_bus *bus, Done done, Clock::time_point deadline) {
    for (;;) {
        const int processed = sd_bus_process(bus, nullptr);
        if (done()) return Status::Ok;
        if (processed < 0) return Status::NoBus; // not D-Bus, or closed
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Status::NoAnswer;
        if (processed > 0) continue; // more may be read already: sd_bus_wait would not see it
        const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
        const int waited = sd_bus_wait(bus, static_cast<std::uint64_t>(us));
        if (waited < 0 && waited != -EINTR) return Status::NoBus;
    }
}

// The process's one connection to the system bus, kept between requests
// (a bus daemon counts connections per user), and the lock that makes the
// requests one at a time. Never destroyed: the RealtimeKit thread may still
// use it while the process exits.
struct Connection {
    std::mutex mutex;
    sd_bus *bus = nullptr;   // ready (Hello answered) whenever not null between calls
    bool mayConnect = false; // this request has not connected yet: one connect per request
    bool waitedOut = false;  // this request waited for a deadline that passed
};

Connection &connection() {
    static Connection *const c = new Connection;
    return *c;
}

// Never flushed: a bus that reads nothing would hold sd_bus_flush for good.
void disconnect(Connection &c) { c.bus = sd_bus_close_unref(c.bus); }

// sd_bus_open_system takes the standard socket where the process runs with
// AT_SECURE (file capabilities), DBUS_SYSTEM_BUS_ADDRESS only otherwise: a
// user who names a bus of their own must not answer a privileged process.
// It returns before the bus has answered; Hello is waited for here.
Status connect(Connection &c) {
    disconnect(c);
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return Status::NoBus;
    const Status status = turnUntil(
        bus, [bus] { return sd_bus_is_ready(bus) > 0; }, Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs));
    if (status != Status::Ok) {
        sd_bus_close_unref(bus);
        return status;
    }
    c.bus = bus;
    return Status::Ok;
}

// A reply as the callback copied it, before the call's slot goes.
struct Received {
    bool in = false;
    bool hungUp = false; // sd-bus's own NoReply for a connection that closed
    bool isError = false;
    std::string errorName;
    std::string errorMessage;
    std::optional<std::int64_t> integer;
};

template <typename T>
std::optional<std::int64_t> basic(sd_bus_message *m, char type) {
    T value{};
    if (sd_bus_message_read_basic(m, type, &value) <= 0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The first argument, if an integer or a variant holding one.
std::optional<std::int64_t> firstInteger(sd_bus_message *m) {
    char type = 0;
    const char *contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return std::nullopt;
    if (type == SD_BUS_TYPE_VARIANT) {
        if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) <= 0) return std::nullopt;
        if (sd_bus_message_peek_type(m, &type, nullptr) <= 0) return std::nullopt;
    }
    switch (type) {
    case SD_BUS_TYPE_BYTE: return basic<std::uint8_t>(m, type);
    case SD_BUS_TYPE_BOOLEAN: return basic<int>(m, type);
    case SD_BUS_TYPE_INT16: return basic<std::int16_t>(m, type);
    case SD_BUS_TYPE_UINT16: return basic<std::uint16_t>(m, type);
    case SD_BUS_TYPE_INT32: return basic<std::int32_t>(m, type);
    case SD_BUS_TYPE_UINT32: return basic<std::uint32_t>(m, type);
    case SD_BUS_TYPE_INT64: return basic<std::int64_t>(m, type);
    case SD_BUS_TYPE_UINT64: return basic<std::uint64_t>(m, type);
    default: return std::nullopt;
    }
}

int received(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto &got = *static_cast<Received *>(userdata);
    got.in = true;
    const sd_bus_error *error = sd_bus_message_get_error(m);
    if (error != nullptr) {
        got.isError = true;
        got.errorName = error->name != nullptr ? error->name : "";
        got.errorMessage = error->message != nullptr ? error->message : "";
        // A connection that closes answers its calls itself, while it is
        // closing: no bus said this.
        got.hungUp = sd_bus_is_open(sd_bus_message_get_bus(m)) <= 0;
        return 0;
    }
    got.integer = firstInteger(m);
    return 0;
}

// One round trip on c.bus by kCallTimeoutMs; the connection is dropped when
// it failed (a fresh one then comes with the next call).
template <typename... Arguments>
Received roundTrip(Connection &c, const char *interface, const char *member, const char *types,
                   Arguments... arguments) {
    Received got;
    sd_bus_slot *slot = nullptr;
    const int sent =
        sd_bus_call_method_async(c.bus, &slot, kService, kPath, interface, member, received, &got, types, arguments...);
    Status status = Status::NoBus;
    if (sent >= 0)
        status = turnUntil(
            c.bus, [&got] { return got.in; }, Clock::now() + std::chrono::milliseconds(kCallTimeoutMs));
    // Its callback must never run once `got` has gone.
    sd_bus_slot_unref(slot);
    if (status != Status::Ok || got.hungUp) {
        got.in = false;
        got.hungUp = status != Status::NoAnswer;
        disconnect(c);
    }
    return got;
}

// With the connection's lock held.
template <typename... Arguments>
Reply call(Connection &c, const char *interface, const char *member, const char *types, Arguments... arguments) {
    Reply reply;
    const auto connected = [&] {
        c.mayConnect = false;
        const Status status = connect(c);
        if (status == Status::NoAnswer) {
            reply.failure = Outcome::NoAnswer;
            c.waitedOut = true;
        }
        return status == Status::Ok;
    };
    if (c.bus == nullptr && !connected()) return reply;
    Received got = roundTrip(c, interface, member, types, arguments...);
    // A connection kept from an earlier request whose bus has since been
    // restarted (or replaced) hangs up at once: one fresh try.
    if (got.hungUp && c.mayConnect) {
        if (!connected()) return reply;
        got = roundTrip(c, interface, member, types, arguments...);
    }
    // A call that ran out of time is a daemon that did not reply, as
    // D-Bus's own NoReply: no RealtimeKit to speak of.
    if (!got.in) {
        c.waitedOut = !got.hungUp;
        return reply;
    }
    if (!got.isError) {
        reply.returned = true;
        reply.value = got.integer;
        return reply;
    }
    if (!meansAbsent(got.errorName)) {
        reply.failure = Outcome::Refused;
        reply.error = got.errorMessage;
    }
    return reply;
}

Reply property(Connection &c, const char *name) {
    Reply reply = call(c, "org.freedesktop.DBus.Properties", "Get", "ss", kService, name);
    // A property that is no integer is no RealtimeKit we know.
    if (reply.returned && !reply.value) reply.returned = false;
    return reply;
}

Answer fromFailure(const Reply &reply) {
    Answer answer;
    answer.outcome = reply.failure;
    if (reply.failure != Outcome::Refused) return answer;
    answer.refusal = Refusal::Daemon;
    answer.daemonMessage = reply.error;
    return answer;
}

Answer refused(Refusal refusal) {
    Answer answer;
    answer.outcome = Outcome::Refused;
    answer.refusal = refusal;
    return answer;
}

// With the connection's lock held.
Answer askWithLock(Connection &c, pid_t tid, int priority) {
    const Reply maxPriority = property(c, "MaxRealtimePriority");
    if (!maxPriority.returned) return fromFailure(maxPriority);
    const Reply rtTimeMax = property(c, "RTTimeUSecMax");
    if (!rtTimeMax.returned) return fromFailure(rtTimeMax);

    const int granted = static_cast<int>(std::clamp<std::int64_t>(*maxPriority.value, INT_MIN, priority));
    if (granted < 1) {
        Answer answer = refused(Refusal::MaxPriorityTooLow);
        answer.priority = granted;
        return answer;
    }
    const auto rtTimeMaxUs = static_cast<std::uint64_t>(std::max<std::int64_t>(*rtTimeMax.value, 0));
    const RtTimeDecision rtTime = rtTimeLimitFor(rt_time_safety_net::currentLimit(), rtTimeMaxUs);
    if (rtTime.hardTooShort) {
        Answer answer = refused(Refusal::HardRtTimeTooShort);
        answer.hardRtTimeUs = rtTime.limit.hardUs;
        return answer;
    }
    if (const int error = rt_time_safety_net::armForGrant(tid, rtTime.limit); error != 0) {
        Answer answer = refused(Refusal::RtTimeNotSet);
        answer.error = error;
        return answer;
    }
    const Reply reply = call(c, kService, "MakeThreadRealtime", "tu", static_cast<std::uint64_t>(tid),
                             static_cast<std::uint32_t>(granted));
    if (reply.returned) {
        Answer answer;
        answer.outcome = Outcome::Granted;
        answer.priority = granted;
        return answer;
    }
    rt_time_safety_net::grantRefused(tid);
    return fromFailure(reply);
}

// makeThreadRealtime(), and whether it waited for a deadline that passed.
Answer askNow(pid_t tid, int priority, bool &waitedOut) {
    Connection &c = connection();
    std::lock_guard lock(c.mutex);
    c.mayConnect = true;
    c.waitedOut = false;
    const Answer answer = askWithLock(c, tid, priority);
    waitedOut = c.waitedOut;
    return answer;
}

} // namespace

RtTimeDecision rtTimeLimitFor(RtTimeLimit current, std::uint64_t rtTimeUSecMaxUs) {
    RtTimeLimit limit;
    limit.hardUs = std::min(current.hardUs, rtTimeUSecMaxUs);
    if (limit.hardUs < kShortestHardUs) return {limit, true};
    limit.softUs = std::min(current.softUs, limit.hardUs / 2);
    return {limit, false};
}

Answer makeThreadRealtime(pid_t tid, int priority) {
    bool waitedOut = false;
    return askNow(tid, priority, waitedOut);
}

Request::Request(pid_t tid, int priority, OnAnswer onAnswer)
    : tid_(tid), priority_(priority), onAnswer_(std::move(onAnswer)) {}

bool Request::answered() const {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
}

Answer Request::answer() const {
    std::lock_guard lock(mutex_);
    return answer_.value_or(Answer{});
}

bool Request::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Request::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    onAnswer_ = nullptr;
}

void Request::answerWith(const Answer &answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    if (onAnswer_) onAnswer_(answer);
}

namespace {

// The requests waiting for the RealtimeKit thread. Never destroyed, like
// the connection: the thread may be mid-request while the process exits.
struct Queue {
    std::mutex mutex;
    std::condition_variable waiting;
    std::deque<std::shared_ptr<Request>> requests;
    bool started = false;
};

Queue &queue() {
    static Queue *const q = new Queue;
    return *q;
}

void askInTurn(Queue &q) {
    // A thread takes its creator's name, and the first request comes from a
    // timer's worker: named as what it is, it is never taken for one.
    pthread_setname_np(pthread_self(), "trevask rtkit");
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.waiting.wait(lock, [&] { return !q.requests.empty(); });
        const std::shared_ptr<Request> request = std::move(q.requests.front());
        q.requests.pop_front();
        if (request->cancelled()) continue;
        lock.unlock();
        bool waitedOut = false;
        const Answer answer = askNow(request->tid(), request->priority(), waitedOut);
        request->answerWith(answer);
        lock.lock();
        // A bus (or a RealtimeKit) that did not answer this request by its
        // deadline would not answer the ones that queued up meanwhile
        // either: each would wait as long again, and a bus that floods
        // would take a core for each.
        if (waitedOut) {
            for (const std::shared_ptr<Request> &behind : q.requests) behind->answerWith(answer);
            q.requests.clear();
        }
    }
}

} // namespace

std::shared_ptr<Request> ask(pid_t tid, int priority, Request::OnAnswer onAnswer) {
    auto request = std::make_shared<Request>(tid, priority, std::move(onAnswer));
    Queue &q = queue();
    std::lock_guard lock(q.mutex);
    if (!q.started) {
        try {
            std::thread(askInTurn, std::ref(q)).detach();
        } catch (const std::system_error &failure) {
            // No thread to ask on (the user's process limit): said as such,
            // never as a desktop without RealtimeKit. The next request tries
            // to start one again.
            Answer notAsked;
            notAsked.outcome = Outcome::NotAsked;
            notAsked.error = failure.code().value() != 0 ? failure.code().value() : EAGAIN;
            request->answerWith(notAsked);
            return request;
        }
        q.started = true;
    }
    q.requests.push_back(request);
    q.waiting.notify_one();
    return request;
}

} // namespace realtime_kit
