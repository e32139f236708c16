// G.711 and 8-bit linear PCM; see g711.h. No state.
#include "voice/g711.h"

#include <algorithm>

namespace {

// mu-law: a bias of 132 makes every segment start at a power of two; input
// beyond 32635 would overflow the biased value.
constexpr int MULAW_BIAS = 0x84;
constexpr int MULAW_CLIP = 32635;

// Example: 1000 becomes 1132 with the bias; its top bit 0x400 gives exponent 3, the next four bits
// give mantissa 1, and the inverted 0x31 is 0xCE. MuLawDecode turns that into 988.
uint8_t MuLawEncode(int16_t s) {
    int v = s;
    const int sign = v < 0 ? 0x80 : 0;
    // Negated as int, so -32768 becomes 32768 without overflow.
    if (v < 0) v = -v;
    v = std::min(v, MULAW_CLIP) + MULAW_BIAS;
    int exponent = 7;
    for (int mask = 0x4000; (v & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    const int mantissa = (v >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

int16_t MuLawDecode(uint8_t b) {
    const int u = static_cast<uint8_t>(~b);
    const int exponent = (u >> 4) & 0x07;
    const int mantissa = u & 0x0F;
    // Shifts the mantissa back with the bias still in it, then takes the bias off; this undoes the
    // encoder's order.
    const int v = (((mantissa << 3) + MULAW_BIAS) << exponent) - MULAW_BIAS;
    return static_cast<int16_t>((u & 0x80) != 0 ? -v : v);
}

// A-law on the 13-bit scale of the standard; even bits inverted (0x55).
uint8_t ALawEncode(int16_t s) {
    int v = s >> 3;
    int mask = 0xD5; // sign bit set for positive values
    if (v < 0) {
        mask = 0x55;
        // One's complement folds -1 to 0 and -4096 to 4095, so both signs cover 0..4095.
        v = -v - 1;
    }
    int segment = 0;
    // Segment ends run 31, 63, 127 and so on. Sample 1000 gives v = 125, segment 2, low bits 15,
    // and 0x2F ^ 0xD5 = 0xFA.
    for (int end = 0x1F; segment < 8 && v > end; end = (end << 1) | 1)
        ++segment;
    if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int a = segment << 4;
    // Segments 0 and 1 share the same step of 2, hence the common shift.
    a |= segment < 2 ? (v >> 1) & 0x0F : (v >> segment) & 0x0F;
    return static_cast<uint8_t>(a ^ mask);
}

// Adds half a step to land mid-interval; from segment 1 up, 0x108 also restores the leading bit.
// 0xFA gives (240 + 264) << 1 = 1008.
int16_t ALawDecode(uint8_t b) {
    const int a = b ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    // A set sign bit means positive here, the reverse of mu-law.
    return static_cast<int16_t>((a & 0x80) != 0 ? t : -t);
}

} // namespace

// Format tags of a WAV header; 1 is plain PCM.
uint16_t G711WavTag(G711Coding coding) {
    switch (coding) {
    case G711Coding::MuLaw:
        return 7;
    case G711Coding::ALaw:
        return 6;
    default:
        return 1;
    }
}

int16_t G711Decode(G711Coding coding, uint8_t byte) {
    switch (coding) {
    case G711Coding::MuLaw:
        return MuLawDecode(byte);
    case G711Coding::ALaw:
        return ALawDecode(byte);
    default:
        // Unsigned bytes with 128 as zero: 0 gives -32768, 255 gives 32512.
        return static_cast<int16_t>((int{byte} - 128) * 256);
    }
}

uint8_t G711Encode(G711Coding coding, int16_t sample) {
    switch (coding) {
    case G711Coding::MuLaw:
        return MuLawEncode(sample);
    case G711Coding::ALaw:
        return ALawEncode(sample);
    // 32767 would round up to 256, hence the clamp.
    default:
        // Rounded to the nearest step, kept inside 0..255.
        return static_cast<uint8_t>(std::clamp((int{sample} + 32768 + 128) >> 8, 0, 255));
    }
}

void G711DecodeBuffer(G711Coding coding, std::span<const uint8_t> in, std::vector<int16_t>& out) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = G711Decode(coding, in[i]);
}

void G711EncodeBuffer(G711Coding coding, std::span<const int16_t> in, std::vector<uint8_t>& out) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = G711Encode(coding, in[i]);
}

uint8_t G711Silence(G711Coding coding) {
    // Gives 0xFF for mu-law, 0xD5 for A-law and 0x80 for linear, so a buffer filled with zero
    // bytes is not silence.
    return G711Encode(coding, 0);
}
