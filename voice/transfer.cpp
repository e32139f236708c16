// The transfer of a playback; see transfer.h.
//
// All state is the calling thread's, on its stack, for one call.
#include "voice/transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include "modem/wire.h"

namespace {

using Wake = TransferPort::Wake;

// The file is read ahead in pieces of FILE_AHEAD bytes; its data, each DLE
// doubled, gather in blocks of BLOCK_SIZE bytes, written without waiting for
// as much as the port takes. A block is what a serial port's transmit buffer
// takes at once (UART_XMIT_SIZE, a page, less the 256 bytes below which the
// driver reports room): the modem's XOFF holds the rest in the host's driver,
// and the host sleeps until the driver has room again. The cost of a playback
// is in its wake-ups, far more than in the bytes: each finds cold caches
// after a long sleep, and on some virtual machines it costs in proportion to
// the 4 KiB pages the process has mapped (0.1 ms for 2 MB, 0.4 ms for 32 MB
// after a sleep of 1.4 s; 32 MB in huge pages cost as little as 2 MB,
// measured). That is why kesto sends its playbacks from a small program of
// its own where it can.
constexpr size_t FILE_AHEAD = 4096;
constexpr size_t BLOCK_SIZE = 4096 - 256;
// A burst is one block while a port that still takes bytes may be one whose
// modem has sent XOFF all the same, the XOFF stuck in the host's input behind
// bytes not yet read (a flood of them): more at the pace would then overrun
// the modem's buffer. Once the port has held a burst, and while nothing
// waits unread, up to four blocks: the host then wakes once for several
// seconds of sound, and the modem's XOFF stops what it cannot take.
constexpr size_t BURST_HELD = 4 * BLOCK_SIZE;

// A port that takes bytes without holding them (no XOFF comes, or not yet:
// a pseudo-terminal takes a burst at once) is paced by the clock: the next
// burst goes once the last one's data would have played at a quarter above
// the method's byte rate (the modem may play faster than 9600 samples a
// second: 11025/9600 = 1.15), so the host stays about a burst ahead.
constexpr uint32_t PACE_PERCENT = 125;
// The shortest such pause (a method whose rate is not known).
constexpr uint32_t HELD_MS = 20;
// How long after a block the port is looked at for the modem's XOFF: the
// round trip of a block's last bytes and the XOFF they cause, a fraction of
// a millisecond on an idle machine, allowed to take some more. Real time:
// it is the machine's latency, not one of the design's waits.
constexpr uint32_t XOFF_LOOK_MS = 5;

using Clock = std::chrono::steady_clock;

uint32_t MsSince(Clock::time_point t) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Milliseconds in which `bytes` play at `percent` of `rate` bytes a second,
// on the plan's scale of the design's waits; 0 without a rate.
uint32_t PlayMs(uint64_t bytes, const TransferPlan& plan, uint32_t percent) {
    if (plan.rate == 0) return 0;
    const uint64_t ms =
        std::min<uint64_t>(bytes * 1000 * 100 / (uint64_t{plan.rate} * percent), UINT32_MAX / 2);
    return static_cast<uint32_t>(std::max<uint64_t>(ms * plan.timeScale / 100000, ms > 0));
}

// The file's bytes on their way to the port.
struct Sound {
    explicit Sound(int from) : fd(from) {}
    int fd;
    uint8_t ahead[FILE_AHEAD]; // read from the file, not yet taken
    size_t aheadAt = 0, aheadEnd = 0;
    uint8_t block[BLOCK_SIZE]; // the block being gathered, DLEs doubled
    size_t count = 0;          // bytes in `block`
    size_t written = 0;        // of them, the part the port has taken
    bool end = false;          // the file has ended (or failed)
    int readError = 0;

    // Gathers the next block: the file's data from the read-ahead buffer,
    // each DLE doubled, until the block is full or the file ends.
    void Fill() {
        count = written = 0;
        while (count + 1 < BLOCK_SIZE) {
            if (aheadAt == aheadEnd) {
                aheadAt = aheadEnd = 0;
                const ssize_t n = read(fd, ahead, sizeof ahead);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) readError = errno;
                if (n <= 0) {
                    end = true;
                    break;
                }
                aheadEnd = static_cast<size_t>(n);
            }
            // A run of plain bytes up to the next DLE, as far as the block has room.
            const uint8_t* from = ahead + aheadAt;
            size_t run = std::min(aheadEnd - aheadAt, BLOCK_SIZE - count);
            if (const void* dle = std::memchr(from, wire::DLE, run))
                run = static_cast<size_t>(static_cast<const uint8_t*>(dle) - from);
            std::memcpy(block + count, from, run);
            count += run;
            aheadAt += run;
            if (aheadAt < aheadEnd && ahead[aheadAt] == wire::DLE && count + 2 <= BLOCK_SIZE) {
                block[count++] = wire::DLE;
                block[count++] = wire::DLE;
                ++aheadAt;
            } else if (run == 0) {
                break; // a DLE that needs two bytes of room: the next block's
            }
        }
    }

