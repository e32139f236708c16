// Playback; see playback.h.
//
// The two blocks are the control thread's own: only it plays, one file at a
// time.
#include "voice/playback.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <sys/mman.h>
#include <thread>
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
#include "voice/adpcm.h"
#include "voice/g711.h"
#include "voice/v253.h"
#include "voice/wav.h"
#include "voice/zvd.h"

namespace {

constexpr size_t INPUT_BLOCK = 32;               // read from the file per turn
constexpr size_t OUTPUT_BLOCK = 2 * INPUT_BLOCK; // a block of nothing but DLEs, doubled

// The file is read ahead in pieces of FILE_AHEAD bytes, and the turns' output
// blocks gather in `pending` and go to the port in one write of up to
// PENDING_SIZE bytes: one read and one write for dozens of turns rather than
// one each per turn of 32 bytes (at 2400 B/s, 75 turns a second), which cost
// several times as much CPU as the data. Each turn still takes 32 bytes,
// doubles its DLEs and looks for a code and an abort; the modem's XOFF and the
// pace below decide when the gathered blocks go out.
constexpr size_t FILE_AHEAD = 4096;
constexpr size_t PENDING_SIZE = 2048;
// The longest sound a V.253 playback prepares: two hours at 8000 bytes a second.
constexpr size_t V253_PLAY_MAX = size_t{WAV_MAX_SECONDS} * V253_RATE;

uint8_t inputBlock[INPUT_BLOCK];  // control thread
uint8_t fileAhead[FILE_AHEAD];    // control thread: bytes read from the file, not yet taken
size_t aheadAt = 0, aheadEnd = 0; // control thread: the untaken part of fileAhead
uint8_t pending[PENDING_SIZE];    // control thread: output blocks not yet written
size_t pendingCount = 0;          // control thread

// The modem holds the transfer with XOFF while its buffer is full. A write
// that outlasts the port's write time-out is cut short without notice, and a
// cut at the wrong place loses data, half of a doubled DLE, or the DLE of the
// end mark, which leaves the modem in transmit mode for good. Behind a
// pseudo-terminal (the simulated modem) a host runs ahead by many kilobytes
// before the first XOFF takes effect, so an XOFF lasts seconds there; on a
// serial line the line speed keeps it short. So during the transfer a write
// may wait as long as an answer may take (TransferWriteTimeout), and a block
// is written only once the port takes bytes (ComAwaitRoom); a port that takes
// nothing for that long ends the transfer like a failed write.

// The write time-out during the transfer, in the port's hundredths minus one.
uint16_t TransferWriteTimeout() {
    uint32_t hundredths = DesignMs(DCE_RESPONSE_TIMEOUT) / 10;
    if (hundredths < 1) hundredths = 1;
    if (hundredths > 65535) hundredths = 65535;
    return static_cast<uint16_t>(hundredths - 1);
}

// The host keeps at most this far ahead of the modem's playing: a quarter
// faster than the method's byte rate (the modem may play at a higher sample
// rate than 9600/s: 11025/9600 = 1.15), plus a head start that fills the
// modem's buffer at once. The modem's XOFF still paces the transfer; this
// only keeps the host from writing ahead in large bursts, which a serial
// driver's transmit buffer or a pseudo-terminal would take in, to be played
// before the end mark: a key or an abort then ends the sound promptly.
constexpr uint32_t PACE_HEAD_START = 1536; // bytes
constexpr uint32_t PACE_PERCENT = 125;
// A host that has come to the head start ahead of the pace waits until it is
// only this many bytes ahead, and then writes them in one go: a port that
// takes bytes faster than the modem plays wakes it a few times a second
// rather than once a turn, and it is never further ahead than before.
constexpr uint32_t PACE_SLACK = 512; // bytes
// A wait for room in the port this long (ms) shows the modem's XOFF.
constexpr uint32_t HELD_MS = 20;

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

// The pace of a transfer: data bytes (without the doubled DLEs) since
// `start`. When the modem has held the host back further than the head
// start, the pace starts afresh, so that the time of a hold is not made up
// afterwards in one burst that the modem's XOFF stops only late.
struct Pace {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    uint32_t rate = 0; // bytes a second; 0: no pacing
};

// Design milliseconds in which `bytes` are due at the pace.
uint32_t PaceMs(uint64_t bytes, uint32_t rate) {
    return static_cast<uint32_t>(bytes * 1000 * 100 / (uint64_t{rate} * PACE_PERCENT));
}

// 0 when the bytes sent are not ahead of the pace (head start included);
// otherwise how long (ms) until they are only PACE_SLACK bytes ahead.
uint32_t AheadOfPace(Pace& p) {
    if (p.rate == 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now > p.start + std::chrono::milliseconds(DesignMs(PaceMs(p.sent, p.rate)))) {
        p.start = now;
        p.sent = 0;
        return 0;
    }
    if (p.sent <= PACE_HEAD_START) return 0;
    const auto lead = std::chrono::milliseconds(DesignMs(PaceMs(p.sent - PACE_HEAD_START, p.rate)));
    if (p.start + lead <= now) return 0;
    // Ahead: wait until only PACE_SLACK bytes are.
    const auto at = p.start + std::chrono::milliseconds(
                                  DesignMs(PaceMs(p.sent + PACE_SLACK - PACE_HEAD_START, p.rate)));
    if (at <= now) return 0;
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1);
}

