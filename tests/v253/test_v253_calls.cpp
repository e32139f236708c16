// Whole calls on both modem families through the simulated modem, with the
// real window (offscreen), the real control and reading threads and the real
// Regina: the family found out by itself, the example RING.CMD (greeting,
// recording, touch tone, busy tone, the owner's PIN and the messages heard
// and deleted), recordings byte-exact to what the simulator sent in each of
// the formats, caller ID in the script and beside the message, and a V.253
// modem that offers nothing KESTO can store.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/winmsg.h"
#include "engine/control.h"
#include "harness.h"
#include "modem/callerid.h"
#include "voice/adpcm.h"
#include "voice/g711.h"
#include "voice/msgcallerid.h"
#include "voice/v253.h"
#include "voice/wav.h"

namespace fs = std::filesystem;

namespace {

// Random voice bytes with many 0x10 (shielded on the line), a DLE ETX and a
// DLE '5' among them, none equal to `silence` at either end.
std::string VoiceData(size_t n, char silence) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = rng();
        d[i] = static_cast<char>(r % 7 == 0 ? 0x10 : (r >> 8) & 0xFF);
    }
    d[n / 2] = 0x10;
    d[n / 2 + 1] = 0x03;
    d[n / 3] = 0x10;
    d[n / 3 + 1] = '5';
    if (d.front() == silence) d.front() = 0x10;
    if (d.back() == silence) d.back() = 0x10;
    return d;
}

std::string ZvdHeader(uint16_t method) {
    std::string hd("ZyXEL\x02\0\0\0\0\0\0\0\0\0\0", 16);
    hd[10] = static_cast<char>(method - 1);
    return hd;
}

bool Sent(const std::string& transcript, const std::string& command) {
    for (const std::string& c : HostCommands(transcript))
        if (c == command) return true;
    return false;
}

std::string Family() {
    std::lock_guard lock(modemIdLock);
    return pszModemFamily;
}

HarnessOptions V253(const std::string& ini = "Modem=V253\n") {
    HarnessOptions opt;
    opt.simFamily = SimFamily::V253;
    opt.simId = ""; // the family's own identification
    opt.ini = ini;
    return opt;
}

TEST(Families, AutoTellsThemApartByTheirAnswers) {
    for (SimFamily family : {SimFamily::V253, SimFamily::ZyXEL}) {
        const bool v253 = family == SimFamily::V253;
        SCOPED_TRACE(v253 ? "V.253" : "ZyXEL");
        HarnessOptions opt;
        opt.simFamily = family;
        opt.ini = "Modem=Auto\n";
        Harness h(opt);
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0) << h.Transcript();
        EXPECT_EQ(Family(), v253 ? "V.253" : "ZyXEL");
        ASSERT_TRUE(h.Close());
        const std::string t = h.Transcript();
        EXPECT_TRUE(Sent(t, "AT+VSM=?\\r")) << t;
        // Caller ID on and no answer by the modem itself on V.253; the ZyXEL
        // goes on as it always did.
        EXPECT_EQ(Sent(t, "AT+VCID=1\\r"), v253) << t;
        EXPECT_EQ(Sent(t, "ATS0=0\\r"), v253) << t;
        EXPECT_EQ(Sent(t, "ATS0=1\\r"), !v253) << t;
        EXPECT_EQ(h.Log(), "");
    }
}

