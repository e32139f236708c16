// Voice data facts of the simulated modem: the byte rates of the AT+VSM
// compression methods, and the byte patterns it sends for a silent line and
// for a call-progress tone when no recorded sound is at hand.
//
// Pure functions and constants: no state, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
