// Voice data facts of the simulated modem: the byte rates of the AT+VSM
// compression methods, and the byte patterns it sends for a silent line and
// for a call-progress tone when no recorded sound is at hand.
//
// Pure functions and constants: no state, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The modem families the simulator plays: ZyXEL's voice command set (the
// U-1496 and Elite 2864), or ITU-T V.253 as Conexant's voice modems speak it.
enum class SimFamily { ZyXEL, V253 };

// Sample rate of the modem family's voice modes unless AT+VSM names another.
inline constexpr int SIM_SAMPLE_RATE = 9600;

// Returns true for a compression method the modem knows: 1 CELP, 2 2-bit
// ADPCM, 3 3-bit ADPCM, 30 the newer 3-bit layout, 4 4-bit ADPCM.
bool SimMethodKnown(int method);

// Returns true for a sample rate that AT+VSM=m,rate accepts (the 2864
// models: 7200, 8000, 9600, 11025).
bool SimSampleRateKnown(int rate);

// Voice data bytes per second of `method` at `sampleRate` samples per second:
// CELP 1200 whatever the rate, 2-bit rate/4, 3-bit rate*3/8, the newer 3-bit
// layout rate*2/5 (3840 B/s at 9600/s), 4-bit rate/2. 0 for an unknown method.
int SimByteRate(int method, int sampleRate);

// Bits per ADPCM code of `method` (2, 3 or 4; 3 for method 30, whose layout
// is not public; 0 for CELP).
int SimMethodBits(int method);

// The repeating byte pattern of a silent line in `method`: codes of the
// smallest step with alternating sign, which keep the decoder at zero
// (2-bit 0x22; 3-bit 0x10 0x41 0x04, so silence also exercises DLE
// doubling; 4-bit 0x08; CELP zero bytes).
std::string_view SimSilencePattern(int method);

// The repeating byte pattern standing in for a call-progress tone (busy or
// dial tone) in `method`: large steps up and down, a coarse square wave.
std::string_view SimTonePattern(int method);

// Appends `n` bytes of the repeating `pattern`, starting at `*phase` (the
// offset into the pattern, advanced and kept between calls).
void SimAppendPattern(std::string& out, std::string_view pattern, size_t n, size_t* phase);

// ---------------------------------------------------------------------------
// The V.253 family.

// Samples per second of every V.253 format the simulated modem offers.
inline constexpr int SIM_V253_RATE = 8000;

// How a V.253 format's samples are coded, for encoding a caller's WAV sound.
enum class SimV253Coding { UnsignedPcm, MuLaw, ALaw, ImaAdpcm, RockwellAdpcm };

// One voice format of the V.253 modem: its AT+VSM=? line is
// <cml>,"<name>",<bits>,0,(8000),(0),(0), as Conexant's voice modems list it.
struct SimV253Format {
    int cml;
    const char* name;
    int bits; // per sample: the byte rate is 8000 * bits / 8
    SimV253Coding coding;
    std::string_view silence; // repeating bytes of a silent line
    std::string_view tone;    // repeating bytes standing in for busy or dial tone
};

// Every format the simulated V.253 modem knows, in AT+VSM=? order: 1 and 130
// "UNSIGNED PCM", 128 "8-BIT LINEAR" (taken as unsigned, as vgetty takes it),
// 129 "IMA ADPCM", 131 "ULAW", 132 "ALAW" (the set of Conexant's reference),
// and 140, 141 Rockwell's 2- and 4-bit ADPCM, which a modem may offer alone.
std::span<const SimV253Format> SimV253Catalogue();
// The format with label `cml`, or nullptr.
const SimV253Format* SimV253Find(int cml);
// The formats a V.253 modem offers unless a scenario says otherwise.
inline constexpr std::string_view SIM_V253_OFFERED = "1,128,129,130,131,132";

// Encodes 16-bit samples (8000/s) in `coding` (not RockwellAdpcm): 8-bit
// unsigned PCM, G.711 mu-law or A-law, or IMA ADPCM with the first sample in
// the low nibble. Returns false for a coding it cannot write.
bool SimV253Encode(SimV253Coding coding, std::span<const int16_t> samples,
                   std::vector<uint8_t>& out);
