// Byte rates and stand-in sound patterns of the simulated modem; see
// voiceformat.h. No state.
#include "sim/voiceformat.h"

#include <algorithm>
#include <array>

bool SimMethodKnown(int method) {
    return method == 1 || method == 2 || method == 3 || method == 30 || method == 4;
}

bool SimSampleRateKnown(int rate) {
    return rate == 7200 || rate == 8000 || rate == 9600 || rate == 11025;
}

int SimByteRate(int method, int sampleRate) {
    switch (method) {
    case 1:
        return 1200; // CELP has a fixed frame rate
    case 2:
        return sampleRate / 4;
    case 3:
        return sampleRate * 3 / 8;
    case 30:
        return sampleRate * 2 / 5;
    case 4:
        return sampleRate / 2;
    default:
        return 0;
    }
}

int SimMethodBits(int method) {
    switch (method) {
    case 2:
        return 2;
    case 3:
    case 30:
        return 3;
    case 4:
        return 4;
    default:
        return 0;
    }
}

std::string_view SimSilencePattern(int method) {
    using namespace std::literals;
    switch (method) {
    case 2:
        return "\x22"sv; // codes 00 10 00 10: +0, -0
    case 3:
    case 30:
        return "\x10\x41\x04"sv; // codes 000 100 repeated, 8 codes in 3 bytes
    case 4:
        return "\x08"sv; // codes 0 8: +0, -0
    default:
        return "\x00"sv;
    }
}

std::string_view SimTonePattern(int method) {
    using namespace std::literals;
    switch (method) {
    case 2:
        return "\x5f"sv; // codes 01 01 11 11
    case 3:
    case 30:
        return "\x6f\xf6\xff"sv; // codes 011 011 111 111 ...
    case 4:
        return "\x77\xff"sv; // codes 7 7 15 15
    default:
        return "\x55\xaa"sv;
    }
}

void SimAppendPattern(std::string& out, std::string_view pattern, size_t n, size_t* phase) {
    if (pattern.empty() || n == 0) return;
    size_t p = *phase % pattern.size();
    if (pattern.size() == 1) {
        out.append(n, pattern[0]);
        return;
    }
    out.reserve(out.size() + n);
    // The tail of the pattern from the phase on, then whole patterns, then a head.
    size_t first = std::min(n, pattern.size() - p);
    out.append(pattern.substr(p, first));
    n -= first;
    p = (p + first) % pattern.size();
    while (n >= pattern.size()) {
        out.append(pattern);
        n -= pattern.size();
    }
    out.append(pattern.substr(0, n));
    p = (p + n) % pattern.size();
    *phase = p;
}

// ---------------------------------------------------------------------------
// The V.253 family.

namespace {

using namespace std::literals;

// Silence: the code of a zero sample (unsigned PCM 0x80, mu-law 0xFF, A-law
// 0xD5), or ADPCM codes of the smallest step with alternating sign. Tones: a
// coarse square wave of large samples.
constexpr SimV253Format V253_FORMATS[] = {
    {1, "UNSIGNED PCM", 8, SimV253Coding::UnsignedPcm, "\x80"sv, "\x20\xe0"sv},
    {128, "8-BIT LINEAR", 8, SimV253Coding::UnsignedPcm, "\x80"sv, "\x20\xe0"sv},
    {129, "IMA ADPCM", 4, SimV253Coding::ImaAdpcm, "\x08"sv, "\x77\xff"sv},
    {130, "UNSIGNED PCM", 8, SimV253Coding::UnsignedPcm, "\x80"sv, "\x20\xe0"sv},
    {131, "ULAW", 8, SimV253Coding::MuLaw, "\xff"sv, "\x80\x00"sv},
    {132, "ALAW", 8, SimV253Coding::ALaw, "\xd5"sv, "\xaa\x2a"sv},
    {140, "2 Bit ADPCM", 2, SimV253Coding::RockwellAdpcm, "\x22"sv, "\x5f"sv},
    {141, "4 Bit ADPCM", 4, SimV253Coding::RockwellAdpcm, "\x08"sv, "\x77\xff"sv},
};

// G.711 mu-law: sign, 3-bit segment and 4-bit step of the biased magnitude,
// all bits inverted.
uint8_t MuLaw(int16_t sample) {
    int v = sample;
    int sign = v < 0 ? 0x80 : 0;
    int mag = std::min(v < 0 ? -v : v, 32635) + 0x84;
    int seg = 0;
    for (int m = mag >> 8; m > 0 && seg < 7; m >>= 1)
        ++seg;
    int step = (mag >> (seg + 3)) & 0x0f;
    return static_cast<uint8_t>(~(sign | (seg << 4) | step));
}

// G.711 A-law: sign (set for positive), segment and step of the 13-bit
// magnitude, even bits inverted.
uint8_t ALaw(int16_t sample) {
    int v = sample >> 3;
    int sign = v >= 0 ? 0x80 : 0;
    int mag = std::min(v >= 0 ? v : -v - 1, 4095);
    int seg = 0;
    for (int m = mag >> 5; m > 0 && seg < 7; m >>= 1)
        ++seg;
    int step = seg == 0 ? (mag >> 1) & 0x0f : (mag >> seg) & 0x0f;
    return static_cast<uint8_t>((sign | (seg << 4) | step) ^ 0x55);
}

// IMA ADPCM's step sizes and index changes (the IMA recommendation's tables).
constexpr std::array<int16_t, 89> IMA_STEP = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 8> IMA_INDEX = {-1, -1, -1, -1, 2, 4, 6, 8};

} // namespace

std::span<const SimV253Format> SimV253Catalogue() {
    return V253_FORMATS;
}

const SimV253Format* SimV253Find(int cml) {
    for (const SimV253Format& f : V253_FORMATS)
        if (f.cml == cml) return &f;
    return nullptr;
}

bool SimV253Encode(SimV253Coding coding, std::span<const int16_t> samples,
                   std::vector<uint8_t>& out) {
    switch (coding) {
    case SimV253Coding::UnsignedPcm:
        for (int16_t s : samples)
            out.push_back(static_cast<uint8_t>((s >> 8) + 128));
        return true;
    case SimV253Coding::MuLaw:
        for (int16_t s : samples)
            out.push_back(MuLaw(s));
        return true;
    case SimV253Coding::ALaw:
        for (int16_t s : samples)
            out.push_back(ALaw(s));
        return true;
    case SimV253Coding::ImaAdpcm: {
        int predicted = 0, index = 0;
        uint8_t byte = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            int step = IMA_STEP[static_cast<size_t>(index)];
            int diff = samples[i] - predicted;
            int code = diff < 0 ? 8 : 0;
            if (diff < 0) diff = -diff;
            // Three magnitude bits, and the decoder's own reconstruction.
            int delta = step >> 3;
            for (int bit = 4; bit > 0; bit >>= 1) {
                if (diff >= step) {
                    code |= bit;
                    diff -= step;
                    delta += step;
                }
                step >>= 1;
            }
            predicted += (code & 8) ? -delta : delta;
            predicted = std::clamp(predicted, -32768, 32767);
            index = std::clamp(index + IMA_INDEX[static_cast<size_t>(code & 7)], 0, 88);
            if (i % 2 == 0)
                byte = static_cast<uint8_t>(code);
            else
                out.push_back(static_cast<uint8_t>(byte | (code << 4)));
        }
        if (samples.size() % 2) out.push_back(byte);
        return true;
    }
    case SimV253Coding::RockwellAdpcm:
        return false;
    }
    return false;
}
