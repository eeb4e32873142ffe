#include "ports/vcd_recording.h"

#include "controller/monotonic_clock.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>

namespace {

// The wires, in the order of their identifiers ('!' + index).
constexpr int kDataWire = 0;   // 8: D0..D7
constexpr int kStatusWire = 8; // 8: status bits 0..7
constexpr int kBaseWire = 16;  // 14: address bits 2..15 of the base
constexpr int kLostWire = 30;  // 1
constexpr int kWireCount = 31;
// Wire i is bit i in the 64-bit masks below, so shifting by a group's first wire places the whole
// group: status bit 0 is bit 8, address bit 15 is bit 29.
constexpr std::uint64_t kAllWires = (std::uint64_t{1} << kWireCount) - 1;

struct Wire {
    const char *name;
    const char *what; // for the header's comment
};

constexpr Wire kNamedWires[] = {
    {"x_step", "D0, pin 2"},
    {"x_dir", "D1, pin 3 (high: clockwise)"},
    {"y_step", "D2, pin 4"},
    {"y_dir", "D3, pin 5 (high: clockwise)"},
    {"d4", "D4, pin 6"},
    {"d5", "D5, pin 7"},
    {"d6", "D6, pin 8"},
    {"d7", "D7, pin 9"},
    {"s0", "status bit 0, no pin"},
    {"s1", "status bit 1, no pin"},
    {"s2", "status bit 2, no pin"},
    {"s3_error", "status bit 3, ERROR, pin 15"},
    {"s4_select", "status bit 4, SELECT, pin 13"},
    {"s5_paper_out", "status bit 5, PAPER OUT, pin 12"},
    {"s6_ack", "status bit 6, ACK, pin 10"},
    {"s7_busy", "status bit 7, BUSY, pin 11 (the port inverts it: 1 while the pin is low)"},
};

// Wire 0 is '!' (33) and wire 30 is '?' (63), so each identifier is one printable character and
// changeTo() can build its line in a fixed array.
char wireId(int wire) { return static_cast<char>('!' + wire); }

std::string wireName(int wire) {
    if (wire < kBaseWire) return kNamedWires[wire].name;
    // Address wires count from 2: wire 16 is port_a2 and wire 29 is port_a15.
    if (wire < kLostWire) return "port_a" + std::to_string(wire - kBaseWire + 2);
    return "words_lost";
}

// Rounds down, so 2,999 ns after the origin is 2. A time at or before the origin gives 0, which
// keeps stamps from going negative.
std::int64_t microsecondsBetween(std::int64_t originNs, std::int64_t timeNs) {
    return timeNs > originNs ? (timeNs - originNs) / 1000 : 0;
}

std::string wallClockNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = "";
    if (localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

// The writer's batch buffer: a 100 ms batch of the fastest move is a few
// hundred bytes, so a batch is one write() in practice.
constexpr std::size_t kOutBytes = 64 * 1024;
// Room kept at the end of the out buffer for one event's lines.
constexpr std::size_t kOutSlack = 512;
// The header's room, kept at the open with the closing comment's, so that
// a disk too full for both is refused there: the header with the names of
// the ports as they are is under 3 KiB.
constexpr std::size_t kHeaderBytes = 4 * 1024;
// The closing comment's room: its longest form (every count at 20 digits,
// 16 places of loss and the longest errno words) is under 1 KiB.
constexpr std::size_t kClosingBytes = 2 * 1024;

std::size_t roundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// The errno's words as the C locale has them (the file is in English
// whatever the desktop's language), without allocating: the writer thread
// may be the one to say it.
const char *errnoWords(int errnum) {
    const char *words = strerrordesc_np(errnum);
    return words != nullptr ? words : "Unknown error";
}

// Appends to a fixed buffer, cutting what does not fit.
struct Text {
    char *at;
    std::size_t size;
    std::size_t used = 0;
    template <typename... Args>
    void add(const char *format, Args... args) {
        if (used + 1 >= size) return;
        const int n = std::snprintf(at + used, size - used, format, args...);
        if (n > 0) used = std::min(size - 1, used + static_cast<std::size_t>(n));
    }
};

} // namespace

std::unique_ptr<VcdRecording> VcdRecording::open(const std::string &path, VcdOpenResult &result) {
    return open(path, result, Options{});
}

std::unique_ptr<VcdRecording> VcdRecording::open(const std::string &path, VcdOpenResult &result, Options options) {
    result = VcdOpenResult{};
    auto refuse = [&](int errnum, int fd) {
        result.problem = VcdOpenResult::Problem::refused;
        result.errnum = errnum;
        if (fd >= 0) ::close(fd);
        return nullptr;
    };
    // No O_TRUNC: a file another process records to is cut only by that
    // one, so it is locked before it is cut. O_NONBLOCK: a FIFO with no
    // reader says ENXIO rather than waiting for one for good.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        const int errnum = errno;
        struct stat file {};
        if (errnum == ENXIO && ::stat(path.c_str(), &file) == 0 && S_ISFIFO(file.st_mode)) {
            result.problem = VcdOpenResult::Problem::noReader;
            return nullptr;
        }
        return refuse(errnum, -1);
    }
    // Writes wait for a slow reader, as on any pipe the shell opens.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(errno, fd);
    struct stat file {};
    if (::fstat(fd, &file) != 0) return refuse(errno, fd);
    const bool regular = S_ISREG(file.st_mode);
    if (regular) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file, however long it grows
        if (::fcntl(fd, F_SETLK, &lock) != 0) {
            const int errnum = errno;
            if (errnum == EAGAIN || errnum == EACCES) {
                // The holder may let go in between: then it is unnamed.
                struct flock holder = lock;
                result.problem = VcdOpenResult::Problem::inUse;
                if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0)
                    result.lockHolderPid = holder.l_pid;
                ::close(fd);
                return nullptr;
            }
            // A file system that keeps no locks (NFS without its lock
            // daemon says ENOLCK) is recorded to unlocked, as before.
            if (errnum != ENOLCK && errnum != EINVAL && errnum != EOPNOTSUPP) return refuse(errnum, fd);
        }
        if (::ftruncate(fd, 0) != 0) return refuse(errno, fd);
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    // tmpfs gives back what a failed fallocate took over its whole range,
    // in pages: a renewal that starts where the kept room ends on a page
    // and block boundary never gives back room kept before.
    const std::size_t align =
        std::max({std::size_t{4096}, page > 0 ? static_cast<std::size_t>(page) : 0, std::size_t(file.st_blksize)});
    std::unique_ptr<VcdRecording> recording(new VcdRecording(path, fd, regular, align, options));
    if (const int full = recording->keepRoomFor(kHeaderBytes); full != 0) {
        result.problem = VcdOpenResult::Problem::refused;
        result.errnum = full;
        return nullptr;
    }
    return recording;
}

