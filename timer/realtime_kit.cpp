#include "timer/realtime_kit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QByteArray>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace realtime_kit {

namespace {

const QString kService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString kPath = QStringLiteral("/org/freedesktop/RealtimeKit1");

// --- The SIGXCPU safety net ----------------------------------------------
//
// Thread ids are kept in fixed tables of atomics, so that the handler reads
// and writes them without locks or allocation (async-signal-safe).

constexpr std::size_t kSlots = 64; // far above the daemon's 25 threads per user
std::atomic<pid_t> grantedThreads[kSlots]; // real-time through RealtimeKit
std::atomic<pid_t> demotedThreads[kSlots]; // moved to normal by the handler
// The limit as armed, for the handler to put back: after each SIGXCPU the
// kernel raises the soft limit by a second, above the hard one, so that
// without this the next thread to overrun would get SIGKILL, not SIGXCPU.
std::atomic<std::uint64_t> armedSoftUs{RtTimeLimit::kUnlimited};
std::atomic<std::uint64_t> armedHardUs{RtTimeLimit::kUnlimited};

void addTo(std::atomic<pid_t> (&table)[kSlots], pid_t tid) {
    for (auto &slot : table)
        if (slot.load() == tid)
            return;
    for (auto &slot : table) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, tid))
            return;
    }
}

void removeFrom(std::atomic<pid_t> (&table)[kSlots], pid_t tid) {
    for (auto &slot : table) {
        pid_t found = tid;
        slot.compare_exchange_strong(found, 0);
    }
}

// The policy with its flag; -1 if the thread is gone.
int policyOf(pid_t tid) { return sched_getscheduler(tid); }

