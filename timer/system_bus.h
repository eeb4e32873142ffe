#pragma once
// SystemBus: the little of D-Bus that RealtimeKit's calls need
// (realtime_kit.h), spoken over the system bus's UNIX socket by the program
// itself, so that every connect, read and write waits at most until a
// deadline. A bus daemon that hangs (accepts the connection and never
// answers) then costs a bounded wait, never a thread blocked for good:
// libdbus, and QtDBus on it, wait for the bus's answer to Hello with
// poll(-1), which no call timeout covers.
//
// What it speaks: a UNIX socket named by the address (unix:path= or
// unix:abstract=, addresses separated by ';' tried in order), SASL EXTERNAL,
// Hello, and method calls whose arguments are strings, uint32 and uint64.
// Of a reply it reads the first argument when that is an integer or a
// variant holding one, and of an error its name and message. Messages that
// are no reply to the call (the bus's NameAcquired signal) are skipped.
// Nothing else: no other transport, no file descriptors, no signals.
//
// Never raises SIGPIPE (a bus that hung up is a failed call, not a dead
// process). Allocates.
//
// Thread safety: one thread at a time per SystemBus; the free functions are
// pure and callable from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace system_bus {

using Deadline = std::chrono::steady_clock::time_point;

enum class Status {
    Ok,
    NoBus,    // no socket, nobody listening, refused, hung up, or not D-Bus
    NoAnswer, // the deadline passed first
};

struct Argument {
    char type = 's'; // 's', 'u' or 't'
    std::uint64_t number = 0;
    std::string text;
};
inline Argument stringArgument(std::string text) { return {'s', 0, std::move(text)}; }
inline Argument uint32Argument(std::uint32_t number) { return {'u', number, {}}; }
inline Argument uint64Argument(std::uint64_t number) { return {'t', number, {}}; }

struct MethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Argument> arguments;
};

struct Reply {
    Status status = Status::NoBus;
    bool isError = false;                // Ok: an error reply (errorName, errorMessage)
    std::string errorName;               // e.g. "org.freedesktop.DBus.Error.ServiceUnknown"
    std::string errorMessage;            // the error's first argument, if a string
    std::optional<std::int64_t> integer; // a method return's first argument, if an integer
};

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket (as libdbus has it).
std::string systemBusAddress();

// The sockets an address names, in order: a path, or "\0name" for an
// abstract socket; values %-unescaped. Other transports are left out.
std::vector<std::string> unixSocketsOf(std::string_view address);

// One message on the wire (little-endian, as every bus on this architecture
// writes), for tests and the connection below.
std::string encodeMethodCall(const MethodCall &call, std::uint32_t serial);

// A received message, as far as a caller of methods needs it.
struct Message {
    std::uint8_t type = 0; // 1 call, 2 return, 3 error, 4 signal
    std::uint32_t replySerial = 0;
    std::string errorName;
    std::string signature;
    std::string body;
    bool bigEndian = false;
};
// The length of the whole message whose first 16 bytes `start` holds, or 0
// when those are no D-Bus message header (or one longer than kLongestMessage).
std::size_t messageLength(std::string_view start);
constexpr std::size_t kLongestMessage = 1 << 20;
// The message `bytes` holds whole, or none when it is malformed or has a
// header field of a type it cannot skip.
std::optional<Message> decodeMessage(std::string_view bytes);
// `message` read into a Reply (status Ok).
Reply replyOf(const Message &message);

class SystemBus {
public:
    SystemBus() = default;
    ~SystemBus();
    SystemBus(const SystemBus &) = delete;
    SystemBus &operator=(const SystemBus &) = delete;

    bool connected() const { return fd_ >= 0; }

    // Connects, authenticates and says Hello by `deadline`. Ok when the bus
    // answered Hello; anything else leaves it unconnected.
    Status connect(std::string_view address, Deadline deadline);

    // One round trip by `deadline`. A connection that failed or ran out of
    // time is closed (a late reply would otherwise come in its place).
    Reply call(const MethodCall &call, Deadline deadline);

    void close();

private:
    Status send(std::string_view bytes, Deadline deadline);
    Status receiveMore(Deadline deadline);
    Status authenticate(Deadline deadline);

    int fd_ = -1;
    std::uint32_t serial_ = 0;
    std::string received_; // read but not yet taken
};

} // namespace system_bus