VcdRecording::VcdRecording(std::string path, int fd, bool regular, std::size_t roomAlignBytes, Options options)
    : path_(std::move(path)),
      fd_(fd),
      options_(options),
      ring_(options.capacity),
      out_(kOutBytes),
      regular_(regular),
      roomAlignBytes_(roomAlignBytes),
      keepsRoom_(regular) {}

VcdRecording::~VcdRecording() { finish(); }

void VcdRecording::start(const VcdHeader &header) {
    if (started_ || finished_) return;
    started_ = true;
    originNs_ = monotonicNowNs();

    std::string text = "$date\n\t" + wallClockNow() + "\n$end\n";
    text += "$version\n\t" + header.program + "\n$end\n";
    text += "$comment\n";
    text += "\tWhat the port was given (" + header.program + " --record): every word written to a data\n";
    text += "\tregister and every status byte read, as the pins had them.\n";
    text += "\tPort: " + header.backend + " at " + port::addressText(header.base) +
            " (another base takes the route its first use finds)\n";
    text += header.stepInverted
                ? "\tWiring: STEP lines inverted (--invert-step), drivers step as STEP rises; DIR as sent\n"
                : "\tWiring: STEP as sent, drivers step as STEP falls; DIR as sent\n";
    // As chosen at start; the menu may change it later, unrecorded.
    if (const port::StatusInput *stop = port::statusInputAtPin(header.stopInput.pin))
        text += "\tStop input: pin " + std::to_string(stop->pin) + " (" + stop->name + ") " +
                pinLevelName(header.stopInput.level) + "\n";
    else
        text += "\tStop input: none\n";
    char origin[64];
    std::snprintf(origin, sizeof origin, "%lld.%09lld s", static_cast<long long>(originNs_ / 1'000'000'000),
                  static_cast<long long>(originNs_ % 1'000'000'000));
    text += "\tTime: CLOCK_MONOTONIC in microseconds, #0 at " + std::string(origin) +
            "; a line's second change within one microsecond is put a microsecond later\n";
    for (int wire = 0; wire < kBaseWire; ++wire) text += "\t" + wireName(wire) + ": " + kNamedWires[wire].what + "\n";
    text += "\tport_a2 .. port_a15: address bits 2..15 of the base each word was written to (bits 0 and 1 are 0)\n";
    text += "\twords_lost: 1 from the first word or status byte lost to a full buffer until the next one kept;\n";
    text += "\thow many, in the comment the file closes with\n";
    text += "$end\n$timescale 1 us $end\n$scope module port $end\n";
    for (int wire = 0; wire < kWireCount; ++wire)
        text += "$var wire 1 " + std::string(1, wireId(wire)) + " " + wireName(wire) + " $end\n";
    text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int wire = 0; wire < kWireCount; ++wire)
        text += std::string(wire == kLostWire ? "0" : "x") + wireId(wire) + "\n";
    text += "$end\n";
    known_ = std::uint64_t{1} << kLostWire;
    timeUs_ = 0;

    if (const int full = keepRoomFor(text.size()); full != 0) fail(full);
    for (std::size_t done = 0; failedErrno_.load() == 0 && done < text.size();) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (failedErrno_.load() == 0) {
        fileBytes_ = text.size();
        headerWritten_ = true;
        if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(errno);
    } else if (regular_ && ::ftruncate(fd_, 0) != 0) {
        // Half a header is no VCD; a file that cannot be cut keeps it.
    }
    stopErrno_ = failedErrno_.load();

    try {
        writer_ = std::thread([this] { writerLoop(); });
        pthread_setname_np(writer_.native_handle(), "trevask record");
    } catch (const std::system_error &error) {
        stopErrno_ = error.code().value() != 0 ? error.code().value() : EAGAIN;
        fail(stopErrno_);
    }
}

void VcdRecording::push(const Event &event) noexcept {
    if (!started_ || finished_) return;
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // Both indexes only grow and are masked when a slot is used, so the difference is the number
    // of slots in use, even after the counter wraps. The acquire pairs with the release in
    // drain(): a slot counted as free has been fully read.
    const std::size_t used = head - tail_.load(std::memory_order_acquire);
    // With a loss pending, one free slot is not enough. At capacity 4 with 3 used, the next event
    // is lost too and joins the same run; with 2 used, the loss and the event both go in.
    const std::size_t needed = lostNow_ > 0 ? 2 : 1; // the loss before the event, then the event
    if (options_.capacity - used < needed) {
        // Only the first loss of a run sets the time, so words_lost rises where the run began.
        if (lostNow_++ == 0) lostSinceNs_ = event.timeNs;
        return;
    }
    std::size_t next = head;
    if (lostNow_ > 0) {
        Event &lost = ring_[next++ & (options_.capacity - 1)];
        lost = Event{};
        lost.kind = Kind::lost;
        lost.timeNs = lostSinceNs_;
        lost.lostWords = lostNow_;
        lostNow_ = 0;
    }
    ring_[next++ & (options_.capacity - 1)] = event;
    // One release store publishes the slots filled above, so the writer sees a loss and the event
    // that ends it together, never a half-written slot.
    head_.store(next, std::memory_order_release);
}

void VcdRecording::wrote(std::uint16_t address, std::uint16_t word) noexcept { note(Kind::write, address, word); }

void VcdRecording::read(std::uint16_t address, std::uint8_t byte) noexcept { note(Kind::read, address, byte); }

void VcdRecording::note(Kind kind, std::uint16_t address, std::uint16_t value) noexcept {
    Event event;
    event.timeNs = monotonicNowNs();
    event.address = address;
    event.value = value;
    event.kind = kind;
    push(event);
}

void VcdRecording::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The wait ends after flushPeriod or once stopWriter_ is set. The lock is dropped for the
        // file work, and the pass after a stop still drains, so events pushed before finish() are
        // written.
        const bool stopping = wake_.wait_for(lock, options_.flushPeriod, [this] { return stopWriter_; });
        lock.unlock();
        drain();
        flushOut();
        lock.lock();
        if (stopping) return;
    }
}

