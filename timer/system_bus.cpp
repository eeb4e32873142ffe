/*
 * Makes D-Bus method calls over a non-blocking UNIX socket, handing one absolute deadline down
 * from connect() or call() to the waits beneath them. connect() takes the first socket in the
 * address that accepts, authenticates, then sends Hello through call() itself, since the bus wants
 * that before other calls. call() encodes the request with Writer, gathers bytes in received_,
 * cuts off whole messages by messageLength(), and has decodeMessage() and replyOf() read them
 * through Reader until one answers its serial. fd_ and received_ belong together: close() resets
 * both, and a failed exchange ends there.
 */
#include "timer/system_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace system_bus {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kMethodCall = 1;
constexpr std::uint8_t kMethodReturn = 2;
constexpr std::uint8_t kError = 3;
constexpr std::size_t kFixedHeader = 16; // endianness, type, flags, version, body length, serial, fields length
// Bounds what authenticate() buffers while no line end has come.
constexpr std::size_t kLongestAuthLine = 512;

// Next multiple of `to`, or `at` itself if it is one: 13 to 8 gives 20 / 8 * 8 = 16, and 16 stays
// 16.
std::size_t alignedUp(std::size_t at, std::size_t to) { return (at + to - 1) / to * to; }

// Writes in the wire's little-endian order; alignment counts from the
// message's start, which is where this buffer starts.
class Writer {
public:
    std::string out;
    // Only ever grows the buffer, and the padding is zero bytes.
    void align(std::size_t to) { out.resize(alignedUp(out.size(), to), '\0'); }
    void byte(std::uint8_t b) { out.push_back(static_cast<char>(b)); }
    void u32(std::uint32_t v) {
        align(4);
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        align(8);
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // The length leaves out the closing NUL: "ab" at offset 0 becomes 2 0 0 0 'a' 'b' 0, seven
    // bytes.
    void string(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out.append(s);
        byte(0);
    }
    // Unlike string(), the length is a single byte, so no padding comes first and the text may
    // have at most 255 characters.
    void signature(std::string_view s) {
        byte(static_cast<std::uint8_t>(s.size()));
        out.append(s);
        byte(0);
    }
    // Overwrites four bytes already written, for lengths known only once what they measure is
    // there. `at` must lie at least four bytes before the end.
    void patchU32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
    // A header field: a struct (code, variant), so 8-aligned.
    void field(std::uint8_t code, char type, std::string_view value) {
        align(8);
        byte(code);
        signature(std::string_view(&type, 1));
        // Paths and strings share one layout with a four-byte length; a signature has the one-byte
        // form.
        if (type == 'g')
            signature(value);
        else
            string(value);
    }
};

// Reads either byte order; alignment counts from `base`'s start, which is
// the message's start (or the body's, 8-aligned within it). Every read is
// bounds-checked: a short or malformed message fails `ok`.
class Reader {
public:
    Reader(std::string_view base, bool bigEndian) : data_(base), big_(bigEndian) {}
    // Stays false once false, and later reads then give 0 or an empty string, so a caller can do
    // several reads and check once.
    bool ok = true;
    // Open to callers, which jump straight to the header's fixed offsets.
    std::size_t pos = 0;

    void align(std::size_t to) {
        pos = alignedUp(pos, to);
        if (pos > data_.size()) ok = false;
    }
    std::uint64_t number(std::size_t bytes) {
        align(bytes);
        // `ok` is tested first because align() may have moved pos past the end, where the
        // subtraction would wrap to a huge size.
        if (!ok || data_.size() - pos < bytes) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // Takes the most significant byte first in either order. Little-endian 01 02 reads 02,
            // then 01, giving 0x0201.
            const auto b = static_cast<std::uint8_t>(data_[pos + (big_ ? i : bytes - 1 - i)]);
            v = (v << 8) | b;
        }
        pos += bytes;
        return v;
    }
    std::string text(std::size_t length) {
        // The extra byte is the closing NUL, which must be present but is not part of the length.
        if (!ok || data_.size() - pos < length + 1 || data_[pos + length] != '\0') {
            ok = false;
            return {};
        }
        std::string s(data_.substr(pos, length));
        pos += length + 1;
        return s;
    }
    std::string string() { return text(static_cast<std::size_t>(number(4))); }
    std::string signature() { return text(static_cast<std::size_t>(number(1))); }

