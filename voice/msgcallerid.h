// The caller ID kept with a message: a small text file beside the message
// file, with the same base name and the extension ".CID" (M5.CID beside
// M5.ZVD or M5.WAV). It is written when the message file is created, while
// the caller ID of the call is known, and removed with the message by the
// window's Delete; it survives a restart as the message does.
//
// The file holds one "KEY=value" line per field that is known, in this
// order, each line ended by LF:
//   NUMBER=<the number as the modem sent it>
//   NUMBER-REASON=P | O     (no number: private / out of area)
//   NAME=<the name>
//   NAME-REASON=P | O
//   DATE=MM-DD
//   TIME=hh:mm
// Readers ignore lines they do not know, so fields may be added later.
//
// The caller ID of the call in progress (SetCallCallerId) is the control
// thread's; the file routines keep no state and any thread may call them
// (the window reads the files on the main thread).
#pragma once

#include <string>
#include <string_view>

#include "modem/callerid.h"

// Extension of the caller ID file.
inline constexpr std::string_view CALLERID_FILE_EXT = ".CID";

// The caller ID file's name for message file `messageFileName` (a name or a
// path): its extension replaced by ".CID" (added when it has none).
std::string CallerIdFileName(std::string_view messageFileName);

// The file's text for `cid`, and back. ParseCallerIdText fills `cid` afresh
// and returns false when the text holds no known field.
std::string FormatCallerIdText(const CallerId& cid);
bool ParseCallerIdText(std::string_view text, CallerId& cid);

// Writes the caller ID file of `messageFileName` in directory `dir` ("" or
// "." for the working directory). Nothing is written for an empty caller ID.
// Returns true when the file was written (or nothing was to be written).
// The file is written under a temporary name and renamed, so that a reader
// never sees half of it.
bool WriteMessageCallerId(const std::string& dir, std::string_view messageFileName,
                          const CallerId& cid);

// Reads the caller ID of message `messageFileName` in directory `dir`.
// Returns false (and an empty `cid`) when the message has none or the file
// cannot be read.
bool ReadMessageCallerId(const std::string& dir, std::string_view messageFileName, CallerId& cid);

// Removes the caller ID file of the message, if there is one.
void RemoveMessageCallerId(const std::string& dir, std::string_view messageFileName);

// The caller ID of the call in progress: set by the call loop when a call is
// answered (empty when the modem reported none) and cleared after it; read
// when a message file is created and by the script function that gives it to
// RING.CMD. Control thread only.
void SetCallCallerId(const CallerId& cid);
const CallerId& CallCallerId();
