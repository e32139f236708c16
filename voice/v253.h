// The ITU-T V.253 voice modem family: its voice formats and what KESTO makes
// of them, beside the ZyXEL family's methods and 16-byte voice files.
//
// A V.253 modem lists its compression methods in answer to "AT+VSM=?", one
// line per method, for example
//     128,"8-BIT LINEAR",8,0,(8000),(0),(0)
//     +VSM: 131,"8-BIT ULAW",8,0,(8000),(0),(0)
//     4,"G711U",8,0,8000,0,0
// (an identifier, the method's name, then bits per sample, timing, sample
// rates, ...; the "+VSM: " prefix and the parentheses vary with the maker).
// KESTO stores what such a modem sends in a WAV file, so it uses the three
// methods a WAV file holds natively: 8-bit unsigned linear PCM, G.711 mu-law
// and A-law, at 8000 samples a second.
//
// The parsers and the choice are pure. The driver state (which family the
// engine drives and the formats the modem offered) belongs to the control
// thread: the modem initialisation sets it, the voice operations and the
// script functions read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voice/g711.h"

inline constexpr uint32_t V253_RATE = 8000;        // samples (= bytes) a second
inline constexpr size_t V253_WAV_HEADER_SIZE = 44; // RIFF, fmt, data: the canonical header

// One method of the modem that KESTO can store.
struct V253Format {
    unsigned id = 0;  // the modem's identifier for AT+VSM
    std::string name; // as the modem named it
    G711Coding coding = G711Coding::Linear8;
    bool operator==(const V253Format&) const = default;
};

// Parses one line of the answer to "AT+VSM=?". Returns the method when it is
// one KESTO can store (8 bits a sample, 8000 samples a second offered, a
// name that says linear unsigned PCM, mu-law or A-law); nothing for any other
// line (other methods, "OK", a malformed line).
std::optional<V253Format> ParseVsmLine(std::string_view line);

// True when `line` looks like a method line of a V.253 answer at all (an
// identifier and a quoted name), whether KESTO can store the method or not:
// what tells a V.253 modem from a ZyXEL, which has no such answer.
bool IsVsmMethodLine(std::string_view line);

// The format for a script's method number: ZyXEL methods ask for a quality
// (1 CELP and 2 the lowest, 3 and 30 the middle, 4 the best; 0, listening
// only, any), and the offered format nearest to it is taken, the better one
// on a tie. The qualities of the V.253 formats, lowest first: 8-bit linear,
// A-law, mu-law. Nothing when `offered` is empty.
std::optional<V253Format> ChooseV253Format(unsigned method, std::span<const V253Format> offered);

// The 44-byte header of a mono WAV file of `coding` at 8000 samples a second
// holding `dataBytes` bytes of samples (8 bits each).
std::array<uint8_t, V253_WAV_HEADER_SIZE> V253WavHeader(G711Coding coding, uint32_t dataBytes);

// The coding of a WAV file's header that KESTO wrote or could have written
// (tag 1 8-bit, 6 or 7; mono; 8000/s), read from its first 44 bytes; nothing
// for any other file.
std::optional<G711Coding> V253WavCoding(std::span<const uint8_t> header);

// ---- driver state (control thread) ----------------------------------------

// Which family the engine drives since the modem's last initialisation, and
// the formats a V.253 modem offered then (empty: none KESTO can store).
void SetV253Driver(bool active, std::vector<V253Format> offered);
bool V253Active();
std::span<const V253Format> V253Offered();

// The voice line command value for the design's voice line numbers on the
// V.253 family: 0 on hook, 2 the telephone line (1 there), 16 the local
// speaker (4 there); other values as they are.
unsigned V253VoiceLine(unsigned zyxelLine);
