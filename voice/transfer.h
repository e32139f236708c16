// The transfer of a playback: the sound of a file, each DLE doubled, written
// to the port in bursts paced by the modem's XOFF/XON and by the clock, until
// the file ends, a stop comes or the port fails.
//
// It knows the port and the stop only through a TransferPort, so the same
// loop runs in the kesto program (the port layer and the event channel) and
// in kestoplay, the small program kesto starts to send a playback (the port's
// descriptors and a stop pipe). No state of its own beyond one call; links
// nothing but the C++ library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// What the transfer needs of the port and of whatever may stop it.
class TransferPort {
  public:
    enum class Wake { Room, Stop, Timeout };

    // Writes as much of `bytes` as the port takes at once, without waiting:
    // the bytes taken, 0 when it holds the transfer, -1 when the write failed.
    virtual long WriteNow(std::span<const uint8_t> bytes) = 0;
    // True when the port takes bytes now (its room as a level).
    virtual bool RoomNow() = 0;
    // True when input from the modem waits unread (an XOFF may wait behind it).
    virtual bool InputWaiting() = 0;
    // Waits at most `ms` for a stop, and also for room when `forRoom`. Stop
    // once a stop has come (and ever after); Timeout may come early.
    virtual Wake Await(bool forRoom, uint32_t ms) = 0;
    // True when a stop has come that the waits cannot see (looked at between
    // bursts).
    virtual bool StopUnseen() = 0;

  protected:
    ~TransferPort() = default;
};

// How a transfer ended.
enum class TransferEnd : uint8_t { Done, Stopped, SendError };

struct TransferPlan {
    uint32_t rate = 0;         // bytes a second the sound plays at; 0: not known
    uint32_t answerMs = 60000; // a port that takes nothing this long has failed
    // The scale of the design's waits, as DesignMs applies it: thousandths of
    // a percent (100000: real time). The pace is one of those waits.
    uint32_t timeScale = 100000;
};

struct TransferResult {
    TransferEnd end = TransferEnd::Done;
    // The sound ended between the two DLEs of a doubled one (a write taken in
    // part ended there).
    bool halfPair = false;
    int readError = 0; // errno of a failed read of the file (the sound then ends there)
};

// Sends the data of `fd` from its present position through `port`, as the
// plan says. Returns when the data has all been written (Done), a stop came
// (Stopped) or the port failed or took nothing for the plan's answer time
// (SendError). The end mark is the caller's.
TransferResult TransferSound(int fd, const TransferPlan& plan, TransferPort& port);
