#include "timer/realtime_kit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QByteArray>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

#include <unistd.h>

#include <algorithm>
#include <cstring>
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
        rtTimeLimitFor(rt_time_safety_net::currentLimit(), rtTimeMax.value->toULongLong());
    if (!rtTime.problem.empty())
        return {Outcome::Refused, 0, 0, rtTime.problem};
    if (const int error = rt_time_safety_net::armForGrant(tid, rtTime.limit); error != 0)
        return {Outcome::Refused, 0, 0, "RLIMIT_RTTIME not set: " + std::string(strerror(error))};
    const Reply reply = call(kService, QStringLiteral("MakeThreadRealtime"),
                             {QVariant::fromValue(static_cast<qulonglong>(tid)),
                              QVariant::fromValue(static_cast<uint>(granted))});
    if (reply.value)
        return {Outcome::Granted, granted, 0, {}};
    rt_time_safety_net::grantRefused(tid);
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

} // namespace realtime_kit
