// The command exchange: every command to the modem is written byte by byte,
// and the next response line the reading thread delivers is its answer, with
// a time-out of 60 s. The exchange keeps no state of its own; the only memory
// between exchanges is the event queue. Control thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The time-out of every wait for the modem's answer, in milliseconds. Waits
// pass it through DesignMs() (platform/ptime.h).
inline constexpr uint32_t DCE_RESPONSE_TIMEOUT = 60000;

// Writes `pszCommand` (NUL-terminated, carrying its own CR) one byte per
// ComWrite call. Returns 0 when every byte was written (also for an empty
// string, which writes nothing), 1 at the first byte that could not be
// written: the rest is not sent and ComWrite has reported message 5.
uint16_t ComSendString(const char* pszCommand);

// Waits up to DesignMs(DCE_RESPONSE_TIMEOUT) for the next response line.
// Returns true with the line in *ppszLine (NUL-terminated, CR LF removed, at
// most 79 characters; the caller frees it with free()), or false when none
// came in time (nothing to free). Shielded codes and aborts that arrive
// meanwhile are discarded; requests stay queued. A port that has hung up (the
// modem unplugged) ends the wait at once: a line already queued is still
// taken, none is waited for.
bool AwaitDceResponse(char** ppszLine);

// The same, as an owned value: the line, or nothing after the time-out.
std::optional<std::string> AwaitDceLine();

// Results of ComExchange.
inline constexpr uint16_t EXCHANGE_ANSWERED = 0;   // a line came
inline constexpr uint16_t EXCHANGE_SENDFAILED = 1; // the command could not be sent; no wait
inline constexpr uint16_t EXCHANGE_NOANSWER = 2;   // no line within the time-out

// One exchange: ComSendString, then AwaitDceResponse. With `fGiveUpOnSendError`
// a failed send ends the exchange at once; without it the wait follows
// anyway. The answer goes to *ppszLine when `ppszLine` is not null (caller
// frees it), else it is freed here. Any line counts as the answer, "ERROR"
// included.
uint16_t ComExchange(const char* pszCommand, bool fGiveUpOnSendError, char** ppszLine);

// Takes and frees every queued in-call event (stale lines and codes) at once;
// requests stay queued.
void DiscardDceOutput();