void VcdRecording::drain() {
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    while (tail != head) {
        const Event &event = ring_[tail & (options_.capacity - 1)];
        if (stopErrno_ != 0)
            countUnkept(event);
        else
            format(event);
        tail_.store(++tail, std::memory_order_release);
        if (outUsed_ + kOutSlack > out_.size()) flushOut();
    }
}

void VcdRecording::countUnkept(const Event &event) {
    switch (event.kind) {
    case Kind::write: ++unkeptWords_; break;
    case Kind::read: ++unkeptReads_; break;
    case Kind::lost: unkeptLost_ += event.lostWords; break;
    }
}

void VcdRecording::format(const Event &event) {
    formattedWords_ += event.kind == Kind::write;
    formattedReads_ += event.kind == Kind::read;
    const std::int64_t timeUs = microsecondsBetween(originNs_, event.timeNs);
    std::uint64_t next = levels_;
    switch (event.kind) {
    case Kind::write: {
        const std::uint64_t data = event.value & 0xFFu;
        const std::uint64_t base = (port::baseOf(event.address) >> 2) & 0x3FFFu;
        next = (next & ~(std::uint64_t{0xFF} << kDataWire)) | (data << kDataWire);
        next = (next & ~(std::uint64_t{0x3FFF} << kBaseWire)) | (base << kBaseWire);
        next &= ~(std::uint64_t{1} << kLostWire);
        break;
    }
    case Kind::read:
        next = (next & ~(std::uint64_t{0xFF} << kStatusWire)) | (std::uint64_t{event.value & 0xFFu} << kStatusWire);
        next &= ~(std::uint64_t{1} << kLostWire);
        break;
    case Kind::lost: next |= std::uint64_t{1} << kLostWire; break;
    }
    // The wires this event sets: those it speaks for that are unknown or differ.
    std::uint64_t speaks = std::uint64_t{1} << kLostWire;
    if (event.kind == Kind::write) speaks |= (std::uint64_t{0xFF} << kDataWire) | (std::uint64_t{0x3FFF} << kBaseWire);
    if (event.kind == Kind::read) speaks |= std::uint64_t{0xFF} << kStatusWire;
    const std::uint64_t changing = speaks & (((next ^ levels_) & known_) | (~known_ & kAllWires));
    if (changing == 0) return;
    moveTimeTo(timeUs, changing);
    for (int wire = 0; wire < kWireCount; ++wire)
        if ((changing >> wire) & 1u) changeTo(wire, ((next >> wire) & 1u) != 0);
    levels_ = next;
    known_ |= changing;
    if (event.kind == Kind::lost) {
        // Where words_lost rose, which a line's later change may have put
        // after the first word lost.
        lostTotal_ += event.lostWords;
        if (lossRunCount_ < std::size(lossRuns_)) lossRuns_[lossRunCount_] = {timeUs_, event.lostWords};
        ++lossRunCount_;
    }
}

