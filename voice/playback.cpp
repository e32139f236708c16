// Playback; see playback.h.
//
// Control thread only: it plays, one file at a time. The sound itself goes
// out through kestoplay, a small program started for each playback, where
// one is found; otherwise the control thread sends it (voice/transfer.h).
#include "voice/playback.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/diag.h"
#include "core/winmsg.h"
#include "modem/com.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/modem_state.h"
#include "modem/wire.h"
#include "platform/fdio.h"
#include "platform/prio.h"
#include "platform/ptime.h"
#include "platform/spawn.h"
#include "voice/adpcm.h"
#include "voice/g711.h"
#include "voice/player.h"
#include "voice/transfer.h"
#include "voice/v253.h"
#include "voice/wav.h"
#include "voice/zvd.h"

namespace {

// The longest sound a V.253 playback prepares: two hours at 8000 bytes a second.
constexpr size_t V253_PLAY_MAX = size_t{WAV_MAX_SECONDS} * V253_RATE;

// The modem holds the transfer with XOFF while its buffer is full. A write
// that outlasts the port's write time-out is cut short without notice, and a
// cut at the wrong place loses data, half of a doubled DLE, or the DLE of the
// end mark, which leaves the modem in transmit mode for good. So during the
// transfer a write may wait as long as an answer may take
// (TransferWriteTimeout), and a block is written only once the port takes
// bytes; a port that takes nothing for that long ends the transfer like a
// failed write.

// The write time-out during the transfer, in the port's hundredths minus one.
uint16_t TransferWriteTimeout() {
    uint32_t hundredths = DesignMs(DCE_RESPONSE_TIMEOUT) / 10;
    if (hundredths < 1) hundredths = 1;
    if (hundredths > 65535) hundredths = 65535;
    return static_cast<uint16_t>(hundredths - 1);
}

// How often the event channel is looked at while codes flood the end mark's
// wait.
constexpr uint32_t HELD_MS = 20;
// A modem holds the host with XOFF for as long as its buffer takes to drain
// from the XOFF mark to the XON mark: 1024 bytes, under half a second at the
// slowest rate of either family. Waits that cannot see codes (no notice from
// the event channel) look at it this often.
constexpr uint32_t HOLD_LOOK_MS = 1000;

// Bytes a second that method `m` plays at 9600 samples a second; 0 when the
// method is not known (no pacing then, the modem's XOFF alone).
uint32_t MethodByteRate(unsigned m) {
    switch (m) {
    case 1:
        return 1200; // CELP
    case 2:
        return 2400; // 2-bit ADPCM
    case 3:
        return 3600; // 3-bit ADPCM
    case 30:
        return 3840; // 3-bit, the other layout
    case 4:
        return 4800; // 4-bit ADPCM
    default:
        return 0;
    }
}

// True when the user has aborted or closed the window: a close ends the
// playback as an Abort does.
bool Aborted() {
    return abortRequested.load() || PeekEvent(EV_CLOSE, 0) == EV_CLOSE;
}

// Takes a shielded code if one is queued (time-out 0, discarding the lines
// and aborts ahead of it): debug trace "Event %c", the code into *result.
bool TakeCode(char* result) {
    const Event code = AwaitEvent(EV_DLECODE, 0);
    if (code.code != EV_DLECODE) return false;
    if (DebugMode) DebugPrint("Event %c\n", code.data[0]);
    *result = code.data[0];
    return true;
}

// True (with *result set) when a shielded code is queued or the user has
// aborted: the playback ends.
bool CodeOrAbort(char* result) {
    if (TakeCode(result)) return true;
    if (!Aborted()) return false;
    if (DebugMode) DebugPrint("VTX aborted\n");
    *result = '!';
    return true;
}

// Waits, at most the design's answer time, until the port takes bytes (its
// present room, not an edge: for the end mark). Each time the modem has held
// the host for HOLD_LOOK_MS the event channel is looked at: a flood of codes
// can fill it, and then the reading thread waits for space and reads no
// more, so an XON behind the codes never arrives. Queued codes are
// discarded, and while they keep coming the channel is looked at every
// HELD_MS, so that the reading thread gets through a flood of thousands to
// the XON behind it in seconds rather than a channel's worth a second.
// False when the time ran out or the port failed.
bool AwaitRoomForEnd() {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(DesignMs(DCE_RESPONSE_TIMEOUT));
    uint32_t look = HOLD_LOOK_MS;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const uint32_t slice = static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, look));
        if (ComAwaitRoom(slice)) return true;
        if (slice == 0 || ComHungUp()) return false;
        look = HOLD_LOOK_MS;
        while (AwaitEvent(EV_DLECODE, 0).code == EV_DLECODE)
            look = HELD_MS;
    }
}

