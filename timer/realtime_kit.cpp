#include "timer/realtime_kit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QByteArray>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

#include <unistd.h>

#include <algorithm>
#include <optional>

namespace realtime_kit {

namespace {

const QString kService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString kPath = QStringLiteral("/org/freedesktop/RealtimeKit1");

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
    Answer answer;
    if (reply.absent)
        return answer;
    answer.outcome = Outcome::Refused;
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
    if (limit.hardUs < kShortestHardUs)
        return {limit, true};
    limit.softUs = std::min(current.softUs, limit.hardUs / 2);
    return {limit, false};
}

Answer makeThreadRealtime(pid_t tid, int priority) {
    const Reply maxPriority = property("MaxRealtimePriority");
    if (!maxPriority.value)
        return fromFailure(maxPriority);
    const Reply rtTimeMax = property("RTTimeUSecMax");
    if (!rtTimeMax.value)
        return fromFailure(rtTimeMax);

    const int granted = std::min(priority, maxPriority.value->toInt());
    if (granted < 1) {
        Answer answer = refused(Refusal::MaxPriorityTooLow);
        answer.priority = granted;
        return answer;
    }
    const RtTimeDecision rtTime =
        rtTimeLimitFor(rt_time_safety_net::currentLimit(), rtTimeMax.value->toULongLong());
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
    const Reply reply = call(kService, QStringLiteral("MakeThreadRealtime"),
                             {QVariant::fromValue(static_cast<qulonglong>(tid)),
                              QVariant::fromValue(static_cast<uint>(granted))});
    if (reply.value) {
        Answer answer;
        answer.outcome = Outcome::Granted;
        answer.priority = granted;
        return answer;
    }
    rt_time_safety_net::grantRefused(tid);
    return fromFailure(reply);
}

} // namespace realtime_kit