// Ensures the lines that follow belong to a stamp at which none of these wires has changed yet. If
// D0 rises and falls within microsecond 500, the fall goes to #501; a status change also timed 500
// then joins #501, because stamps may not go back.
void VcdRecording::moveTimeTo(std::int64_t timeUs, std::uint64_t wires) {
    if (timeUs <= timeUs_) {
        // Within the microsecond last stamped: the same line may not change
        // twice there, or a reader would see the second change alone.
        if ((changedNow_ & wires) == 0) {
            changedNow_ |= wires;
            return;
        }
        timeUs = timeUs_ + 1;
    }
    putTime(timeUs);
    timeUs_ = timeUs;
    changedNow_ = wires;
}

void VcdRecording::changeTo(int wire, bool level) {
    char line[4] = {level ? '1' : '0', wireId(wire), '\n', '\0'};
    put(line);
}

void VcdRecording::putTime(std::int64_t timeUs) {
    char line[32];
    line[0] = '#';
    // The range stops two bytes short of the array to leave room for the newline and the
    // terminator; 64-bit values need at most 20 characters.
    const auto [end, ec] = std::to_chars(line + 1, line + sizeof line - 2, timeUs);
    (void)ec;
    end[0] = '\n';
    end[1] = '\0';
    put(line);
}

