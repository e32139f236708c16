// Voice files (M<n>.ZVD, greetings): the modem family's 16-byte voice file
// header, and the 32-byte `.rmd` container of mgetty's pvftools, which the
// tests and tools use to hand the same codes to those programs.
//
// Voice file header, 16 bytes:
//   0  "ZyXEL"
//   5  0x02          header version
//   6  4 zero bytes
//   10 method - 1    16-bit little-endian (0 CELP, 1 2-bit, 2 3-bit, 3 4-bit;
//                    bit 0x04 marks data with resync marks; 29 the newer
//                    3-bit method 30)
//   12 4 zero bytes
// then the packed codes.
//
// Pure functions over byte buffers: no state, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr size_t ZVD_HEADER_SIZE = 16;
inline constexpr size_t RMD_HEADER_SIZE = 32;

// Results of ZvdParseHeader().
inline constexpr int ZVD_OK = 0;
inline constexpr int ZVD_NO_HEADER = 1;      // no "ZyXEL" magic: raw codes
inline constexpr int ZVD_TRUNCATED = 2;      // starts like a header but is shorter than 16 bytes
inline constexpr int ZVD_BAD_VERSION = 3;    // "ZyXEL" followed by something other than 0x02
inline constexpr int ZVD_UNKNOWN_METHOD = 4; // header parsed, method field not known
inline constexpr int ZVD_BAD_ARGUMENT = 5;   // a method that cannot be written

struct ZvdHeader {
    int method = 0;      // `AT+VSM` method: 1, 2, 3, 4 or 30; 0 when unknown
    unsigned raw = 0;    // the 16-bit method field as stored
    bool resync = false; // the 0x04 flag: the data carries resync marks
};

// The header with `field` as its method field, as stored: `AT+VSM` method
// minus 1 whatever the method (a recording stores what it asked the modem
// for).
std::array<uint8_t, ZVD_HEADER_SIZE> ZvdHeaderWithField(uint16_t field);

// Builds the header for `method` (1, 2, 3, 4 or 30). Returns ZVD_OK or
// ZVD_BAD_ARGUMENT (then `out` holds zeros).
int ZvdBuildHeader(int method, std::array<uint8_t, ZVD_HEADER_SIZE>& out);

// Reads the header at the start of `data`. Returns ZVD_OK (header filled in,
// codes start at offset 16), ZVD_NO_HEADER (data is raw codes from offset 0),
// ZVD_TRUNCATED, ZVD_BAD_VERSION, or ZVD_UNKNOWN_METHOD (header.raw holds the
// field, header.method is 0).
int ZvdParseHeader(std::span<const uint8_t> data, ZvdHeader& header);

// Text for a ZvdParseHeader()/ZvdBuildHeader() result.
const char* ZvdResultText(int result);

// Short name of a method: "CELP", "2-bit ADPCM", "3-bit ADPCM",
// "3-bit ADPCM (3840 B/s variant)", "4-bit ADPCM" or "unknown".
const char* ZvdMethodName(int method);

// Builds pvftools' `.rmd` header for `bits`-bit codes of the given modem type
// ("ZyXEL 1496" or "ZyXEL 2864"; cut to 16 bytes): "RMD1", the type NUL-padded
// to 16 bytes, compression (= bits) and sample rate as 16-bit big-endian,
// bits per sample, 7 zero bytes.
std::array<uint8_t, RMD_HEADER_SIZE> RmdBuildHeader(int bits, int rate = 9600,
                                                    const std::string& modem = "ZyXEL 2864");
