// The voice modem family's 2-, 3- and 4-bit ADPCM at 9600 samples per second:
// encoder, decoder and the bit packing of the codes.
//
// The codes travel as one continuous bit stream, most significant bit first,
// so a 3-bit code may straddle two bytes; the last byte is padded with zero
// bits. Decoder and encoder keep the same predictor state (the predicted value
// `a` on a 14-bit scale and the step `d`), so that an encoder knows exactly
// what the far end will hear.
//
// An AdpcmState belongs to whoever streams through it (one per direction and
// per file or call); the functions here keep no other state and may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr int ADPCM_RATE = 9600; // samples per second of every method here

// Results.
inline constexpr int ADPCM_OK = 0;
inline constexpr int ADPCM_ERR_BITS = 1; // bits per code not 2, 3 or 4

// Streaming state of one encoder or decoder. Initialise with AdpcmInit().
struct AdpcmState {
    int bits = 4;     // bits per code: 2, 3 or 4
    int32_t a = 0;    // predicted value, 14-bit scale (the sample is a << 2)
    int32_t d = 5;    // step size
    uint32_t acc = 0; // bits carried between chunks, right-aligned
    int nacc = 0;     // how many bits of `acc` are pending (always < 8 + bits)
};

// Resets `st` for a stream of `bits`-bit codes. Returns ADPCM_OK or
// ADPCM_ERR_BITS (then `st` is left for 4 bits).
int AdpcmInit(AdpcmState& st, int bits);

// Bits per code of an `AT+VSM` compression method: 2, 3, 4 for methods 2, 3, 4;
// 0 for anything this codec cannot handle (1 CELP, 30 the newer 3-bit layout).
int AdpcmBitsForMethod(int method);

// Data rate in bytes per second of an `AT+VSM` method (1 CELP 1200, 2 2400,
// 3 3600, 30 3840, 4 4800); 0 for an unknown method.
int AdpcmBytesPerSecond(int method);

// Number of samples in `bytes` bytes of `bits`-bit codes (padding bits that
// do not make up a whole code are not counted). 0 for bad `bits`.
size_t AdpcmSamplesInBytes(int bits, size_t bytes);

// Number of bytes that `samples` samples of `bits`-bit codes occupy, the last
// byte padded. 0 for bad `bits`.
size_t AdpcmBytesForSamples(int bits, size_t samples);

// Decodes one code (0 .. 2^bits - 1, higher bits ignored) and returns the
// 16-bit sample. Updates st.a and st.d only. Returns 0 and changes nothing
// if st.bits is not 2, 3 or 4.
int16_t AdpcmDecodeCode(AdpcmState& st, unsigned code);

// Encodes one 16-bit sample: returns its code and updates st.a and st.d as
// the decoder will. Returns 0 and changes nothing if st.bits is not 2, 3 or 4.
unsigned AdpcmEncodeSample(AdpcmState& st, int16_t sample);

// Decodes the next chunk of a packed stream, appending the samples to `out`.
// Bits of a code cut by the chunk's end are kept in `st` for the next chunk.
// Returns the number of samples appended.
size_t AdpcmDecodeChunk(AdpcmState& st, std::span<const uint8_t> in, std::vector<int16_t>& out);

// Encodes the next chunk of samples, appending every completed byte to `out`;
// bits of an unfinished byte wait in `st`. Returns the number of bytes
// appended.
size_t AdpcmEncodeChunk(AdpcmState& st, std::span<const int16_t> in, std::vector<uint8_t>& out);

// Ends an encoded stream: appends the unfinished byte, padded with zero bits,
// if there is one. Returns the number of bytes appended (0 or 1).
size_t AdpcmEncodeFlush(AdpcmState& st, std::vector<uint8_t>& out);

// Whole-buffer forms: decode `in` (fresh state) into `out`, or encode `in`
// (fresh state, last byte padded) into `out`. `out` is replaced. Return
// ADPCM_OK or ADPCM_ERR_BITS.
int AdpcmDecode(int bits, std::span<const uint8_t> in, std::vector<int16_t>& out);
int AdpcmEncode(int bits, std::span<const int16_t> in, std::vector<uint8_t>& out);

// Packs codes (each 0 .. 2^bits - 1) into the bit stream, or unpacks a bit
// stream into codes (whole codes only), replacing `out`. For tests and tools
// that look at the codes themselves. Return ADPCM_OK or ADPCM_ERR_BITS.
int AdpcmPackCodes(int bits, std::span<const uint8_t> codes, std::vector<uint8_t>& out);
int AdpcmUnpackCodes(int bits, std::span<const uint8_t> in, std::vector<uint8_t>& out);
