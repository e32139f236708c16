// Voice files: the 16-byte header of the modem family's voice files and the
// numbering of new message files "M<n>.ZVD" in the working directory.
//
// Control thread only (the files set aside are its state). The record file
// itself (hfRecord, szRecordFileName)
// is declared with the modem link's state, since the reading thread writes
// the voice data into it.
#pragma once

#include <cstdint>

// Creates the next free message file, never replacing one: raises
// LastFileID, skipping numbers whose file exists, and leaves the name in
// szRecordFileName. Returns the new descriptor, or -1 after message 2 when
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