    // A value of a basic type: integers as numbers, strings as text;
    // false for a type it cannot read (a container).
    bool basic(char type, std::optional<std::int64_t> &integer, std::string &textOut) {
        switch (type) {
        case 'y': integer = static_cast<std::int64_t>(number(1)); return ok;
        case 'b':
        case 'u': integer = static_cast<std::int64_t>(number(4)); return ok;
        // The narrow signed cast brings the sign back: 0xFFFF becomes -1, where 'q' keeps 65535.
        // 'i' does the same with 32 bits.
        case 'n': integer = static_cast<std::int16_t>(number(2)); return ok;
        case 'q': integer = static_cast<std::int64_t>(number(2)); return ok;
        case 'i': integer = static_cast<std::int32_t>(number(4)); return ok;
        case 'x':
        case 't': integer = static_cast<std::int64_t>(number(8)); return ok;
        case 's':
        case 'o': textOut = string(); return ok;
        case 'g': textOut = signature(); return ok;
        // The read position stays put, so nothing after such a value can be read. decodeMessage()
        // gives up the message, while replyOf() just leaves the value unset.
        default: return false;
        }
    }

private:
    std::string_view data_;
    bool big_;
};

// Ok here means "interrupted, try again": the loops in send() and receiveMore() go round on it and
// return anything else.
Status statusOfErrno() { return errno == EINTR ? Status::Ok : Status::NoBus; }

// The wait left until `deadline` for poll(), rounded up; -1 when it passed.
int msUntil(Deadline deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return -1;
    // Rounding up makes 0.3 ms a wait of 1 ms; rounding down would give 0 and have poll() spin
    // until the deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for `events` on `fd` by `deadline`.
Status waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        // Worked out anew each round, so interruptions cannot stretch the wait. The negative
        // result must be caught before poll(), which would take it as "wait forever".
        const int ms = msUntil(deadline);
        if (ms < 0) return Status::NoAnswer;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, ms);
        if (n > 0) return Status::Ok; // an error or hang-up shows in the read or write that follows
        if (n < 0 && errno != EINTR) return Status::NoBus;
    }
}

int unescapedDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX pairs: "%2f" gives 2 * 16 + 15 = 47, a slash. A cut-off or non-hex pair voids the
// whole value rather than passing through as text.
std::optional<std::string> unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        // Both digits must exist: in "%2", i is 0 and 2 >= 2 rejects it.
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = unescapedDigit(value[i + 1]), low = unescapedDigit(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// Connects a non-blocking socket to `name` by `deadline`.
Status connectSocket(int fd, const std::string &name, Deadline deadline) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // Leaves room for the NUL after a path, which the zeroed `where` supplies. An abstract name of
    // the full size is turned down too.
    if (name.size() >= sizeof where.sun_path) return Status::NoBus;
    std::memcpy(where.sun_path, name.data(), name.size());
    // An abstract name is as long as it is; a path ends at its NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] ? 1 : 0));
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&where), length) == 0) return Status::Ok;
        if (errno == EINTR) continue;
        // A listener whose backlog is full: a UNIX socket says so at once
        // and offers nothing to poll for, so try again shortly.
        if (errno == EAGAIN) {
            // Checked before the nap, so the deadline is overrun by about one nap at most.
            if (msUntil(deadline) < 0) return Status::NoAnswer;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        return Status::NoBus;
    }
}

} // namespace

std::string systemBusAddress() {
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return address;
    return "unix:path=/var/run/dbus/system_bus_socket";
}

// "unix:path=/a,guid=1;tcp:host=h;unix:abstract=b" gives "/a" and "\0b": other transports and
// unknown keys are passed over, as are pairs without '=' and values that are empty or badly
// escaped. The result may be empty, which connect() reports as NoBus.
std::vector<std::string> unixSocketsOf(std::string_view address) {
    std::vector<std::string> sockets;
    while (!address.empty()) {
        const std::size_t end = address.find(';');
        const std::string_view one = address.substr(0, end);
        address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
        if (one.substr(0, 5) != "unix:") continue;
        std::string_view keys = one.substr(5);
        while (!keys.empty()) {
            const std::size_t comma = keys.find(',');
            const std::string_view pair = keys.substr(0, comma);
            keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view key = pair.substr(0, eq);
            const std::optional<std::string> value = unescaped(pair.substr(eq + 1));
            if (!value || value->empty()) continue;
            if (key == "path")
                sockets.push_back(*value);
            else if (key == "abstract")
                sockets.push_back(std::string(1, '\0') + *value);
        }
    }
    return sockets;
}

