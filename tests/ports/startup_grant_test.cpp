// The start-up step: which bases it asks for, what it records where none was
// granted, how capabilities left in a thread are read, and the drop itself on
// this machine (in a child process, since it is for good). The
// grant itself, which needs ioperm, is tried in the emulated PC
// (tests/vm, case startup.*).

#include "ports/startup_grant.h"

#include "tests/support/fake_port_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(StartupGrantDecision, AsksOnlyForKnownBasesWithTheCapabilityAsAUserOrAsRoot) {
    struct Row {
        std::uint16_t base;
        bool root;
        bool rawIo;
        bool noNewPrivileges;
        PortCode expected;
    };
    std::vector<Row> rows;
    for (std::uint16_t base : port::kKnownBases) {
        rows.push_back({base, false, true, false, PortCode::ok});
        // Held through an ambient or inherited set, the capability acts under no-new-privileges too.
        rows.push_back({base, false, true, true, PortCode::ok});
        rows.push_back({base, false, false, false, PortCode::noCapability});
        rows.push_back({base, false, false, true, PortCode::noNewPrivileges});
        // Root is asked for as any holder of the capability; a root whose
        // bounding set lacks it (a container's) gets the same reasons.
        rows.push_back({base, true, true, false, PortCode::ok});
        rows.push_back({base, true, false, false, PortCode::noCapability});
        rows.push_back({base, true, false, true, PortCode::noNewPrivileges});
    }
    // Neighbours of the bases, base 0 (before the first reset) and the
    // registers above a base are never asked for, whoever runs.
    for (int other : {0x0, 0x379, 0x37A, 0x374, 0x3BD, 0x26C, 0x3F8, 0xFFFF})
        for (bool root : {false, true})
            rows.push_back({static_cast<std::uint16_t>(other), root, true, false, PortCode::notAPortAddress});

    for (const Row &row : rows)
        EXPECT_EQ(directIoDecision(row.base, {}, {row.root, row.rawIo, row.noNewPrivileges}), row.expected)
            << port::addressText(row.base) << (row.root ? " as root" : " as a user")
            << (row.rawIo ? " with" : " without") << " CAP_SYS_RAWIO"
            << (row.noNewPrivileges ? ", no-new-privileges" : "");
}

// The kernel's ports as /proc/sys/dev/parport lists them (base-addr in
// decimal, then the high range or 0), read by the listing the step reads.
TEST(StartupGrantDecision, NoGrantWhereTheKernelDrivesThePort) {
    struct Row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files; // path under the proc dir, contents
        std::vector<std::uint16_t> kernelBases;                 // bases that must get kernelDrives
    };
    const Row rows[] = {
        {"no parport directory at all", {}, {}},
        {"the kernel's usual first port", {{"parport0/base-addr", "888\t1912\n"}}, {0x378}},
        {"three ports, numbered in probe order",
         {{"parport0/base-addr", "632\t0\n"}, {"parport1/base-addr", "956\t0\n"}, {"parport2/base-addr", "616\t0\n"}},
         {0x278, 0x3BC, 0x268}},
        // A card elsewhere is no known base; the four stay free.
        {"a PCI card only", {{"parport0/base-addr", "53264\t53256\n"}}, {}},
        {"the neighbour of a base", {{"parport0/base-addr", "889\t0\n"}}, {}},
        {"the default entry and an unreadable port",
         {{"default/spintime", "500\n"}, {"parport1/base-addr", "junk\n"}, {"parport2/base-addr", "632\t0\n"}},
         {0x278}},
    };
    const StartupFacts facts[] = {
        {false, true, false}, {true, true, false}, {false, false, false}, {false, false, true}};
    for (const Row &row : rows) {
        TempDir proc;
        for (const auto &[path, contents] : row.files) proc.write(path, contents);
        const std::string dir = row.files.empty() ? (proc.path() / "missing").string() : proc.path().string();
        const std::vector<ParportDevice> listed = listParports(dir);
        for (const StartupFacts &fact : facts)
            for (std::uint16_t base : port::kKnownBases) {
                const bool driven =
                    std::find(row.kernelBases.begin(), row.kernelBases.end(), base) != row.kernelBases.end();
                const PortCode free = directIoDecision(base, {}, fact);
                EXPECT_EQ(directIoDecision(base, listed, fact), driven ? PortCode::kernelDrives : free)
                    << row.name << ", " << port::addressText(base) << (fact.runningAsRoot ? " as root" : "")
                    << (fact.holdsRawIo ? " with" : " without") << " CAP_SYS_RAWIO";
            }
    }
}

