// The program's own D-Bus client (timer/system_bus.h) and RealtimeKit's
// requests on it: the wire format checked against bytes worked out by hand
// and against a real dbus-daemon started for the test (any user may run a
// bus of their own); and the three buses a desktop in trouble presents (a
// silent listener, a socket nobody listens on, none), on which every wait
// must end by its deadline and RealtimeKit's answer say why. The real
// RealtimeKit daemon is the rtkit test's part.

#include "tests/support/fake_system_bus.h"
#include "timer/realtime_kit.h"
#include "timer/system_bus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

// Address parsing and message encoding are checked on plain strings, with no socket involved. The
// later tests drive two entry points over a bus: SystemBus, which connects and calls by an
// absolute deadline, and realtime_kit, which queues a request or waits for its answer. A fake bus
// is never handed to the code under test, which looks the address up itself, so the fake must
// exist before the first request and outlive the last. OwnBusDaemon supplies the live counterpart,
// reached by explicit address or through DBUS_SYSTEM_BUS_ADDRESS.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using system_bus::Status;

// --- Addresses

struct AddressRow {
    // Becomes part of the GoogleTest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    std::string address;
    // What the address must yield, in order; an abstract socket's name starts with a NUL byte, and
    // the list is empty when nothing is usable.
    std::vector<std::string> sockets;
};
// GoogleTest prints a failing parameter through this instead of dumping the struct's bytes.
std::ostream &operator<<(std::ostream &out, const AddressRow &row) { return out << row.name; }
class Addresses : public testing::TestWithParam<AddressRow> {};

// Whole vectors are compared, so a wrong order or an extra socket fails as surely as a missing
// one.
TEST_P(Addresses, NameTheUnixSocketsInOrder) {
    EXPECT_EQ(system_bus::unixSocketsOf(GetParam().address), GetParam().sockets);
}

// The leading NUL is added as std::string(1, '\0') because a string built from a bare literal
// would end at that byte. In EscapedValue, %20 turns into a space and %2c into a comma, which must
// not be taken for the separator before the next key.
const AddressRow kAddressRows[] = {
    {"StandardPath", "unix:path=/var/run/dbus/system_bus_socket", {"/var/run/dbus/system_bus_socket"}},
    {"Abstract", "unix:abstract=/tmp/dbus-x", {std::string(1, '\0') + "/tmp/dbus-x"}},
    {"EscapedValue", "unix:path=/tmp/a%20b%2cc", {"/tmp/a b,c"}},
    {"GuidAfterThePath", "unix:path=/run/bus,guid=0123abcd", {"/run/bus"}},
    {"SeveralTriedInOrder", "tcp:host=x,port=1;unix:path=/a;unix:abstract=b", {"/a", std::string(1, '\0') + "b"}},
    {"OtherTransportsOnly", "tcp:host=localhost,port=4711", {}},
    {"BadEscapeIsSkipped", "unix:path=/tmp/%zz;unix:path=/ok", {"/ok"}},
    {"TruncatedEscapeIsSkipped", "unix:path=/tmp/%2", {}},
    {"Empty", "", {}},
};
INSTANTIATE_TEST_SUITE_P(Wire, Addresses, testing::ValuesIn(kAddressRows),
                         [](const testing::TestParamInfo<AddressRow> &row) { return row.param.name; });

// --- Messages

std::uint32_t le32(const std::string &bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down: 6d 00 00 00 gives 0x6d, that is 109. The cast to uint8_t
    // stops a char of 0x80 or more from being sign-extended into the upper bits. Nothing checks
    // the range, so `at` + 3 must lie inside `bytes`.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

TEST(Wire, HelloIsTheBytesTheProtocolPrescribes) {
    const std::string hello = system_bus::encodeMethodCall(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}}, 1);
    // Worked out by hand: fields PATH (16..45), INTERFACE (48..76), MEMBER
    // (80..93), DESTINATION (96..124), padded to 128; no body.
    ASSERT_EQ(hello.size(), 128u);
    // Little-endian mark, type 1 (method call), no flags, protocol version 1. The explicit length
    // is needed because the literal holds a NUL.
    EXPECT_EQ(hello.substr(0, 4), std::string("l\x01\x00\x01", 4));
    EXPECT_EQ(le32(hello, 4), 0u);    // body length
    EXPECT_EQ(le32(hello, 8), 1u);    // serial
    // From 16 up to and including 124 is 109 bytes; the three padding bytes after the last field
    // are not counted.
    EXPECT_EQ(le32(hello, 12), 109u); // header fields' length
    EXPECT_EQ(hello.substr(16, 4), std::string("\x01\x01o\x00", 4));
    // The length leaves out the closing NUL: 21 characters here, yet 22 bytes compared on the next
    // line.
    EXPECT_EQ(le32(hello, 20), 21u);
    EXPECT_EQ(hello.substr(24, 22), std::string("/org/freedesktop/DBus\0", 22));
    // Each field starts on a multiple of 8: INTERFACE ends at 76, so 77 to 79 are padding and
    // MEMBER begins at 80.
    EXPECT_EQ(hello.substr(80, 4), std::string("\x03\x01s\x00", 4));
    EXPECT_EQ(hello.substr(88, 6), std::string("Hello\0", 6));
    EXPECT_EQ(hello.substr(96, 4), std::string("\x06\x01s\x00", 4));
    EXPECT_EQ(hello.substr(125), std::string(3, '\0'));
}

