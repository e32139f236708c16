// Diagnostics: debug lines for the debug viewer and numbered error reports
// for the user.
//
// Debug lines go, one 200-byte datagram each, to the viewer program that owns
// the socket "trcmon" in the user's private directory (see tools/trcmon and
// platform/named.h). Numbered reports
// take their texts from the message catalogue KESTO.MSG and are appended to
// kesto.log in the working directory after a time-stamp line, and written to
// standard error as well.
//
// Every routine may be called from any thread; none returns a result or ever
// ends the program. The state lives in diag.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

// Debug mode: 0 off, 1 on. Set by the command line; cleared for the rest of
// the run by the first debug text that cannot be delivered. Any thread reads
// and clears it.
extern std::atomic<uint32_t> DebugMode;

inline constexpr size_t DEBUG_TEXT_SIZE = 200;     // one viewer element, NUL included
inline constexpr size_t MESSAGE_BUFFER_SIZE = 200; // one message text after insertion

// Connects to the viewer; DebugMode becomes 1 on success and 0 otherwise.
// Nothing is reported either way.
void OpenDebugViewer();

// printf-style; sends one debug text of at most 199 characters (longer texts
// are cut) to the viewer, or does nothing when DebugMode is 0. Waits while the
// viewer's queue is full, at most 1 s; a send that fails or is not taken in
// that time turns DebugMode off.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a line for each of the descriptors 0 to 4 (see diag.cpp).
void DebugListHandles();

// Reports message `msg` of KESTO.MSG with the insertion texts %1.. (at most 9).
void LogMessage(uint16_t msg, std::initializer_list<const char*> texts = {});
// The same, with `code` in decimal (0..65535) as %1 and the texts from %2 on.
void LogMessageCode(uint16_t msg, uint16_t code, std::initializer_list<const char*> texts = {});
// Reports message `msg`, message 0, then the system's explanation of `error`
// (an errno value), all with the same insertion texts, under one time stamp.
void LogSystemError(uint32_t error, uint16_t msg, std::initializer_list<const char*> texts = {});

// Appends bytes to standard error and to kesto.log.
void LogWrite(const char* bytes, size_t length);
// Appends the 34-byte line "\r\n** " + asctime text + " **\r\n".
void LogTimeStamp();

// Fetches message `msg` with its insertions into at most MESSAGE_BUFFER_SIZE
// bytes. Always yields some text: a missing catalogue or number gives a line
// that names what is missing.
std::string GetMessageText(uint16_t msg, std::initializer_list<const char*> texts);

// Test hook: the catalogue to use instead of the usual search (empty: search).
void SetMessageCatalogForTests(const std::string& path);
