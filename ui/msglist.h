// The message files of the working directory as the main window lists them.
//
// A message file is a regular file whose name matches "M*.ZVD", or, for the
// recordings of a V.253 modem, "M<digits>.WAV" (while the Modem setting is
// V253 or Auto). KESTO itself
// creates upper-case names, but the pattern is matched without regard to case:
// the file systems the design came from ignored case, and files copied in by
// hand often arrive in lower case. The routines here keep no state and touch
// no widgets, so any thread may call them (the window calls them on the main
// thread).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// The list's length figure is the file size in units of 960 bytes, rounded
// down: a rough length of the message that needs no look into the file.
inline constexpr uint64_t MESSAGE_LENGTH_UNIT = 960;

struct MessageEntry {
    std::string text;   // "YYYY-MM-DD hh:mm nnnn", the entry's text in the list
    std::string name;   // the file name, exactly as the directory holds it
    int64_t mtime = 0;  // last written, seconds since the epoch
    int seconds = -1;   // length of the sound, -1 when the header tells none
    std::string caller; // the caller as a person reads it, "" when not known
};

// True when `name` matches "M*.ZVD" (or, with `wav`, "M<digits>.WAV")
// without regard to case.
bool IsMessageFileName(std::string_view name, bool wav = false);

// The list text of a file last written at `mtime` (shown in local time,
// seconds dropped) with `size` bytes: "%04u-%02u-%02u %02u:%02u %4lu" with the
// size divided by 960, rounded down. A time the C library cannot break down
// shows as "0000-00-00 00:00".
std::string FormatMessageEntry(time_t mtime, uint64_t size);

// The caller of message file `name` in directory `dir` as a person reads it:
// the number (or "private", "out of area") and the name, each when known;
// "" when the message has no caller ID.
std::string MessageCallerText(const char* dir, std::string_view name);

// Every regular file of directory `dir` whose name is a message file name
// (M<digits>.WAV too unless the Modem setting is ZyXEL), ascending by list
// text (ties by file name), with its length and caller. Directories, sockets,
// dangling links and names that vanish while the search runs are skipped; a
// directory that cannot be read gives an empty result.
std::vector<MessageEntry> ScanMessageFiles(const char* dir = ".");