void VcdRecording::put(const char *text) {
    const std::size_t length = std::strlen(text);
    if (outUsed_ + length > out_.size()) flushOut();
    std::memcpy(out_.data() + outUsed_, text, length);
    outUsed_ += length;
}

void VcdRecording::flushOut() {
    const std::size_t used = outUsed_;
    outUsed_ = 0;
    if (used == 0 || stopErrno_ != 0) return;
    if (const int full = keepRoomFor(fileBytes_ + used); full != 0) {
        stopAt(full);
        return;
    }
    std::size_t done = 0;
    while (done < used) {
        const ssize_t n = ::write(fd_, out_.data() + done, used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int errnum = errno;
            // The file ends at its last whole batch, as after a kill, so
            // that the closing comment counts exactly what it lacks. A
            // device or pipe (/dev/full) has nothing to cut.
            if (done > 0 && regular_ && ::ftruncate(fd_, static_cast<off_t>(fileBytes_)) != 0) {}
            stopAt(errnum);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    fileBytes_ += used;
    fileTimeUs_ = timeUs_;
    keptWords_ = formattedWords_;
    keptReads_ = formattedReads_;
    keptLostTotal_ = lostTotal_;
    keptLossRunCount_ = lossRunCount_;
    // On the disk before the next batch, so a power cut loses one batch at most.
    // A device with nothing to sync (a pipe, /dev/null) says EINVAL.
    if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) stopAt(errno);
}

int VcdRecording::keepRoomFor(std::size_t endBytes) {
    if (!keepsRoom_) return 0;
    const std::size_t wanted = roundUp(endBytes + kClosingBytes, roomAlignBytes_);
    while (wanted > keptEndBytes_) {
        // From where the kept room ends, never over it (see open()).
        if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(keptEndBytes_),
                        static_cast<off_t>(wanted - keptEndBytes_)) == 0) {
            keptEndBytes_ = wanted;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT) return errno;
        // Not supported here (EOPNOTSUPP on some file systems): on without.
        keepsRoom_ = false;
    }
    return 0;
}

void VcdRecording::stopAt(int errnum) {
    if (stopErrno_ != 0) return;
    stopErrno_ = errnum != 0 ? errnum : EIO;
    // What was formatted since the last batch is not in the file.
    unkeptWords_ += formattedWords_ - keptWords_;
    unkeptReads_ += formattedReads_ - keptReads_;
    unkeptLost_ += lostTotal_ - keptLostTotal_;
    lostTotal_ = keptLostTotal_;
    lossRunCount_ = keptLossRunCount_;
    // In the file before stopped() says so: whoever sees the stop finds
    // the comment.
    writeClosing(false);
    fail(stopErrno_);
}

std::size_t VcdRecording::closingText(char *at, std::size_t size, bool final) const {
    Text text{at, size - std::strlen("$end\n")};
    text.add("$comment\n");
    const auto ull = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    if (stopErrno_ != 0) {
        text.add("\tRecording stopped after #%lld: %s.\n", static_cast<long long>(fileTimeUs_), errnoWords(stopErrno_));
        text.add(final ? "\tRecording closed: %llu words written and %llu status bytes read after #%lld are not in "
                         "the file"
                       : "\tNot in the file so far, as this was written while the program ran on: %llu words "
                         "written and %llu status bytes read after #%lld",
                 ull(unkeptWords_), ull(unkeptReads_), static_cast<long long>(fileTimeUs_));
        if (unkeptLost_ > 0) text.add(", nor %llu more lost to a full buffer", ull(unkeptLost_));
        text.add(".\n");
        if (lostTotal_ > 0) text.add("\tBefore that, ");
    } else {
        text.add("\tRecording closed: ");
        if (lostTotal_ == 0) text.add("every word and status byte kept.\n");
    }
    if (lostTotal_ > 0) {
        text.add("%llu lost to a full buffer, where words_lost rises:\n", ull(lostTotal_));
        for (std::size_t i = 0; i < lossRunCount_ && i < std::size(lossRuns_); ++i)
            text.add("\t#%lld: %lu\n", static_cast<long long>(lossRuns_[i].timeUs),
                     static_cast<unsigned long>(lossRuns_[i].words));
        if (lossRunCount_ > std::size(lossRuns_))
            text.add("\tand %zu more places\n", lossRunCount_ - std::size(lossRuns_));
    }
    std::memcpy(at + text.used, "$end\n", 5);
    return text.used + 5;
}

