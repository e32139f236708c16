// Message files as plain sound for the computer's own output: the 16-bit mono
// samples and their rate, decoded by the voice codec of this directory, and
// the length in seconds read from the file's header alone.
//
// A message file is either a voice file with the 16-byte header (ADPCM
// methods 2, 3 and 4 at 9600 samples per second) or a PCM WAV file. The
// samples of a voice file are exactly those `kestovoice towav` writes.
//
// Pure procedures over files: no state, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class MessageSoundResult {
    Ok,
    Unreadable,  // cannot be opened or read (errno text in `why`)
    NotSound,    // neither a voice file with a header nor a WAV file
    Unsupported, // a voice file method (CELP, 30) or WAV format the codec cannot decode
};

struct MessageSound {
    std::vector<int16_t> samples; // mono
    uint32_t rate = 0;            // samples per second
};

// Decodes the whole message file at `path` into `out` (replaced). Returns
// Ok, or the first fault with a specific explanation in `why` if given.
MessageSoundResult ReadMessageSound(const std::string& path, MessageSound& out,
                                    std::string* why = nullptr);

// The length of the message file at `path` in whole seconds, rounded to the
// nearest, from its header and size: the ADPCM data rate of a voice file's
// method (CELP and method 30 included), the frame count of a WAV file. -1
// when the file cannot be read or is not a message file with a header.
int MessageSeconds(const std::string& path);
