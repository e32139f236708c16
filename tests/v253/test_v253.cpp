// The V.253 family's voice formats: what a modem's AT+VSM=? answer offers
// KESTO, which format a script's method gets, the WAV header of a recording,
// and the G.711 codings against the standard's own values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "voice/g711.h"
#include "voice/v253.h"
#include "voice/wav.h"

namespace {

using C = G711Coding;

struct VsmCase {
    const char* line;
    bool methodLine;   // a method line of a V.253 answer at all
    int id;            // -1: not a format KESTO can store
    C coding;
};

TEST(V253Formats, AnswerLinesOfRealModems) {
    const VsmCase cases[] = {
        // Conexant / Rockwell style
        {"128,\"8-BIT LINEAR\",(7200,8000,11025)", true, 128, C::Linear8},
        {"129,\"16-BIT LINEAR\",(7200,8000,11025)", true, -1, C::Linear8},
        {"130,\"8-BIT ALAW\",(8000)", true, 130, C::ALaw},
        {"131,\"8-BIT ULAW\",(8000)", true, 131, C::MuLaw},
        {"132,\"IMA ADPCM\",(7200,8000,11025)", true, -1, C::Linear8},
        // V.253's own form, with the bits, timing and rates as fields
        {"0,\"SIGNED PCM\",8,0,(8000),(0),(0)", true, -1, C::Linear8},
        {"1,\"UNSIGNED PCM\",8,0,(8000),(0),(0)", true, 1, C::Linear8},
        {"+VSM: 4,\"G711U\",8,0,8000,0,0", true, 4, C::MuLaw},
        {"5,\"G711A\",8,0,8000,0,0", true, 5, C::ALaw},
        {"140,\"ULAW\",8,0,(7200-11025),(0),(0)", true, 140, C::MuLaw},
        {"2,\"UNSIGNED PCM\",16,0,(8000),(0),(0)", true, -1, C::Linear8}, // 16 bits
        {"141,\"ULAW\",8,0,(11025),(0),(0)", true, -1, C::MuLaw},         // no 8000/s
        // not method lines: the ZyXEL family's answer, results, junk
        {"1,2,3,30,4", false, -1, C::Linear8},
        {"OK", false, -1, C::Linear8},
        {"ERROR", false, -1, C::Linear8},
        {"x,\"ULAW\"", false, -1, C::Linear8},
        {"", false, -1, C::Linear8},
    };
    for (const VsmCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(IsVsmMethodLine(c.line), c.methodLine);
        std::optional<V253Format> f = ParseVsmLine(c.line);
        ASSERT_EQ(f.has_value(), c.id >= 0);
        if (!f) continue;
        EXPECT_EQ(f->id, static_cast<unsigned>(c.id));
        EXPECT_EQ(f->coding, c.coding);
    }
}

TEST(V253Formats, AMethodAsksForAQualityAndGetsTheNearest) {
    const V253Format lin{128, "8-BIT LINEAR", C::Linear8};
    const V253Format alaw{130, "8-BIT ALAW", C::ALaw};
    const V253Format ulaw{131, "8-BIT ULAW", C::MuLaw};
    struct Case {
        unsigned method;
        std::vector<V253Format> offered;
        unsigned want;
    };
    const Case cases[] = {
        {4, {lin, alaw, ulaw}, 131}, {0, {lin, alaw, ulaw}, 131}, {3, {lin, alaw, ulaw}, 130},
        {30, {lin, ulaw, alaw}, 130}, {2, {ulaw, alaw, lin}, 128}, {1, {ulaw, lin}, 128},
        {4, {lin, alaw}, 130},        {1, {alaw, ulaw}, 130},      {3, {lin, ulaw}, 131}, // tie: better
        {4, {lin}, 128},
    };
    for (const Case& c : cases) {
        std::optional<V253Format> f = ChooseV253Format(c.method, c.offered);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->id, c.want) << "method " << c.method;
    }
    EXPECT_FALSE(ChooseV253Format(4, {}).has_value());
}

