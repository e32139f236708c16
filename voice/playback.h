// Playing a voice file to the modem. Control thread only.
#pragma once

// Sends the voice file `name` to the modem in voice transmit mode. Returns
// the character of a shielded code that ended the playback early, ' ' when
// the whole file was sent, or '!' when the file could not be opened, a
// command failed or went unanswered for 60 s, the modem answered AT+VTX with
// "ERROR", or the user aborted.
char PlayVoiceFile(const char* name);

#include <string>

// Where a program in directory `programDir` finds kestoplay: beside itself
// (the build tree), else where the package installs it relative to the
// program (/usr/libexec/kesto from /usr/bin). Empty when neither is an
// executable file; the control thread then sends the sound itself.
std::string PlayerPathFor(const std::string& programDir);
