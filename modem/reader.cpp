// The reading thread; see reader.h. It drives the byte parser (dceparser.h)
// with each read and carries out what comes of it.
//
// State: the buffers below belong to the reading thread alone (the parser's
// partial line and pending DLE survive from one read to the next); the record
// buffer is shared with the control thread under its lock. The shared state (mode, semaphores,
// hfCom, hfRecord) is in modem_state.cpp. `readerEnded` and `readerRunning` tell the control thread
// when the detached thread has finished.
#include "modem/reader.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <span>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "modem/com.h"
#include "modem/comsys.h"
#include "modem/dceparser.h"
#include "modem/event.h"
#include "platform/fdio.h"
#include "platform/prio.h"
#include "platform/ptime.h"

namespace {

// While voice data come in, the reader lets them gather this long after it
// has emptied the driver, rather than waking for each few bytes: at 7680 B/s
// that is 1536 bytes, well within the driver's buffer (4096 bytes in the line
// discipline alone, and a serial line at 115200 bit/s brings at most 2304),
// and a touch tone reaches the script at most this much later, which no
// caller notices. Wake-ups drop from one per arriving chunk (a hundred and
// more a second) to five a second.
constexpr uint32_t DATA_GATHER_MS = 200;
// Bytes after one gathering wait that show a source faster than 20 KB/s,
// beyond any serial line the modem link runs at.
constexpr uint32_t DATA_GATHER_LIMIT = 20 * DATA_GATHER_MS;

// The larger of the two read sizes (reader.h).
constexpr uint32_t READ_BUFFER_SIZE = READER_DATA_READ_SIZE;

// The span over which the reader, not gathering, judges the data's pace
// again and again (see the gathering in ReadingThread).
constexpr int64_t GATHER_JUDGE_MS = 500;

// Reading thread only.
struct ReaderBuffers {
    uint8_t read[READ_BUFFER_SIZE]; // one read from the port
    DceParser parser;               // lines, codes and data from the reads
    ToneMarks toneMarks;            // V.253 touch-tone marks among the codes
    bool gone;                      // the port has hung up or failed (debug line once)
    bool goneTold;                  // EV_PORTGONE posted for this hang-up
    bool lastFull;                  // the last read filled `read`: more may be waiting
    bool readFirst;                 // read before polling (bytes have gathered)
    bool gathered;                  // this reception's first data have been read
    bool noGather;                  // data come faster than any line: do not gather
    uint32_t burst;                 // bytes since the last gathering wait, or since gatherSinceMs
    int64_t gatherSinceMs;          // steady clock at the start of a span judged without gathering
};
ReaderBuffers rb;

EventSem readerEnded;                   // posted as the thread's last act
std::atomic<bool> readerRunning{false}; // from StartReader until the thread ends
std::atomic<bool> readerWaiting{false}; // halted and waiting for hevResumeReader

// The record buffer: voice data not yet written to the record file, and the
// state of the file's writes. The reading thread fills and writes it; the
// control thread changes the record file (SwapRecordFile) and writes the
// header. All under recordLock, so that the buffer always belongs to the file
// it was collected for.
struct RecordBuffer {
    uint8_t bytes[READER_RECORD_SIZE];
    uint16_t count;        // bytes in `bytes`
    char name[CCHMAXPATH]; // the record file's name, for a report
    bool failed;           // a write to this file has failed and been reported
};
std::mutex recordLock;
RecordBuffer record; // guarded by recordLock

// Texts of message 3 reported since TakeRecordFailures last took them.
// Guarded by recordLock.
std::vector<std::string> failureTexts;

// Message 3 (the file's name, the error) in the log at once; its text kept
// for the window. Under recordLock.
void ReportRecordFailure(int error, const char* name) {
    LogMessageCode(3, static_cast<uint16_t>(error), {name});
    char code[16];
    std::snprintf(code, sizeof code, "%d", error);
    std::string text = GetMessageText(3, {code, name});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    failureTexts.push_back(std::move(text));
}

// A plain file write of the whole block. A failed write loses its bytes (the
// recording goes on, and later writes are tried); the first failure for a
// file is reported, later ones are not. Under recordLock.
void WriteRecordFile(int fd, const uint8_t* p, size_t n) {
    errno = 0;
    if (WriteFully(fd, p, n) || record.failed) return;
    record.failed = true;
    ReportRecordFailure(errno != 0 ? errno : EIO, record.name);
}

// Writes what the record buffer holds to the record file (nothing without
// one) and empties it. Under recordLock.
void FlushRecordLocked() {
    int fd = hfRecord.load(std::memory_order_relaxed);
    if (fd >= 0 && record.count > 0) WriteRecordFile(fd, record.bytes, record.count);
    record.count = 0;
}

void FlushRecord() {
    std::lock_guard lock(recordLock);
    FlushRecordLocked();
}

// Voice data bytes without DLE among them: into the record buffer, written out
// at each 1000 bytes; dropped while there is no record file (code listening).
void StoreData(const uint8_t* p, size_t n) {
    std::lock_guard lock(recordLock);
    if (hfRecord.load(std::memory_order_relaxed) < 0) return;
    while (n > 0) {
        size_t take = std::min<size_t>(n, READER_RECORD_SIZE - record.count);
        std::memcpy(record.bytes + record.count, p, take);
        record.count = static_cast<uint16_t>(record.count + take);
        p += take;
        n -= take;
        if (record.count == READER_RECORD_SIZE) FlushRecordLocked();
    }
}

// Raises the calling thread by two levels (nice - 2); a refusal is ignored.
void RaiseOwnPriority() {
    const pid_t tid = gettid();
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice - 2);
}