TEST(StartupGrantDecision, GrantsStartNotAskedAndIgnoreOtherAddresses) {
    DirectIoGrants grants;
    for (std::uint16_t base : port::kKnownBases) {
        EXPECT_EQ(grants.outcome(base), PortResult{PortCode::notAsked});
        EXPECT_FALSE(grants.granted(base));
    }
    grants.set(port::kBase268, {});
    grants.set(0x26C, {});
    EXPECT_TRUE(grants.granted(port::kBase268));
    EXPECT_FALSE(grants.granted(0x26C)) << "an unknown address is never granted";
    EXPECT_EQ(grants.outcome(0x26C), PortResult{PortCode::notAPortAddress});
    grants.set(port::kBase278, PortResult::refusedWith(EPERM));
    EXPECT_EQ(grants.outcome(port::kBase278), PortResult::refusedWith(EPERM)) << "the kernel's errno is kept";
    EXPECT_FALSE(grants.granted(port::kBase278)) << "a grant at one base says nothing of another";
}

// The lines of a real /proc/<pid>/status around the capability sets.
std::string statusText(const std::string &inh, const std::string &prm, const std::string &eff, const std::string &amb) {
    return "Name:\ttrevask\nUmask:\t0022\nState:\tS (sleeping)\nThreads:\t5\n"
           "CapInh:\t" +
           inh + "\nCapPrm:\t" + prm + "\nCapEff:\t" + eff + "\nCapBnd:\t000001ffffffffff\nCapAmb:\t" + amb +
           "\nNoNewPrivs:\t0\n";
}

TEST(StartupGrantCheck, ReadsWhatIsLeftOfEachSetAndFailsClosed) {
    const std::string zero = "0000000000000000";
    const std::string rawIo = "0000000000020000";
    struct Row {
        const char *name;
        std::string status;
        std::string left;
    };
    const Row rows[] = {
        {"all empty (the bounding set does not count)", statusText(zero, zero, zero, zero), ""},
        {"raw I/O effective and permitted", statusText(zero, rawIo, rawIo, zero),
         "CapPrm " + rawIo + ", CapEff " + rawIo},
        {"raw I/O and nice, as the old advice gave", statusText(zero, "0000000000820000", "0000000000820000", zero),
         "CapPrm 0000000000820000, CapEff 0000000000820000"},
        {"permitted only, which could be raised again", statusText(zero, rawIo, zero, zero), "CapPrm " + rawIo},
        {"ambient only, which refills the others on exec", statusText(zero, zero, zero, rawIo), "CapAmb " + rawIo},
        {"inheritable only", statusText(rawIo, zero, zero, zero), "CapInh " + rawIo},
        {"a missing set", "CapInh:\t" + zero + "\nCapPrm:\t" + zero + "\nCapAmb:\t" + zero + "\n", "CapEff unreadable"},
        {"an empty file", "", "CapInh unreadable, CapPrm unreadable, CapEff unreadable, CapAmb unreadable"},
        {"a value cut off", statusText(zero, zero, "", zero), "CapEff unreadable"},
        {"the sets on the first line",
         "CapEff:\t" + zero + "\nCapPrm:\t" + zero + "\nCapInh:\t" + zero + "\nCapAmb:\t" + zero, ""},
    };
    for (const Row &row : rows) EXPECT_EQ(capabilitiesLeftIn(row.status), row.left) << row.name;
}