// Voice transmit mode on the host's side, from the command AT+VTX until the
// end mark has gone: the modem paces the host with XON/XOFF, the control
// thread runs at time-critical priority and, once the transfer has begun,
// writes wait as long as an answer may take. The destructor puts all back,
// on every way out of the playback.
class TransmitMode {
  public:
    TransmitMode() {
        ComSetXonXoff(true, false);
        PriorityTimeCritical();
    }
    ~TransmitMode() {
        if (longWrites_) usWriteTimeout = writeTimeout_;
        PriorityRegular();
        ComSetXonXoff(false, false);
    }
    TransmitMode(const TransmitMode&) = delete;
    TransmitMode& operator=(const TransmitMode&) = delete;
    void LongWrites() {
        writeTimeout_ = usWriteTimeout;
        usWriteTimeout = TransferWriteTimeout();
        longWrites_ = true;
    }

  private:
    bool longWrites_ = false;
    uint16_t writeTimeout_ = 0;
};

// The event channel's notice armed for the transfer (ArmEventNotice).
class EventNotice {
  public:
    EventNotice() : fd_(ArmEventNotice(true)) {}
    ~EventNotice() { ArmEventNotice(false); }
    EventNotice(const EventNotice&) = delete;
    EventNotice& operator=(const EventNotice&) = delete;
    int Fd() const { return fd_; }

  private:
    int fd_;
};

// The transfer on the control thread: the port layer, and shielded codes
// and aborts from the event channel as its stop (the code, or '!' for an
// abort, into Result()).
class PortAndEvents final : public TransferPort {
  public:
    explicit PortAndEvents(int noticeFd) : noticeFd_(noticeFd) {}
    char Result() const { return result_; }

    long WriteNow(std::span<const uint8_t> bytes) override { return ComWriteNow(bytes); }
    bool RoomNow() override { return ComAwaitRoom(0); }
    bool InputWaiting() override { return ComInputWaiting(); }
    Wake Await(bool forRoom, uint32_t ms) override {
        if (result_ != ' ') return Wake::Stop;
        if (!forRoom) {
            // Other events than codes and aborts are discarded.
            const Event got = AwaitEvent(EV_DLECODE | EV_ABORT, ms);
            if (got.code == EV_DLECODE) {
                if (DebugMode) DebugPrint("Event %c\n", got.data[0]);
                result_ = got.data[0];
                return Wake::Stop;
            }
        } else {
            // Without the channel's notice codes are looked for now and then.
            const ComRoom got =
                ComAwaitRoomOr(noticeFd_, noticeFd_ < 0 ? std::min(ms, HOLD_LOOK_MS) : ms);
            if (got == ComRoom::Room) return Wake::Room;
            if (got == ComRoom::Other) TakeEventNotice();
        }
        return CodeOrAbort(&result_) ? Wake::Stop : Wake::Timeout;
    }
    // Without the channel's notice the waits cannot see codes: a look
    // between bursts.
    bool StopUnseen() override { return noticeFd_ < 0 && CodeOrAbort(&result_); }

  private:
    int noticeFd_;
    char result_ = ' ';
};

// kestoplay for this program, looked for once.
const std::string& PlayerPath() {
    static const std::string path = PlayerPathFor(ProgramDir());
    return path;
}

