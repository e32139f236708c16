// How kesto and kestoplay, the small program that sends a playback's sound,
// talk: the descriptors kestoplay starts with, its arguments and the report
// it writes before it ends. Constants and one plain struct only.
//
// kesto starts kestoplay for each playback (the transfer then wakes in a
// process of 2 MB rather than one that maps Qt's 30); a stop is a byte
// written to the stop pipe, or the pipe's end when kesto itself has gone.
#pragma once

#include <cstdint>

#include "voice/transfer.h"

namespace player {

// The program's name (kesto looks for it beside itself, then where the
// package installs it: PlayerPathFor in voice/playback.h).
inline constexpr const char* PROGRAM = "kestoplay";

// The descriptors kestoplay starts with.
inline constexpr int PORT_FD = 3;   // the port's non-blocking description
inline constexpr int SOUND_FD = 4;  // the sound, read from its present position
inline constexpr int STOP_FD = 5;   // readable (a byte, or its end): stop
inline constexpr int REPORT_FD = 6; // the Report goes here
inline constexpr int FD_COUNT = 4;  // PORT_FD and the three after it

// argv: PROGRAM, then the TransferPlan's rate, answerMs and timeScale in
// decimal.
inline constexpr int ARG_COUNT = 4;

// Exit status for arguments or descriptors that are not as above.
inline constexpr int EXIT_USAGE = 2;

// Written once, whole (far below PIPE_BUF), just before kestoplay ends.
struct Report {
    TransferEnd end;
    uint8_t halfPair;   // TransferResult::halfPair
    int32_t readError;  // TransferResult::readError
    int32_t writeError; // errno of the port's failed write, 0 when none failed
};

} // namespace player