// Runs the start-up step in a child, which then reports its grants and the
// sets of its own status file; the drop is for good, so this process keeps
// what it holds.
struct ChildStart {
    bool exited = false;
    int threadsBefore = 0; // in the child, before the step (ThreadSanitizer starts one of its own after a fork)
    std::string report;    // "<capabilities left>|<refusal per known base>|<what its status shows left>"
};

// What the step says is left, as one text to compare; "" when nothing is.
std::string factsOf(const CapabilitiesLeft &left) {
    if (left.none()) return "";
    return "step " + std::to_string(static_cast<int>(left.failedStep)) + " errno " + std::to_string(left.failedErrno) +
           ", held " + left.held + " by thread " + left.heldByThread + ", unreadable " + left.unreadable +
           (left.noThreadFound ? ", no thread found" : "");
}

int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}
// What root's step is given in place of ioperm: this machine's ports are
// never asked for. The step runs on from a refusal as from a grant.
PortResult refuseOnThisHost(std::uint16_t, std::unique_ptr<DirectIoPort> &, DirectIoPort::Grant) {
    return PortResult::refusedWith(ENOSYS);
}

// How the child starts: the kernel's ports it sees, and who it is.
struct ChildOptions {
    bool withEarlierThread = false;
    std::string procParportDir = "/nonexistent"; // none of this machine's own ports
    bool asNobody = false;                       // root becomes uid 65534 first
    bool noNewPrivileges = false;                // as setpriv --no-new-privs leaves it
    std::string taskDir = "/proc/self/task";     // where the step looks for the threads
};

ChildStart startInChild(const ChildOptions &options) {
    const bool withEarlierThread = options.withEarlierThread;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (options.asNobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(3);
        if (options.noNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(4);
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
        std::thread earlier;
        if (withEarlierThread)
            earlier = std::thread([&] {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return done; });
            });
        const int threadsBefore = threadCount() - (withEarlierThread ? 1 : 0);
        const StartupGrant start = takeStartupGrant(options.procParportDir, refuseOnThisHost, nullptr, options.taskDir);
        std::ostringstream out;
        out << threadsBefore << "|" << factsOf(start.capabilitiesLeft) << "|";
        for (std::uint16_t base : port::kKnownBases) out << static_cast<int>(start.grants.outcome(base).code) << ",";
        std::ifstream status("/proc/thread-self/status");
        std::ostringstream text;
        text << status.rdbuf();
        out << "|" << capabilitiesLeftIn(text.str());
        if (withEarlierThread) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                done = true;
            }
            wake.notify_one();
            earlier.join();
        }
        const std::string report = out.str();
        (void)!::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    ChildStart result;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        result.report.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::size_t bar = result.report.find('|');
    if (bar != std::string::npos) {
        result.threadsBefore = std::atoi(result.report.substr(0, bar).c_str());
        result.report.erase(0, bar + 1);
    }
    return result;
}

TEST(StartupGrantOnThisMachine, LeavesNoCapabilityAndAsksNothingAsRootOrWithoutTheCapability) {
    // As root every set is full beforehand, so the drop is really tried; as
    // a user without capabilities the decision is the one thing to see.
    const ChildStart start = startInChild({});
    ASSERT_TRUE(start.exited) << start.report;
    if (start.threadsBefore != 1)
        GTEST_SKIP() << "the child had " << start.threadsBefore
                     << " threads before the step (a sanitizer's own): a one-thread start cannot be had here";
    const std::string expectedRefusal =
        std::to_string(static_cast<int>(::geteuid() == 0 ? PortCode::refused : PortCode::noCapability));
    const std::string refusals =
        expectedRefusal + "," + expectedRefusal + "," + expectedRefusal + "," + expectedRefusal + ",";
    EXPECT_EQ(start.report, "|" + refusals + "|") << "capabilities left | refusal per base | left in the status file";
}