// `serial` must not be 0, which D-Bus forbids. Argument types other than 's' and 'u' are written
// as 64-bit numbers, while the signature carries the type letter as given.
std::string encodeMethodCall(const MethodCall &call, std::uint32_t serial) {
    Writer w;
    w.byte('l');
    w.byte(kMethodCall);
    w.byte(0); // flags: a reply is wanted
    w.byte(1); // protocol version
    w.u32(0);  // body length, patched below
    w.u32(serial);
    w.u32(0); // header fields' length, patched below
    w.field(1, 'o', call.path);
    w.field(2, 's', call.interface);
    w.field(3, 's', call.member);
    w.field(6, 's', call.destination);
    std::string signature;
    for (const Argument &a : call.arguments) signature.push_back(a.type);
    // A call without arguments leaves the field out, which stands for an empty body.
    if (!signature.empty()) w.field(8, 'g', signature);
    // Taken before the padding below, because the fields' length does not count it.
    w.patchU32(12, static_cast<std::uint32_t>(w.out.size() - kFixedHeader));
    // The body starts on a multiple of 8 even when empty. That also lets alignment counted from
    // the message's start hold within the body.
    w.align(8);
    const std::size_t bodyStart = w.out.size();
    for (const Argument &a : call.arguments) {
        if (a.type == 's')
            w.string(a.text);
        else if (a.type == 'u')
            w.u32(static_cast<std::uint32_t>(a.number));
        else
            w.u64(a.number);
    }
    w.patchU32(4, static_cast<std::uint32_t>(w.out.size() - bodyStart));
    // `w.out` is a member, not a local variable, so without the move it would be copied.
    return std::move(w.out);
}

std::size_t messageLength(std::string_view start) {
    // Byte 0 is the byte order and byte 3 the protocol version. Fewer than 16 bytes also give 0,
    // so a caller still receiving must check the size to tell "too early" from "not a message".
    if (start.size() < kFixedHeader || (start[0] != 'l' && start[0] != 'B') || start[3] != 1) return 0;
    Reader r(start, start[0] == 'B');
    r.pos = 4;
    const std::uint64_t body = r.number(4);
    r.pos = 12;
    const std::uint64_t fields = r.number(4);
    // Each part is bounded before they are added, so the sum cannot overflow.
    if (body > kLongestMessage || fields > kLongestMessage) return 0;
    // Fields of 109 bytes and a body of 9 give 125, padded to 128, plus 9: 137.
    const std::size_t length =
        alignedUp(kFixedHeader + static_cast<std::size_t>(fields), 8) + static_cast<std::size_t>(body);
    return length > kLongestMessage ? 0 : length;
}

// Bytes beyond the first message are ignored. The result holds copies, so `bytes` may go away
// afterwards.
std::optional<Message> decodeMessage(std::string_view bytes) {
    const std::size_t length = messageLength(bytes);
    if (length == 0 || bytes.size() < length) return std::nullopt;
    Message m;
    m.bigEndian = bytes[0] == 'B';
    m.type = static_cast<std::uint8_t>(bytes[1]);
    Reader r(bytes.substr(0, length), m.bigEndian);
    r.pos = 4;
    const auto bodyLength = static_cast<std::size_t>(r.number(4));
    r.pos = 12;
    // End of the last field, without the padding before the body.
    const std::size_t fieldsEnd = kFixedHeader + static_cast<std::size_t>(r.number(4));
    while (r.ok && r.pos < fieldsEnd) {
        r.align(8);
        const auto code = static_cast<std::uint8_t>(r.number(1));
        const std::string type = r.signature();
        if (!r.ok || type.size() != 1) return std::nullopt;
        std::optional<std::int64_t> integer;
        std::string text;
        // Values of unneeded fields are read as well, since that is how the reader gets past them.
        if (!r.basic(type[0], integer, text)) return std::nullopt;
        // Fields with other codes are dropped. The `integer` test keeps a reply serial sent as
        // text from being dereferenced.
        if (code == 4)
            m.errorName = text;
        else if (code == 5 && integer)
            m.replySerial = static_cast<std::uint32_t>(*integer);
        else if (code == 8)
            m.signature = text;
    }
    // A last field running over the announced end would have eaten into the padding or body.
    if (!r.ok || r.pos != fieldsEnd) return std::nullopt;
    const std::size_t bodyStart = alignedUp(fieldsEnd, 8);
    m.body = std::string(bytes.substr(bodyStart, bodyLength));
    return m;
}

// A first argument that is absent or unreadable still yields Ok, just without a value; callers
// must check `integer` themselves.
Reply replyOf(const Message &message) {
    Reply reply;
    reply.status = Status::Ok;
    reply.isError = message.type == kError;
    reply.errorName = message.errorName;
    if (message.signature.empty()) return reply;
    Reader r(message.body, message.bigEndian);
    std::optional<std::int64_t> integer;
    std::string text;
    char type = message.signature[0];
    // A variant carries its own signature before the value: an int32 of 7 is 1 'i' 0, one padding
    // byte, then 7 0 0 0. Only a single-letter inner type is followed.
    if (type == 'v') {
        const std::string inner = r.signature();
        if (!r.ok || inner.size() != 1) return reply;
        type = inner[0];
    }
    if (!r.basic(type, integer, text)) return reply;
    if (reply.isError)
        reply.errorMessage = text;
    else
        reply.integer = integer;
    return reply;
}

SystemBus::~SystemBus() { close(); }