// Records with `method` through a script; the file must be the WAV header of
// the expected coding followed by exactly the bytes the simulator sent.
TEST(V253Recording, TheWavFileHoldsExactlyWhatTheModemSent) {
    struct Case {
        unsigned method;
        G711Coding coding;
        const char* vsm; // the format command KESTO sends
        char silence;
    };
    const Case cases[] = {
        {4, G711Coding::MuLaw, "AT+VSM=131,8000\\r", '\xff'},
        {3, G711Coding::ALaw, "AT+VSM=132,8000\\r", '\xd5'},
        {2, G711Coding::Linear8, "AT+VSM=1,8000\\r", '\x80'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        HarnessOptions opt = V253();
        opt.ringCmd = "f = KSOpenRecFile()\ncall KSStartRec " + std::to_string(c.method) +
                      "\ncode = KSWaitDLECode()\ncall KSEndRec\ncall KSCloseRecFile\n"
                      "call lineout 'out.txt', f code\ncall lineout 'out.txt'\nexit 0\n";
        Harness h(opt);
        const std::string data = VoiceData(20000, c.silence);
        WriteFile(h.Dir() + "/said.raw", data);
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0) << h.Transcript();
        ASSERT_EQ(h.Sim().Do("set silence 0"), "ok");
        size_t mark = h.Mark();
        ASSERT_EQ(h.Sim().Do("ring"), "ok");
        ASSERT_EQ(h.Sim().Do("await AT+VRX"), "ok");
        ASSERT_EQ(h.Sim().Do("say " + h.Dir() + "/said.raw"), "ok");
        ASSERT_EQ(h.Sim().Do("key 7"), "ok");
        ASSERT_GE(h.WaitMessage(UPDLIST, nullptr, mark, 20000), 0) << h.Transcript();
        EXPECT_EQ(ReadFile(h.Dir() + "/out.txt"), "M1.WAV 7\n");
        const std::string t = h.Transcript();
        EXPECT_TRUE(Sent(t, c.vsm)) << t;
        EXPECT_TRUE(Sent(t, "ATA\\r")) << t;
        const std::string file = ReadFile(h.Dir() + "/M1.WAV");
        ASSERT_GE(file.size(), V253_WAV_HEADER_SIZE + data.size());
        const std::string body = file.substr(V253_WAV_HEADER_SIZE);
        const auto header = V253WavHeader(c.coding, static_cast<uint32_t>(body.size()));
        EXPECT_EQ(file.substr(0, V253_WAV_HEADER_SIZE), std::string(header.begin(), header.end()));
        const SimStats st = h.Sim().Stats();
        EXPECT_EQ(st.receiveLostBytes, 0u);
        EXPECT_EQ(body.size(), st.voiceBytesSent);
        const size_t start = body.find_first_not_of(c.silence);
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(body.compare(start, data.size(), data), 0);
        EXPECT_EQ(body.find_first_not_of(c.silence, start + data.size()), std::string::npos);
        EXPECT_EQ(h.Log(), "");
    }
}

void InstallExample(const std::string& dir) {
    for (const char* f : {"RING.CMD", "GREETING.ZVD", "BEEP.ZVD"})
        fs::copy_file(std::string(KESTO_EXAMPLES_DIR) + "/" + f, dir + "/" + f,
                      fs::copy_options::overwrite_existing);
}