TEST(V253Formats, TheRecordingsWavHeaderSaysWhatItHolds) {
    for (C coding : {C::Linear8, C::MuLaw, C::ALaw}) {
        const auto h = V253WavHeader(coding, 16000);
        EXPECT_EQ(V253WavCoding(h), coding);
        // A player's reading: the sizes and the format.
        std::vector<uint8_t> file(h.begin(), h.end());
        file.resize(file.size() + 16000, G711Silence(coding));
        EXPECT_EQ(file[20] | file[21] << 8, G711WavTag(coding));
        EXPECT_EQ(file[4] | file[5] << 8 | file[6] << 16, 16000 + 36);
        EXPECT_EQ(file[40] | file[41] << 8, 16000);
        if (coding == C::Linear8) {
            WavFormat fmt;
            std::span<const uint8_t> data;
            ASSERT_EQ(WavParse(file, fmt, data), WAV_OK);
            EXPECT_EQ(fmt.rate, 8000u);
            EXPECT_EQ(data.size(), 16000u);
        }
    }
    auto other = V253WavHeader(C::MuLaw, 0);
    other[24] = 0x40; // 8000 -> another rate
    EXPECT_FALSE(V253WavCoding(other).has_value());
    EXPECT_FALSE(V253WavCoding(std::vector<uint8_t>(43, 0)).has_value());
}

TEST(G711, KnownValuesAndRoundTrips) {
    // Values of the standard's tables: silence, the extremes.
    EXPECT_EQ(G711Encode(C::MuLaw, 0), 0xFF);
    EXPECT_EQ(G711Encode(C::ALaw, 0), 0xD5);
    EXPECT_EQ(G711Encode(C::Linear8, 0), 0x80);
    EXPECT_EQ(G711Encode(C::MuLaw, 32767), 0x80);
    EXPECT_EQ(G711Encode(C::MuLaw, -32768), 0x00);
    EXPECT_EQ(G711Encode(C::ALaw, 32767), 0xAA);
    EXPECT_EQ(G711Encode(C::ALaw, -32768), 0x2A);
    EXPECT_EQ(G711Decode(C::MuLaw, 0x80), 32124);
    EXPECT_EQ(G711Decode(C::ALaw, 0xAA), 32256);
    // Every code decodes to a value that encodes to the same code.
    for (C coding : {C::MuLaw, C::ALaw, C::Linear8})
        for (int b = 0; b < 256; ++b) {
            // mu-law's two zeros (0x7F, 0xFF) both decode to 0
            const int16_t v = G711Decode(coding, static_cast<uint8_t>(b));
            const uint8_t back = G711Encode(coding, v);
            if (coding == C::MuLaw && v == 0) continue;
            EXPECT_EQ(back, b) << static_cast<int>(coding) << " code " << b;
        }
    // The error of a sine stays within the coding's step (companding: a few
    // per cent of the value).
    for (C coding : {C::MuLaw, C::ALaw}) {
        double worst = 0;
        for (int i = 0; i < 8000; ++i) {
            const auto x = static_cast<int16_t>(20000 * std::sin(i * 0.05));
            const int16_t y = G711Decode(coding, G711Encode(coding, x));
            const double err = std::abs(x - y) / (std::abs(x) + 64.0);
            worst = std::max(worst, err);
        }
        EXPECT_LT(worst, 0.07) << static_cast<int>(coding);
    }
}

TEST(V253Formats, VoiceLinesOfTheFamily) {
    EXPECT_EQ(V253VoiceLine(0), 0u);  // on hook
    EXPECT_EQ(V253VoiceLine(2), 1u);  // the telephone line
    EXPECT_EQ(V253VoiceLine(16), 4u); // the speaker
    EXPECT_EQ(V253VoiceLine(7), 7u);
}

} // namespace