// Sends the sound of `soundFd` through kestoplay, stopping it when a code or
// an abort comes (into *result). False when kestoplay could not be started:
// nothing has been sent then. Otherwise *out is its report; a kestoplay that
// ended without one counts as a failed send ended in the middle of a pair.
bool SendThroughPlayer(int soundFd, const TransferPlan& plan, int noticeFd, char* result,
                       TransferResult* out) {
    const std::string& path = PlayerPath();
    const int portFd = hfComRead.load();
    if (path.empty() || portFd < 0) return false;
    int stopPipe[2], reportPipe[2];
    if (pipe2(stopPipe, O_CLOEXEC) != 0) return false;
    UniqueFd stopRead(stopPipe[0]), stopWrite(stopPipe[1]);
    if (pipe2(reportPipe, O_CLOEXEC) != 0) return false;
    UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);

    char args[3][12];
    std::snprintf(args[0], sizeof args[0], "%u", plan.rate);
    std::snprintf(args[1], sizeof args[1], "%u", plan.answerMs);
    std::snprintf(args[2], sizeof args[2], "%u", plan.timeScale);
    char* argv[] = {const_cast<char*>(player::PROGRAM), args[0], args[1], args[2], nullptr};
    static_assert(std::size(argv) == player::ARG_COUNT + 1);
    const int fds[player::FD_COUNT] = {portFd, soundFd, stopRead.Get(), reportWrite.Get()};
    pid_t pid = 0;
    if (const int rc = SpawnWithDescriptors(&pid, path.c_str(), argv, fds); rc != 0) {
        if (DebugMode) DebugPrint("%s not started: %d\n", path.c_str(), rc);
        return false;
    }
    stopRead.Reset();
    reportWrite.Reset();

    player::Report report{};
    size_t got = 0;
    bool stopped = false, killed = false;
    for (;;) {
        // Once stopped, kestoplay answers at once; one that does not within
        // an answer's time (stopped by a signal, say) is ended.
        pollfd p[2] = {{reportRead.Get(), POLLIN, 0}, {noticeFd, POLLIN, 0}};
        int wait = noticeFd < 0 ? int{HOLD_LOOK_MS} : -1;
        if (stopped)
            wait = killed ? -1 : static_cast<int>(std::min<uint32_t>(plan.answerMs, INT_MAX));
        const int n = poll(p, stopped || noticeFd < 0 ? 1 : 2, wait);
        if (n < 0 && errno != EINTR) break;
        if (n == 0 && stopped && !killed) {
            if (DebugMode) DebugPrint("%s did not stop\n", path.c_str());
            kill(pid, SIGKILL); // its report pipe's end comes next
            killed = true;
        }
        if (n > 0 && p[0].revents != 0) {
            const ssize_t r =
                read(reportRead.Get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
            if (got == sizeof report) break;
            continue;
        }
        if (n > 0 && p[1].revents != 0) TakeEventNotice();
        if (!stopped && CodeOrAbort(result)) {
            // A kestoplay that has already ended has left its report or
            // its pipe's end: the write's failure (EPIPE) tells nothing more.
            const char stop = 1;
            stopped = true;
            (void)!write(stopWrite.Get(), &stop, 1);
        }
    }
    stopWrite.Reset(); // a kestoplay still sending stops at its pipe's end
    int code = 0;
    WaitProgram(pid, &code);
    if (got != sizeof report) {
        if (DebugMode) DebugPrint("%s ended without a report: %d\n", path.c_str(), code);
        *out = TransferResult{TransferEnd::SendError, true, 0};
        return true;
    }
    if (report.writeError != 0) LogSystemError(static_cast<uint32_t>(report.writeError), 5);
    *out = TransferResult{report.end, report.halfPair != 0, report.readError};
    return true;
}

// Sends the data of `fd` from its present position, paced at `rate` bytes a
// second (0: the modem's XOFF alone), until the data ends, a shielded code or
// an abort comes, or the port fails. Returns the playback's result as
// PlayVoiceFile does, the end mark not yet sent; after a code or an abort
// what the port has not sent is thrown away. *fill: the end mark must start
// with wire::CUT_FILL (the sound was cut short).
char SendData(int fd, uint32_t rate, bool* fill) {
    EventNotice notice;
    char result = ' ';
    TransferResult sent;
    // Codes and aborts posted during the transfer wake its waits and are
    // taken there; here those queued before it began.
    if (!CodeOrAbort(&result)) {
        const TransferPlan plan{rate, DesignMs(DCE_RESPONSE_TIMEOUT), DesignMs(100000)};
        if (!SendThroughPlayer(fd, plan, notice.Fd(), &result, &sent)) {
            PortAndEvents port(notice.Fd());
            sent = TransferSound(fd, plan, port);
            result = port.Result();
        }
        if (DebugMode && sent.readError != 0)
            DebugPrint("Error %u reading\n", static_cast<unsigned>(sent.readError));
        if (DebugMode && sent.end == TransferEnd::SendError) DebugPrint("Send error\n");
    }
    // The sound may now end between the two DLEs of a doubled one: a write
    // the port took only in part can end there, and so can the discard (a
    // serial port's transmit FIFO may already hold the first DLE). A modem
    // left so would take the end mark's DLE as the pair's second, and ETX as
    // sound, and play on: the end mark then starts with wire::CUT_FILL.
    *fill = sent.halfPair || result != ' ';
    if (result != ' ') ComDiscardOutput();
    return result;
}

