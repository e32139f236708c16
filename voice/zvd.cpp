// Voice file and `.rmd` headers (see zvd.h). No state.
#include "voice/zvd.h"

#include <algorithm>
#include <cstring>

namespace {

// Builds and reads the 16-byte voice file header and builds the 32-byte `.rmd` one.
// ZvdBuildHeader() checks the method and leaves the byte layout to ZvdHeaderWithField(), which
// takes any field value. ZvdParseHeader() reverses that layout and also accepts the resync flag,
// which ZvdBuildHeader() never sets.
constexpr char MAGIC[5] = {'Z', 'y', 'X', 'E', 'L'};
constexpr uint8_t VERSION = 0x02;
constexpr size_t METHOD_OFFSET = 10;
constexpr unsigned RESYNC_FLAG = 0x04;
constexpr unsigned METHOD30_FIELD = 29; // method 30 minus 1

} // namespace

std::array<uint8_t, ZVD_HEADER_SIZE> ZvdHeaderWithField(uint16_t field) {
    std::array<uint8_t, ZVD_HEADER_SIZE> out{};
    // MAGIC has no terminating NUL, so sizeof gives 5 and the copy ends just before the version
    // byte.
    std::memcpy(out.data(), MAGIC, sizeof MAGIC);
    out[5] = VERSION;
    out[METHOD_OFFSET] = static_cast<uint8_t>(field & 0xFF);
    out[METHOD_OFFSET + 1] = static_cast<uint8_t>(field >> 8);
    return out;
}

int ZvdBuildHeader(int method, std::array<uint8_t, ZVD_HEADER_SIZE>& out) {
    out.fill(0);
    if (!(method >= 1 && method <= 4) && method != 30) return ZVD_BAD_ARGUMENT;
    out = ZvdHeaderWithField(static_cast<uint16_t>(method - 1));
    return ZVD_OK;
}

int ZvdParseHeader(std::span<const uint8_t> data, ZvdHeader& header) {
    header = ZvdHeader{};
    // Compares only the bytes present, so "Zy" alone counts as a truncated header, while short
    // data that differs is raw codes. Empty input has no header.
    const size_t n = std::min(data.size(), sizeof MAGIC);
    if (n == 0 || std::memcmp(data.data(), MAGIC, n) != 0) return ZVD_NO_HEADER;
    if (data.size() < ZVD_HEADER_SIZE) return ZVD_TRUNCATED;
    if (data[5] != VERSION) return ZVD_BAD_VERSION;
    const unsigned field = data[METHOD_OFFSET] | (unsigned{data[METHOD_OFFSET + 1]} << 8);
    // Stored before the method is decided, so the caller still has the field when the method is
    // unknown.
    header.raw = field;
    // Must come before the mask test: 29 is 0x1D, whose bits 0x18 lie outside the mask, so it
    // would be rejected there.
    if (field == METHOD30_FIELD) {
        header.method = 30;
    } else if ((field & ~(RESYNC_FLAG | 3u)) == 0) {
        // Field 6, for example, gives 2 + 1 = method 3 with resync set.
        header.method = static_cast<int>(field & 3u) + 1;
        header.resync = (field & RESYNC_FLAG) != 0;
    } else {
        return ZVD_UNKNOWN_METHOD;
    }
    return ZVD_OK;
}

const char* ZvdResultText(int result) {
    switch (result) {
    case ZVD_OK:
        return "voice file header";
    case ZVD_NO_HEADER:
        return "no voice file header";
    case ZVD_TRUNCATED:
        return "voice file header cut short";
    case ZVD_BAD_VERSION:
        return "unknown voice file header version";
    case ZVD_UNKNOWN_METHOD:
        return "unknown compression method in voice file header";
    case ZVD_BAD_ARGUMENT:
        return "compression method cannot be written";
    default:
        return "unknown result";
    }
}

const char* ZvdMethodName(int method) {
    switch (method) {
    case 1:
        return "CELP";
    case 2:
        return "2-bit ADPCM";
    case 3:
        return "3-bit ADPCM";
    case 30:
        return "3-bit ADPCM (3840 B/s variant)";
    case 4:
        return "4-bit ADPCM";
    default:
        return "unknown";
    }
}

std::array<uint8_t, RMD_HEADER_SIZE> RmdBuildHeader(int bits, int rate, const std::string& modem) {
    std::array<uint8_t, RMD_HEADER_SIZE> h{};
    std::memcpy(h.data(), "RMD1", 4);
    // A name of 16 bytes or more fills the field and leaves no NUL.
    std::memcpy(h.data() + 4, modem.data(), std::min<size_t>(modem.size(), 16));
    h[20] = static_cast<uint8_t>((bits >> 8) & 0xFF);
    h[21] = static_cast<uint8_t>(bits & 0xFF);
    // High byte first: 9600 is 0x2580, stored as 0x25, 0x80.
    h[22] = static_cast<uint8_t>((rate >> 8) & 0xFF);
    h[23] = static_cast<uint8_t>(rate & 0xFF);
    h[24] = static_cast<uint8_t>(bits);
    return h;
}
