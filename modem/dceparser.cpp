// The reading thread's byte parser; see dceparser.h. State: the parser object
// alone, owned by one thread.
#include "modem/dceparser.h"

#include <cstring>

#include "modem/modem_state.h"
#include "modem/wire.h"

namespace {
constexpr uint8_t kDle = wire::DLE; // the data byte of a doubled DLE
}

std::optional<DceOut> DceParser::Next(uint16_t mode) {
    const bool lineMode =
        mode == READER_LINE || mode == READER_AWAITCONNECT || mode == READER_AWAITVCON;
    if (!lineMode && mode != READER_DATA) {
        fed = {};
        return std::nullopt;
    }
    while (!fed.empty()) {
        std::optional<DceOut> out;
        if (lineMode) {
            const uint8_t b = fed.front();
            fed = fed.subspan(1);
            out = LineByte(b, mode);
        } else {
            out = DataBytes();
        }
        if (out) return out;
    }
    return std::nullopt;
}

void DceParser::Reset() {
    fed = {};
    lineLength = 0;
    dlePending = false;
}

// One byte in a line mode. CR, LF, XON and XOFF are acted on whatever the DLE
// pending flag says; the flag is consulted for DLE and the other bytes.
std::optional<DceOut> DceParser::LineByte(uint8_t b, uint16_t mode) {
    if (b == wire::LF) {
        if (lineLength == 0) return std::nullopt;
        line[lineLength] = '\0';
        DceOut out{DceOutKind::Line, std::span<const uint8_t>(line, lineLength)};
        const char* text = out.Text();
        if (mode == READER_AWAITCONNECT && std::strcmp(text, "CONNECT") == 0) {
            // The bytes behind this LF are voice data already.
            out.mode = READER_DATA;
            dlePending = false;
        } else if (mode == READER_AWAITVCON && std::strcmp(text, "VCON") == 0) {
            out.mode = READER_LINE;
        }
        lineLength = 0;
        return out;
    }
    // A modem may send XON or XOFF at any point (an XON after the end of
    // voice data, say): flow control, never a character of a line.
    if (b == wire::CR || b == wire::XON || b == wire::XOFF) return std::nullopt;
    if (b == wire::DLE && !dlePending) {
        dlePending = true;
        return std::nullopt;
    }
    if (b == wire::DLE) {
        dlePending = false; // DLE DLE: one 0x10 in the line
    } else if (dlePending) {
        // A shielded code; the partial line before it is dropped.
        lineLength = 0;
        dlePending = false;
        code = b;
        return DceOut{DceOutKind::Code, std::span<const uint8_t>(&code, 1)};
    }
    if (lineLength + 1 < READER_LINE_SIZE) line[lineLength++] = b;
    return std::nullopt;
}

// Fed bytes in READER_DATA, at least one. A run of plain data bytes is one
// output.
std::optional<DceOut> DceParser::DataBytes() {
    const uint8_t b = fed.front();
    if (dlePending) {
        fed = fed.subspan(1);
        dlePending = false;
        if (b == wire::DLE) return DceOut{DceOutKind::Data, std::span<const uint8_t>(&kDle, 1)};
        if (b == wire::ETX) {
            lineLength = 0;
            return DceOut{DceOutKind::DataEnd, {}, READER_AWAITVCON};
        }
        code = b;
        return DceOut{DceOutKind::Code, std::span<const uint8_t>(&code, 1)};
    }
    if (b == wire::DLE) {
        fed = fed.subspan(1);
        dlePending = true;
        return std::nullopt;
    }
    const void* dle = std::memchr(fed.data(), wire::DLE, fed.size());
    const size_t run =
        dle ? static_cast<size_t>(static_cast<const uint8_t*>(dle) - fed.data()) : fed.size();
    DceOut out{DceOutKind::Data, fed.first(run)};
    fed = fed.subspan(run);
    return out;
}

bool ToneMarks::Pass(uint8_t code) {
    if (code == wire::TONE_START) {
        inTone = true;
        reported = 0;
        return false;
    }
    if (code == wire::TONE_END || code == wire::TONE_END_DEL) {
        Reset();
        return false;
    }
    if (!inTone) return true;
    if (code == reported) return false;
    reported = code;
    return true;
}
