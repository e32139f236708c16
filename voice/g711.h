// ITU-T G.711 mu-law and A-law, and 8-bit unsigned linear PCM: the sample
// codings of the V.253 voice modems that a WAV file holds natively (format
// tags 7, 6 and 1). One byte per sample, 8000 samples a second.
//
// Pure functions over values and buffers; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// How the bytes of a V.253 voice format code a sample.
enum class G711Coding : uint8_t {
    Linear8, // 8-bit unsigned linear PCM (0x80 = silence)
    MuLaw,   // G.711 mu-law
    ALaw,    // G.711 A-law
};

// The WAV format tag of a coding: 1 (PCM), 7 (mu-law), 6 (A-law).
uint16_t G711WavTag(G711Coding coding);

// One byte to a 16-bit sample and back.
int16_t G711Decode(G711Coding coding, uint8_t byte);
uint8_t G711Encode(G711Coding coding, int16_t sample);

// Whole buffers; `out` is replaced.
void G711DecodeBuffer(G711Coding coding, std::span<const uint8_t> in, std::vector<int16_t>& out);
void G711EncodeBuffer(G711Coding coding, std::span<const int16_t> in, std::vector<uint8_t>& out);

// The byte of silence of a coding.
uint8_t G711Silence(G711Coding coding);
