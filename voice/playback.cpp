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

// The file is read ahead in pieces of FILE_AHEAD bytes; its data, each DLE
// doubled, gather in blocks of PENDING_SIZE bytes in `pending`, written
// without waiting for as much as the port takes (ComWriteNow). A block is
// what a serial port's transmit buffer takes at once (UART_XMIT_SIZE, a
// page, less the 256 bytes below which the driver reports room): the modem's
// XOFF holds the rest in the host's driver, and the host sleeps until the
// driver has room again. The cost of a playback is in its wake-ups, far more
// than in the bytes: each finds cold caches after a long sleep, and on some
// virtual machines it costs in proportion to the 4 KiB pages the process has
// mapped (0.1 ms for 2 MB, 0.4 ms for 32 MB after a sleep of 1.4 s; 32 MB in
// huge pages cost as little as 2 MB, measured).
//
// A shielded code or an abort is looked for before the transfer and whenever
// one is posted during a wait (the event channel's notice wakes the wait);
// it ends the transfer at once, and what the port has not yet sent is
// thrown away (ComDiscardOutput) before the end mark goes: a key stops the
// sound after what the modem itself holds, however far ahead the host wrote.
constexpr size_t FILE_AHEAD = 4096;
constexpr size_t PENDING_SIZE = 4096 - 256;
// A burst is one block while a port that still takes bytes may be one whose
// modem has sent XOFF all the same, the XOFF stuck in the host's input behind
// bytes not yet read (a flood of them): more at the pace would then overrun
// the modem's buffer. Once the port has held a burst, and while nothing
// waits unread, up to four blocks: the host then wakes once for several
// seconds of sound, and the modem's XOFF stops what it cannot take.
constexpr size_t BURST_HELD = 4 * PENDING_SIZE;
// The longest sound a V.253 playback prepares: two hours at 8000 bytes a second.
constexpr size_t V253_PLAY_MAX = size_t{WAV_MAX_SECONDS} * V253_RATE;

uint8_t fileAhead[FILE_AHEAD];    // control thread: bytes read from the file, not yet taken
size_t aheadAt = 0, aheadEnd = 0; // control thread: the untaken part of fileAhead
uint8_t pending[PENDING_SIZE];    // control thread: the block being gathered
size_t pendingCount = 0;          // control thread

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

// A port that takes bytes without holding them (no XOFF comes, or not yet:
// a pseudo-terminal takes a burst at once) is paced by the clock: the next
// burst goes once the last one's data would have played at a quarter above
// the method's byte rate (the modem may play faster than 9600 samples a
// second: 11025/9600 = 1.15), so the host stays about a burst ahead.
constexpr uint32_t PACE_PERCENT = 125;
// The shortest such pause (a method whose rate is not known), and how often
// the event channel is looked at while codes flood the end mark's wait.
constexpr uint32_t HELD_MS = 20;
// A modem holds the host with XOFF for as long as its buffer takes to drain
// from the XOFF mark to the XON mark: 1024 bytes, under half a second at the
// slowest rate of either family. Waits for room that cannot see codes (no
// notice from the event channel) look at it this often.
constexpr uint32_t HOLD_LOOK_MS = 1000;
// How long after a block the port is looked at for the modem's XOFF: the
// round trip of a block's last bytes and the XOFF they cause, a fraction of
// a millisecond on an idle machine, allowed to take some more. Real time:
// it is the machine's latency, not one of the design's waits.
constexpr uint32_t XOFF_LOOK_MS = 5;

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

// Design milliseconds in which `bytes` play at `percent` of `rate` bytes a
// second; 0 without a rate.
uint32_t PlayMs(uint64_t bytes, uint32_t rate, uint32_t percent) {
    if (rate == 0) return 0;
    return DesignMs(static_cast<uint32_t>(
        std::min<uint64_t>(bytes * 1000 * 100 / (uint64_t{rate} * percent), UINT32_MAX / 2)));
}

uint32_t MsSince(std::chrono::steady_clock::time_point t) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
}

