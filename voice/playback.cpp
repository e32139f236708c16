// Playback; see playback.h.
//
// The two blocks are the control thread's own: only it plays, one file at a
// time.
#include "voice/playback.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "core/diag.h"
#include "core/winmsg.h"
#include "modem/com.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/modem_state.h"
#include "platform/fdio.h"
#include "platform/prio.h"
#include "platform/ptime.h"
#include "voice/zvd.h"

namespace {

constexpr uint8_t DLE = 0x10;
constexpr uint8_t ETX = 0x03;
constexpr size_t INPUT_BLOCK = 32;               // read from the file per turn
constexpr size_t OUTPUT_BLOCK = 2 * INPUT_BLOCK; // room for a block of nothing but DLEs

uint8_t inputBlock[INPUT_BLOCK];   // control thread
uint8_t outputBlock[OUTPUT_BLOCK]; // control thread

// The modem holds the transfer with XOFF while its buffer is full. A write
// that outlasts the port's write time-out is cut short without notice, and a
// cut at the wrong place loses data, half of a doubled DLE, or the DLE of the
// end mark, which leaves the modem in transmit mode for good. Behind a
// pseudo-terminal (the simulated modem) a host runs ahead by many kilobytes
// before the first XOFF takes effect, so an XOFF lasts seconds there; on a
// serial line the line speed keeps it short. So during the transfer a write
// may wait as long as an answer may take (TransferWriteTimeout), and a block
// is written only once the port takes bytes (AwaitRoom); a port that takes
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
constexpr uint32_t PACE_HEAD_START = 1024; // bytes
constexpr uint32_t PACE_PERCENT = 125;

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

// Sleeps while `sent` data bytes are ahead of the pace that started at
// `start`. Design time: tests that run the modem faster scale it.
void KeepPace(std::chrono::steady_clock::time_point start, uint64_t sent, uint32_t rate) {
    if (rate == 0 || sent <= PACE_HEAD_START) return;
    const uint64_t due = (sent - PACE_HEAD_START) * 1000 * 100 / (uint64_t{rate} * PACE_PERCENT);
    const auto at = start + std::chrono::milliseconds(DesignMs(static_cast<uint32_t>(due)));
    if (at > std::chrono::steady_clock::now()) std::this_thread::sleep_until(at);
}

// Waits until the port takes bytes again, at most `ms`; true when it does (or
// the port has failed, which the write then reports).
bool AwaitRoom(uint32_t ms) {
    pollfd pfd{hfCom.load(), POLLOUT, 0};
    if (pfd.fd < 0) return true;
    for (;;) {
        int r = poll(&pfd, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        return r != 0;
    }
}

} // namespace

char PlayVoiceFile(const char* name) {
    char result = ' ';
    // A FIFO or a directory is refused, not waited on or played as nothing.
    int fd = OpenRegularFile(name);
    if (fd < 0) {
        LogMessageCode(2, static_cast<uint16_t>(errno), {name});
        return '!';
    }

    // A file without the header is played whole, as method 1.
    uint8_t header[ZVD_HEADER_SIZE];
    unsigned method = 1;
    ssize_t got = read(fd, header, sizeof header);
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
    uint16_t rc = ComSendString(command);
    if (rc != 0) {
        if (DebugMode) DebugPrint("Send error %u\n", rc);
        close(fd);
        return '!';
    }
    char* line = AwaitDceLine();
    if (line == nullptr) {
        close(fd);
        return '!';
    }
    if (DebugMode) DebugPrint("VSM is '%s'\n", line);
    std::free(line);

    if (DebugMode) DebugPrint("Sending VTX\n");
    ComSetXonXoff(true, false); // the modem paces us while we send
    PriorityTimeCritical();
    ComSendString("AT+VTX\r");
    line = AwaitDceLine();
    if (line == nullptr) {
        PriorityRegular();
        ComSetXonXoff(false, false);
        close(fd);
        return '!';
    }
    if (DebugMode) DebugPrint("VTX is '%s'\n", line);
    std::free(line);

    const uint16_t writeTimeout = usWriteTimeout;
    usWriteTimeout = TransferWriteTimeout();
    const uint32_t paceRate = MethodByteRate(method);
    const auto paceStart = std::chrono::steady_clock::now();
    uint64_t sent = 0; // data bytes, without the doubled DLEs
    for (bool last = false; !last;) {
        ssize_t n = read(fd, inputBlock, sizeof inputBlock);
        if (n < 0) {
            if (DebugMode) DebugPrint("Error %u reading\n", static_cast<unsigned>(errno));
            n = 0;
        }
        if (n == 0) break;
        KeepPace(paceStart, sent, paceRate);
        sent += static_cast<uint64_t>(n);
        size_t out = 0;
        for (ssize_t i = 0; i < n; ++i) {
            outputBlock[out++] = inputBlock[i];
            if (inputBlock[i] == DLE) outputBlock[out++] = DLE;
        }
        if (!AwaitRoom(DesignMs(DCE_RESPONSE_TIMEOUT)) ||
            ComWrite(outputBlock, static_cast<uint16_t>(out)) != 0) {
            if (DebugMode) DebugPrint("Send error\n");
            break;
        }
        // A shielded code ends the playback after this block; lines and
        // aborts queued ahead of it are discarded, requests stay.
        char* code = nullptr;
        uint32_t length = 0;
        if (WaitEvent(EV_DLECODE, &code, &length, 0) == EV_DLECODE) {
            if (DebugMode) DebugPrint("Event %c\n", code[0]);
            result = code[0];
            last = true;
            std::free(code);
        }
        // A close of the window ends the playback as an Abort does.
        if (abortRequested.load() || PeekEvent(EV_CLOSE, 0) == EV_CLOSE) {
            if (DebugMode) DebugPrint("VTX aborted\n");
            result = '!';
            last = true;
        }
    }

    static const char endMark[] = {DLE, ETX, '\r', '\0'};
    AwaitRoom(DesignMs(DCE_RESPONSE_TIMEOUT));
    const bool endSent = ComSendString(endMark) == 0;
    usWriteTimeout = writeTimeout;
    PriorityRegular();
    ComSetXonXoff(false, false);
    close(fd);

    // A modem that has gone (unplugged) will not answer the end mark.
    if (!endSent && ComHungUp()) return '!';
    line = AwaitDceLine();
    if (line == nullptr) return '!';
    if (DebugMode) {
        DebugPrint("DLE+ETX is '%s'\n", line);
        DebugPrint("Playback ended\n");
    }
    std::free(line);
    return result;
}