// Sends `command` (the voice format) and then the data of `fd` from its
// present position in voice transmit mode; closes `fd`. `rate`: the format's
// bytes a second for the pace (0: the modem's XOFF alone). Returns as
// PlayVoiceFile.
char Transmit(int fd, const char* command, uint32_t rate) {
    UniqueFd file(fd);
    uint16_t rc = ComSendString(command);
    if (rc != 0) {
        if (DebugMode) DebugPrint("Send error %u\n", rc);
        return '!';
    }
    std::optional<std::string> line = AwaitDceLine();
    if (!line) return '!';
    if (DebugMode) DebugPrint("VSM is '%s'\n", line->c_str());

    char result;
    bool endSent;
    {
        if (DebugMode) DebugPrint("Sending VTX\n");
        TransmitMode transmit; // the modem paces us while we send
        ComSendString("AT+VTX\r");
        line = AwaitDceLine();
        if (!line) return '!';
        if (DebugMode) DebugPrint("VTX is '%s'\n", line->c_str());
        // Refused (no call on the line, say): the modem stays in command
        // mode, where the file's bytes must not go, and no end mark is due.
        if (*line == "ERROR") return '!';
        transmit.LongWrites();
        bool fill = false;
        result = SendData(file.Get(), rate, &fill);
        static const uint8_t endMark[] = {wire::CUT_FILL, wire::DLE, wire::ETX, '\r'};
        AwaitRoomForEnd();
        // Lines the modem sent during the transfer answer nothing: the end
        // mark's answer is the next line.
        DiscardEvents(EV_DCERESP);
        endSent = true;
        for (const uint8_t& b : std::span(endMark).subspan(fill ? 0 : 1))
            endSent = ComWrite(&b, 1) == 0 && endSent; // byte by byte, as a command
    }
    file.Reset();

    // A modem that has gone (unplugged) will not answer the end mark.
    if (!endSent && ComHungUp()) return '!';
    line = AwaitDceLine();
    if (!line) return '!';
    if (DebugMode) {
        DebugPrint("DLE+ETX is '%s'\n", line->c_str());
        DebugPrint("Playback ended\n");
    }
    return result;
}

// True when `head` starts as a WAV file does (RIFF, a size, WAVE).
bool IsWavFile(std::span<const uint8_t> head) {
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
           std::memcmp(head.data() + 8, "WAVE", 4) == 0;
}

// Sends `bytes` (the sound prepared in memory) with the voice format
// `command` at `rate` bytes a second, as Transmit sends a file. `name`: the
// file the sound came from, for a report.
char TransmitPrepared(std::span<const uint8_t> bytes, const char* command, uint32_t rate,
                      const char* name) {
    int mem = memfd_create("kesto-play", MFD_CLOEXEC);
    if (mem < 0 || !(bytes.empty() || WriteFully(mem, bytes.data(), bytes.size())) ||
        lseek(mem, 0, SEEK_SET) != 0) {
        LogMessageCode(2, static_cast<uint16_t>(errno), {name});
        if (mem >= 0) close(mem);
        return '!';
    }
    return Transmit(mem, command, rate);
}

// A WAV file (RIFF, WAVE) on the ZyXEL family: the modem plays only its own
// methods, so the sound (PCM of 8 or 16 bits, mu-law or A-law, at any common
// rate) is resampled to 9600 samples a second and encoded as 4-bit ADPCM,
// method 4. A WAV file that cannot be read so is refused with message 2,
// never sent as it is: its bytes would be noise to the caller.
char PlayWavOnZyxel(const char* name) {
    std::vector<int16_t> samples;
    std::string why;
    errno = 0;
    const int r = WavReadFile(name, samples, ADPCM_RATE, nullptr, {}, &why);
    std::vector<uint8_t> codes;
    if (r != WAV_OK || AdpcmEncode(4, samples, codes) != ADPCM_OK) {
        if (DebugMode) DebugPrint("'%s' cannot be played: %s\n", name, why.c_str());
        LogMessageCode(2, r == WAV_ERR_OPEN && errno != 0 ? static_cast<uint16_t>(errno) : EINVAL,
                       {name});
        return '!';
    }
    const char* command = "AT+VSM=4\r";
    if (DebugMode) DebugPrint("WAV file converted. Sending '%s'\n", command);
    return TransmitPrepared(codes, command, MethodByteRate(4), name);
}