// The example script on either family: a caller with caller ID leaves a
// message and hangs up (busy tone); the owner presses * during the greeting,
// the PIN, skips the new message with # and deletes the old one with 7.
TEST(Example, BothFamiliesWithCallerId) {
    for (SimFamily family : {SimFamily::ZyXEL, SimFamily::V253}) {
        const bool v253 = family == SimFamily::V253;
        SCOPED_TRACE(v253 ? "V.253" : "ZyXEL");
        HarnessOptions opt;
        opt.simFamily = family;
        opt.ini = v253 ? "Modem=V253\n" : "";
        opt.rings = 2; // the caller ID comes between the first rings
        Harness h(opt);
        InstallExample(h.Dir());
        const char silence = v253 ? '\xff' : '\x08';
        const std::string ext = v253 ? ".WAV" : ".ZVD";
        const size_t rate = v253 ? 8000 : 4800;
        WriteFile(h.Dir() + "/M5.ZVD", ZvdHeader(4) + VoiceData(38400, '\x08'));
        WriteFile(h.Dir() + "/M5.CID", "NUMBER=555\n");
        const std::string said = VoiceData(rate * 8 + 1, silence);
        WriteFile(h.Dir() + "/said.raw", said);
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0) << h.Transcript();

        size_t mark = h.Mark();
        ASSERT_EQ(h.Sim().Do("ring from 0401234567 at 12-24 18:30"), "ok");
        ASSERT_EQ(h.Sim().Do("await AT+VRX"), "ok") << h.Transcript();
        ASSERT_EQ(h.Sim().Do("say " + h.Dir() + "/said.raw"), "ok");
        ASSERT_EQ(h.Sim().Do("hangup"), "ok");
        ASSERT_EQ(h.Sim().Do("busy"), "ok");
        int end = h.WaitMessage(UPDLIST, nullptr, mark, 30000);
        ASSERT_GE(end, 0) << h.Log() << h.Transcript();
        const std::string name = "M1" + ext;
        EXPECT_EQ(LastEvent(h), "Message " + name + ": 8 s, ended by busy tone") << h.Log();
        const std::string file = ReadFile(h.Dir() + "/" + name);
        EXPECT_NE(file.find(said), std::string::npos);
        CallerId cid;
        ASSERT_TRUE(ReadMessageCallerId(h.Dir(), name, cid));
        EXPECT_EQ(cid.number, "0401234567");
        EXPECT_EQ(cid.date, "12-24");
        EXPECT_EQ(cid.time, "18:30");
        bool announced = false;
        for (const Posted& p : h.Messages())
            announced = announced || p.text.starts_with("Call from 0401234567 answered at");
        EXPECT_TRUE(announced);

        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(end)), 0);
        mark = h.Mark();
        ASSERT_EQ(h.Sim().Do("await onhook"), "ok");
        ASSERT_EQ(h.Sim().Do("ring"), "ok");
        ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok"); // the greeting
        ASSERT_EQ(h.Sim().Do("key *"), "ok");
        ASSERT_EQ(h.Sim().Do("await AT+VRX"), "ok"); // listening for the PIN
        ASSERT_EQ(h.Sim().Do("key 1234"), "ok");
        ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok"); // M1
        ASSERT_EQ(h.Sim().Do("wait 1"), "ok");
        ASSERT_EQ(h.Sim().Do("key #"), "ok");
        ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok"); // M5
        ASSERT_EQ(h.Sim().Do("wait 1"), "ok");
        ASSERT_EQ(h.Sim().Do("key 7"), "ok");
        end = h.WaitMessage(UPDLIST, nullptr, mark, 30000);
        ASSERT_GE(end, 0) << h.Log();
        EXPECT_EQ(LastEvent(h), "Messages heard: 2, deleted: 1") << h.Log();
        EXPECT_TRUE(fs::exists(h.Dir() + "/" + name));
        EXPECT_FALSE(fs::exists(h.Dir() + "/M5.ZVD"));
        EXPECT_FALSE(fs::exists(h.Dir() + "/M5.CID"));
        EXPECT_TRUE(fs::exists(h.Dir() + "/M1.CID"));
        // The new message went back to the line as it was recorded.
        EXPECT_NE(ReadFile(h.Dir() + "/played.raw").find(said.substr(0, 64)), std::string::npos);
        EXPECT_EQ(h.Log(), "");
    }
}