    // True when the part of the block the port has taken ends with the first
    // DLE of a doubled one. A block starts with a whole pair or none, so the
    // DLEs that end the written part form pairs from the first of them on.
    bool EndsInHalfPair() const {
        size_t run = 0;
        while (run < written && block[written - 1 - run] == wire::DLE)
            ++run;
        return run % 2 == 1;
    }
};

// The sound in `bytes` (DLEs doubled): bytes of the file, a doubled DLE
// counting once.
size_t DataBytes(std::span<const uint8_t> bytes) {
    return bytes.size() -
           static_cast<size_t>(std::count(bytes.begin(), bytes.end(), wire::DLE)) / 2;
}

// Waits until `pace` ms have gone since `since`, or less when a stop comes.
Wake AwaitPace(TransferPort& port, Clock::time_point since, uint32_t pace) {
    for (;;) {
        const uint32_t gone = MsSince(since);
        if (gone >= pace) return Wake::Room;
        if (port.Await(false, pace - gone) == Wake::Stop) return Wake::Stop;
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
// whether the port held the burst within XOFF_LOOK_MS. Timeout when the port
// took nothing for the plan's answer time.
Wake AwaitRoomAfter(TransferPort& port, const TransferPlan& plan, size_t data, bool* held) {
    const auto written = Clock::now();
    // A modem's XOFF comes back a moment after the bytes that filled its
    // buffer (on a pseudo-terminal its other side must first read them): a
    // short look for it, before the pace, spares a port that holds the
    // transfer the pace's wake-up. The look is cheap where the pace is not:
    // the thread sleeps only a few milliseconds.
    bool room = port.RoomNow();
    if (room) {
        if (AwaitPace(port, written, XOFF_LOOK_MS) == Wake::Stop) return Wake::Stop;
        room = port.RoomNow();
    }
    *held = !room;
    if (!*held &&
        AwaitPace(port, written, std::max(PlayMs(data, plan, PACE_PERCENT), HELD_MS)) == Wake::Stop)
        return Wake::Stop;
    for (;;) {
        const uint32_t gone = MsSince(written);
        if (gone >= plan.answerMs) return Wake::Timeout;
        const Wake got = port.Await(true, plan.answerMs - gone);
        if (got != Wake::Timeout) return got;
    }
}

} // namespace

// The sound goes in bursts: blocks while the port takes them at once, one
// block at most, or BURST_HELD bytes once the port has shown that it holds
// the transfer (the modem's XOFF came back within XOFF_LOOK_MS of the last
// burst) and no input waits unread, behind which the next XOFF could be
// stuck. A burst the port takes only in part ends there; the rest of its
// block goes first after the wait.
TransferResult TransferSound(int fd, const TransferPlan& plan, TransferPort& port) {
    Sound sound(fd);
    TransferResult result;
    bool held = false;
    // A port whose room shows while its writes take nothing (another writer
    // holding the terminal's write lock, say) would send the transfer round
    // at the pace for ever: no byte for the answer time ends it as a port
    // that holds it does.
    auto lastTaken = Clock::now();
    for (;;) {
        const size_t limit = held && !port.InputWaiting() ? BURST_HELD : BLOCK_SIZE;
        size_t wire = 0, data = 0;
        bool failed = false;
        while (wire < limit) {
            if (sound.written == sound.count) {
                if (sound.end) break;
                sound.Fill();
                if (sound.count == 0) break;
            }
            const std::span<const uint8_t> rest(sound.block + sound.written,
                                                sound.count - sound.written);
            const long took = port.WriteNow(rest);
            if (took < 0) {
                failed = true;
                break;
            }
            data += DataBytes(rest.first(static_cast<size_t>(took)));
            sound.written += static_cast<size_t>(took);
            wire += static_cast<size_t>(took);
            if (static_cast<size_t>(took) < rest.size()) break; // the port is full
        }
        if (wire > 0)
            lastTaken = Clock::now();
        else if (MsSince(lastTaken) >= plan.answerMs)
            failed = true;
        if (failed) {
            result.end = TransferEnd::SendError;
            break;
        }
        if (sound.end && sound.written == sound.count) break;
        if (port.StopUnseen()) {
            result.end = TransferEnd::Stopped;
            break;
        }
        const Wake room = AwaitRoomAfter(port, plan, data, &held);
        if (room == Wake::Stop) {
            result.end = TransferEnd::Stopped;
            break;
        }
        if (room == Wake::Timeout) {
            result.end = TransferEnd::SendError;
            break;
        }
    }
    result.halfPair = sound.EndsInHalfPair();
    result.readError = sound.readError;
    return result;
}