// The ZyXEL family: the file's header names the method.
char PlayZyxel(const char* name) {
    // A FIFO or a directory is refused, not waited on or played as nothing.
    int fd = OpenRegularFile(name);
    if (fd < 0) {
        LogMessageCode(2, static_cast<uint16_t>(errno), {name});
        return '!';
    }

    // A file without the header is played whole, as method 1; a WAV file is
    // converted.
    uint8_t header[ZVD_HEADER_SIZE];
    unsigned method = 1;
    ssize_t got = read(fd, header, sizeof header);
    if (got > 0 && IsWavFile(std::span(header, static_cast<size_t>(got)))) {
        close(fd);
        return PlayWavOnZyxel(name);
    }
    ZvdHeader parsed;
    int kind =
        got == static_cast<ssize_t>(sizeof header) ? ZvdParseHeader(header, parsed) : ZVD_NO_HEADER;
    if (kind == ZVD_OK || kind == ZVD_UNKNOWN_METHOD) {
        // Any method the header names is passed on; the modem judges it.
        if (DebugMode) DebugPrint("ZyXEL file detected.\n");
        method = parsed.raw + 1; // not cut to 16 bits
    } else {
        if (DebugMode) DebugPrint("A non ZyXEL file detected\n");
        lseek(fd, 0, SEEK_SET);
    }
    char command[32];
    std::snprintf(command, sizeof command, "AT+VSM=%u\r", method);
    if (DebugMode) DebugPrint("ZyXEL file detected. Sending '%s'\n", command);
    return Transmit(fd, command, MethodByteRate(method));
}

// The V.253 family: what the modem plays is one of the formats it offered.
// A WAV file in such a format is sent as it is; any other sound KESTO can
// read (a voice file of the ZyXEL family's ADPCM methods, a PCM WAV file) is
// converted to the offered format nearest its quality; a WAV file it cannot
// read is refused (message 2). A file with neither header is sent as it is,
// in the best format offered. The sound is prepared
// in memory and sent from there like a file.
char PlayV253(const char* name) {
    int fd = OpenRegularFile(name);
    if (fd < 0) {
        LogMessageCode(2, static_cast<uint16_t>(errno), {name});
        return '!';
    }
    std::vector<uint8_t> file;
    for (;;) {
        uint8_t block[65536];
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        file.insert(file.end(), block, block + n);
        if (file.size() > V253_PLAY_MAX) break;
    }
    close(fd);

    std::optional<V253Format> format;
    std::vector<uint8_t> bytes;
    std::vector<int16_t> samples; // 8000 a second, when the sound must be converted
    unsigned quality = 4;
    ZvdHeader zvd;
    WavFormat wav;
    std::span<const uint8_t> wavData;
    if (std::optional<G711Coding> coding = V253WavCoding(file)) {
        for (const V253Format& f : V253Offered())
            if (f.coding == *coding) format = f;
        std::span<const uint8_t> data = std::span(file).subspan(V253_WAV_HEADER_SIZE);
        if (format)
            bytes.assign(data.begin(), data.end());
        else
            G711DecodeBuffer(*coding, data, samples);
    } else if (file.size() >= ZVD_HEADER_SIZE && ZvdParseHeader(file, zvd) == ZVD_OK) {
        const int bits = AdpcmBitsForMethod(zvd.method);
        std::vector<int16_t> at9600;
        if (bits == 0 ||
            AdpcmDecode(bits, std::span(file).subspan(ZVD_HEADER_SIZE), at9600) != ADPCM_OK ||
            WavResample(at9600, ADPCM_RATE, V253_RATE, samples) != WAV_OK) {
            if (DebugMode) DebugPrint("'%s': method %d cannot be played here\n", name, zvd.method);
            return '!';
        }
        quality = static_cast<unsigned>(zvd.method);
    } else if (WavParse(file, wav, wavData) == WAV_OK) {
        if (WavToMono(wav, wavData, V253_RATE, samples) != WAV_OK) return '!';
    } else if (IsWavFile(file)) {
        // Not readable as sound: its bytes would be noise to the caller.
        if (DebugMode) DebugPrint("'%s' cannot be played\n", name);
        LogMessageCode(2, EINVAL, {name});
        return '!';
    } else {
        bytes = std::move(file);
    }
    if (!format) format = ChooseV253Format(quality, V253Offered());
    if (!format) {
        if (DebugMode) DebugPrint("No voice format to play '%s'\n", name);
        return '!';
    }
    if (bytes.empty() && !samples.empty()) G711EncodeBuffer(format->coding, samples, bytes);

    char command[32];
    std::snprintf(command, sizeof command, "AT+VSM=%u,%u\r", format->id,
                  static_cast<unsigned>(V253_RATE));
    if (DebugMode)
        DebugPrint("Playing '%s' as '%s'. Sending '%s'\n", name, format->name.c_str(), command);
    return TransmitPrepared(bytes, command, V253_RATE, name);
}

} // namespace

char PlayVoiceFile(const char* name) {
    return V253Active() ? PlayV253(name) : PlayZyxel(name);
}

std::string PlayerPathFor(const std::string& programDir) {
    if (programDir.empty()) return "";
    for (const std::string& path : {programDir + "/" + player::PROGRAM,
                                    programDir + "/" KESTO_PLAYER_DIR "/" + player::PROGRAM}) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}