// Silence detection reaches the script alike on both families: DLE s after
// 7 s of silence from the start of a recording, DLE q after 7 s of quiet
// that follows the caller's sound, and nothing before (a V.253 modem left at
// its own default would report silence after 5 s).
TEST(Families, SilenceDetectionAsOnTheZyxel) {
    struct Call {
        const char* scenario; // the caller, after the recording has started
        const char* code;     // the first code the script gets
    };
    const Call calls[] = {
        {"silence 6\nkey 5", "5"},
        {"silence 8.5", "s"},
        {"say said.raw\nsilence 8.5", "q"},
    };
    for (SimFamily family : {SimFamily::ZyXEL, SimFamily::V253}) {
        const bool v253 = family == SimFamily::V253;
        SCOPED_TRACE(v253 ? "V.253" : "ZyXEL");
        HarnessOptions opt = v253 ? V253() : HarnessOptions{};
        opt.ringCmd = "f = KSOpenRecFile()\ncall KSStartRec 4\nc = KSWaitDLECode()\n"
                      "call KSEndRec\ncall KSCloseRecFile\ncall lineout 'out.txt', c\n"
                      "call lineout 'out.txt'\nexit 0\n";
        Harness h(opt);
        WriteFile(h.Dir() + "/said.raw", VoiceData(8000, v253 ? '\xff' : '\x08'));
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0) << h.Transcript();
        std::string want;
        for (const Call& c : calls) {
            SCOPED_TRACE(c.scenario);
            const size_t mark = h.Mark();
            ASSERT_EQ(h.Sim().Do("ring"), "ok");
            ASSERT_EQ(h.Sim().Do("await AT+VRX"), "ok") << h.Transcript();
            std::istringstream lines(c.scenario);
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("say ")) line = "say " + h.Dir() + "/" + line.substr(4);
                ASSERT_EQ(h.Sim().Do(line), "ok");
            }
            ASSERT_GE(h.WaitMessage(UPDLIST, nullptr, mark, 20000), 0) << h.Transcript();
            ASSERT_EQ(h.Sim().Do("await onhook"), "ok");
            want += std::string(c.code) + "\n";
            EXPECT_EQ(ReadFile(h.Dir() + "/out.txt"), want);
        }
        EXPECT_EQ(Sent(h.Transcript(), "AT+VSD=128,70\\r"), v253);
        EXPECT_EQ(h.Log(), "");
    }
}

// A V.253 modem that frames each touch tone with marks (DLE / at its start
// during reception, the digit repeated while it lasts, DLE ~ or DLE DEL at
// its end, as Intel's and Silicon Labs' chipsets do): each key reaches the
// script once, in playback and in recording, and the recording holds
// exactly the caller's sound around the tone, no mark among it.
TEST(V253, ToneMarksLeaveOneKeyAndTheRecordingExact) {
    for (const char* end : {"tilde", "del"}) {
        SCOPED_TRACE(end);
        HarnessOptions opt = V253();
        opt.ringCmd = "r = KSPlayFile('GREETING.ZVD')\nf = KSOpenRecFile()\n"
                      "call KSStartRec 4\ncodes = ''\nc = ''\n"
                      "do until c == '#' | c == '>' | c == '!'\n"
                      "  c = KSWaitDLECode()\n  codes = codes || c\nend\n"
                      "call KSEndRec\ncall KSCloseRecFile\n"
                      "call lineout 'out.txt', r codes\ncall lineout 'out.txt'\nexit 0\n";
        Harness h(opt);
        fs::copy_file(std::string(KESTO_EXAMPLES_DIR) + "/GREETING.ZVD", h.Dir() + "/GREETING.ZVD");
        const std::string part1 = VoiceData(8000, '\xff'), part2 = VoiceData(8001, '\xff');
        WriteFile(h.Dir() + "/part1.raw", part1);
        WriteFile(h.Dir() + "/part2.raw", part2);
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0) << h.Transcript();
        ASSERT_EQ(h.Sim().Do(std::string("set tonemarks ") + end), "ok");
        ASSERT_EQ(h.Sim().Do("set silence 0"), "ok");
        const size_t mark = h.Mark();
        ASSERT_EQ(h.Sim().Do("ring"), "ok");
        ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok");
        ASSERT_EQ(h.Sim().Do("key 5"), "ok");
        ASSERT_EQ(h.Sim().Do("await AT+VRX"), "ok") << h.Transcript();
        ASSERT_EQ(h.Sim().Do("say " + h.Dir() + "/part1.raw"), "ok");
        ASSERT_EQ(h.Sim().Do("key 7"), "ok"); // its marks come during part2
        ASSERT_EQ(h.Sim().Do("say " + h.Dir() + "/part2.raw"), "ok");
        ASSERT_EQ(h.Sim().Do("key #"), "ok");
        ASSERT_GE(h.WaitMessage(UPDLIST, nullptr, mark, 20000), 0) << h.Transcript();
        EXPECT_EQ(ReadFile(h.Dir() + "/out.txt"), "5 7#\n") << h.Log() << h.Transcript();
        const std::string t = h.Transcript();
        EXPECT_NE(t.find(std::string("code \"") + (end[0] == 't' ? "~" : "\\x7f") + "\""),
                  std::string::npos)
            << t;
        const std::string body = ReadFile(h.Dir() + "/M1.WAV").substr(V253_WAV_HEADER_SIZE);
        EXPECT_EQ(body.size(), h.Sim().Stats().voiceBytesSent);
        const size_t at1 = body.find(part1);
        ASSERT_NE(at1, std::string::npos);
        const size_t at2 = body.find(part2, at1 + part1.size());
        ASSERT_NE(at2, std::string::npos);
        std::string rest = body.substr(0, at1) +
                           body.substr(at1 + part1.size(), at2 - at1 - part1.size()) +
                           body.substr(at2 + part2.size());
        EXPECT_EQ(rest.find_first_not_of('\xff'), std::string::npos);
        EXPECT_EQ(h.Log(), "");
    }
}