// Up to INPUT_BLOCK bytes of the file into inputBlock, through the read-ahead
// buffer. Returns the count; 0 at the end of the file or after a failed read
// (debug trace "Error %u reading").
size_t ReadTurn(int fd) {
    if (aheadAt == aheadEnd) {
        aheadAt = aheadEnd = 0;
        ssize_t n = read(fd, fileAhead, sizeof fileAhead);
        if (n < 0) {
            if (DebugMode) DebugPrint("Error %u reading\n", static_cast<unsigned>(errno));
            return 0;
        }
        aheadEnd = static_cast<size_t>(n);
    }
    size_t n = std::min(INPUT_BLOCK, aheadEnd - aheadAt);
    std::memcpy(inputBlock, fileAhead + aheadAt, n);
    aheadAt += n;
    return n;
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

// Writes the gathered blocks (the port has room: ComAwaitRoom). False when the
// write fails.
bool WritePending() {
    if (pendingCount == 0) return true;
    uint16_t rc = ComWrite(pending, static_cast<uint16_t>(pendingCount));
    pendingCount = 0;
    return rc == 0;
}

// True (with *result set) when a shielded code is queued or the user has
// aborted: the playback ends after the block in progress.
bool CodeOrAbort(char* result) {
    if (TakeCode(result)) return true;
    if (!Aborted()) return false;
    if (DebugMode) DebugPrint("VTX aborted\n");
    *result = '!';
    return true;
}

// Waits `ms` for the pace, or less when a code or an abort
// arrives; true (with *result set) when one ended the playback.
bool AwaitPace(uint32_t ms, char* result) {
    const Event got = AwaitEvent(EV_DLECODE | EV_ABORT, ms);
    if (got.code == EV_DLECODE) {
        if (DebugMode) DebugPrint("Event %c\n", got.data[0]);
        *result = got.data[0];
        return true;
    }
    if (Aborted()) {
        if (DebugMode) DebugPrint("VTX aborted\n");
        *result = '!';
        return true;
    }
    return false;
}

// A modem holds the host with XOFF for as long as its buffer takes to drain
// from the XOFF mark to the XON mark: 1024 bytes, under half a second at the
// slowest rate of either family. A hold longer than this is looked into.
constexpr uint32_t HOLD_LOOK_MS = 1000;

enum class RoomWait { Room, Ended, NoRoom };

// Waits, at most the design's answer time, until the port takes bytes. Each
// time the modem has held the host for HOLD_LOOK_MS the event channel is
// looked at: a flood of codes can fill it, and then the reading thread waits
// for space and reads no more, so an XON behind the codes never arrives.
// With `result`, a queued code or an abort ends the wait (Ended, *result
// set); without it (the end mark is due) queued codes are discarded, and
// while they keep coming the channel is looked at every HELD_MS, so that the
// reading thread gets through a flood of thousands to the XON behind it in
// seconds rather than a channel's worth a second. NoRoom when the time ran
// out or the port failed.
RoomWait AwaitRoomLooking(char* result) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(DesignMs(DCE_RESPONSE_TIMEOUT));
    uint32_t look = HOLD_LOOK_MS;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const uint32_t slice = static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, look));
        if (ComAwaitRoom(slice)) return RoomWait::Room;
        if (slice == 0 || ComHungUp()) return RoomWait::NoRoom;
        if (result != nullptr) {
            if (CodeOrAbort(result)) return RoomWait::Ended;
        } else {
            look = HOLD_LOOK_MS;
            while (AwaitEvent(EV_DLECODE, 0).code == EV_DLECODE)
                look = HELD_MS;
        }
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

