// The reading thread's byte parser: what the modem sends, taken in the
// reader's mode (modem_state.h), becomes response lines, shielded codes,
// voice data, the end of voice data, and the mode changes that "CONNECT",
// DLE ETX and "VCON" bring.
//
// In the line modes XON and XOFF are passed over like CR: flow control is
// never part of a line, and a DLE before one stays pending. In voice data
// they are data.
//
// Pure: no I/O and no shared state. Its one owner (the reading thread, or a
// test) feeds it the bytes of each read and takes the outputs one by one;
// the partial line and a pending DLE survive from one read to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Lines of at most 79 characters (and the NUL); the rest of a longer line
// is dropped.
inline constexpr size_t READER_LINE_SIZE = 80;

enum class DceOutKind : uint8_t {
    Line,    // a complete, non-empty response line
    Code,    // a shielded code (DLE and one byte), other than DLE ETX
    Data,    // voice data bytes, their shielding removed
    DataEnd, // DLE ETX: the end of the voice data
};

struct DceOut {
    DceOutKind kind;
    // Line: the text, NUL-terminated (`bytes` without the NUL). Data: the
    // bytes. Code: the one code byte. DataEnd: empty. Valid until the next
    // call of the parser.
    std::span<const uint8_t> bytes;
    // When not 0 the reader's mode becomes this value, before the line (if
    // any) is posted: READER_DATA on "CONNECT" in READER_AWAITCONNECT,
    // READER_LINE on "VCON" in READER_AWAITVCON, READER_AWAITVCON on DLE ETX.
    uint16_t mode = 0;

    const char* Text() const { return reinterpret_cast<const char*>(bytes.data()); }
};

// The touch-tone marks of a V.253 modem (wire.h) among the shielded codes:
// the marks themselves are no codes for the script, and a modem may report
// the digit more than once while the tone lasts (Intel's chipsets: "one or
// more" between the marks), which is still one key. Pure, like the parser;
// the reading thread owns one.
class ToneMarks {
  public:
    // True when `code` is a code for the script: not a mark, and not the
    // digit of the tone in progress reported again.
    bool Pass(uint8_t code);
    // No tone in progress (after a halt, or at the end of the voice data,
    // after which a lost end mark must not swallow the next key).
    void Reset() { inTone = false, reported = 0; }

  private:
    bool inTone = false;  // a start mark came, its end not yet
    uint8_t reported = 0; // the code already passed during this tone; 0 none
};

class DceParser {
  public:
    // Hands over the bytes of one read. They must stay unchanged until
    // Next() has returned nothing; bytes not yet taken are replaced.
    void Feed(std::span<const uint8_t> bytes) { fed = bytes; }

    // Takes fed bytes in `mode` until one of them gives an output, and
    // returns it; nothing when the fed bytes are used up. The caller applies
    // the output's mode change before it calls again, since each call takes
    // the mode anew: a change made by one byte applies to the next byte. In a
    // mode that reads nothing (READER_STOP, 0) the fed bytes are passed over.
    std::optional<DceOut> Next(uint16_t mode);

    // Forgets the pending DLE, the partial line and any fed bytes (the
    // reader does so after each halt).
    void Reset();

    // Characters in the partial line; whether a DLE is pending.
    size_t LineLength() const { return lineLength; }
    bool DlePending() const { return dlePending; }

  private:
    std::optional<DceOut> LineByte(uint8_t b, uint16_t mode);
    std::optional<DceOut> DataBytes();

    std::span<const uint8_t> fed;        // the rest of the read being handled
    uint8_t line[READER_LINE_SIZE] = {}; // the line being assembled
    size_t lineLength = 0;
    bool dlePending = false; // the last byte was a DLE that opens a shielded code
    uint8_t code = 0;        // the byte of the last Code output
};
