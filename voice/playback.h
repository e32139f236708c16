// Playing a voice file to the modem. Control thread only.
#pragma once

// Sends the voice file `name` to the modem in voice transmit mode. Returns
// the character of a shielded code that ended the playback early, ' ' when
// the whole file was sent, or '!' when the file could not be opened, a
// command failed or went unanswered for 60 s, the modem answered AT+VTX with
// "ERROR", or the user aborted.
char PlayVoiceFile(const char* name);
