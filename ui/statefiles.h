// The window's small state files in the working directory, beside kesto.log:
//   kesto.played  the messages played through the window, one a line:
//                 "<last-written time in seconds> <file name>". A message
//                 counts as played while a file of that name and time is
//                 there, so a new file under an old name is unplayed again.
//                 The message files themselves are never touched.
//   kesto.status  the state for a look without a display: the State and Last
//                 event lines of the window, the number of messages and of
//                 unplayed ones, and when it was written.
// Both are replaced whole (a new file renamed over the old one), so a reader
// always sees one complete version. The procedures keep no state; the window
// calls them on the main thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/msglist.h"

inline constexpr const char* PLAYED_FILE = "kesto.played";
inline constexpr const char* STATUS_FILE = "kesto.status";

using PlayedKey = std::pair<std::string, int64_t>; // file name, last-written time
using PlayedSet = std::set<PlayedKey>;

// The played set a kesto.played text holds; lines that do not read as
// "<number> <name>" are skipped.
PlayedSet ParsePlayed(std::string_view text);
// The text of kesto.played for the entries of `played`.
std::string FormatPlayed(const PlayedSet& played);

// Reads kesto.played of the working directory (empty when there is none).
PlayedSet LoadPlayed();
// Writes kesto.played with those entries of `played` whose file is among
// `present`. Returns false when it could not be written.
bool SavePlayed(const PlayedSet& played, const std::vector<MessageEntry>& present);

inline PlayedKey KeyOf(const MessageEntry& e) {
    return {e.name, e.mtime};
}

struct StatusText {
    std::string state;
    std::string lastEvent;
    size_t messages = 0;
    size_t unplayed = 0;
};
// The text of kesto.status, written at local time `now`.
std::string FormatStatus(const StatusText& s, time_t now);
// Writes kesto.status; returns false when it could not be written.
bool SaveStatus(const StatusText& s);