// May be called repeatedly or when unconnected.
void SystemBus::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Leftover bytes would otherwise be taken for the start of the next connection's answers.
    received_.clear();
}

// The socket may take only part of the bytes, so the rest is offered again. After a failure part
// of a message may be out, and the callers close the connection.
Status SystemBus::send(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const Status s = waitFor(fd_, POLLOUT, deadline); s != Status::Ok) return s;
            continue;
        }
        if (const Status s = statusOfErrno(); s != Status::Ok) return s;
    }
    return Status::Ok;
}

// On Ok at least one byte was added. Reading comes before waiting, so data already there is taken
// even when the deadline has passed.
Status SystemBus::receiveMore(Deadline deadline) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(chunk, static_cast<std::size_t>(n));
            return Status::Ok;
        }
        if (n == 0) return Status::NoBus; // hung up
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const Status s = waitFor(fd_, POLLIN, deadline); s != Status::Ok) return s;
            continue;
        }
        if (const Status s = statusOfErrno(); s != Status::Ok) return s;
    }
}

// Expects an empty received_, as connect() leaves it.
Status SystemBus::authenticate(Deadline deadline) {
    // The bus takes the uid from the socket's peer credentials; EXTERNAL
    // names the same uid, in hex-encoded decimal digits.
    const std::string uid = std::to_string(getuid());
    std::string hex;
    // Each digit's character code becomes two hex digits: uid 1000 is sent as 31303030.
    for (char c : uid) {
        static const char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xf]);
        hex.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
    }
    // The protocol wants a single NUL byte ahead of the first command.
    const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    if (const Status s = send(hello, deadline); s != Status::Ok) return s;
    std::size_t end;
    while ((end = received_.find("\r\n")) == std::string::npos) {
        if (received_.size() > kLongestAuthLine) return Status::NoBus;
        if (const Status s = receiveMore(deadline); s != Status::Ok) return s;
    }
    const bool accepted = received_.compare(0, 3, "OK ") == 0;
    // Removes just the answer line; anything behind it stays for call() to parse.
    received_.erase(0, end + 2);
    if (!accepted) return Status::NoBus;
    // No answer comes to BEGIN: from here on the stream carries binary messages.
    return send("BEGIN\r\n", deadline);
}

Status SystemBus::connect(std::string_view address, Deadline deadline) {
    close();
    Status status = Status::NoBus;
    for (const std::string &name : unixSocketsOf(address)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return Status::NoBus;
        status = connectSocket(fd_, name, deadline);
        if (status == Status::Ok) break;
        close();
        // The deadline is shared, so once it has passed the remaining sockets have no time left.
        // Any other failure moves on to the next one.
        if (status == Status::NoAnswer) return status;
    }
    if (status != Status::Ok) return status;
    // A socket that accepted is final: failing here does not try the remaining ones.
    if (status = authenticate(deadline); status != Status::Ok) {
        close();
        return status;
    }
    const Reply hello =
        call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}}, deadline);
    if (hello.status != Status::Ok || hello.isError) {
        close();
        // An error reply has status Ok, since the round trip worked, and is turned into NoBus so
        // that connect() cannot report success on a closed connection.
        return hello.status == Status::Ok ? Status::NoBus : hello.status;
    }
    return Status::Ok;
}

Reply SystemBus::call(const MethodCall &call, Deadline deadline) {
    // Starts out as NoBus, which is the answer when unconnected.
    Reply failed;
    if (fd_ < 0) return failed;
    // After wrapping round to 0 it steps on to 1, as 0 is no valid serial. Reconnecting does not
    // restart the count.
    const std::uint32_t serial = ++serial_ == 0 ? ++serial_ : serial_;
    failed.status = send(encodeMethodCall(call, serial), deadline);
    while (failed.status == Status::Ok) {
        const std::size_t length = messageLength(received_);
        if (received_.size() >= kFixedHeader && length == 0) {
            failed.status = Status::NoBus; // not D-Bus, or more than we would read
            break;
        }
        // Either the header or the rest of the message is still to come.
        if (length == 0 || received_.size() < length) {
            failed.status = receiveMore(deadline);
            continue;
        }
        const std::optional<Message> message = decodeMessage(std::string_view(received_).substr(0, length));
        // Taken out before it is judged, so a skipped message is not met again and the bytes after
        // it are kept for the next round.
        received_.erase(0, length);
        if (!message) {
            failed.status = Status::NoBus;
            break;
        }
        // Anything else leaves the status Ok and the loop goes on, still under the same deadline.
        if ((message->type == kMethodReturn || message->type == kError) && message->replySerial == serial)
            return replyOf(*message);
    }
    // Reached only on failure; a matching reply, even an error reply, returns above and keeps the
    // connection open.
    close();
    return failed;
}

} // namespace system_bus