TEST(Wire, ArgumentsAreAlignedInTheBody) {
    // The 64-bit argument comes first, so the 32-bit one follows at 8 without padding; in the
    // other order four padding bytes would make the body 16 long.
    const std::string call = system_bus::encodeMethodCall(
        {"d", "/p", "i", "m", {system_bus::uint64Argument(0x0102030405060708), system_bus::uint32Argument(20)}}, 7);
    const std::optional<system_bus::Message> m = system_bus::decodeMessage(call);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->signature, "tu");
    ASSERT_EQ(m->body.size(), 12u); // t at 0, u at 8
    EXPECT_EQ(m->body.substr(0, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(m->body.substr(8, 4), std::string("\x14\x00\x00\x00", 4));
}

// A big-endian method return to serial 5 of a variant holding int32 20, as
// a bus on another machine could write it; built by hand.
std::string bigEndianReturnOf20() {
    // Big-endian mark, type 2 (method return), flag 1 (no reply expected), version 1. The whole
    // message is 16 + 15 + 1 + 8 = 40 bytes.
    std::string m("B\x02\x01\x01", 4);
    m += std::string("\x00\x00\x00\x08", 4);              // body: signature "i" (3 bytes), pad, int32
    m += std::string("\x00\x00\x00\x09", 4);              // serial
    m += std::string("\x00\x00\x00\x0f", 4);              // fields: REPLY_SERIAL (8 bytes) and SIGNATURE (7)
    m += std::string("\x05\x01u\x00\x00\x00\x00\x05", 8); // REPLY_SERIAL 5
    // A signature's length is a single byte, unlike a string's four, so this field takes 7 bytes
    // and ends at offset 30.
    m += std::string("\x08\x01g\x00\x01v\x00", 7);        // SIGNATURE "v"
    m += std::string(1, '\0');                            // header padded to 32
    m += std::string("\x01i\x00\x00\x00\x00\x00\x14", 8); // variant: "i", pad to 4, 20
    return m;
}

TEST(Wire, ABigEndianVariantReplyIsRead) {
    const std::string bytes = bigEndianReturnOf20();
    // The length follows from the header alone: 16 + 15 rounded up to 32, plus a body of 8, gives
    // 40.
    ASSERT_EQ(system_bus::messageLength(bytes), bytes.size());
    const std::optional<system_bus::Message> m = system_bus::decodeMessage(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, 2);
    EXPECT_EQ(m->replySerial, 5u);
    const system_bus::Reply reply = system_bus::replyOf(*m);
    EXPECT_FALSE(reply.isError);
    EXPECT_EQ(reply.integer, 20);
}

TEST(Wire, ShortOrMalformedMessagesAreRefusedNotOverread) {
    const std::string bytes = bigEndianReturnOf20();
    // Tries each proper prefix, from the empty string to 39 of the 40 bytes, so the cut falls once
    // inside each part of the message.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(system_bus::decodeMessage(bytes.substr(0, cut))) << "cut at " << cut;
    std::string notDbus = bytes;
    notDbus[0] = 'x';
    EXPECT_EQ(system_bus::messageLength(notDbus), 0u);
    std::string huge = bytes;
    // Byte 4 is the highest of the big-endian body length, which becomes 0x7f000008. A result of 0
    // means that no length can be trusted from this header.
    huge[4] = '\x7f'; // a body of about 2 GB
    EXPECT_EQ(system_bus::messageLength(huge), 0u);
    std::string lyingField = bytes;
    // With 14 instead of 15 the header still pads to 32 and the total stays 40, so the length
    // check can't notice; only reading the fields shows that the signature's closing NUL lies
    // outside them.
    lyingField[15] = '\x0e'; // the fields' length now ends inside the last field
    EXPECT_FALSE(system_bus::decodeMessage(lyingField));
}

// --- The buses a desktop in trouble presents

struct BusRow {
    std::string name;
    FakeSystemBus::Kind kind;
    // What connect() must return, while `answer` is what a RealtimeKit request on the same bus
    // must come to.
    Status connected;
    realtime_kit::Outcome answer;
};
std::ostream &operator<<(std::ostream &out, const BusRow &row) { return out << row.name; }
class TroubledBus : public testing::TestWithParam<BusRow> {};

// A refused and a missing socket count alike as no bus, hence no RealtimeKit; only the silent
// listener uses up the waiting time and ends as NoAnswer.
const BusRow kBusRows[] = {
    {"SilentListener", FakeSystemBus::Kind::Silent, Status::NoAnswer, realtime_kit::Outcome::NoAnswer},
    {"NobodyListening", FakeSystemBus::Kind::Refusing, Status::NoBus, realtime_kit::Outcome::Absent},
    {"NoSocket", FakeSystemBus::Kind::Missing, Status::NoBus, realtime_kit::Outcome::Absent},
};
INSTANTIATE_TEST_SUITE_P(Buses, TroubledBus, testing::ValuesIn(kBusRows),
                         [](const testing::TestParamInfo<BusRow> &row) { return row.param.name; });

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST_P(TroubledBus, ConnectEndsByItsDeadline) {
    const FakeSystemBus bus(GetParam().kind);
    ASSERT_TRUE(bus.ready());
    system_bus::SystemBus client;
    const Clock::time_point started = Clock::now();
    // The deadline is a point in time, not a duration, so it covers all the steps of connecting
    // together.
    EXPECT_EQ(client.connect(system_bus::systemBusAddress(), started + 300ms), GetParam().connected);
    const double tookMs = msSince(started);
    EXPECT_FALSE(client.connected());
    std::printf("connect: %.1f ms\n", tookMs);
    // Only the silent bus has a lower bound, with 10 ms of tolerance; the other two may fail at
    // once.
    if (GetParam().connected == Status::NoAnswer) {
        EXPECT_GE(tookMs, 290.0) << "gave up before its deadline";
    }
    EXPECT_LT(tookMs, 2000.0);
}

TEST_P(TroubledBus, RealtimeKitSaysWhyAndNobodyWaitsForIt) {
    const FakeSystemBus bus(GetParam().kind);
    ASSERT_TRUE(bus.ready());
    // Asked from a thread of its own, as a timer's worker asks: ask() hands
    // the request over and returns; the answer comes on the RealtimeKit thread.
    std::atomic<bool> called{false};
    std::shared_ptr<realtime_kit::Request> request;
    // Starts as true, the failing value for the silent bus, so the check below passes only if the
    // thread really stored false.
    bool answeredAtOnce = true;
    const Clock::time_point started = Clock::now();
    // join() comes before the results are read, so `request` and `answeredAtOnce` need no lock;
    // `called` is atomic because the callback runs on another thread.
    std::thread([&] {
        request = realtime_kit::ask(gettid(), 10, [&](const realtime_kit::Answer &) { called = true; });
        answeredAtOnce = request->answered();
        const auto giveUp = Clock::now() + 20s;
        while (!request->answered() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    }).join();
    const double tookMs = msSince(started);
    std::printf("answer after %.1f ms\n", tookMs);
    // The other buses can fail so fast that the answer may already be there, so an early answer
    // proves nothing for them.
    if (GetParam().answer == realtime_kit::Outcome::NoAnswer) {
        EXPECT_FALSE(answeredAtOnce) << "ask() waited for the bus";
    }
    ASSERT_TRUE(request->answered());
    EXPECT_TRUE(called);
    EXPECT_EQ(request->answer().outcome, GetParam().answer);
    EXPECT_LT(tookMs, 2000.0);

    // The same, asked and waited for on the calling thread.
    const Clock::time_point again = Clock::now();
    EXPECT_EQ(realtime_kit::makeThreadRealtime(gettid(), 10).outcome, GetParam().answer);
    EXPECT_LT(msSince(again), 2000.0);
}

// A plain TEST beside the parameterized ones: those run under the Buses/ prefix, so the shared
// suite name does not clash.
TEST(TroubledBus, RequestsQueuedBehindASilentBusAreAnsweredWithIt) {
    const FakeSystemBus bus(FakeSystemBus::Kind::Silent);
    ASSERT_TRUE(bus.ready());
    std::vector<std::shared_ptr<realtime_kit::Request>> requests;
    const Clock::time_point started = Clock::now();
    // The empty callback is allowed: the answer is then read from the request itself.
    for (int i = 0; i < 4; ++i) requests.push_back(realtime_kit::ask(gettid(), 10, {}));
    for (const auto &r : requests) {
        const auto giveUp = Clock::now() + 20s;
        while (!r->answered() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(r->answer().outcome, realtime_kit::Outcome::NoAnswer);
    }
    // Taken once for all four, so waits that added up would show in the total.
    const double tookMs = msSince(started);
    std::printf("four requests answered after %.1f ms\n", tookMs);
    EXPECT_LT(tookMs, 2000.0) << "each waited for the bus in turn";
}

TEST(TroubledBus, ACancelledRequestIsNeverAskedNorAnswered) {
    const FakeSystemBus bus(FakeSystemBus::Kind::Silent);
    ASSERT_TRUE(bus.ready());
    std::atomic<int> calls{0};
    // Asked first to keep the silent bus occupied, so the second request is still queued when
    // cancel() reaches it. Its answer also marks the moment to check that the other callback has
    // not run.
    const auto first = realtime_kit::ask(gettid(), 10, {});
    const auto cancelled = realtime_kit::ask(gettid(), 10, [&](const realtime_kit::Answer &) { ++calls; });
    cancelled->cancel();
    const auto giveUp = Clock::now() + 20s;
    while (!first->answered() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(first->answered());
    EXPECT_EQ(calls, 0);
}

// --- A real bus daemon

// A dbus-daemon of the test's own, on a socket in a fresh directory; stopped
// by its pid.
class OwnBusDaemon {
public:
    OwnBusDaemon() {
        char pattern[] = "/tmp/trevask-dbus-XXXXXX";
        // mkdtemp() writes the chosen name into `pattern`, which is why that is an array and not a
        // pointer to a literal. On failure `dir_` stays empty and running() is false.
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string address = "--address=unix:path=" + dir_ + "/bus";
        // With --nofork the spawned process stays the daemon itself, so `pid_` is the right one to
        // signal and wait for. `address` must outlive the spawn, since argv only points into it.
        const char *argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr};
        // posix_spawnp() returns an error number rather than -1, and `pid_` is not to be relied on
        // after a failure, hence the reset to 0.
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            pid_ = 0;
            return;
        }
        // The socket's appearance is the sign that the daemon is up; if it never comes, running()
        // reports false and the test is skipped.
        const auto giveUp = Clock::now() + 10s;
        while (!std::filesystem::exists(dir_ + "/bus") && Clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    }
    ~OwnBusDaemon() {
        // The guard matters: kill() with pid 0 would signal the test's whole process group.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child and makes sure it has ended before its directory is removed.
            waitpid(pid_, nullptr, 0);
        }
        // The error_code overload keeps remove_all() from throwing out of a destructor.
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    bool running() const { return pid_ > 0 && std::filesystem::exists(dir_ + "/bus"); }
    std::string address() const { return "unix:path=" + dir_ + "/bus"; }

private:
    std::string dir_;
    pid_t pid_ = 0;
};

TEST(RealBus, HelloCallsAndErrorsAreUnderstood) {
    const OwnBusDaemon daemon;
    if (!daemon.running()) GTEST_SKIP() << "no dbus-daemon to run (tools/install-deps.sh test installs it)";
    system_bus::SystemBus client;
    ASSERT_EQ(client.connect(daemon.address(), Clock::now() + 10s), Status::Ok);
    const system_bus::Reply owner = client.call({"org.freedesktop.DBus",
                                                 "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus",
                                                 "NameHasOwner",
                                                 {system_bus::stringArgument("org.freedesktop.DBus")}},
                                                Clock::now() + 10s);
    // `status` tells whether a reply arrived at all, `isError` whether that reply was a D-Bus
    // error; the call for an unknown service below has Ok and an error together.
    ASSERT_EQ(owner.status, Status::Ok);
    EXPECT_FALSE(owner.isError) << owner.errorName;
    EXPECT_EQ(owner.integer, 1) << "the bus owns its own name";
    const system_bus::Reply uid = client.call({"org.freedesktop.DBus",
                                               "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus",
                                               "GetConnectionUnixUser",
                                               {system_bus::stringArgument("org.freedesktop.DBus")}},
                                              Clock::now() + 10s);
    ASSERT_EQ(uid.status, Status::Ok);
    if (!uid.isError) {
        // The daemon was started by this process, so it runs as the same user.
        EXPECT_EQ(uid.integer, static_cast<std::int64_t>(getuid()));
    }
    const system_bus::Reply unknown = client.call({"org.freedesktop.RealtimeKit1",
                                                   "/org/freedesktop/RealtimeKit1",
                                                   "org.freedesktop.DBus.Properties",
                                                   "Get",
                                                   {system_bus::stringArgument("org.freedesktop.RealtimeKit1"),
                                                    system_bus::stringArgument("MaxRealtimePriority")}},
                                                  Clock::now() + 10s);
    ASSERT_EQ(unknown.status, Status::Ok);
    EXPECT_TRUE(unknown.isError);
    EXPECT_EQ(unknown.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_FALSE(unknown.errorMessage.empty());

    // RealtimeKit's request on that bus: no RealtimeKit there.
    const char *was = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv(), which may invalidate the pointer getenv() returned.
    const std::string previous = was ? was : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);
    EXPECT_EQ(realtime_kit::makeThreadRealtime(gettid(), 10).outcome, realtime_kit::Outcome::Absent);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
}

} // namespace