// Sends the data of `fd` from its present position, paced at `rate` bytes a
// second (0: the modem's XOFF alone), until the data ends, a shielded code or
// an abort comes, or the port takes nothing. Returns the playback's result as
// PlayVoiceFile does, the end mark not yet sent.
char SendData(int fd, uint32_t rate) {
    char result = ' ';
    Pace pace;
    pace.rate = rate;
    aheadAt = aheadEnd = 0;
    pendingCount = 0;
    // Each round waits until the port takes bytes, gathers turns up to the
    // pace and writes them in one go. Behind a modem that paces with XOFF
    // (its buffer fills from the head start), a round is one wake-up, at its
    // XON, and one write; a port that takes bytes freely is paced by the
    // clock. A code or an abort ends the playback after the block in
    // progress: looked for at every turn, after every wait.
    for (bool last = false; !last;) {
        const auto before = std::chrono::steady_clock::now();
        const RoomWait room = AwaitRoomLooking(&result);
        if (room == RoomWait::Ended) break;
        if (room == RoomWait::NoRoom) {
            if (DebugMode) DebugPrint("Send error\n");
            break;
        }
        if (std::chrono::steady_clock::now() - before >= std::chrono::milliseconds(HELD_MS)) {
            // The modem has held the transfer: it paces, the pace starts afresh.
            pace.start = std::chrono::steady_clock::now();
            pace.sent = 0;
        } else if (const uint32_t wait = AheadOfPace(pace); wait > 0) {
            // The port takes bytes (or the modem's XOFF is still on its
            // way): wait for the pace, or for a code or an abort.
            if (AwaitPace(wait, &result)) break;
            continue;
        }
        if (CodeOrAbort(&result)) break;
        for (;;) {
            const size_t n = ReadTurn(fd);
            if (n == 0) {
                last = true;
                break;
            }
            for (size_t i = 0; i < n; ++i) {
                pending[pendingCount++] = inputBlock[i];
                if (inputBlock[i] == wire::DLE) pending[pendingCount++] = wire::DLE;
            }
            pace.sent += n;
            // A shielded code ends the playback after this block; lines and
            // aborts queued ahead of it are discarded, requests stay.
            if (CodeOrAbort(&result)) {
                last = true;
                break;
            }
            if (AheadOfPace(pace) > 0 || pendingCount + OUTPUT_BLOCK > PENDING_SIZE) break;
        }
        if (!WritePending()) {
            if (DebugMode) DebugPrint("Send error\n");
            break;
        }
    }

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
        result = SendData(file.Get(), rate);
        static const char endMark[] = {wire::DLE, wire::ETX, '\r', '\0'};
        AwaitRoomLooking(nullptr);
        endSent = ComSendString(endMark) == 0;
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
