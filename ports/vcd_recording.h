#pragma once
// `--record FILE`: what the port was given, kept as a VCD (IEEE 1364 value
// change dump) that PulseView, GTKWave and sigrok-cli open.
//
// VcdRecording is the file. VcdRecordingPort sits in front of the backend in
// use and hands it every data word written and every status byte read, in
// the order the port saw them, each with the monotonic time it happened.
//
// The signals are 1-bit wires only, each named and its DB-25 pin given in
// the header: the data register's eight lines as the port drives them (so
// after --invert-step), the status register's eight bits as read, the base
// address of each write bit by bit (port_a2..port_a15; a change of port
// mid-move shows there) and words_lost. No vector and no comment after the
// header: Debian 12's libsigrok (0.5.2) stops reading a VCD at either.
// Time is in microseconds from the recording's start; a line that changes
// twice within one microsecond gets its second change a microsecond later,
// so no edge ever merges with the one before it.
//
// The port's calls (the tick path) never allocate, lock or make a system
// call here: a word goes into a ring of fixed size, allocated and touched
// when the recording opens. A thread of the recording's own empties it into
// the file every flushPeriod (100 ms), on its own buffer, without
// allocating either. Should the ring ever be full, a word is not waited
// for: the words that find it full are counted, words_lost is 1 from the
// first of them until the next word kept, and the comment the file closes
// with lists where and how many.
//
// The file is written in whole lines and synced to the disk after each
// batch, so after a kill or a power cut it ends at the last batch and still
// opens. finish() writes what is left, a last time stamp (the end of the
// last levels) and that closing comment.
//
// A regular file is held under a POSIX write lock (fcntl F_SETLK, the whole
// file) from open() to finish(), so that a second recording to it, by
// another process, is refused at its open and the first one's file is left
// whole: the file is cut to nothing only once locked. The lock is advisory
// and is the process's: it goes when the process closes any descriptor of
// the file, so the program never opens the file a second time.
//
// Room for the closing comment is kept on the disk ahead of the file's end
// (fallocate, FALLOC_FL_KEEP_SIZE: blocks taken, size unchanged) and renewed
// for each batch before it is written, so a full disk cannot take it. A
// write or renewal that fails (the disk full) stops the recording for good:
// the file keeps its whole batches, stopped() says why, and the port goes on
// as before. On a regular file a provisional closing comment goes into the
// kept room at once (so a crash after the stop still leaves it), saying
// why, after which time stamp, and how many words and status bytes were not
// kept so far; finish() writes it again with the final counts and cuts the
// file to its end, which also gives back any room kept. Where fallocate is
// not supported (a pipe, some file systems) the recording goes on without
// it, and a full disk may leave no comment.
//
// Thread safety: one thread (the GUI thread) makes every call; the writing
// thread is the recording's own and shares only the ring and the stop.

#include "controller/port_io.h"
#include "controller/stop_input.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Why VcdRecording::open() gave no recording: facts for the window to word.
struct VcdOpenResult {
    enum class Problem : std::uint8_t {
        none,
        refused,  // the system refused (the open, the lock, the cut or the room kept): errnum says why
        noReader, // a FIFO no process has open for reading (the open said ENXIO)
        inUse,    // another process holds the file's write lock: it records to the file now
    };
    Problem problem = Problem::none;
    int errnum = 0;          // with refused: the system's errno
    pid_t lockHolderPid = 0; // with inUse: the holder, as F_GETLK names it; 0 where it names none
    bool ok() const { return problem == Problem::none; }
    friend bool operator==(const VcdOpenResult &, const VcdOpenResult &) = default;
};

// What the header says of the program and the port.
struct VcdHeader {
    VcdHeader() = default;
    // As an aggregate takes them, the stop input last and none if not given.
    VcdHeader(std::string programName, std::string backendWords, std::uint16_t atBase, bool inverted,
              StopInput stop = {})
        : program(std::move(programName)),
          backend(std::move(backendWords)),
          base(atBase),
          stepInverted(inverted),
          stopInput(stop) {}

    std::string program;    // "trevask 0.1.0"
    std::string backend;    // the port as the port line names it ("simulated (--simulate)")
    std::uint16_t base = 0; // the base that backend is at
    bool stepInverted = false;
    StopInput stopInput; // the input chosen at start to stop a move; none if not
};

class VcdRecording {
public:
    struct Options {
        std::size_t capacity = std::size_t{1} << 15; // events in the ring; a power of two
        std::chrono::milliseconds flushPeriod{100};
    };

    // Opens `path` for writing, replacing a file that exists as a shell's
    // `>` does (created with mode 0666 less the umask). Nothing is written
    // yet. A FIFO that no process reads is refused at once rather than
    // waited on; once it has a reader, writes wait for it as on any pipe. A
    // regular file is locked before it is cut (above), and room is kept for
    // the header and the closing comment: a disk too full for them is
    // refused here (ENOSPC). A file another process records to is left as
    // it is. nullptr and `result` saying why if it cannot be had.
    static std::unique_ptr<VcdRecording> open(const std::string &path, VcdOpenResult &result);
    static std::unique_ptr<VcdRecording> open(const std::string &path, VcdOpenResult &result, Options options);
    ~VcdRecording(); // finish()

    VcdRecording(const VcdRecording &) = delete;
    VcdRecording &operator=(const VcdRecording &) = delete;