TEST(StartupGrantOnThisMachine, ReadsTheKernelsPortsAndNoNewPrivilegesAsTheProgramMeetsThem) {
    TempDir proc;
    proc.write("parport0/base-addr", "888\t1912\n");
    proc.write("parport1/base-addr", "632\t1656\n");
    // Readable by the user the child becomes, as /proc/sys/dev/parport is.
    std::filesystem::permissions(proc.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    const bool root = ::geteuid() == 0;
    struct Row {
        const char *name;
        bool asNobody;
        bool noNewPrivileges;
        PortCode elsewhere; // at 0x3BC and 0x268, which the kernel does not drive
    };
    const Row rows[] = {
        {"as started", false, false, root ? PortCode::refused : PortCode::noCapability},
        {"as a user", true, false, PortCode::noCapability},
        // No capability could have come from the file: setcap advice cannot help.
        {"as a user under no-new-privileges", true, true, PortCode::noNewPrivileges},
    };
    for (const Row &row : rows) {
        ChildOptions options;
        options.procParportDir = proc.path().string();
        options.asNobody = row.asNobody;
        options.noNewPrivileges = row.noNewPrivileges;
        const ChildStart start = startInChild(options);
        ASSERT_TRUE(start.exited) << row.name << ": " << start.report;
        if (start.threadsBefore != 1) GTEST_SKIP() << "the child had " << start.threadsBefore << " threads";
        const std::string kernel = std::to_string(static_cast<int>(PortCode::kernelDrives));
        const std::string other = std::to_string(static_cast<int>(row.elsewhere));
        // In the order of port::kKnownBases: 0x378, 0x3BC, 0x278, 0x268.
        EXPECT_EQ(start.report, "|" + kernel + "," + other + "," + kernel + "," + other + ",|") << row.name;
    }
}

TEST(StartupGrantOnThisMachine, RefusesWhenAnEarlierThreadKeepsItsCapabilities) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, so that a thread has capabilities to keep (`sudo make test` runs it)";
    // Capabilities are per thread: one started before the drop keeps its
    // own, and the check must see it.
    ChildOptions options;
    options.withEarlierThread = true;
    const ChildStart start = startInChild(options);
    ASSERT_TRUE(start.exited) << start.report;
    const std::string left = start.report.substr(0, start.report.find('|'));
    EXPECT_NE(left.find("step 0 "), std::string::npos) << "every step of the drop ran: " << start.report;
    EXPECT_NE(left.find("CapEff"), std::string::npos) << start.report;
    EXPECT_EQ(left.find("held  by"), std::string::npos) << "what is held is named: " << start.report;
    EXPECT_EQ(left.find("by thread ,"), std::string::npos) << "the thread is named: " << start.report;
    EXPECT_EQ(start.report.substr(start.report.rfind('|') + 1), "") << "the calling thread itself holds none";
}

// A root with no /proc mounted (a package test's): a process that held no
// capability before the step has no thread that could hold one, and starts;
// one that held any (root) and cannot look at its threads is refused.
TEST(StartupGrantOnThisMachine, WithoutATaskDirectoryStartsOnlyWhereNoCapabilityWasHeld) {
    struct Row {
        const char *name;
        bool asNobody;
        bool refused;
    };
    const bool root = ::geteuid() == 0;
    const Row rows[] = {
        {"as a user", true, false},
        {"as started", false, root},
    };
    for (const Row &row : rows) {
        ChildOptions options;
        options.asNobody = row.asNobody;
        options.taskDir = "/nonexistent/task";
        const ChildStart start = startInChild(options);
        ASSERT_TRUE(start.exited) << row.name << ": " << start.report;
        const std::string left = start.report.substr(0, start.report.find('|'));
        if (row.refused)
            EXPECT_NE(left.find("unreadable /nonexistent/task"), std::string::npos) << row.name << ": " << left;
        else
            EXPECT_EQ(left.find("unreadable /"), std::string::npos) << row.name << ": " << left;
        EXPECT_EQ(start.report.substr(start.report.rfind('|') + 1), "") << row.name << ": the thread holds none";
    }
}

} // namespace
