// Voice files: the 16-byte header of the modem family's voice files and the
// numbering of new message files "M<n>.ZVD" in the working directory.
//
// Control thread only. The record file itself (hfRecord, szRecordFileName)
// is declared with the modem link's state, since the reading thread writes
// the voice data into it.
#pragma once

#include <cstdint>

// Creates the next free message file, never replacing one: raises
// LastFileID, skipping numbers whose file exists, and leaves the name in
// szRecordFileName. Returns the new descriptor, or -1 after message 2 when
// the file cannot be created (LastFileID keeps the failed number).
int OpenRecordFile();

// Closes the record file, if there is one, and clears hfRecord.
void CloseRecordFile();