    // Writes the header and starts the writing thread; the time stamps count
    // from here. Once only, before the first event.
    void start(const VcdHeader &header);

    // One event each, in the order they happened. No allocation, lock or
    // system call.
    void wrote(std::uint16_t address, std::uint16_t word) noexcept;
    void read(std::uint16_t address, std::uint8_t byte) noexcept;

    // Writes everything still in the ring, the end and the closing comment,
    // and closes the file. Later events are dropped. Idempotent.
    void finish();

    // Why the recording stopped (refused with the errno of the write that
    // failed); nullopt while it records.
    std::optional<PortResult> stopped() const;
    const std::string &path() const { return path_; }

private:
    enum class Kind : std::uint8_t { write, read, lost };
    struct Event {
        std::int64_t timeNs = 0;
        std::uint32_t lostWords = 0; // with Kind::lost: how many from timeNs on
        std::uint16_t address = 0;
        std::uint16_t value = 0;
        Kind kind = Kind::write;
    };

    VcdRecording(std::string path, int fd, bool regular, std::size_t roomAlignBytes, Options options);
    // One word or byte, stamped now, into the ring.
    void note(Kind kind, std::uint16_t address, std::uint16_t value) noexcept;
    void push(const Event &event) noexcept;
    void writerLoop();
    void drain();
    void format(const Event &event);
    void changeTo(int wire, bool level);
    void moveTimeTo(std::int64_t timeUs, std::uint64_t wires);
    void put(const char *text);
    void putTime(std::int64_t timeUs);
    void flushOut();
    // 0 once the disk holds room for the file up to `endBytes` and a
    // closing comment after it; else the errno of a full disk.
    int keepRoomFor(std::size_t endBytes);
    // The batch in out_ is not in the file, nor anything after it.
    void stopAt(int errnum);
    void countUnkept(const Event &event);
    std::size_t closingText(char *text, std::size_t size, bool final) const;
    void writeClosing(bool final);
    void fail(int errnum);

    const std::string path_;
    int fd_ = -1;
    const Options options_;

    // The ring: the port's thread writes slots and head_, the writer reads
    // them and moves tail_.
    std::vector<Event> ring_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    // The port's thread's own: the words lost since the ring was last full.
    std::uint32_t lostNow_ = 0;
    std::int64_t lostSinceNs_ = 0;

    std::int64_t originNs_ = 0;
    bool started_ = false;
    bool finished_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopWriter_ = false; // under mutex_
    std::thread writer_;

    // The writer's own (the finishing thread's once it has been joined).
    std::vector<char> out_;
    std::size_t outUsed_ = 0;
    std::size_t fileBytes_ = 0;    // written whole so far
    std::uint64_t levels_ = 0;     // wire i's level in bit i
    std::uint64_t known_ = 0;      // wires written once
    std::uint64_t changedNow_ = 0; // wires changed at timeUs_
    std::int64_t timeUs_ = -1;     // the last time stamp written
    std::uint64_t lostTotal_ = 0;
    struct LossRun {
        std::int64_t timeUs;
        std::uint32_t words;
    };
    LossRun lossRuns_[16] = {};
    std::size_t lossRunCount_ = 0; // may exceed the array: the rest are counted only
    std::atomic<int> failedErrno_{0};

    // The file's room on the disk (the writer's own, as above).
    const bool regular_;               // a regular file: locked, cut, its room kept, its comment rewritable
    const std::size_t roomAlignBytes_; // the kept room ends on a page and block boundary
    bool keepsRoom_;                   // fallocate works here
    std::size_t keptEndBytes_ = 0;     // the disk holds blocks for the file up to here
    bool headerWritten_ = false;
    int stopErrno_ = 0;           // why the recording stopped; 0 while it records
    std::int64_t fileTimeUs_ = 0; // the last time stamp in the file
    // Events formatted, and how many of them the file held at its last batch.
    std::uint64_t formattedWords_ = 0, formattedReads_ = 0;
    std::uint64_t keptWords_ = 0, keptReads_ = 0, keptLostTotal_ = 0;
    std::size_t keptLossRunCount_ = 0;
    // Given after the last batch the file holds, once stopped.
    std::uint64_t unkeptWords_ = 0, unkeptReads_ = 0, unkeptLost_ = 0;
};

// A backend in front of another, recording what goes through it (above).
// Every call is passed on as it is; report() adds the recording's stop.
// Thread safety: as PortBackend.
class VcdRecordingPort final : public PortBackend {
public:
    // Starts `recording` with `header`; it must outlive this port.
    VcdRecordingPort(std::unique_ptr<PortBackend> port, VcdRecording &recording, const VcdHeader &header);

    void write16(std::uint16_t port, std::uint16_t value) override;
    std::uint8_t read8(std::uint16_t port) override;
    PortReport report(std::uint16_t base) override;
    void setStepEdge(StepEdge edge) override;
    void tryAgain(std::uint16_t base) override { port_->tryAgain(base); }
    bool takesInputLevels(std::uint16_t base) override { return port_->takesInputLevels(base); }
    bool setInputLevel(std::uint16_t base, int pin, bool high) override {
        return port_->setInputLevel(base, pin, high);
    }

    PortBackend &recorded() { return *port_; }

private:
    std::unique_ptr<PortBackend> port_;
    VcdRecording &recording_;
    std::optional<PortReport::RecordingStopped> stopped_; // once the recording has stopped
};