// A WAV file played on the ZyXEL family reaches the caller as sound: each
// format KESTO reads is converted to the modem's 4-bit ADPCM (method 4), so
// that what the modem played decodes to the file's tone. A WAV file that
// cannot be read is refused on both families, and nothing is played.
TEST(ZyxelPlayback, WavFilesAreConvertedNotSentRaw) {
    constexpr double PI = 3.14159265358979323846;
    auto tone = [&](uint32_t rate, double seconds) {
        std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<int16_t>(8000 * std::sin(2 * PI * 440 * i / rate));
        return s;
    };
    auto g711Wav = [&](G711Coding coding) {
        std::vector<uint8_t> bytes;
        G711EncodeBuffer(coding, tone(8000, 1), bytes);
        const auto h = V253WavHeader(coding, static_cast<uint32_t>(bytes.size()));
        return std::string(h.begin(), h.end()) + std::string(bytes.begin(), bytes.end());
    };
    struct Case {
        const char* name;
        std::string file; // empty: a 16-bit PCM file at 11025/s
    };
    const Case cases[] = {
        {"8-bit PCM", g711Wav(G711Coding::Linear8)},
        {"mu-law", g711Wav(G711Coding::MuLaw)},
        {"A-law", g711Wav(G711Coding::ALaw)},
        {"16-bit PCM, 11025/s", ""},
    };
    HarnessOptions opt;
    opt.ringCmd =
        "call lineout 'out.txt', KSPlayFile('SOUND.WAV')\ncall lineout 'out.txt'\nexit 0\n";
    // The call is over once the script has written its line.
    auto played = [](Harness& h) {
        EXPECT_EQ(h.Sim().Do("ring"), "ok");
        EXPECT_EQ(h.Sim().Do("await answer"), "ok");
        EXPECT_EQ(h.Sim().Do("await onhook"), "ok");
        return h.WaitUntil([&] { return fs::exists(h.Dir() + "/out.txt"); }, 20000);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(opt);
        const std::string wav = h.Dir() + "/SOUND.WAV";
        if (c.file.empty())
            ASSERT_EQ(WavWriteFile(wav, tone(11025, 1), 11025), WAV_OK);
        else
            WriteFile(wav, c.file);
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0) << h.Transcript();
        ASSERT_TRUE(played(h)) << h.Transcript();
        EXPECT_EQ(ReadFile(h.Dir() + "/out.txt"), " \n") << h.Log();
        EXPECT_TRUE(Sent(h.Transcript(), "AT+VSM=4\\r")) << h.Transcript();
        // What the modem played, decoded, is the tone: past the encoder's
        // first steps its difference from a 440 Hz sine of the best phase
        // is small against the tone itself.
        const std::string sent = ReadFile(h.Dir() + "/played.raw");
        std::vector<int16_t> heard;
        ASSERT_EQ(AdpcmDecode(4,
                              std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()),
                              heard),
                  ADPCM_OK);
        ASSERT_GE(heard.size(), 9000u);
        double sinPart = 0, cosPart = 0, power = 0;
        const size_t from = 960, to = 9000;
        for (size_t i = from; i < to; ++i) {
            sinPart += heard[i] * std::sin(2 * PI * 440 * i / 9600);
            cosPart += heard[i] * std::cos(2 * PI * 440 * i / 9600);
            power += static_cast<double>(heard[i]) * heard[i];
        }
        const double n = to - from;
        const double tonePower = 2 * (sinPart * sinPart + cosPart * cosPart) / (n * n);
        EXPECT_GT(tonePower, 0.8 * power / n);           // most of the sound is the tone
        EXPECT_GT(tonePower, 0.5 * 8000.0 * 8000.0 / 2); // at about its level
        EXPECT_EQ(h.Log(), "");
    }
    // A WAV file KESTO cannot read, on either family: refused with message
    // 2, which fails the script function as for a file that cannot be
    // opened; nothing played.
    for (SimFamily family : {SimFamily::ZyXEL, SimFamily::V253}) {
        SCOPED_TRACE(family == SimFamily::V253 ? "V.253" : "ZyXEL");
        HarnessOptions bad = family == SimFamily::V253 ? V253() : HarnessOptions{};
        bad.ringCmd = opt.ringCmd;
        Harness h(bad);
        WriteFile(h.Dir() + "/SOUND.WAV", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + "garbage");
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0) << h.Transcript();
        ASSERT_EQ(h.Sim().Do("ring"), "ok");
        ASSERT_EQ(h.Sim().Do("await answer"), "ok");
        ASSERT_EQ(h.Sim().Do("await onhook"), "ok");
        ASSERT_TRUE(h.Close());
        EXPECT_FALSE(fs::exists(h.Dir() + "/out.txt"));
        EXPECT_FALSE(Sent(h.Transcript(), "AT+VTX\\r")) << h.Transcript();
        EXPECT_NE(h.Log().find("KST0002: Error 22 opening voice file SOUND.WAV."),
                  std::string::npos)
            << h.Log() << h.Transcript();
    }
}

// A V.253 modem whose formats KESTO cannot store: reported once, and its
// calls ring unanswered while KESTO keeps waiting.
TEST(V253, NoStorableFormatLeavesCallsUnanswered) {
    HarnessOptions opt = V253();
    opt.ringCmd = "call lineout 'out.txt', 'answered'\nexit 0\n";
    Harness h(opt);
    ASSERT_EQ(h.Sim().Do("set formats 129,140,141"), "ok");
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0) << h.Transcript();
    ASSERT_EQ(h.Sim().Do("ring 4"), "ok");
    ASSERT_EQ(h.Sim().Do("await idle"), "ok");
    ASSERT_TRUE(h.WaitUntil([&] { return h.Sim().Stats().rings >= 4; }, 20000));
    EXPECT_FALSE(fs::exists(h.Dir() + "/out.txt"));
    ASSERT_TRUE(h.Close());
    const std::string t = h.Transcript();
    EXPECT_FALSE(Sent(t, "ATA\\r")) << t;
    EXPECT_NE(h.Log().find("KST0029"), std::string::npos) << h.Log();
}

} // namespace
