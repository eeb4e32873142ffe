/*
 * Parses the kernel's text under /proc/self/task into TaskInfo values, and changes the privileges
 * that decide what scheduling a thread may ask for. The thread lists are built by enumerating ids
 * first and then calling readTask on each to filter by name, so a thread can end between the two
 * steps. The privilege half works through raw capability calls on the calling thread and through
 * process-wide soft limits.
 */
#include "tests/support/task_info.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// capget/capset without libcap: version 3 uses two 32-bit words per set.
struct Capabilities {
    // Pid 0 addresses the calling thread, so other threads keep their own sets.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
};

bool readCapabilities(Capabilities &caps) { return syscall(SYS_capget, &caps.header, caps.data) == 0; }

// CAP_SYS_NICE is 23, which gives word 0 and bit 23.
constexpr unsigned kNiceWord = CAP_SYS_NICE / 32;
constexpr unsigned kNiceBit = 1u << (CAP_SYS_NICE % 32);

} // namespace

TaskInfo readTask(pid_t tid) {
    TaskInfo info;
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t open = stat.find('(');
    // Searched from the end because a thread name may itself hold a parenthesis: "7 (a) b) S"
    // yields "a) b".
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return info;
    info.name = stat.substr(open + 1, close - open - 1);
    // Fields after the name, numbered as in proc(5): state is field 3.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // The split starts at field 3, so field(19) reads fields[16].
    const auto field = [&](std::size_t number) { return std::stoi(fields.at(number - 3)); };
    info.nice = field(19);
    info.rtPriority = field(40);
    info.policy = field(41);
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0) info.voluntarySwitches = std::stol(line.substr(key.size()));
    return info;
}

std::vector<pid_t> tasksOfThisProcess() {
    std::vector<pid_t> tasks;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return tasks;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') tasks.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    closedir(dir);
    return tasks;
}

std::vector<pid_t> passingTasksOfThisProcess() {
    std::vector<pid_t> passing;
    for (pid_t tid : tasksOfThisProcess())
        if (readTask(tid).name != "trevask rtkit") passing.push_back(tid);
    return passing;
}

std::vector<pid_t> timerWorkers() {
    std::vector<pid_t> workers;
    // A thread gone since the listing reads back with an empty name and is left out.
    for (pid_t tid : tasksOfThisProcess())
        if (readTask(tid).name == "trevask timer") workers.push_back(tid);
    return workers;
}

bool callingThreadMayRaisePriority() {
    Capabilities caps;
    return readCapabilities(caps) && (caps.data[kNiceWord].effective & kNiceBit) != 0;
}

namespace {
bool lowerSoftLimitToZero(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) return false;
    // The hard limit stays as it was, and lowering a soft limit needs no privilege.
    limit.rlim_cur = 0;
    return setrlimit(resource, &limit) == 0;
}
} // namespace

bool makeCallingThreadUnprivileged() {
    // An administrator's limits.d may grant a normal user both.
    if (!lowerSoftLimitToZero(RLIMIT_RTPRIO) || !lowerSoftLimitToZero(RLIMIT_NICE)) return false;
    if (!callingThreadMayRaisePriority()) return true;
    Capabilities caps;
    if (!readCapabilities(caps)) return false;
    caps.data[kNiceWord].effective &= ~kNiceBit;
    // With the permitted bit gone too, the thread cannot switch the effective one back on.
    caps.data[kNiceWord].permitted &= ~kNiceBit;
    return syscall(SYS_capset, &caps.header, caps.data) == 0 && !callingThreadMayRaisePriority();
}