// Handles the bytes of one read in order: posts lines and codes, stores
// voice data, applies the mode changes. The mode is taken anew for every
// output of the parser, so a change made by one byte applies to the next.
void HandleBytes(uint32_t count) {
    rb.parser.Feed(std::span<const uint8_t>(rb.read, count));
    for (;;) {
        const uint16_t mode = usReaderMode.load(std::memory_order_relaxed);
        std::optional<DceOut> out = rb.parser.Next(mode);
        if (!out) return;
        switch (out->kind) {
        case DceOutKind::Line:
            if (DebugMode) DebugPrint("DCE: '%s'\n", out->Text());
            if (out->mode == READER_LINE && DebugMode) DebugPrint("<Ready>\n");
            // The mode changes before the line is posted: the bytes behind
            // "CONNECT", in this very read, are voice data already.
            if (out->mode != 0) usReaderMode = out->mode;
            PostEvent(EV_DCERESP, out->Text(), static_cast<uint32_t>(out->bytes.size() + 1));
            break;
        case DceOutKind::Code:
            // V.253 modems may frame a touch tone as DLE / <digit> ... DLE ~
            // (its start and its end): only the digit is a code, once.
            if (fDropToneMarks.load(std::memory_order_relaxed) && !rb.toneMarks.Pass(out->bytes[0]))
                break;
            PostEvent(EV_DLECODE, out->bytes.data(), 1);
            if (mode != READER_DATA && DebugMode) DebugPrint("DCE: <DLE> %c\n", out->bytes[0]);
            break;
        case DceOutKind::Data:
            StoreData(out->bytes.data(), out->bytes.size());
            break;
        case DceOutKind::DataEnd:
            rb.toneMarks.Reset();
            PriorityRegular();
            FlushRecord();
            usReaderMode = out->mode;
            break;
        }
    }
}

