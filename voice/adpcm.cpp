// The voice modem family's ADPCM codec (see adpcm.h). No process-wide state:
// everything a stream needs lives in its AdpcmState, owned by the caller.
#include "voice/adpcm.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// Step multipliers in Q14 (0x4000 = 1.0), indexed by the code's magnitude.
// Small magnitudes shrink the step, large ones grow it.
constexpr int32_t MULT2[2] = {0x3800, 0x5600};
constexpr int32_t MULT3[4] = {0x399A, 0x3A9F, 0x4D14, 0x6607};
constexpr int32_t MULT4[8] = {0x3556, 0x3556, 0x399A, 0x3A9F, 0x4200, 0x4D14, 0x6607, 0x6607};

constexpr int32_t STEP_MIN = 5;    // the step never falls below this (and starts here)
constexpr int32_t STEP_RESYNC = 4; // a 4-bit code 0 sets the step to this before decoding

// Guards against hostile or corrupt data. Real streams, and everything our
// encoder produces, stay far inside these (the predictor tracks 14-bit
// samples, so a step beyond 2^14 already overshoots the whole range); they
// only keep a run of maximal codes from overflowing the arithmetic.
constexpr int32_t STEP_MAX = 1 << 16;
constexpr int32_t PRED_LIMIT = 1 << 20;

const int32_t* Multipliers(int bits) {
    switch (bits) {
    case 2:
        return MULT2;
    case 3:
        return MULT3;
    default:
        return MULT4;
    }
}

bool GoodBits(int bits) {
    return bits >= 2 && bits <= 4;
}

// One decoder step for sign (+1/-1) and magnitude `mag`; returns the sample.
inline int16_t Step(AdpcmState& st, int32_t sign, uint32_t mag) {
    // A slight leak towards zero (4093/4096, rounded), as mgetty's pvftools
    // decode; they are the reference this codec is checked against.
    int32_t a = static_cast<int32_t>((static_cast<int64_t>(st.a) * 4093 + 2048) >> 12);
    // Flooring shift of a possibly negative value, as the modem does.
    a += (sign * static_cast<int32_t>(2 * mag + 1) * st.d) >> 1;
    if (st.d & 1) a += 1; // odd steps round up whatever the sign
    a = std::clamp(a, -PRED_LIMIT, PRED_LIMIT);
    st.a = a;

    int32_t d = (st.d * Multipliers(st.bits)[mag] + 0x2000) >> 14;
    st.d = std::clamp(d, STEP_MIN, STEP_MAX);

    int32_t s = a * 4; // 14-bit scale to 16 bits; clipped only here
    return static_cast<int16_t>(std::clamp(s, -32768, 32767));
}

} // namespace

int AdpcmInit(AdpcmState& st, int bits) {
    st = AdpcmState{};
    if (!GoodBits(bits)) return ADPCM_ERR_BITS;
    st.bits = bits;
    return ADPCM_OK;
}

int AdpcmBitsForMethod(int method) {
    return method >= 2 && method <= 4 ? method : 0;
}

int AdpcmBytesPerSecond(int method) {
    switch (method) {
    case 1:
        return 1200;
    case 2:
        return 2400;
    case 3:
        return 3600;
    case 30:
        return 3840;
    case 4:
        return 4800;
    default:
        return 0;
    }
}

size_t AdpcmSamplesInBytes(int bits, size_t bytes) {
    if (!GoodBits(bits)) return 0;
    return bytes / static_cast<size_t>(bits) * 8 + (bytes % static_cast<size_t>(bits)) * 8 / bits;
}

size_t AdpcmBytesForSamples(int bits, size_t samples) {
    if (!GoodBits(bits)) return 0;
    return samples / 8 * static_cast<size_t>(bits) + ((samples % 8) * bits + 7) / 8;
}

int16_t AdpcmDecodeCode(AdpcmState& st, unsigned code) {
    if (!GoodBits(st.bits)) return 0;
    const unsigned bits = static_cast<unsigned>(st.bits);
    code &= (1u << bits) - 1;
    // A 4-bit code 0 restarts the step before it is decoded. Encoders never
    // send it: they send 8, a negative zero, instead.
    if (bits == 4 && code == 0) st.d = STEP_RESYNC;
    const unsigned signbit = 1u << (bits - 1);
    return Step(st, (code & signbit) ? -1 : 1, code & (signbit - 1));
}

