#include "timer/realtime_kit.h"

#include "timer/system_bus.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace realtime_kit {

namespace {

using system_bus::Status;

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

// The process's one connection to the system bus, kept between requests
// (a bus daemon counts connections per user), and the lock that makes the
// requests one at a time. Never destroyed: the RealtimeKit thread may still
// use it while the process exits.
struct Connection {
    std::mutex mutex;
    system_bus::SystemBus bus;
    std::string address;     // what `bus` is connected to
    bool mayConnect = false; // this request has not connected yet: one connect per request
};

Connection &connection() {
    static Connection *const c = new Connection;
    return *c;
}

std::chrono::steady_clock::time_point inMs(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// With the connection's lock held.
Reply call(Connection &c, std::string interface, std::string member, std::vector<system_bus::Argument> arguments) {
    Reply reply;
    const system_bus::MethodCall method{kService, kPath, std::move(interface), std::move(member), std::move(arguments)};
    const std::string address = system_bus::systemBusAddress();
    if (!c.bus.connected() || c.address != address) {
        c.mayConnect = false;
        const Status status = c.bus.connect(address, inMs(kConnectTimeoutMs));
        if (status != Status::Ok) {
            reply.failure = status == Status::NoAnswer ? Outcome::NoAnswer : Outcome::Absent;
            return reply;
        }
        c.address = address;
    }
    system_bus::Reply got = c.bus.call(method, inMs(kCallTimeoutMs));
    // A connection kept from an earlier request whose bus has since been
    // restarted hangs up at once: one fresh try.
    if (got.status == Status::NoBus && c.mayConnect) {
        c.mayConnect = false;
        if (c.bus.connect(address, inMs(kConnectTimeoutMs)) == Status::Ok)
            got = c.bus.call(method, inMs(kCallTimeoutMs));
    }
    // A call that ran out of time is a daemon that did not reply, as
    // D-Bus's own NoReply: no RealtimeKit to speak of.
    if (got.status != Status::Ok) return reply;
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
    Reply reply = call(c, "org.freedesktop.DBus.Properties", "Get",
                       {system_bus::stringArgument(kService), system_bus::stringArgument(name)});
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

} // namespace

RtTimeDecision rtTimeLimitFor(RtTimeLimit current, std::uint64_t rtTimeUSecMaxUs) {
    RtTimeLimit limit;
    limit.hardUs = std::min(current.hardUs, rtTimeUSecMaxUs);
    if (limit.hardUs < kShortestHardUs) return {limit, true};
    limit.softUs = std::min(current.softUs, limit.hardUs / 2);
    return {limit, false};
}

Answer makeThreadRealtime(pid_t tid, int priority) {
    Connection &c = connection();
    std::lock_guard lock(c.mutex);
    c.mayConnect = true;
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
    const Reply reply = call(c, kService, "MakeThreadRealtime",
                             {system_bus::uint64Argument(static_cast<std::uint64_t>(tid)),
                              system_bus::uint32Argument(static_cast<std::uint32_t>(granted))});
    if (reply.returned) {
        Answer answer;
        answer.outcome = Outcome::Granted;
        answer.priority = granted;
        return answer;
    }
    rt_time_safety_net::grantRefused(tid);
    return fromFailure(reply);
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
        const Answer answer = makeThreadRealtime(request->tid(), request->priority());
        request->answerWith(answer);
        lock.lock();
        // A bus that did not answer this request would not answer the ones
        // that queued up meanwhile either: each would wait as long again.
        if (answer.outcome == Outcome::NoAnswer) {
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
        } catch (const std::system_error &) {
            // No thread to ask on: as if there were no RealtimeKit.
            request->answerWith(Answer{});
            return request;
        }
        q.started = true;
    }
    q.requests.push_back(request);
    q.waiting.notify_one();
    return request;
}

} // namespace realtime_kit