// One read of up to 64 bytes, READER_DATA_READ_SIZE while voice data come
// in. After a read that filled the buffer more bytes
// are likely waiting, and the reader's non-blocking description is read again
// at once; otherwise (and when that read finds nothing) the reader first
// waits in poll() on the port and on the wake-up of ComShortenTimeouts (see
// below for how long). Returns the count, 0 when nothing came
// (time-out, wake-up, interrupted), or -1 when the device is gone or failing:
// a hang-up, an error, an end of file or a failed read. A pseudo-terminal
// whose other side has closed, or an unplugged USB adapter, answers at once
// and for ever; the caller must not come straight back.
int ReadPort() {
    const int readFd = hfComRead.load();
    const int fd = readFd >= 0 ? readFd : hfCom.load();
    const size_t size = usReaderMode.load(std::memory_order_relaxed) == READER_DATA
                            ? READER_DATA_READ_SIZE
                            : READER_READ_SIZE;
    if (readFd >= 0 && (rb.lastFull || rb.readFirst)) {
        rb.readFirst = false;
        ssize_t n = comSys.read(fd, rb.read, size);
        rb.lastFull = n == static_cast<ssize_t>(size);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return -1;
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
    const int wake = ComWakeFd();
    pollfd pfd[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The set-up read time-out (5.01 s) only brings the reader back to its
    // halt check; the wake-up of ComShortenTimeouts does that at once, so with
    // it the reader sleeps until the port or a halt wakes it, and an idle line
    // costs nothing. Other time-outs (the halt's 0.01 s) are kept.
    const uint16_t readTimeout = usReadTimeout;
    const int ms = wake >= 0 && readTimeout == COM_READ_TIMEOUT ? -1 : ComTimeoutMs(readTimeout);
    int r = comSys.poll(pfd, 2, ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (pfd[1].revents & POLLIN) {
        uint64_t v;
        if (read(wake, &v, sizeof v) < 0) {
            // Drained by an earlier turn: nothing to do.
        }
    }
    if (fd < 0 || r == 0) return 0;
    if (pfd[0].revents & POLLNVAL) return -1;
    if ((pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
    ssize_t n = comSys.read(fd, rb.read, size);
    rb.lastFull = n == static_cast<ssize_t>(size);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    return -1;
}

// The reader's give-up test for a post that waits for space in a full event
// queue: a halt or a stop ends the phase its events belong to, and the
// control thread, which would make the space, may be waiting for the
// reader's acknowledgement.
bool HaltOrStopAsked() {
    return hevHaltReader.IsPosted() || usReaderMode.load() == READER_STOP;
}

} // namespace

void ReadingThread() {
    readerRunning = true; // also when started without StartReader()
    tidReader = gettid();
    pthread_setname_np(pthread_self(), "kesto-reader"); // for ps and the benchmarks
    SetPosterGiveUp(HaltOrStopAsked);
    if (DebugMode) DebugPrint("Thread for reading started...\n");
    RaiseOwnPriority();
    for (;;) {
        if (hevHaltReader.IsPosted()) {
            if (DebugMode) DebugPrint("Reading thread halted\n");
            // The resume signal is not reset before the wait but by the
            // halting party before its halt: a resume posted after a halt
            // whose acknowledgement came too late must not be lost. The
            // reader takes the resume that lets it go, so that it cannot
            // count for the next halt.
            hevHaltReader.Reset();
            readerWaiting = true;
            hevReaderHalted.Post();
            hevResumeReader.Wait(SEM_INDEFINITE_WAIT);
            readerWaiting = false;
            hevResumeReader.Reset();
            if (DebugMode) DebugPrint("Reading thread goes on...\n");
            rb.parser.Reset();
            rb.toneMarks.Reset();
            rb.gone = false;
            rb.goneTold = false;
            rb.lastFull = false;
            rb.readFirst = false;
            rb.gathered = false;
            rb.noGather = false;
            rb.burst = 0;
        }
        if (usReaderMode == READER_STOP) {
            if (DebugMode) DebugPrint("\nReading thread dying...\n");
            break;
        }
        int n = ReadPort();
        if (n < 0) {
            // Gone: wait for the halt that the control thread's time-outs
            // and re-opening will bring, checking again after one normal read
            // time-out, instead of spinning on a dead descriptor.
            if (!rb.gone && DebugMode) DebugPrint("Port hung up or failing: reader waits\n");
            rb.gone = true;
            // A device that has gone (not a read that failed once): whatever
            // the control thread waits for will not come.
            if (!rb.goneTold && ComHungUp()) {
                rb.goneTold = true;
                PostEvent(EV_PORTGONE, nullptr, 0, PostMode::Always);
            }
            hevHaltReader.Wait(static_cast<uint32_t>(ComTimeoutMs(COM_READ_TIMEOUT)));
            continue;
        }
        if (n == 0) continue;
        rb.gone = false;
        rb.goneTold = false;
        HandleBytes(static_cast<uint32_t>(n));
        ulReaderBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        rb.burst += static_cast<uint32_t>(n);
        if (usReaderMode.load(std::memory_order_relaxed) == READER_DATA) {
            // Voice data come steadily: with the driver emptied, let the next
            // ones gather instead of waking for every few bytes (a halt still
            // ends the wait at once). A source faster than any line (more
            // than DATA_GATHER_LIMIT bytes in one gathering wait: a simulator
            // at speed) is read without waits, and its pace is judged anew
            // over each GATHER_JUDGE_MS: bytes that came late and at once
            // from a modem at a line's pace (a simulator starved of the
            // processor by other work, a USB modem's buffer) end the
            // gathering for one such span only.
            const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
            if (!rb.gathered) {
                rb.gathered = true; // the reception's first read
                rb.burst = 0;
            } else if (!rb.noGather) {
                if (!rb.lastFull && rb.burst >= DATA_GATHER_LIMIT) {
                    rb.noGather = true;
                    rb.gatherSinceMs = nowMs;
                    rb.burst = 0;
                }
            } else if (const int64_t span = nowMs - rb.gatherSinceMs; span >= GATHER_JUDGE_MS) {
                rb.noGather = uint64_t{rb.burst} * DATA_GATHER_MS >
                              static_cast<uint64_t>(span) * DATA_GATHER_LIMIT;
                rb.gatherSinceMs = nowMs;
                rb.burst = 0;
            }
            if (!rb.lastFull && !rb.noGather) {
                rb.burst = 0;
                hevHaltReader.Wait(DATA_GATHER_MS);
                rb.readFirst = true;
            }
        } else {
            rb.noGather = false;
            rb.gathered = false;
        }
    }
    readerRunning = false;
    readerEnded.Post();
}

void CreateReaderSemaphores() {
    hevHaltReader.Post();
    hevReaderHalted.Reset();
    hevResumeReader.Reset();
    usReaderMode = 0;
}

uint16_t StartReader() {
    if (readerRunning.exchange(true)) return 1;
    readerEnded.Reset();
    rb = ReaderBuffers{};
    {
        std::lock_guard lock(recordLock);
        record.count = 0; // a new link: nothing is on its way to any file
    }
    try {
        std::thread(ReadingThread).detach();
    } catch (const std::system_error&) {
        readerRunning = false;
        readerEnded.Post();
        return 1;
    }
    return 0;
}

bool HaltReader() {
    // A reader that waits for a resume nobody has posted is halted already;
    // asking again would only run into the time-out.
    if (readerWaiting && !hevResumeReader.IsPosted()) return true;
    // A resume posted for the reader's last halt that it has not taken yet
    // (it has acknowledged the halt but not reached its wait) belongs to
    // that halt: resetting it now would leave the reader waiting for ever.
    // Let the reader take it first.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DesignMs(READER_HALT_TIMEOUT));
    while (readerRunning && readerWaiting && hevResumeReader.IsPosted() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hevResumeReader.Reset();
    hevReaderHalted.Reset();
    hevHaltReader.Post();
    ComShortenTimeouts();
    WakeWaitingPosters(); // a reader waiting for queue space gives up its event
    // No reading thread (it has ended): nobody to wait for.
    if (!readerRunning) return false;
    return hevReaderHalted.Wait(DesignMs(READER_HALT_TIMEOUT));
}

void ResumeReader() {
    hevResumeReader.Post();
}

void StopReader() {
    usReaderMode = READER_STOP;
    hevResumeReader.Post();
    // A reader that is not halted sleeps in poll() without a time-out: wake it.
    uint64_t one = 1;
    if (write(ComWakeFd(), &one, sizeof one) < 0) {
        // Only fails when the counter is full, and then the reader is awake.
    }
    WakeWaitingPosters();
}

bool WaitReaderEnded(uint32_t ms) {
    if (!readerRunning) return true;
    return readerEnded.Wait(ms);
}

void SetReaderTimeCritical() {
    const pid_t tid = tidReader;
    if (tid == 0) return;
    sched_param sp{};
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
    sched_setscheduler(tid, SCHED_FIFO, &sp); // a refusal is ignored
}

void SetReaderRegular() {
    const pid_t tid = tidReader;
    if (tid == 0) return;
    sched_param sp{};
    sched_setscheduler(tid, SCHED_OTHER, &sp); // a refusal is ignored
}

int SwapRecordFile(int fd, const char* name) {
    std::lock_guard lock(recordLock);
    FlushRecordLocked();
    std::snprintf(record.name, sizeof record.name, "%s", name);
    record.failed = false;
    return hfRecord.exchange(fd);
}

void WriteRecordHeader(const void* p, size_t n) {
    std::lock_guard lock(recordLock);
    FlushRecordLocked(); // data of an earlier reception go first
    const int fd = hfRecord.load(std::memory_order_relaxed);
    if (fd >= 0) WriteRecordFile(fd, static_cast<const uint8_t*>(p), n);
}

std::vector<std::string> TakeRecordFailures() {
    std::lock_guard lock(recordLock);
    return std::exchange(failureTexts, {});
}