bool isRealTime(int policy) {
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// RealtimeKit's grants carry SCHED_RESET_ON_FORK, which an unprivileged
// thread may not clear: the flag stays as it is.
void demote(pid_t tid, int policy) {
    const sched_param normal{};
    if (sched_setscheduler(tid, SCHED_OTHER | (policy & SCHED_RESET_ON_FORK), &normal) == 0)
        addTo(demotedThreads, tid);
}

// The kernel sends SIGXCPU to the process with the thread that crossed the
// soft limit as the preferred receiver, so that is nearly always the calling
// thread. Should another thread get it, every thread granted real-time
// scheduling is demoted: the process must live, timing comes second.
void onSigxcpu(int) {
    const int savedErrno = errno;
    const std::uint64_t soft = armedSoftUs.load(), hard = armedHardUs.load();
    if (soft != RtTimeLimit::kUnlimited) {
        const rlimit armed{static_cast<rlim_t>(soft),
                           hard == RtTimeLimit::kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(hard)};
        setrlimit(RLIMIT_RTTIME, &armed);
    }
    const pid_t self = gettid();
    if (const int policy = policyOf(self); isRealTime(policy)) {
        demote(self, policy);
    } else {
        for (auto &slot : grantedThreads)
            if (const pid_t tid = slot.load(); tid != 0)
                if (const int other = policyOf(tid); isRealTime(other))
                    demote(tid, other);
    }
    errno = savedErrno;
}

std::mutex netMutex; // serialises setting the limit and the handler

void installHandlerLocked() {
    static bool installed = false;
    if (installed)
        return;
    struct sigaction current {};
    sigaction(SIGXCPU, nullptr, &current);
    // A handler the embedding program set itself is left alone; an inherited
    // "ignore" is not, as it would let the hard limit kill the process.
    if ((current.sa_flags & SA_SIGINFO) != 0 ||
        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
        return;
    struct sigaction action {};
    action.sa_handler = onSigxcpu;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed = sigaction(SIGXCPU, &action, nullptr) == 0;
}

std::uint64_t toUs(rlim_t value) {
    return value == RLIM_INFINITY ? RtTimeLimit::kUnlimited : static_cast<std::uint64_t>(value);
}

rlim_t toRlim(std::uint64_t us) {
    return us == RtTimeLimit::kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(us);
}

RtTimeLimit currentRtTimeLimit() {
    rlimit now{};
    if (getrlimit(RLIMIT_RTTIME, &now) != 0)
        return {};
    return {toUs(now.rlim_cur), toUs(now.rlim_max)};
}

// Returns a problem text, empty when the limit is in place.
std::string armLocked(RtTimeLimit limit) {
    installHandlerLocked();
    if (limit != currentRtTimeLimit()) {
        const rlimit wanted{toRlim(limit.softUs), toRlim(limit.hardUs)};
        if (setrlimit(RLIMIT_RTTIME, &wanted) != 0)
            return "RLIMIT_RTTIME not set: " + std::string(strerror(errno));
    }
    armedHardUs.store(limit.hardUs);
    armedSoftUs.store(limit.softUs);
    return {};
}

// --- D-Bus ----------------------------------------------------------------

struct Reply {
    std::optional<QVariant> value; // the first argument of a method return
    bool absent = false;           // no bus, or nobody answers on it
    std::string error;             // the daemon's error message otherwise
};

bool meansAbsent(const QString &errorName) {
    static const QString kAbsent[] = {
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
        QStringLiteral("org.freedesktop.DBus.Error.Timeout"),
        QStringLiteral("org.freedesktop.DBus.Error.TimedOut"),
        QStringLiteral("org.freedesktop.DBus.Error.Spawn.ChildExited"),
        QStringLiteral("org.freedesktop.DBus.Error.Spawn.ExecFailed"),
        QStringLiteral("org.freedesktop.DBus.Error.Spawn.Failed"),
        QStringLiteral("org.freedesktop.DBus.Error.Spawn.ServiceNotFound"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
    };
    return std::find(std::begin(kAbsent), std::end(kAbsent), errorName) != std::end(kAbsent) ||
           errorName.startsWith(QStringLiteral("org.freedesktop.systemd1."));
}

// Where the system bus's address names a socket that is not there, nobody
// can answer: said at once, and QtDBus does not start its thread for it.
bool systemBusSocketMissing() {
    QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address.isEmpty())
        address = "unix:path=/var/run/dbus/system_bus_socket"; // libdbus's default
    const QByteArray prefix = "unix:path=";
    if (!address.startsWith(prefix) || address.contains(';') || address.contains(',') || address.contains('%'))
        return false; // another kind of address: left to libdbus
    return access(address.mid(prefix.size()).constData(), F_OK) != 0;
}

Reply call(const QString &interface, const QString &method, const QList<QVariant> &arguments) {
    if (systemBusSocketMissing())
        return {std::nullopt, true, {}};
    // Qt connects once per process and keeps the connection (or its failure).
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return {std::nullopt, true, {}};
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus.call(message, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return {reply.arguments().isEmpty() ? QVariant() : reply.arguments().front(), false, {}};
    if (meansAbsent(reply.errorName()))
        return {std::nullopt, true, {}};
    return {std::nullopt, false, reply.errorMessage().toStdString()};
}

Reply property(const char *name) {
    Reply reply = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                       {kService, QString::fromLatin1(name)});
    if (reply.value)
        reply.value = reply.value->value<QDBusVariant>().variant();
    return reply;
}

Answer fromFailure(const Reply &reply) {
    if (reply.absent)
        return {Outcome::Absent, 0, 0, {}};
    return {Outcome::Refused, 0, 0, reply.error.empty() ? "no answer" : reply.error};
}

} // namespace

RtTimeDecision rtTimeLimitFor(RtTimeLimit current, std::uint64_t rtTimeUSecMaxUs) {
    RtTimeLimit limit;
    limit.hardUs = std::min(current.hardUs, rtTimeUSecMaxUs);
    if (limit.hardUs < kShortestHardUs)
        return {{}, "hard RLIMIT_RTTIME of " + std::to_string(limit.hardUs) + " us is too short"};
    limit.softUs = std::min(current.softUs, limit.hardUs / 2);
    return {limit, {}};
}

Answer makeThreadRealtime(pid_t tid, int priority) {
    const Reply maxPriority = property("MaxRealtimePriority");
    if (!maxPriority.value)
        return fromFailure(maxPriority);
    const Reply rtTimeMax = property("RTTimeUSecMax");
    if (!rtTimeMax.value)
        return fromFailure(rtTimeMax);

    const int granted = std::min(priority, maxPriority.value->toInt());
    if (granted < 1)
        return {Outcome::Refused, 0, 0, "MaxRealtimePriority " + std::to_string(granted)};
    const RtTimeDecision rtTime =
        rtTimeLimitFor(currentRtTimeLimit(), rtTimeMax.value->toULongLong());
    if (!rtTime.problem.empty())
        return {Outcome::Refused, 0, 0, rtTime.problem};
    {
        std::lock_guard lock(netMutex);
        if (std::string problem = armLocked(rtTime.limit); !problem.empty())
            return {Outcome::Refused, 0, 0, problem};
        addTo(grantedThreads, tid);
        removeFrom(demotedThreads, tid);
    }
    const Reply reply = call(kService, QStringLiteral("MakeThreadRealtime"),
                             {QVariant::fromValue(static_cast<qulonglong>(tid)),
                              QVariant::fromValue(static_cast<uint>(granted))});
    if (reply.value)
        return {Outcome::Granted, granted, 0, {}};
    removeFrom(grantedThreads, tid);
    return fromFailure(reply);
}

Answer makeThreadHighPriority(pid_t tid, int nice) {
    const Reply minNice = property("MinNiceLevel");
    if (!minNice.value)
        return fromFailure(minNice);
    const int granted = std::max(nice, minNice.value->toInt());
    const Reply reply = call(kService, QStringLiteral("MakeThreadHighPriority"),
                             {QVariant::fromValue(static_cast<qulonglong>(tid)), QVariant(granted)});
    if (reply.value)
        return {Outcome::Granted, 0, granted, {}};
    return fromFailure(reply);
}

std::uint64_t rtTimeSoftLimitUs() { return armedSoftUs.load(); }

bool rtTimeDemoted(pid_t tid) {
    for (const auto &slot : demotedThreads)
        if (slot.load() == tid)
            return true;
    return false;
}

void armRtTimeSafetyNet(RtTimeLimit limit) {
    std::lock_guard lock(netMutex);
    armLocked(limit);
}

} // namespace realtime_kit