// Gathers the next block into `pending`: the file's data from the read-ahead
// buffer, each DLE doubled, until the block is full or the file ends. *end is
// set at the end of the file or after a failed read (debug trace "Error %u
// reading").
void FillBlock(int fd, bool* end) {
    pendingCount = 0;
    while (pendingCount + 1 < PENDING_SIZE) {
        if (aheadAt == aheadEnd) {
            aheadAt = aheadEnd = 0;
            const ssize_t n = read(fd, fileAhead, sizeof fileAhead);
            if (n < 0 && DebugMode) DebugPrint("Error %u reading\n", static_cast<unsigned>(errno));
            if (n <= 0) {
                *end = true;
                break;
            }
            aheadEnd = static_cast<size_t>(n);
        }
        // A run of plain bytes up to the next DLE, as far as the block has room.
        const size_t room = PENDING_SIZE - pendingCount;
        const uint8_t* from = fileAhead + aheadAt;
        size_t run = std::min(aheadEnd - aheadAt, room);
        if (const void* dle = std::memchr(from, wire::DLE, run))
            run = static_cast<size_t>(static_cast<const uint8_t*>(dle) - from);
        std::memcpy(pending + pendingCount, from, run);
        pendingCount += run;
        aheadAt += run;
        if (aheadAt < aheadEnd && fileAhead[aheadAt] == wire::DLE &&
            pendingCount + 2 <= PENDING_SIZE) {
            pending[pendingCount++] = wire::DLE;
            pending[pendingCount++] = wire::DLE;
            ++aheadAt;
        } else if (run == 0) {
            break; // a DLE that needs two bytes of room: the next block's
        }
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

enum class RoomWait { Room, Ended, NoRoom };

// Waits, at most the design's answer time, until the port takes bytes (its
// present room, not an edge: for the end mark). Each time the modem has held
// the host for HOLD_LOOK_MS the event channel is looked at: a flood of codes
// can fill it, and then the reading thread waits for space and reads no
// more, so an XON behind the codes never arrives. Queued codes are
// discarded, and while they keep coming the channel is looked at every
// HELD_MS, so that the reading thread gets through a flood of thousands to
// the XON behind it in seconds rather than a channel's worth a second.
// NoRoom when the time ran out or the port failed.
RoomWait AwaitRoomForEnd() {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(DesignMs(DCE_RESPONSE_TIMEOUT));
    uint32_t look = HOLD_LOOK_MS;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const uint32_t slice = static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, look));
        if (ComAwaitRoom(slice)) return RoomWait::Room;
        if (slice == 0 || ComHungUp()) return RoomWait::NoRoom;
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

// Waits until `pace` ms have gone since `written`, or less when a code or an
// abort arrives (Ended, *result set); other events are discarded.
RoomWait AwaitPace(std::chrono::steady_clock::time_point written, uint32_t pace, char* result) {
    for (;;) {
        const uint32_t since = MsSince(written);
        if (since >= pace) return RoomWait::Room;
        const Event got = AwaitEvent(EV_DLECODE | EV_ABORT, pace - since);
        if (got.code == EV_DLECODE) {
            if (DebugMode) DebugPrint("Event %c\n", got.data[0]);
            *result = got.data[0];
            return RoomWait::Ended;
        }
        if (CodeOrAbort(result)) return RoomWait::Ended;
    }
}

// Waits until the port takes bytes again, after a burst of `data` bytes of
// sound went out. A port that still takes bytes right after the burst has
// not held it (a pseudo-terminal takes any burst at once, and a modem's XOFF
// may still be on its way): the burst first plays at the pace, with the port
// not looked at, since each byte a pseudo-terminal's other side reads would
// wake a watcher of its room. Then the port's room as a level: one that
// holds the transfer (the modem's XOFF, or a transmit buffer above the
// driver's wake-up mark) lets the thread sleep until its XON. *held tells
// whether the port held the burst within XOFF_LOOK_MS. Ended (with *result)
// when a code or an abort came; NoRoom when the port took nothing for the
// design's answer time.
RoomWait AwaitRoomAfter(int noticeFd, size_t data, uint32_t rate, char* result, bool* held) {
    const auto written = std::chrono::steady_clock::now();
    const uint32_t longest = DesignMs(DCE_RESPONSE_TIMEOUT);
    // A modem's XOFF comes back a moment after the bytes that filled its
    // buffer (on a pseudo-terminal its other side must first read them): a
    // short look for it, before the pace, spares a port that holds the
    // transfer the pace's wake-up. The look is cheap where the pace is not:
    // the thread sleeps only a few milliseconds.
    bool room = ComAwaitRoom(0);
    if (room) {
        const RoomWait look = AwaitPace(written, XOFF_LOOK_MS, result);
        if (look != RoomWait::Room) return look;
        room = ComAwaitRoom(0);
    }
    *held = !room;
    if (!*held) {
        const RoomWait paced =
            AwaitPace(written, std::max(PlayMs(data, rate, PACE_PERCENT), HELD_MS), result);
        if (paced != RoomWait::Room) return paced;
    }
    for (;;) {
        const uint32_t since = MsSince(written);
        if (since >= longest) return RoomWait::NoRoom;
        // Without the channel's notice codes are looked for now and then.
        const uint32_t slice =
            noticeFd < 0 ? std::min(longest - since, HOLD_LOOK_MS) : longest - since;
        const ComRoom got = ComAwaitRoomOr(noticeFd, slice);
        if (got == ComRoom::Room) return RoomWait::Room;
        if (got == ComRoom::Other) TakeEventNotice();
        if (CodeOrAbort(result)) return RoomWait::Ended;
    }
}

// The sound in `wire` (DLEs doubled): bytes of the file, a doubled DLE
// counting once.
size_t DataBytes(std::span<const uint8_t> wire) {
    return wire.size() - static_cast<size_t>(std::count(wire.begin(), wire.end(), wire::DLE)) / 2;
}

// True when the first `written` bytes of the block end with the first DLE of
// a doubled one. A block starts with a whole pair or none, so the DLEs that
// end the written part form pairs from the first of them on.
bool EndsInHalfPair(size_t written) {
    size_t run = 0;
    while (run < written && pending[written - 1 - run] == wire::DLE)
        ++run;
    return run % 2 == 1;
}

// Sends the data of `fd` from its present position, paced at `rate` bytes a
// second (0: the modem's XOFF alone), until the data ends, a shielded code or
// an abort comes, or the port takes nothing. Returns the playback's result as
// PlayVoiceFile does, the end mark not yet sent; after a code or an abort
// what the port has not sent is thrown away. *fill: the end mark must start
// with wire::CUT_FILL (the sound was cut short).
//
// The sound goes in bursts: blocks while the port takes them at once, one
// block at most, or BURST_HELD bytes once the port has shown that it holds
// the transfer (the modem's XOFF came back within XOFF_LOOK_MS of the last
// burst) and no input waits unread, behind which the next XOFF could be
// stuck. A burst the port takes only in part ends there; the rest of its
// block goes first after the wait.
char SendData(int fd, uint32_t rate, bool* fill) {
    char result = ' ';
    aheadAt = aheadEnd = 0;
    pendingCount = 0;
    size_t pendingAt = 0; // the part of the block already written
    EventNotice notice;
    // Codes and aborts posted during the transfer wake its waits and are
    // taken there; here those queued before it began.
    bool end = CodeOrAbort(&result);
    bool held = false;
    // A port whose room shows while its writes take nothing (another writer
    // holding the terminal's write lock, say) would send the transfer round
    // at the pace for ever: no byte for the answer time ends it as a port
    // that holds it does.
    auto lastTaken = std::chrono::steady_clock::now();
    while (!end || pendingAt < pendingCount) {
        const size_t limit = held && !ComInputWaiting() ? BURST_HELD : PENDING_SIZE;
        size_t wire = 0, data = 0;
        bool failed = false;
        while (wire < limit) {
            if (pendingAt == pendingCount) {
                if (end) break;
                FillBlock(fd, &end);
                pendingAt = 0;
                if (pendingCount == 0) break;
            }
            const std::span<const uint8_t> rest(pending + pendingAt, pendingCount - pendingAt);
            const long took = ComWriteNow(rest);
            if (took < 0) {
                failed = true;
                break;
            }
            data += DataBytes(rest.first(static_cast<size_t>(took)));
            pendingAt += static_cast<size_t>(took);
            wire += static_cast<size_t>(took);
            if (static_cast<size_t>(took) < rest.size()) break; // the port is full
        }
        if (wire > 0)
            lastTaken = std::chrono::steady_clock::now();
        else if (MsSince(lastTaken) >= DesignMs(DCE_RESPONSE_TIMEOUT))
            failed = true;
        if (failed) {
            if (DebugMode) DebugPrint("Send error\n");
            break;
        }
        if (end && pendingAt == pendingCount) break;
        // Without the channel's notice the waits cannot see codes: a look
        // between bursts.
        if (notice.Fd() < 0 && CodeOrAbort(&result)) break;
        const RoomWait room = AwaitRoomAfter(notice.Fd(), data, rate, &result, &held);
        if (room == RoomWait::Ended) break;
        if (room == RoomWait::NoRoom) {
            if (DebugMode) DebugPrint("Send error\n");
            break;
        }
    }
    // The sound may now end between the two DLEs of a doubled one: a write
    // the port took only in part can end there, and so can the discard (a
    // serial port's transmit FIFO may already hold the first DLE). A modem
    // left so would take the end mark's DLE as the pair's second, and ETX as
    // sound, and play on: the end mark then starts with wire::CUT_FILL.
    *fill = EndsInHalfPair(pendingAt) || result != ' ';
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
