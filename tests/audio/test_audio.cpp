// Sound end to end through the simulated modem, without the answering
// engine: a caller's WAV file spoken into a recording (AT+VRX) comes back out
// of `kestovoice towav` as the caller's sound, and a greeting made with
// `kestovoice fromwav` and played to the local speaker (AT+VLS=16, AT+VTX)
// comes back out of modemsim's --play-out WAV file. "Comes back" means a
// normalised correlation with the source (resampled to 9600/s) of at least
// the row's figure, 0.9 for the 4-bit method.
//
// The host side is a test host on the pseudo-terminal, doing what KESTO's
// recording and playback do at the byte level. Each test owns its modem (on
// the modem's own thread), its host and its temporary directory.
#include "sim/simmodem.h"
#include "tests/sim/host.h"
#include "tests/support/files.h"
#include "voice/wav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char DLE = 0x10;
constexpr char ETX = 0x03;

void PutLe(std::string& w, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        w += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A PCM WAV file of `mono` at `rate`, written with `channels` (the same sound
// in each) and `bits` (8 unsigned or 16 signed) per sample.
std::string MakeWav(const std::vector<int16_t>& mono, uint32_t rate, int channels, int bits) {
    uint32_t align = static_cast<uint32_t>(channels * bits / 8);
    uint32_t dataBytes = static_cast<uint32_t>(mono.size()) * align;
    std::string w = "RIFF";
    PutLe(w, 36 + dataBytes, 4);
    w += "WAVEfmt ";
    PutLe(w, 16, 4);
    PutLe(w, 1, 2);
    PutLe(w, static_cast<uint32_t>(channels), 2);
    PutLe(w, rate, 4);
    PutLe(w, rate * align, 4);
    PutLe(w, align, 2);
    PutLe(w, static_cast<uint32_t>(bits), 2);
    w += "data";
    PutLe(w, dataBytes, 4);
    for (int16_t s : mono) {
        for (int c = 0; c < channels; ++c) {
            if (bits == 8)
                w += static_cast<char>((s >> 8) + 128);
            else
                PutLe(w, static_cast<uint16_t>(s), 2);
        }
    }
    return w;
}

// A second and a half of speech-like sound at `rate`: a voice whose pitch
// glides between 110 and 230 Hz, its harmonics shaped by two moving
// formants, in syllables of about a fifth of a second, with a little breath
// noise. Deterministic.
std::vector<int16_t> SpeechLike(uint32_t rate, double seconds = 1.5) {
    size_t n = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> out(n);
    double phase = 0;
    uint32_t noise = 12345;
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / rate;
        double pitch = 170 + 60 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / rate;
        double f1 = 500 + 250 * std::sin(2 * M_PI * 1.3 * t);
        double f2 = 1500 + 600 * std::sin(2 * M_PI * 0.9 * t + 1);
        double v = 0;
        for (int h = 1; h * pitch < 3400; ++h) {
            double f = h * pitch;
            double g =
                1.0 / (1 + std::pow((f - f1) / 150, 2)) + 0.5 / (1 + std::pow((f - f2) / 200, 2));
            v += g * std::sin(h * phase) / std::sqrt(static_cast<double>(h));
        }
        noise = noise * 1103515245u + 12345u;
        double breath = (static_cast<double>((noise >> 16) & 0x7fff) / 16384.0 - 1.0) * 0.05;
        double syllable = std::pow(std::sin(M_PI * std::fmod(t * 4.5, 1.0)), 2);
        out[i] = static_cast<int16_t>(std::lround(9000 * syllable * (v * 0.6 + breath)));
    }
    return out;
}

// Normalised correlation of `ref` with `got` starting at `lag`, over every
// `step`-th sample.
double CorrelationAt(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, size_t lag,
                     size_t step = 1) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < ref.size(); i += step) {
        double x = ref[i], y = got[lag + i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// The best correlation over lags first..last (clipped to what `got` holds),
// and that lag. A coarse pass (every second lag, every fourth sample) finds
// the region, a full one around it the peak, so that long recordings stay
// quick under the sanitizers.
double BestCorrelation(const std::vector<int16_t>& ref, const std::vector<int16_t>& got,
                       size_t first, size_t last, size_t* bestLag) {
    *bestLag = 0;
    if (got.size() < ref.size()) return -2;
    last = std::min(last, got.size() - ref.size());
    double coarse = -2;
    size_t around = first;
    for (size_t lag = first; lag <= last; lag += 2) {
        double c = CorrelationAt(ref, got, lag, 4);
        if (c > coarse) {
            coarse = c;
            around = lag;
        }
    }
    double best = -2;
    size_t from = around > first + 8 ? around - 8 : first;
    for (size_t lag = from; lag <= std::min(last, around + 8); ++lag) {
        double c = CorrelationAt(ref, got, lag);
        if (c > best) {
            best = c;
            *bestLag = lag;
        }
    }
    return best;
}

// Runs kestovoice with `args`; returns its exit status (-1: did not end
// normally) and its output in *out.
int Kestovoice(const std::string& args, std::string* out) {
    std::string cmd = std::string("'") + KESTOVOICE_PATH + "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The 16-byte voice file header: "ZyXEL", 2, four zeros, method - 1 as a
// little-endian 16-bit number, four zeros.
std::string ZvdHeaderBytes(int method) {
    std::string h("ZyXEL\x02\0\0\0\0", 10);
    PutLe(h, static_cast<uint32_t>(method - 1), 2);
    h += std::string(4, '\0');
    return h;
}

// A modem on its own thread and a host on the test's thread.
struct Rig {
    SimModem modem;
    TestHost host;
    explicit Rig(SimOptions o) : modem(std::move(o)) {
        std::string why;
        EXPECT_EQ(modem.Open(&why), 0) << why;
        modem.Start();
    }
    ~Rig() { modem.Stop(); }
    void Connect(bool ixon) {
        ASSERT_EQ(host.Open(modem.SlavePath(), ixon), 0);
        ASSERT_EQ(modem.Do("await open", 5000), "ok");
    }
    // Sends `cmd` and reads up to and including `result` (a whole line).
    std::string Command(const std::string& cmd, const std::string& result, int ms = 3000) {
        EXPECT_TRUE(host.Send(cmd));
        return host.ReadUntil("\r\n" + result + "\r\n", ms);
    }
};

// ---------------------------------------------------------------------------

struct RecordRow {
    const char* name;
    uint32_t rate; // the caller's WAV file
    int channels;
    int bits;
    int method; // AT+VSM
    double minCorrelation;
};

// The caller speaks `wav` while the host records with AT+VRX (method
// `method`); the unshielded data become the voice file `zvd` (with its
// header), and `kestovoice towav` turns that into the returned sound. Failures
// are reported through gtest; the result is then empty.
std::vector<int16_t> RecordThroughModem(const TempDir& dir, const std::string& wav, int method) {
    SimOptions o;
    o.speed = 20; // 4800 B/s arrive at 96000 B/s
    Rig rig(o);
    rig.Connect(false); // recording: XON/XOFF bytes from the modem are data
    EXPECT_EQ(rig.modem.Do("set silence 0"), "ok");
    EXPECT_NE(rig.Command("ATE0\r", "OK"), "");
    EXPECT_NE(rig.Command("AT+FCLASS=8\r", "OK"), "");
    EXPECT_NE(rig.Command("ATS0=1\r", "OK"), "");
    EXPECT_EQ(rig.modem.Do("ring"), "ok");
    EXPECT_NE(rig.host.ReadUntil("\r\nVCON\r\n", 3000), "");
    EXPECT_NE(rig.Command("AT+VSM=" + std::to_string(method) + "\r", "OK"), "");
    if (rig.Command("AT+VRX\r", "CONNECT") != "\r\nCONNECT\r\n") {
        ADD_FAILURE() << "no CONNECT to AT+VRX";
        return {};
    }

    // The caller speaks on another thread while this one takes the data as
    // they come, like KESTO's reading thread.
    std::atomic<bool> said{false};
    std::string sayReply;
    std::thread caller([&] {
        sayReply = rig.modem.Do("say " + wav, 20000);
        said = true;
    });
    std::string stream;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!said && Clock::now() < deadline)
        stream += rig.host.ReadFor(20);
    caller.join();
    EXPECT_EQ(sayReply, "ok");
    stream += rig.host.ReadFor(30); // a little silence after the words
    EXPECT_TRUE(rig.host.Send("\r"));
    stream += rig.host.ReadUntil("\r\nVCON\r\n", 3000);

    // Unshield: doubled DLEs are data, DLE ETX ends it; no codes expected.
    std::string data, codes;
    bool ended = false;
    for (size_t i = 0; i < stream.size() && !ended; ++i) {
        if (stream[i] != DLE) {
            data += stream[i];
        } else if (++i < stream.size()) {
            if (stream[i] == DLE)
                data += DLE;
            else if (stream[i] == ETX)
                ended = true;
            else
                codes += stream[i];
        }
    }
    EXPECT_TRUE(ended) << stream.size() << " bytes without DLE ETX";
    EXPECT_EQ(codes, "");
    SimStats s = rig.modem.Stats();
    EXPECT_EQ(s.receiveLostBytes, 0u);
    EXPECT_EQ(s.voiceBytesSent, data.size());

    WriteFile(dir / "M1.ZVD", ZvdHeaderBytes(method) + data);
    std::string out;
    int rc =
        Kestovoice("towav --quiet '" + (dir / "M1.ZVD") + "' '" + (dir / "m1.wav") + "'", &out);
    if (rc != 0) {
        ADD_FAILURE() << "kestovoice towav: " << rc << " " << out;
        return {};
    }
    std::vector<int16_t> got;
    WavFormat fmt;
    std::string why;
    EXPECT_EQ(WavReadFile(dir / "m1.wav", got, 9600, &fmt, {}, &why), WAV_OK) << why;
    EXPECT_EQ(fmt.rate, 9600u);
    EXPECT_EQ(fmt.channels, 1);
    return got;
}

// The recording holds `ref` (the source at 9600/s) somewhere: the best
// correlation over every lag, and the recording is (nearly) silent outside
// it, so the sound found is the caller's and not something the line made up.
void ExpectRecorded(const std::vector<int16_t>& ref, const std::vector<int16_t>& got,
                    double minCorrelation) {
    ASSERT_GE(got.size(), ref.size());
    size_t lag = 0;
    double c = BestCorrelation(ref, got, 0, got.size(), &lag);
    EXPECT_GE(c, minCorrelation) << "at lag " << lag << " of " << got.size() - ref.size();
    std::printf("correlation %.3f at lag %zu\n", c, lag);
    // Measured on sample differences: the predictor keeps the value where
    // the words left it, a constant the ear does not hear.
    double outside = 0, inside = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        double v = static_cast<double>(got[i]) - got[i - 1];
        (i > lag && i < lag + ref.size() ? inside : outside) += v * v;
    }
    EXPECT_LT(outside, inside * 0.01) << "sound outside the caller's words";
}

class Recording : public ::testing::TestWithParam<RecordRow> {};

// The caller speaks a WAV file while the host records; `kestovoice towav` of
// the recording gives back the caller's sound.
TEST_P(Recording, TowavGivesBackTheCallersSound) {
    const RecordRow& row = GetParam();
    TempDir dir;
    std::vector<int16_t> speech = SpeechLike(row.rate);
    WriteFile(dir / "caller.wav", MakeWav(speech, row.rate, row.channels, row.bits));
    std::vector<int16_t> got = RecordThroughModem(dir, dir / "caller.wav", row.method);
    std::vector<int16_t> ref;
    std::string why;
    ASSERT_EQ(WavReadFile(dir / "caller.wav", ref, 9600, nullptr, {}, &why), WAV_OK) << why;
    ExpectRecorded(ref, got, row.minCorrelation);
}

INSTANTIATE_TEST_SUITE_P(Table, Recording,
                         ::testing::Values(RecordRow{"mono16_22050_4bit", 22050, 1, 16, 4, 0.9},
                                           RecordRow{"stereo16_8000_4bit", 8000, 2, 16, 4, 0.9},
                                           RecordRow{"mono8_11025_4bit", 11025, 1, 8, 4, 0.9},
                                           RecordRow{"mono16_9600_2bit", 9600, 1, 16, 2, 0.7}),
                         [](const ::testing::TestParamInfo<RecordRow>& i) {
                             return std::string(i.param.name);
                         });

// 3-bit codes straddle bytes: the modem's code stream must stay continuous
// where the line's silence pattern (three bytes, eight codes) and the
// caller's words meet; a join inside the pattern would shift every later code.
INSTANTIATE_TEST_SUITE_P(ThreeBit, Recording,
                         ::testing::Values(RecordRow{"mono16_44100_3bit", 44100, 1, 16, 3, 0.85}),
                         [](const ::testing::TestParamInfo<RecordRow>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------

struct PlayRow {
    const char* name;
    uint32_t rate;
    int method;
    double minCorrelation;
};

class Playing : public ::testing::TestWithParam<PlayRow> {};

// A greeting made with `kestovoice fromwav`, played to the local speaker the
// way KESTO plays (64-byte blocks, DLE doubled, obeying XON/XOFF), comes out
// of --play-out as the sound of the source WAV, from its first sample on.
TEST_P(Playing, PlayOutGivesBackTheSound) {
    const PlayRow& row = GetParam();
    TempDir dir;
    std::vector<int16_t> speech = SpeechLike(row.rate);
    WriteFile(dir / "greeting.wav", MakeWav(speech, row.rate, 1, 16));
    std::string out;
    ASSERT_EQ(Kestovoice("fromwav --quiet '" + (dir / "greeting.wav") + "' '" +
                             (dir / "greeting.zvd") + "' --method " + std::to_string(row.method),
                         &out),
              0)
        << out;
    std::string zvd = ReadFile(dir / "greeting.zvd");
    ASSERT_GT(zvd.size(), 16u);
    ASSERT_EQ(zvd.substr(0, 16), ZvdHeaderBytes(row.method));
    std::string codes = zvd.substr(16);

    SimOptions o;
    o.speed = 5; // the 2048-byte buffer lasts 85 ms at 4-bit
    o.playOut = dir / "played.wav";
    {
        Rig rig(o);
        rig.Connect(true); // playing: the modem's XOFF holds our writes
        EXPECT_NE(rig.Command("ATE0\r", "OK"), "");
        EXPECT_NE(rig.Command("AT+FCLASS=8\r", "OK"), "");
        ASSERT_EQ(rig.Command("AT+VLS=16\r", "VCON"), "\r\nVCON\r\n");
        ASSERT_NE(rig.Command("AT+VSM=" + std::to_string(row.method) + "\r", "OK"), "");
        ASSERT_EQ(rig.Command("AT+VTX\r", "CONNECT"), "\r\nCONNECT\r\n");
        std::string shielded;
        for (char ch : codes) {
            shielded += ch;
            if (ch == DLE) shielded += DLE;
        }
        EXPECT_TRUE(rig.host.Send(shielded));
        EXPECT_TRUE(rig.host.Send(std::string{DLE, ETX} + "\r"));
        EXPECT_EQ(rig.host.ReadUntil("\r\nVCON\r\n", 20000), "\r\nVCON\r\n");
        // Every code played, none lost. (An underrun, a pause of the sound
        // when this thread is held up on a busy machine, changes no code.)
        SimStats s = rig.modem.Stats();
        EXPECT_EQ(s.voiceBytesPlayed, codes.size());
        EXPECT_EQ(s.overrunBytes, 0u);
    } // the modem ends and closes the WAV file

    std::vector<int16_t> got, ref;
    std::string why;
    ASSERT_EQ(WavReadFile(dir / "played.wav", got, 9600, nullptr, {}, &why), WAV_OK) << why;
    ASSERT_EQ(WavReadFile(dir / "greeting.wav", ref, 9600, nullptr, {}, &why), WAV_OK) << why;
    // As long as the source, to within the padding of the last byte.
    EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(ref.size()), 2.0);
    size_t n = std::min(got.size(), ref.size());
    ref.resize(n);
    size_t lag = 0;
    double c = BestCorrelation(ref, got, 0, 0, &lag);
    EXPECT_GE(c, row.minCorrelation);
    std::printf("correlation %.3f\n", c);
}

INSTANTIATE_TEST_SUITE_P(Table, Playing,
                         ::testing::Values(PlayRow{"from22050_4bit", 22050, 4, 0.9},
                                           PlayRow{"from8000_3bit", 8000, 3, 0.85},
                                           PlayRow{"from16000_2bit", 16000, 2, 0.7}),
                         [](const ::testing::TestParamInfo<PlayRow>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------

// Real speech from espeak-ng, when it is installed: a 4-bit recording of
// it keeps it just as well.
TEST(RealSpeech, RecordedEspeakSentence) {
    if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "no espeak-ng";
    TempDir dir;
    std::string cmd = "espeak-ng -w '" + (dir / "said.wav") +
                      "' 'Hello, this is Anna. Please call me back.' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<int16_t> ref;
    std::string why;
    ASSERT_EQ(WavReadFile(dir / "said.wav", ref, 9600, nullptr, {}, &why), WAV_OK) << why;
    ExpectRecorded(ref, RecordThroughModem(dir, dir / "said.wav", 4), 0.9);
}

} // namespace
