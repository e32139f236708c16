// Voice files: the 16-byte header of the modem family's voice files and the
// numbering of new message files "M<n>.ZVD" in the working directory.
//
// Control thread only (the files set aside are its state). The record file
// itself (hfRecord, szRecordFileName)
// is declared with the modem link's state, since the reading thread writes
// the voice data into it.
#pragma once

#include <cstdint>
#include <optional>

#include "voice/g711.h"

// Creates the next free message file, never replacing one (M<n>.ZVD, or
// M<n>.WAV while a V.253 modem is driven; a number is taken when either
// exists): raises
// LastFileID, skipping numbers whose file exists, and leaves the name in
// szRecordFileName; the caller ID of the call (CallCallerId) is written
// beside it (msgcallerid.h). Returns the new descriptor, or -1 after message 2 when
// the file cannot be created (LastFileID keeps the failed number).
int OpenRecordFile();

// Makes `fd` (OpenRecordFile's result, or -1 for none) the file that receives
// voice data. A record file still open is set aside, not closed, as the
// script functions ask; CloseAllRecordFiles closes it.
void UseRecordFile(int fd);

// Closes the record file, if there is one, and clears hfRecord. The voice
// data the reading thread still holds for it are written first.
void CloseRecordFile();

// Closes the record file and every file set aside, so that no descriptor
// survives a script: called when a script has ended, however it ended (a
// reception it did not end has its data up to this moment in the file).
// Then shows each failed recording (message 3) as the window's last event.
void CloseAllRecordFiles();

// A V.253 recording: `fd` (a record file) starts with a WAV header of
// `coding`; its sizes are set when the file is closed. Later receptions into
// the same file keep that coding.
void MarkWavRecordFile(int fd, G711Coding coding);

// The coding of a record file marked so, or nothing.
std::optional<G711Coding> WavRecordFileCoding(int fd);
