// The reading thread's byte parser alone, without a port: one table of byte
// sequences (whole, or split across reads, with the reset that follows a halt
// between them) and the outputs and mode they must give, run in each mode it
// names. The thread that drives it is tested through a pseudo-terminal in
// test_reader.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "modem/dceparser.h"
#include "modem/modem_state.h"

namespace {

const std::string DLE = "\x10";
const std::string ETX = "\x03";
const std::string XON = "\x11";
const std::string XOFF = "\x13";
const std::string HALT = "<halt>"; // a chunk: the reader halts and resumes

// An output in readable form: "L:text", "C:x", "D:bytes" (adjacent data
// outputs joined), "E" (the end of the data). A mode change follows as
// "->N".
using Outs = std::vector<std::string>;

struct ParserCase {
    const char* name;
    std::vector<uint16_t> modes;     // start modes the case runs in
    std::vector<std::string> chunks; // each one read on its own, or HALT
    Outs outs;
    uint16_t endMode = 0; // 0: the start mode
};

constexpr uint16_t L = READER_LINE, C = READER_AWAITCONNECT, V = READER_AWAITVCON, D = READER_DATA;
const std::vector<uint16_t> LINE_MODES = {L, C, V};

std::string Line(const std::string& s) {
    return "L:" + s;
}
std::string Code(const std::string& s) {
    return "C:" + s;
}
std::string Data(const std::string& s) {
    return "D:" + s;
}
std::string To(const std::string& out, uint16_t mode) {
    return out + "->" + std::to_string(mode);
}
const std::string End = To("E", V);

std::string Bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(0x20 + i % 90); // never 0x10
    return s;
}

std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", c);
            out += hex;
        }
    }
    return out;
}

const std::vector<ParserCase> kCases = {
    // Lines and codes, the same in every line mode.
    {"OK line", LINE_MODES, {"OK\r\n"}, {Line("OK")}},
    {"empty line gives nothing", LINE_MODES, {"\r\n", "\n\n\r"}, {}},
    {"code drops the partial line", LINE_MODES, {"AB" + DLE + "5CD\r\n"}, {Code("5"), Line("CD")}},
    {"DLE DLE is one 0x10 in the line",
     LINE_MODES,
     {"A" + DLE + DLE + "B\r\n"},
     {Line("A\x10"
           "B")}},
    {"DLE LF ends the line, DLE stays pending",
     LINE_MODES,
     {"AB" + DLE + "\n\r\n7"},
     {Line("AB"), Code("7")}},
    {"DLE LF on an empty line", LINE_MODES, {DLE + "\n\r5"}, {Code("5")}},
    {"CR leaves DLE pending", LINE_MODES, {DLE + "\r" + DLE + "X\n"}, {Line("\x10X")}},
    {"DLE ETX in a line mode is a code", {L}, {DLE + ETX}, {Code(ETX)}},
    {"100 characters give 79",
     LINE_MODES,
     {std::string(100, 'x') + "\r\n"},
     {Line(std::string(79, 'x'))}},
    {"79 characters pass whole",
     LINE_MODES,
     {std::string(79, 'y') + "\n"},
     {Line(std::string(79, 'y'))}},
    {"NUL and other control bytes are characters",
     LINE_MODES,
     {std::string("A\0\x01\x7f\xff", 5) + "\n"},
     {Line(std::string("A\0\x01\x7f\xff", 5))}},
    {"a line split over reads", LINE_MODES, {"RI", "NG", "\r", "\n"}, {Line("RING")}},
    // Split cases.
    {"DLE at the end of a read, code at the start of the next",
     LINE_MODES,
     {"AB" + DLE, "5\r\n"},
     {Code("5")}},
    {"a halt between DLE and its code clears it",
     LINE_MODES,
     {"AB" + DLE, HALT, "5\r\n"},
     {Line("5")}},
    {"a halt drops the partial line", LINE_MODES, {"ABC", HALT, "D\r\n"}, {Line("D")}},
    // The mode words.
    {"CONNECT is an ordinary line in READER_LINE",
     {L},
     {"CONNECT\r\n\x41\x42\r\n"},
     {Line("CONNECT"), Line("AB")}},
    {"CONNECT with more is an ordinary line",
     {C},
     {"CONNECT 9600\r\n", "CONNECTED\r\n", "connect\r\n"},
     {Line("CONNECT 9600"), Line("CONNECTED"), Line("connect")}},
    {"VCON outside READER_AWAITVCON changes nothing", {L, C}, {"VCON\r\n"}, {Line("VCON")}},
    {"VCON ends READER_AWAITVCON, other lines do not",
     {V},
     {"OK\r\n", " VCON\r\n", "VCON\r\n"},
     {Line("OK"), Line(" VCON"), To(Line("VCON"), L)},
     L},
    {"CONNECT and voice bytes in one read",
     {C},
     {"CONNECT\r\n\x01\x02" + DLE + DLE + "\x03" + DLE + ETX + "VCON\r\n"},
     {To(Line("CONNECT"), D), Data("\x01\x02\x10\x03"), End, To(Line("VCON"), L)},
     L},
    {"a refused AT+VRX keeps waiting for CONNECT",
     {C},
     {"ERROR\r\n", "CONNECT\r\n", "\x05\x06"},
     {Line("ERROR"), To(Line("CONNECT"), D), Data("\x05\x06")},
     D},
    {"a pending DLE is cleared by CONNECT",
     {C},
     {"CONNECT" + DLE + "\r\n5" + DLE + ETX},
     {To(Line("CONNECT"), D), Data("5"), End},
     V},
    // Voice data.
    {"data, DLE DLE, code, DLE ETX, VCON",
     {D},
     {"\x12" + DLE + DLE + "\x34" + DLE + "5" + DLE + ETX + "VCON\r\n"},
     {Data("\x12\x10\x34"), Code("5"), End, To(Line("VCON"), L)},
     L},
    {"CR LF are data in READER_DATA", {D}, {"\r\n" + DLE + ETX}, {Data("\r\n"), End}, V},
    {"data DLE split over reads",
     {D},
     {"\x01" + DLE, DLE + "\x02" + DLE, ETX},
     {Data("\x01\x10\x02"), End},
     V},
    {"data code split over reads",
     {D},
     {"\x01" + DLE, "#\x02" + DLE + ETX},
     {Data("\x01"), Code("#"), Data("\x02"), End},
     V},
    {"a halt between DLE and its code in data",
     {D},
     {"\x01" + DLE, HALT, "5" + DLE + ETX},
     {Data("\x01"
           "5"),
      End},
     V},
    {"bytes after DLE ETX are lines",
     {D},
     {DLE + ETX + "AB" + DLE + "1\r\nCD\r\n"},
     {End, Code("1"), Line("CD")},
     V},
    {"2500 data bytes, then DLE ETX",
     {D},
     {Bytes(2500).substr(0, 1234), Bytes(2500).substr(1234), DLE + ETX},
     {Data(Bytes(2500)), End},
     V},
    // Flow control: the modem's XON and XOFF never enter a line, and a DLE
    // before one stays pending; in voice data they are data.
    {"XON and XOFF are never part of a line",
     LINE_MODES,
     {XON + "O" + XOFF + "K\r\n", "\r\n" + XON + "\r\n" + XOFF + "\n"},
     {Line("OK")}},
    {"a code across an XON", LINE_MODES, {"AB" + DLE + XON, "5\r\n"}, {Code("5")}},
    {"an XON after DLE ETX leaves VCON whole",
     {D},
     {"\x01" + DLE + ETX + XON + "\r\nVCON\r\n" + XON + "OK\r\n"},
     {Data("\x01"), End, To(Line("VCON"), L), Line("OK")},
     L},
    {"XON and XOFF are data in READER_DATA",
     {D},
     {XON + XOFF + DLE + XON + DLE + ETX},
     {Data(XON + XOFF), Code(XON), End},
     V},
    // Other modes read nothing.
    {"READER_STOP passes bytes over", {READER_STOP, 0}, {"OK\r\n", DLE + "5"}, {}},
};