void VcdRecording::writeClosing(bool final) {
    if (!headerWritten_) return;
    // A pipe or device that failed takes nothing more; a regular file has
    // the comment's room kept after its last batch.
    if (stopErrno_ != 0 && !regular_) return;
    char text[kClosingBytes];
    const std::size_t length = closingText(text, sizeof text, final);
    for (std::size_t done = 0; done < length;) {
        const ssize_t n = regular_ ? ::pwrite(fd_, text + done, length - done, static_cast<off_t>(fileBytes_ + done))
                                   : ::write(fd_, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int errnum = errno;
            if (regular_ && ::ftruncate(fd_, static_cast<off_t>(fileBytes_)) != 0) {}
            if (stopErrno_ == 0) fail(errnum);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // The end, once final: a provisional comment longer than the final one
    // leaves nothing after it, and the room kept beyond the end is given back.
    if (final && regular_ && ::ftruncate(fd_, static_cast<off_t>(fileBytes_ + length)) != 0) fail(errno);
    if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(errno);
}

void VcdRecording::fail(int errnum) {
    int none = 0;
    // The first failure is kept and later ones are ignored. Zero means no failure in failedErrno_,
    // so an errno of 0 is stored as EIO.
    failedErrno_.compare_exchange_strong(none, errnum != 0 ? errnum : EIO);
}

void VcdRecording::finish() {
    if (finished_) return;
    finished_ = true;
    if (started_) {
        if (writer_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopWriter_ = true;
            }
            wake_.notify_one();
            writer_.join();
        } else {
            drain();
        }
        if (lostNow_ > 0) {
            Event lost;
            lost.kind = Kind::lost;
            lost.timeNs = lostSinceNs_;
            lost.lostWords = lostNow_;
            lostNow_ = 0;
            if (stopErrno_ != 0)
                countUnkept(lost);
            else
                format(lost);
        }
        if (stopErrno_ == 0) {
            // The last levels last until now.
            moveTimeTo(microsecondsBetween(originNs_, monotonicNowNs()), kAllWires);
            flushOut();
        }
        writeClosing(true);
    }
    ::close(fd_);
    fd_ = -1;
}

std::optional<PortResult> VcdRecording::stopped() const {
    const int errnum = failedErrno_.load();
    if (errnum == 0) return std::nullopt;
    return PortResult::refusedWith(errnum);
}

VcdRecordingPort::VcdRecordingPort(std::unique_ptr<PortBackend> port, VcdRecording &recording, const VcdHeader &header)
    : port_(std::move(port)), recording_(recording) {
    recording_.start(header);
}

// The port goes first, so recording adds no delay ahead of the output, and the stamp is taken once
// the call has returned.
void VcdRecordingPort::write16(std::uint16_t port, std::uint16_t value) {
    port_->write16(port, value);
    recording_.wrote(port, value);
}

std::uint8_t VcdRecordingPort::read8(std::uint16_t port) {
    const std::uint8_t byte = port_->read8(port);
    recording_.read(port, byte);
    return byte;
}

// The reason is fetched from the recording once and then kept, so later reports carry the same
// one.
PortReport VcdRecordingPort::report(std::uint16_t base) {
    PortReport report = port_->report(base);
    // A stopped recording stays stopped, for the same reason.
    if (!stopped_)
        if (std::optional<PortResult> why = recording_.stopped())
            stopped_ = PortReport::RecordingStopped{recording_.path(), *why};
    report.recordingStopped = stopped_;
    return report;
}

void VcdRecordingPort::setStepEdge(StepEdge edge) { port_->setStepEdge(edge); }