unsigned AdpcmEncodeSample(AdpcmState& st, int16_t sample) {
    // The decoder can only move to one of 2^bits levels around the leaked
    // prediction; pick the code whose level lies nearest the sample (on the
    // unclipped 16-bit scale, so that a prediction beyond full scale is pulled
    // back rather than left to drift). This is the plain "subtract the step
    // while the rest exceeds it" quantiser with its rounding, leak and
    // odd-step bias taken into account, which gains about a decibel.
    if (!GoodBits(st.bits)) return 0;
    const unsigned bits = static_cast<unsigned>(st.bits);
    const unsigned signbit = 1u << (bits - 1);
    const int32_t base =
        static_cast<int32_t>((static_cast<int64_t>(st.a) * 4093 + 2048) >> 12) + (st.d & 1);
    const int32_t target = sample;
    unsigned best = signbit; // negative zero: always allowed
    int32_t besterr = INT32_MAX;
    for (unsigned code = 0; code < (1u << bits); ++code) {
        if (bits == 4 && code == 0) continue; // the step-restart code is never sent
        const int32_t sign = (code & signbit) ? -1 : 1;
        const int32_t mag = static_cast<int32_t>(code & (signbit - 1));
        const int32_t level = base + ((sign * (2 * mag + 1) * st.d) >> 1);
        const int32_t err = std::abs(level * 4 - target);
        if (err < besterr) {
            besterr = err;
            best = code;
        }
    }
    AdpcmDecodeCode(st, best);
    return best;
}

size_t AdpcmDecodeChunk(AdpcmState& st, std::span<const uint8_t> in, std::vector<int16_t>& out) {
    if (!GoodBits(st.bits)) return 0;
    const int bits = st.bits;
    const uint32_t mask = (1u << bits) - 1;
    const size_t before = out.size();
    uint32_t acc = st.acc;
    int nacc = st.nacc;
    for (uint8_t byte : in) {
        acc = (acc << 8) | byte;
        nacc += 8;
        while (nacc >= bits) {
            nacc -= bits;
            out.push_back(AdpcmDecodeCode(st, (acc >> nacc) & mask));
        }
        acc &= (1u << nacc) - 1;
    }
    st.acc = acc;
    st.nacc = nacc;
    return out.size() - before;
}

size_t AdpcmEncodeChunk(AdpcmState& st, std::span<const int16_t> in, std::vector<uint8_t>& out) {
    if (!GoodBits(st.bits)) return 0;
    const int bits = st.bits;
    const size_t before = out.size();
    uint32_t acc = st.acc;
    int nacc = st.nacc;
    for (int16_t s : in) {
        acc = (acc << bits) | AdpcmEncodeSample(st, s);
        nacc += bits;
        if (nacc >= 8) {
            nacc -= 8;
            out.push_back(static_cast<uint8_t>(acc >> nacc));
            acc &= (1u << nacc) - 1;
        }
    }
    st.acc = acc;
    st.nacc = nacc;
    return out.size() - before;
}

size_t AdpcmEncodeFlush(AdpcmState& st, std::vector<uint8_t>& out) {
    if (st.nacc <= 0 || st.nacc >= 8) return 0;
    out.push_back(static_cast<uint8_t>(st.acc << (8 - st.nacc)));
    st.acc = 0;
    st.nacc = 0;
    return 1;
}

int AdpcmDecode(int bits, std::span<const uint8_t> in, std::vector<int16_t>& out) {
    out.clear();
    AdpcmState st;
    if (AdpcmInit(st, bits) != ADPCM_OK) return ADPCM_ERR_BITS;
    out.reserve(AdpcmSamplesInBytes(bits, in.size()));
    AdpcmDecodeChunk(st, in, out);
    return ADPCM_OK;
}

int AdpcmEncode(int bits, std::span<const int16_t> in, std::vector<uint8_t>& out) {
    out.clear();
    AdpcmState st;
    if (AdpcmInit(st, bits) != ADPCM_OK) return ADPCM_ERR_BITS;
    out.reserve(AdpcmBytesForSamples(bits, in.size()));
    AdpcmEncodeChunk(st, in, out);
    AdpcmEncodeFlush(st, out);
    return ADPCM_OK;
}

int AdpcmPackCodes(int bits, std::span<const uint8_t> codes, std::vector<uint8_t>& out) {
    out.clear();
    if (!GoodBits(bits)) return ADPCM_ERR_BITS;
    out.reserve(AdpcmBytesForSamples(bits, codes.size()));
    const uint32_t mask = (1u << bits) - 1;
    uint32_t acc = 0;
    int nacc = 0;
    for (uint8_t c : codes) {
        acc = (acc << bits) | (c & mask);
        nacc += bits;
        if (nacc >= 8) {
            nacc -= 8;
            out.push_back(static_cast<uint8_t>(acc >> nacc));
            acc &= (1u << nacc) - 1;
        }
    }
    if (nacc > 0) out.push_back(static_cast<uint8_t>(acc << (8 - nacc)));
    return ADPCM_OK;
}

int AdpcmUnpackCodes(int bits, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    out.clear();
    if (!GoodBits(bits)) return ADPCM_ERR_BITS;
    out.reserve(AdpcmSamplesInBytes(bits, in.size()));
    const uint32_t mask = (1u << bits) - 1;
    uint32_t acc = 0;
    int nacc = 0;
    for (uint8_t byte : in) {
        acc = (acc << 8) | byte;
        nacc += 8;
        while (nacc >= bits) {
            nacc -= bits;
            out.push_back(static_cast<uint8_t>((acc >> nacc) & mask));
        }
        acc &= (1u << nacc) - 1;
    }
    return ADPCM_OK;
}