// Runs one case in `mode`; the outputs in the table's form, the end mode in
// `mode`.
Outs Feed(const ParserCase& c, uint16_t& mode) {
    DceParser parser;
    Outs outs;
    for (const std::string& chunk : c.chunks) {
        if (chunk == HALT) {
            parser.Reset();
            continue;
        }
        parser.Feed(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
        while (std::optional<DceOut> out = parser.Next(mode)) {
            std::string bytes(out->Text(), out->bytes.size());
            std::string text;
            switch (out->kind) {
            case DceOutKind::Line:
                EXPECT_EQ(out->Text()[bytes.size()], '\0') << "line without its NUL";
                text = Line(bytes);
                break;
            case DceOutKind::Code:
                text = Code(bytes);
                break;
            case DceOutKind::Data:
                if (!outs.empty() && outs.back().starts_with("D:")) {
                    outs.back() += bytes;
                    continue;
                }
                text = Data(bytes);
                break;
            case DceOutKind::DataEnd:
                text = "E";
                break;
            }
            if (out->mode != 0) {
                text = To(text, out->mode);
                mode = out->mode;
            }
            outs.push_back(text);
        }
    }
    return outs;
}

} // namespace

TEST(DceParser, Table) {
    for (const ParserCase& c : kCases) {
        for (uint16_t start : c.modes) {
            SCOPED_TRACE(std::string(c.name) + " (mode " + std::to_string(start) + ")");
            uint16_t mode = start;
            Outs got = Feed(c, mode);
            std::string gotText, wantText;
            for (const std::string& s : got)
                gotText += Printable(s) + " | ";
            for (const std::string& s : c.outs)
                wantText += Printable(s) + " | ";
            EXPECT_EQ(gotText, wantText);
            EXPECT_EQ(mode, c.endMode ? c.endMode : start);
        }
    }
}

// The touch-tone marks of V.253 modems: each row a stream of shielded codes
// and the codes that reach the script.
TEST(ToneMarks, MarksDroppedAndOneKeyATone) {
    struct Case {
        const char* name;
        std::string codes;
        std::string passed;
    };
    const Case cases[] = {
        {"no marks (playback of a ZyXEL-like modem)", "12#", "12#"},
        {"V.253's start and end", "/5~", "5"},
        {"end as DEL (Intel, Silicon Labs)", "/5\177", "5"},
        {"digit repeated while the tone lasts", "/55\177/5\177", "55"},
        {"playback: digit, then the end", "5\1775\177", "55"},
        {"two keys in one tone frame pass", "/56~", "56"},
        {"other codes between tones", "/1~s/1~q", "1s1q"},
        {"an end without a start", "~7\1777", "77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToneMarks m;
        std::string passed;
        for (char code : c.codes)
            if (m.Pass(static_cast<uint8_t>(code))) passed += code;
        EXPECT_EQ(passed, c.passed);
    }
    // A tone whose end was lost (the reception ended first) does not
    // swallow the next press of the same key once reset.
    ToneMarks m;
    EXPECT_FALSE(m.Pass('/'));
    EXPECT_TRUE(m.Pass('9'));
    m.Reset();
    EXPECT_TRUE(m.Pass('9'));
}
