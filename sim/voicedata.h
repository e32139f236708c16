// The state of the simulated modem's voice transmit and receive
// (voicedata.cpp): the buffer that plays the host's voice data, the
// reception's progress, and the play-out files. Loop thread only; a part of
// SimModem::Impl (simmodem_impl.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct PlayOutWav; // sound play-out as a WAV file (voicedata.cpp)

// A pseudo-terminal has no line speed: what the host wrote before our XOFF
// reached it arrives at once, where a serial line would have held it in the
// host's transmit buffer. Such bytes wait in `staged` (the line) and move
// into the buffer as it finds room; bytes that arrive longer than
// XOFF_GRACE_MS after an XOFF come from a host that ignores it and are lost,
// as they would be on a real line.
struct SimVoiceState {
    static constexpr double XOFF_GRACE_MS = 100;
    static constexpr size_t STAGED_MAX = 65536; // beyond this the host's writes block
    // A 16550's transmit FIFO: what a host's UART still sends after an XOFF
    // has reached it.
    static constexpr size_t HOST_FIFO = 16;

    // Transmit.
    std::string buf; // voice bytes to play, from bufHead on
    size_t bufHead = 0;
    std::string staged;  // voice bytes on the line, not yet in the buffer
    double xoffAtMs = 0; // real time of the last XOFF
    bool playing = false, dry = false, xoffSent = false;
    int64_t playStart = 0;
    uint64_t playedSince = 0;
    double keyAtMs = -1;      // real time of the first code sent during this transmission
    int64_t playedAtKey = -1; // stats.voiceBytesPlayed at that code; -1: none sent
    std::string dataRecord;   // transcript record of voice data being gathered

    // Receive.
    int64_t vrxStart = 0;
    bool vrxSpeech = false, sReported = false, qReported = false, lostNoted = false;
    bool vrxDle = false; // a DLE from the host during AT+VRX waits for its code

    // Play-out of what the modem played (--play-out).
    FILE* playOut = nullptr;
    std::shared_ptr<PlayOutWav> playOutWav; // play-out as sound (.wav)
};
