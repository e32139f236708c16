// Tests of the voice codec (voice/adpcm), the voice file and .rmd headers
// (voice/zvd), WAV reading, resampling and writing (voice/wav) and the
// kestovoice tool, which runs as a real process on real files.
//
// The decoder is checked against mgetty's pvftools (rmdtopvf, pvftolin) when
// they are installed. Each test makes its own temporary directory; nothing is
// shared between tests.
#include "voice/adpcm.h"
#include "voice/wav.h"
#include "voice/zvd.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of environ to the program. Both spawn helpers below pass it on, so
// a child sees the test's own environment, PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- helpers

std::vector<int16_t> Sine(double amp, double freq, size_t n, double rate = ADPCM_RATE,
                          double phase = 0.0) {
    // The cast to int16_t has no clamp behind it, so amp must stay within 32767. Phase counts from
    // sample 0: a second call at another rate gives the same tone from the same starting point,
    // which the resampling and round-trip tests use to build their reference.
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(
            std::lround(amp * std::sin(2 * std::numbers::pi * freq * i / rate + phase)));
    return s;
}

// A signal that exercises the whole codec: tones, a sweep, noise, silence,
// a loud stretch and full-scale steps.
std::vector<int16_t> MixedSignal(size_t n) {
    // The signal changes every 2400 samples, a quarter of a second at 9600/s, and the five kinds
    // repeat after 12000. A caller needs more than 9600 samples to reach the full-scale steps of
    // the last branch.
    std::vector<int16_t> s(n);
    // The fixed seed makes repeated calls return the same noise, so a test can build the signal
    // afresh and still compare results from one run to the next.
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 1500.0);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / ADPCM_RATE;
        double v = 0.0;
        switch ((i / 2400) % 5) {
        case 0:
            v = 6000 * std::sin(2 * std::numbers::pi * 440 * t) +
                3000 * std::sin(2 * std::numbers::pi * 1320 * t);
            break;
        case 1:
            // The multiplier climbs from 200 to just under 700 and starts over every 0.25 s,
            // exactly when a new segment begins. Its product with t is the phase, so the pitch
            // climbs faster than the multiplier alone suggests.
            v = 12000 * std::sin(2 * std::numbers::pi * (200 + 2000 * std::fmod(t, 0.25)) * t);
            break;
        case 2:
            v = noise(rng);
            break;
        case 3:
            v = 0.0;
            break;
        default:
            // The level flips between the two rails every 24 samples, a 200 Hz square wave at
            // 9600/s.
            v = ((i / 24) % 2) ? 32767.0 : -32768.0;
            break;
        }
        // The noise has no upper bound, so the clamp must come before the cast; without it a rare
        // large value could wrap to the opposite sign.
        s[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return s;
}

// Signal energy over error energy, in decibels, taken over the length both vectors share.
// Identical input would divide by zero, so it returns a finite 200 instead; the 9600 to 9600
// resampling row asks for 200 and so in effect demands an exact copy.
double SnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, size_t skip = 0) {
    double sig = 0.0, err = 0.0;
    for (size_t i = skip; i < ref.size() && i < got.size(); ++i) {
        sig += double(ref[i]) * ref[i];
        const double e = double(ref[i]) - got[i];
        err += e * e;
    }
    return err == 0.0 ? 200.0 : 10.0 * std::log10(sig / err);
}

// The normalised product ignores overall gain: a copy at half volume still scores 1. It does react
// to delay and to a flipped sign. The tiny term under the root keeps an all-zero input from
// dividing by zero and yields 0 instead.
double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    const size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb + 1e-9);
}

// Samples per whole-byte block: 2-bit 4, 3-bit 8, 4-bit 2.
size_t BlockSamples(int bits) {
    // Codes and bytes line up again only after a common multiple of their widths: 24 bits for
    // 3-bit codes, 8 bits for the others. Decoding whole bytes can therefore add padding samples,
    // but always fewer than this number.
    return bits == 3 ? 8 : 8 / bits;
}

// An existing file is replaced, which the pvftools test needs when it writes in.rmd once for each
// modem name. An empty vector still creates a file, of zero length.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file. A test that must
// tell the two apart has to check for existence itself.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string ReadText(const std::string& path) {
    auto b = ReadBytes(path);
    return {b.begin(), b.end()};
}

// Overwrites two bytes in place, low byte first, so the vector must already reach past at + 1.
// Bits above the sixteenth are dropped.
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
// Low byte first as well: 0x7FFFFFF0 is stored as F0 FF FF 7F. The four bytes must already exist.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
// Adds an eight-byte chunk header. The size is written as given and not checked against what
// follows, which lets a test declare 1000 bytes and then supply ten.
void Append(std::vector<uint8_t>& v, const char* id, uint32_t size) {
    v.insert(v.end(), id, id + 4);
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(size >> (8 * i)));
}

// A PCM WAV file: RIFF header, "fmt " at offset 12 (body at 20), "data" at
// 36 (size at 40, samples from 44). Samples are given on the 16-bit scale and
// stored as 8- or 16-bit; `frames` frames of `channels` interleaved values.
std::vector<uint8_t> MakeWav(uint16_t channels, uint16_t bits, uint32_t rate,
                             const std::vector<int16_t>& interleaved) {
    std::vector<uint8_t> v;
    // The RIFF size is unknown until all chunks are in place, so it starts as 0 and is filled in
    // at the end.
    Append(v, "RIFF", 0);
    v.insert(v.end(), {'W', 'A', 'V', 'E'});
    Append(v, "fmt ", 16);
    // The format body must exist before the Put calls below can write into it. It spans offsets 20
    // to 35, and fields not set would stay zero.
    v.resize(v.size() + 16);
    Put16(v, 20, 1);
    Put16(v, 22, channels);
    Put32(v, 24, rate);
    Put32(v, 28, rate * channels * bits / 8);
    Put16(v, 32, channels * bits / 8);
    Put16(v, 34, bits);
    // Counts bytes from values, not frames: 800 values of 16 bits make 1600 bytes, and stereo
    // needs no extra factor because both channels are already in the vector.
    const uint32_t bytes = static_cast<uint32_t>(interleaved.size() * bits / 8);
    Append(v, "data", bytes);
    for (int16_t s : interleaved) {
        if (bits == 16) {
            v.push_back(static_cast<uint8_t>(s));
            v.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
        } else {
            // Keeps the top byte and moves it to unsigned form: 32767 becomes 127 + 128 = 255, 0
            // becomes 128 and -32768 becomes 0. The low byte is lost, so only multiples of 256
            // survive a round trip.
            v.push_back(static_cast<uint8_t>((s >> 8) + 128));
        }
    }
    // RIFF chunks start on even offsets. The pad byte is left out of the data size but is counted
    // in the RIFF size written next.
    if (bytes & 1) v.push_back(0);
    // The RIFF size covers everything after the first eight bytes: a file of 1644 bytes declares
    // 1636.
    Put32(v, 4, static_cast<uint32_t>(v.size() - 8));
    return v;
}

struct RunResult {
    int status = -1; // exit status, or -1 if it did not exit normally
    std::string out;
    std::string err;
};

// Runs kestovoice with `args`, standard output and error to files.
RunResult RunTool(const TempDir& dir, const std::vector<std::string>& args) {
    // The result starts at status -1 and keeps it when the tool cannot be started or is ended by a
    // signal, so a test expecting 0, 1 or 2 fails in those cases.
    RunResult res;
    const std::string out = dir / "stdout.txt", err = dir / "stderr.txt";
    std::vector<std::string> all{KESTOVOICE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // The argument pointers aim into the strings held by all, which must stay alive and unchanged
    // until the spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from /dev/null, so a tool that tries to read it gets end of file at
    // once and cannot wait on the terminal of whoever runs the tests.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files and not pipes: the parent only polls and reads nothing until the end,
    // so a full pipe would block a talkative child. O_TRUNC keeps one run's text out of the next
    // when a test runs the tool several times.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return res;
    // A tool that hangs (on a FIFO, say) is ended after a minute.
    int st = 0;
    // WNOHANG returns 0 while the child runs. At 10 ms a pass, pass 6000 comes after about a
    // minute. The kill does not leave the loop, because the ended child still has to be collected
    // by waitpid.
    for (int waited = 0; waitpid(pid, &st, WNOHANG) == 0; ++waited) {
        if (waited == 6000) kill(pid, SIGKILL);
        usleep(10000);
    }
    if (WIFEXITED(st)) res.status = WEXITSTATUS(st);
    res.out = ReadText(out);
    res.err = ReadText(err);
    return res;
}

// Walks PATH one entry at a time, so the pvftools test can skip itself when the programs are
// missing. Entries left empty by doubled or trailing colons are passed over, and an unset PATH
// finds nothing.
bool HaveProgram(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
        const size_t end = p.find(':', start);
        // With no further colon, npos is passed as the length and takes the rest of the string.
        // For "/usr/bin:/bin" the first pass takes 8 characters from 0, the second everything from
        // 9.
        const std::string dir = p.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Runs a program found along PATH with no shell; true if it exited 0.
bool RunProgram(const std::vector<std::string>& args) {
    // posix_spawnp wants writable char pointers, hence the copy of the const arguments. Without a
    // shell, paths need no quoting. The wait has no time limit, and the child's output goes
    // wherever the test's own output goes.
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// ---------------------------------------------------------------- codec quality

struct SnrCase {
    int bits;
    // Peak in sample units. Against 32768, 1000 is about -30 dBFS, 2000 about -24 and 16000 about
    // -6.
    double amp;
    double min_db;
};

class CodecSnr : public ::testing::TestWithParam<SnrCase> {};

// 440 Hz at 9600/s through encoder and decoder. The required figures hold at
// speech levels (-30 and -24 dBFS); near full scale the step adaptation of
// this ADPCM gives the 4-bit method about 29 dB, whatever the encoder does,
// which the last rows pin down so it cannot get worse.
TEST_P(CodecSnr, SineThroughEncoderAndDecoder) {
    const SnrCase c = GetParam();
    const auto in = Sine(c.amp, 440, ADPCM_RATE);
    std::vector<uint8_t> codes;
    std::vector<int16_t> out;
    ASSERT_EQ(AdpcmEncode(c.bits, in, codes), ADPCM_OK);
    EXPECT_EQ(codes.size(), AdpcmBytesForSamples(c.bits, in.size()));
    ASSERT_EQ(AdpcmDecode(c.bits, codes, out), ADPCM_OK);
    ASSERT_GE(out.size(), in.size());
    // The decoder works on whole bytes and may return a few samples more than went in. The ASSERT
    // before it matters: with fewer samples the unsigned difference would wrap to a huge number.
    EXPECT_LT(out.size() - in.size(), BlockSamples(c.bits));
    EXPECT_GE(SnrDb(in, out), c.min_db) << c.bits << "-bit at amplitude " << c.amp;
}

INSTANTIATE_TEST_SUITE_P(Table, CodecSnr,
                         ::testing::Values(SnrCase{2, 1000, 18}, SnrCase{3, 1000, 25},
                                           SnrCase{4, 1000, 31}, SnrCase{2, 2000, 18},
                                           SnrCase{3, 2000, 25}, SnrCase{4, 2000, 31},
                                           SnrCase{2, 16000, 18}, SnrCase{3, 16000, 24},
                                           SnrCase{4, 16000, 28.5}));

class CodecBits : public ::testing::TestWithParam<int> {};

TEST_P(CodecBits, SilenceStaysSilent) {
    const int bits = GetParam();
    // Silence from the start, and silence after a loud tone has driven the
    // step up: within 20 ms the output must be back below -66 dBFS.
    std::vector<int16_t> in(ADPCM_RATE / 2, 0);
    // The input is 4800 zeros, 2400 loud samples and 4800 zeros. The loud part makes the codec's
    // step large, so the second silence tests how quickly it shrinks again.
    auto loud = Sine(20000, 700, ADPCM_RATE / 4);
    in.insert(in.end(), loud.begin(), loud.end());
    in.resize(in.size() + ADPCM_RATE / 2, 0);
    std::vector<uint8_t> codes;
    std::vector<int16_t> out;
    AdpcmEncode(bits, in, codes);
    AdpcmDecode(bits, codes, out);
    // Adds 192 samples, the 20 ms of settling time, to the end of the tone: 4800 + 2400 + 192 =
    // 7392.
    const size_t quiet_again = ADPCM_RATE / 2 + loud.size() + ADPCM_RATE / 50;
    for (size_t i = 0; i < in.size(); ++i) {
        // Samples from the tone and the settling time are left unchecked. The limit of 16 is about
        // -66 dBFS, since 16 / 32768 is 1 / 2048.
        if (i < ADPCM_RATE / 2 || i >= quiet_again) {
            ASSERT_LE(std::abs(out[i]), 16) << "sample " << i;
        }
    }
}

// The decoder written out once more in 64-bit arithmetic with no limits but
// the output's, straight from the description of the format: where the codec's
// 32-bit state has not had to be limited, both must give the same samples.
std::vector<int16_t> WideDecode(int bits, const std::vector<uint8_t>& packed) {
    // Step multipliers, indexed by a code's magnitude. A code has one sign bit, so 2, 3 and 4 bits
    // leave 2, 4 and 8 magnitudes, which are the lengths of the three tables.
    static const int64_t m2[] = {0x3800, 0x5600};
    static const int64_t m3[] = {0x399A, 0x3A9F, 0x4D14, 0x6607};
    static const int64_t m4[] = {0x3556, 0x3556, 0x399A, 0x3A9F, 0x4200, 0x4D14, 0x6607, 0x6607};
    const int64_t* m = bits == 2 ? m2 : bits == 3 ? m3 : m4;
    std::vector<uint8_t> codes;
    AdpcmUnpackCodes(bits, packed, codes);
    std::vector<int16_t> out;
    int64_t a = 0, d = 5;
    for (uint8_t code : codes) {
        // In the 4-bit method code 0 restarts the step. With d at 4 it adds 2 to the prediction;
        // the update at the end then gives 3, which the floor lifts to 5, the value a stream
        // starts with.
        if (bits == 4 && code == 0) d = 4;
        // The top bit is the sign and the rest the magnitude: the 3-bit code 5 is 101, so the sign
        // is -1 and the magnitude 1.
        const int64_t sign = (code >> (bits - 1)) ? -1 : 1;
        const int64_t mag = code & ((1 << (bits - 1)) - 1);
        // Each step first shrinks the prediction by 4093/4096, rounded, so an old error fades
        // instead of staying in the output for good.
        a = (a * 4093 + 2048) >> 12;
        a += (sign * (2 * mag + 1) * d) >> 1;
        // The product is odd exactly when d is odd, and the shift above then rounds down. Adding 1
        // turns that into rounding a half upward: with d = 5 and magnitude 0, +2.5 becomes 3 and
        // -2.5 becomes -2.
        if (d & 1) a += 1;
        // Only the output is limited; a itself keeps its full value. That lets a comparison show
        // whether the codec's own state was cut off or wrapped on the same codes.
        out.push_back(static_cast<int16_t>(std::clamp<int64_t>(a * 4, -32768, 32767)));
        // The tables are scaled by 2^14, so an entry of 0x4000 would leave the step unchanged.
        // From d = 5, the 2-bit magnitude 1 gives (5 * 0x5600 + 0x2000) >> 14 = 7, while magnitude
        // 0 gives 4 and is lifted to the floor of 5.
        d = std::max<int64_t>(5, (d * m[mag] + 0x2000) >> 14);
    }
    return out;
}

TEST_P(CodecBits, ExtremeInputsNeverOverflow) {
    const int bits = GetParam();
    // Full-scale square waves of several periods, a sine clipped at three
    // times full scale, full-scale noise and the mixed test signal: the
    // output equals the wide-arithmetic decoder's (nothing wrapped or was cut
    // off inside), and follows the input's sign on settled plateaus.
    std::vector<std::vector<int16_t>> inputs;
    // The order of the inputs matters, because the checks below pick them by index: 0 to 3 are
    // these square waves, 4 the clipped sine, 5 the noise and 6 the mixed signal. A new input
    // belongs at the end.
    for (int period : {2, 8, 48, 480}) {
        std::vector<int16_t> in(ADPCM_RATE / 2);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = (i / (period / 2)) % 2 ? -32768 : 32767;
        inputs.push_back(in);
    }
    std::vector<int16_t> clipped(ADPCM_RATE);
    for (size_t i = 0; i < clipped.size(); ++i)
        clipped[i] = static_cast<int16_t>(std::clamp(
            3.0 * 32767 * std::sin(2 * std::numbers::pi * 300 * i / 9600.0), -32768.0, 32767.0));
    inputs.push_back(clipped);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<int16_t> noise(ADPCM_RATE);
    for (auto& s : noise)
        s = static_cast<int16_t>(any(rng));
    inputs.push_back(noise);
    inputs.push_back(MixedSignal(2 * ADPCM_RATE));

    for (size_t k = 0; k < inputs.size(); ++k) {
        const auto& in = inputs[k];
        std::vector<uint8_t> codes;
        std::vector<int16_t> out;
        AdpcmEncode(bits, in, codes);
        AdpcmDecode(bits, codes, out);
        // This comparison comes before the resize, so padding samples at the end are compared too.
        EXPECT_EQ(out, WideDecode(bits, codes)) << "input " << k;
        out.resize(in.size());
        if (k == 2 || k == 3) { // square waves of 48 and 480 samples
            const size_t half = k == 2 ? 24 : 240;
            size_t wrong = 0;
            for (size_t i = 0; i < in.size(); ++i) {
                // Only the second half of each plateau counts, which gives the codec time to
                // follow the jump. For the 48-sample wave that means samples 12 to 23 of each 24.
                if (i % half >= half / 2 && (out[i] > 0) != (in[i] > 0)) ++wrong;
            }
            EXPECT_EQ(wrong, 0u) << "input " << k;
        }
        // The clipped sine must be followed closely. Noise and the mixed signal change faster than
        // the step can adapt, so they only need to correlate above 0.5.
        if (k >= 4) {
            EXPECT_GT(Correlation(in, out), k == 4 ? 0.9 : 0.5) << "input " << k;
        }
    }
}

TEST_P(CodecBits, RunawayCodesSaturateWithoutWrapping) {
    // A corrupt stream of nothing but the largest positive code drives the
    // decoder's step and prediction up without end: the output must stick at
    // the top rail, and likewise at the bottom for the largest negative code.
    const int bits = GetParam();
    // The largest positive code has every bit but the top one set, and the all-ones code is its
    // negative twin. For 3 bits these are 3 (011) and 7 (111).
    const unsigned maxpos = (1u << (bits - 1)) - 1;
    for (unsigned code : {maxpos, (1u << bits) - 1}) {
        std::vector<uint8_t> codes(20000, static_cast<uint8_t>(code)), packed;
        AdpcmPackCodes(bits, codes, packed);
        std::vector<int16_t> out;
        AdpcmDecode(bits, packed, out);
        const bool up = code == maxpos;
        // The output may only move towards its rail or stay there. A wrapped value would jump to
        // the other side and break the order at once, even if the last sample happened to be
        // right.
        for (size_t i = 1; i < out.size(); ++i) {
            ASSERT_TRUE(up ? out[i] >= out[i - 1] : out[i] <= out[i - 1]) << "sample " << i;
        }
        EXPECT_EQ(out.back(), up ? 32767 : -32768);
    }
    // Random garbage: no crash, no undefined arithmetic (sanitizer build).
    std::mt19937 rng(99);
    std::vector<uint8_t> junk(50000);
    for (auto& b : junk)
        b = static_cast<uint8_t>(rng());
    std::vector<int16_t> out;
    EXPECT_EQ(AdpcmDecode(bits, junk, out), ADPCM_OK);
    // For 3-bit codes 50000 bytes are not a whole number of blocks: 400000 bits hold 133333 codes
    // with one bit left over, so the count must round down.
    EXPECT_EQ(out.size(), AdpcmSamplesInBytes(bits, junk.size()));
}

// The streaming calls must give the same bytes and samples wherever the input is cut. Code bits
// left over at a cut, and the codec's prediction and step, have to travel in AdpcmState from one
// call to the next.
TEST_P(CodecBits, ChunkedStreamsEqualWholeBuffers) {
    const int bits = GetParam();
    const auto in = MixedSignal(ADPCM_RATE);
    std::vector<uint8_t> whole;
    std::vector<int16_t> decoded;
    AdpcmEncode(bits, in, whole);
    AdpcmDecode(bits, whole, decoded);

    AdpcmState enc;
    ASSERT_EQ(AdpcmInit(enc, bits), ADPCM_OK);
    std::vector<uint8_t> chunked;
    size_t pos = 0, k = 0;
    // Mostly odd sizes, so cuts fall inside packed bytes and inside 3-bit blocks. The first chunk
    // is a single sample, less than one byte in all three methods.
    const size_t sizes[] = {1, 2, 3, 5, 7, 11, 13, 64, 333};
    while (pos < in.size()) {
        const size_t n = std::min(sizes[k++ % std::size(sizes)], in.size() - pos);
        AdpcmEncodeChunk(enc, std::span<const int16_t>(in).subspan(pos, n), chunked);
        pos += n;
    }
    // A chunk call cannot know whether more samples follow, so the end of the stream has to be
    // announced before the bytes are compared with the one-call result.
    AdpcmEncodeFlush(enc, chunked);
    EXPECT_EQ(chunked, whole);

    AdpcmState dec;
    AdpcmInit(dec, bits);
    std::vector<int16_t> out;
    // Both counters go back to 0, so the decoder sees the same run of sizes, now counted in bytes.
    // A first chunk of one byte holds two 3-bit codes and two bits of a third, which must wait for
    // the next call.
    pos = k = 0;
    while (pos < whole.size()) {
        const size_t n = std::min(sizes[k++ % std::size(sizes)], whole.size() - pos);
        AdpcmDecodeChunk(dec, std::span<const uint8_t>(whole).subspan(pos, n), out);
        pos += n;
    }
    EXPECT_EQ(out, decoded);
}

INSTANTIATE_TEST_SUITE_P(Methods, CodecBits, ::testing::Values(2, 3, 4));

// ---------------------------------------------------------------- bit packing

struct PackCase {
    int bits;
    // One code to a byte, in the low bits, as the codec takes them before packing.
    std::vector<uint8_t> codes;
    std::vector<uint8_t> bytes;
};

class Packing : public ::testing::TestWithParam<PackCase> {};

TEST_P(Packing, MostSignificantBitFirstAcrossBytes) {
    const PackCase& c = GetParam();
    std::vector<uint8_t> packed, unpacked;
    ASSERT_EQ(AdpcmPackCodes(c.bits, c.codes, packed), ADPCM_OK);
    EXPECT_EQ(packed, c.bytes);
    ASSERT_EQ(AdpcmUnpackCodes(c.bits, packed, unpacked), ADPCM_OK);
    // Unpacking gives the codes back, plus zero codes from padding that is
    // a whole code long.
    ASSERT_GE(unpacked.size(), c.codes.size());
    EXPECT_TRUE(std::equal(c.codes.begin(), c.codes.end(), unpacked.begin()));
    // A lone 3-bit code 7 packs to 0xE0. Its five padding bits hold one more whole code, so
    // unpacking gives 7 and 0, and the last two bits are dropped.
    for (size_t i = c.codes.size(); i < unpacked.size(); ++i)
        EXPECT_EQ(unpacked[i], 0);
    EXPECT_EQ(packed.size(), AdpcmBytesForSamples(c.bits, c.codes.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, Packing,
                         ::testing::Values(
                             // 000 001 010 011 100 101 110 111 -> 00000101 00111001 01110111
                             PackCase{3, {0, 1, 2, 3, 4, 5, 6, 7}, {0x05, 0x39, 0x77}},
                             // a code split 2+1 and 1+2 over the byte boundaries: 101 110 01|1 ...
                             PackCase{3, {5, 6, 3, 4, 1, 2, 7, 0}, {0xB9, 0xC2, 0xB8}},
                             PackCase{3, {7}, {0xE0}},                // padded with zero bits
                             PackCase{3, {7, 7, 7}, {0xFF, 0x80}},    // 9 bits: 2 bytes
                             PackCase{3, {1, 2, 3, 4}, {0x29, 0xC0}}, // 001 010 011 100 (0000)
                             PackCase{2, {0, 1, 2, 3}, {0x1B}},
                             PackCase{2, {3, 3, 3, 3, 1}, {0xFF, 0x40}},
                             PackCase{4, {0xA, 0x5, 0xF}, {0xA5, 0xF0}}, PackCase{4, {}, {}}));

// Sizes round up to whole bytes in one direction and down to whole codes in the other. Nine 3-bit
// samples need 27 bits, so 4 bytes, and those 4 bytes hold 10 codes, one more than went in.
TEST(Packing, SizesOfStreams) {
    struct Row {
        int bits;
        size_t samples, bytes;
    } rows[] = {{2, 0, 0}, {2, 1, 1}, {2, 4, 1},       {2, 5, 2},       {3, 1, 1},
                {3, 2, 1}, {3, 3, 2}, {3, 8, 3},       {3, 9, 4},       {3, 10, 4},
                {4, 1, 1}, {4, 2, 1}, {4, 9600, 4800}, {3, 9600, 3600}, {2, 9600, 2400}};
    for (const Row& r : rows) {
        EXPECT_EQ(AdpcmBytesForSamples(r.bits, r.samples), r.bytes) << r.bits << "/" << r.samples;
        EXPECT_GE(AdpcmSamplesInBytes(r.bits, r.bytes), r.samples);
        EXPECT_LT(AdpcmSamplesInBytes(r.bits, r.bytes) - r.samples, BlockSamples(r.bits));
    }
    EXPECT_EQ(AdpcmSamplesInBytes(3, 4), 10u); // 32 bits: 10 codes and 2 padding bits
    // An unsupported width gives a size of 0 here and no error code. The init and decode calls
    // that follow do report it.
    EXPECT_EQ(AdpcmBytesForSamples(5, 10), 0u);
    AdpcmState st;
    EXPECT_EQ(AdpcmInit(st, 1), ADPCM_ERR_BITS);
    std::vector<int16_t> out;
    EXPECT_EQ(AdpcmDecode(8, std::vector<uint8_t>{1, 2}, out), ADPCM_ERR_BITS);
}

// ---------------------------------------------------------------- against pvftools

class PvfTools : public ::testing::TestWithParam<int> {};

// Encodes the mixed signal once, then lets the installed tools and our decoder expand the same
// codes. Where the tools are missing the test is skipped and does not fail.
TEST_P(PvfTools, DecoderAgreesWithRmdtopvf) {
    if (!HaveProgram("rmdtopvf") || !HaveProgram("pvftolin"))
        GTEST_SKIP() << "mgetty-pvftools (rmdtopvf, pvftolin) not installed";
    const int bits = GetParam();
    TempDir dir;
    std::vector<uint8_t> codes;
    AdpcmEncode(bits, MixedSignal(3 * ADPCM_RATE), codes);
    if (bits == 4) {
        // Sprinkle step-restart codes (0) in, which our encoder never sends.
        std::vector<uint8_t> c;
        AdpcmUnpackCodes(4, codes, c);
        // The codes are changed one to a byte and packed again. A stride of 997 against segments
        // of 2400 puts restarts into every kind of sound in the signal.
        for (size_t i = 100; i < c.size(); i += 997)
            c[i] = 0;
        AdpcmPackCodes(4, c, codes);
    }
    for (const char* modem : {"ZyXEL 2864", "ZyXEL 1496"}) {
        auto file = std::vector<uint8_t>();
        const auto h = RmdBuildHeader(bits, ADPCM_RATE, modem);
        file.assign(h.begin(), h.end());
        file.insert(file.end(), codes.begin(), codes.end());
        WriteBytes(dir / "in.rmd", file);
        ASSERT_TRUE(RunProgram({"rmdtopvf", dir / "in.rmd", dir / "out.pvf"})) << modem;
        ASSERT_TRUE(RunProgram({"pvftolin", "-W", "-S", "-I", dir / "out.pvf", dir / "out.raw"}));
        const auto raw = ReadBytes(dir / "out.raw");
        std::vector<int16_t> theirs(raw.size() / 2);
        // The raw file is read as signed 16-bit values, low byte first, which is what the options
        // given to pvftolin must produce.
        for (size_t i = 0; i < theirs.size(); ++i)
            theirs[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
        std::vector<int16_t> ours;
        AdpcmDecode(bits, codes, ours);
        // An ASSERT, because the loop below indexes both vectors by the length of ours.
        ASSERT_EQ(theirs.size(), ours.size()) << modem;
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::abs(ours[i] - theirs[i]));
        // A difference of one unit is allowed for rounding. Both modem names must meet it with the
        // same codes, so the name in the header may not change the decoded sound.
        EXPECT_LE(worst, 1) << bits << "-bit, " << modem;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, PvfTools, ::testing::Values(2, 3, 4));

// ---------------------------------------------------------------- headers

TEST(ZvdHeader, BuildAndParse) {
    // The header stores the method number less one, in byte 10. Method 30 is accepted while 5,
    // which lies between valid numbers, is refused below, so a plain range check would not do.
    struct Row {
        int method;
        uint8_t field;
    } rows[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {30, 29}};
    for (const Row& r : rows) {
        std::array<uint8_t, ZVD_HEADER_SIZE> h{};
        ASSERT_EQ(ZvdBuildHeader(r.method, h), ZVD_OK);
        const std::array<uint8_t, ZVD_HEADER_SIZE> want{'Z', 'y', 'X',     'E', 'L', 2, 0, 0,
                                                        0,   0,   r.field, 0,   0,   0, 0, 0};
        EXPECT_EQ(h, want) << r.method;
        ZvdHeader parsed;
        EXPECT_EQ(ZvdParseHeader(h, parsed), ZVD_OK);
        EXPECT_EQ(parsed.method, r.method);
        EXPECT_FALSE(parsed.resync);
    }
    std::array<uint8_t, ZVD_HEADER_SIZE> h{};
    EXPECT_EQ(ZvdBuildHeader(5, h), ZVD_BAD_ARGUMENT);
    EXPECT_EQ(ZvdBuildHeader(0, h), ZVD_BAD_ARGUMENT);
}

TEST(ZvdHeader, OddFiles) {
    // Builds a full 16-byte header and one byte of sound after it, so the parser also has to cope
    // with input longer than the header.
    auto make = [](uint8_t version, uint8_t lo, uint8_t hi) {
        std::vector<uint8_t> v{'Z', 'y', 'X', 'E', 'L', version, 0, 0, 0, 0, lo, hi, 0, 0, 0, 0};
        v.push_back(0x77);
        return v;
    };
    // The method field takes two bytes, low byte first: 3 followed by 1 is not method 4. A start
    // that matches the signature but ends too soon counts as truncated, while an empty file or a
    // wrong letter means no header. On failure the method stays 0.
    struct Row {
        std::vector<uint8_t> data;
        int result, method;
        bool resync;
    } rows[] = {
        {make(2, 3, 0), ZVD_OK, 4, false},
        {make(2, 6, 0), ZVD_OK, 3, true}, // 3-bit with resync marks
        {make(2, 0x10, 0), ZVD_UNKNOWN_METHOD, 0, false},
        {make(2, 3, 1), ZVD_UNKNOWN_METHOD, 0, false},
        {make(1, 3, 0), ZVD_BAD_VERSION, 0, false},
        {{'Z', 'y', 'X', 'E', 'L', 2, 0}, ZVD_TRUNCATED, 0, false},
        {{'Z', 'y', 'X'}, ZVD_TRUNCATED, 0, false},
        {{0x12, 0x34, 0x56}, ZVD_NO_HEADER, 0, false},
        {{'Z', 'y', 'X', 'e', 'L'}, ZVD_NO_HEADER, 0, false},
        {{}, ZVD_NO_HEADER, 0, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        ZvdHeader h;
        EXPECT_EQ(ZvdParseHeader(rows[i].data, h), rows[i].result) << "row " << i;
        EXPECT_EQ(h.method, rows[i].method) << "row " << i;
        EXPECT_EQ(h.resync, rows[i].resync) << "row " << i;
    }
}

TEST(RmdHeader, Layout) {
    // The rate is stored high byte first, 0x25 0x80 for 9600, unlike the WAV fields in this test.
    // The modem name is filled up with zero bytes.
    const auto h = RmdBuildHeader(3, 9600, "ZyXEL 2864");
    const std::array<uint8_t, RMD_HEADER_SIZE> want{
        'R', 'M', 'D', '1', 'Z', 'y', 'X',  'E',  'L', ' ', '2', '8', '6', '4', 0, 0,
        0,   0,   0,   0,   0,   3,   0x25, 0x80, 3,   0,   0,   0,   0,   0,   0, 0};
    EXPECT_EQ(h, want);
}

// ---------------------------------------------------------------- WAV parsing

std::vector<uint8_t> GoodWav() {
    // A tenth of a second: 800 frames, 1600 bytes of samples from offset 44, 1644 bytes in all.
    // The parsing test checks these numbers for the accepted cases, so changing them here means
    // changing them there.
    return MakeWav(1, 16, 8000, Sine(8000, 300, 800, 8000));
}

struct WavCase {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. The bytes are built
    // when the test runs and not while the table is set up.
    std::vector<uint8_t> (*make)();
    int result;
};

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
    // resize would also lengthen with zeros, so n must not exceed the size if the result is to be
    // a cut file.
    v.resize(n);
    return v;
}

const WavCase WAV_CASES[] = {
    {"good", [] { return GoodWav(); }, WAV_OK},
    {"empty", [] { return std::vector<uint8_t>{}; }, WAV_ERR_TRUNCATED},
    {"ten bytes", [] { return Cut(GoodWav(), 10); }, WAV_ERR_TRUNCATED},
    {"text",
     [] {
         auto v = GoodWav();
         std::memcpy(v.data(), "Hello, world", 12);
         return v;
     },
     WAV_ERR_NOT_RIFF},
    {"RIFX",
     [] {
         auto v = GoodWav();
         v[3] = 'X';
         return v;
     },
     WAV_ERR_NOT_RIFF},
    {"AVI",
     [] {
         auto v = GoodWav();
         std::memcpy(&v[8], "AVI ", 4);
         return v;
     },
     WAV_ERR_NOT_RIFF},
    {"cut in the data", [] { return Cut(GoodWav(), 44 + 700); }, WAV_ERR_TRUNCATED},
    {"cut after the header", [] { return Cut(GoodWav(), 44); }, WAV_ERR_TRUNCATED},
    {"cut in fmt", [] { return Cut(GoodWav(), 30); }, WAV_ERR_CHUNK_SIZE},
    {"huge data size",
     [] {
         auto v = GoodWav();
         // More than the file holds, so the data counts as cut short. The all-ones size in a later
         // case is treated differently: it is accepted, and the sound runs to the end of the file.
         Put32(v, 40, 0x7FFFFFF0);
         return v;
     },
     WAV_ERR_TRUNCATED},
    {"huge fmt size",
     [] {
         auto v = GoodWav();
         Put32(v, 16, 0xFFFFFFF0);
         return v;
     },
     WAV_ERR_CHUNK_SIZE},
    {"short fmt",
     [] {
         auto v = GoodWav();
         Put32(v, 16, 8);
         return v;
     },
     WAV_ERR_CHUNK_SIZE},
    {"huge riff size",
     [] {
         auto v = GoodWav();
         // A RIFF size that disagrees with the file does not stop the parser. The cases that put
         // extra bytes in by hand rely on this too, since they leave the old RIFF size in place.
         Put32(v, 4, 0xFFFFFFF0);
         return v;
     },
     WAV_OK},
    {"open data size",
     [] {
         auto v = GoodWav();
         Put32(v, 40, 0xFFFFFFFF);
         return v;
     },
     WAV_OK},
    {"0 channels",
     [] {
         auto v = GoodWav();
         Put16(v, 22, 0);
         return v;
     },
     WAV_ERR_CHANNELS},
    {"6 channels",
     [] {
         auto v = GoodWav();
         Put16(v, 22, 6);
         return v;
     },
     WAV_ERR_CHANNELS},
    {"24 bits",
     [] {
         auto v = GoodWav();
         Put16(v, 34, 24);
         return v;
     },
     WAV_ERR_BITS},
    {"0 bits",
     [] {
         auto v = GoodWav();
         Put16(v, 34, 0);
         return v;
     },
     WAV_ERR_BITS},
    {"rate 0",
     [] {
         auto v = GoodWav();
         Put32(v, 24, 0);
         return v;
     },
     WAV_ERR_RATE},
    {"huge rate",
     [] {
         auto v = GoodWav();
         Put32(v, 24, 0xFFFFFFFF);
         return v;
     },
     WAV_ERR_RATE},
    {"float",
     [] {
         auto v = GoodWav();
         Put16(v, 20, 3);
         return v;
     },
     WAV_ERR_NOT_PCM},
    {"mp3",
     [] {
         auto v = GoodWav();
         Put16(v, 20, 0x55);
         return v;
     },
     WAV_ERR_NOT_PCM},
    {"block align 0",
     [] {
         auto v = GoodWav();
         Put16(v, 32, 0);
         return v;
     },
     WAV_ERR_BLOCK_ALIGN},
    {"no data", [] { return Cut(GoodWav(), 36); }, WAV_ERR_NO_DATA},
    {"no fmt",
     [] {
         auto v = GoodWav();
         // With its name changed the format chunk is skipped like any unknown one, and the data
         // chunk is then found with no format to describe it.
         std::memcpy(&v[12], "junk", 4);
         return v;
     },
     WAV_ERR_NO_FORMAT},
    {"odd LIST chunk first",
     [] {
         auto good = GoodWav();
         std::vector<uint8_t> v(good.begin(), good.begin() + 12);
         // The declared size is 5 but six bytes follow, the last being the pad. A parser that
         // moved on by 5 would look for the format chunk one byte too early.
         Append(v, "LIST", 5);
         v.insert(v.end(), {'a', 'b', 'c', 'd', 'e', 0});
         v.insert(v.end(), good.begin() + 12, good.end());
         return v;
     },
     WAV_OK},
    {"LIST past the end",
     [] {
         auto v = GoodWav();
         // Comes after a complete format and data chunk, yet the file is still refused: a broken
         // chunk at the end is not ignored.
         Append(v, "LIST", 1000);
         v.resize(v.size() + 10);
         return v;
     },
     WAV_ERR_CHUNK_SIZE},
    {"data before fmt",
     [] {
         auto good = GoodWav();
         std::vector<uint8_t> v(good.begin(), good.begin() + 12);
         // The data chunk, header included, runs from offset 36 to the end, and the 24 bytes of
         // the format chunk go behind it. The parser cannot work out frames until it has seen
         // both.
         v.insert(v.end(), good.begin() + 36, good.end());
         v.insert(v.end(), good.begin() + 12, good.begin() + 36);
         return v;
     },
     WAV_OK},
    {"extensible PCM",
     [] {
         auto good = GoodWav();
         std::vector<uint8_t> v(good.begin(), good.begin() + 36);
         Put32(v, 16, 40);
         Put16(v, 20, 0xFFFE);
         // Lengthens the format body from 16 to the declared 40 bytes, so the data chunk will
         // start at offset 60. The writes to offsets 36 and 44 land in this new space and must
         // come after it.
         v.insert(v.end(), 24, 0);
         Put16(v, 36, 22);
         Put16(v, 44, 1); // sub-format GUID starts with PCM's tag
         v.insert(v.end(), good.begin() + 36, good.end());
         return v;
     },
     WAV_OK},
    {"extensible float",
     [] {
         auto good = GoodWav();
         std::vector<uint8_t> v(good.begin(), good.begin() + 36);
         Put32(v, 16, 40);
         Put16(v, 20, 0xFFFE);
         v.insert(v.end(), 24, 0);
         Put16(v, 44, 3);
         v.insert(v.end(), good.begin() + 36, good.end());
         return v;
     },
     WAV_ERR_NOT_PCM},
};

class WavParsing : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavParsing, ResultAndExplanation) {
    const WavCase& c = GetParam();
    // Kept in a named vector for the whole test, because data comes back as a span and owns no
    // bytes.
    const auto file = c.make();
    WavFormat fmt;
    std::span<const uint8_t> data;
    std::string why;
    EXPECT_EQ(WavParse(file, fmt, data, &why), c.result) << c.name << ": " << why;
    if (c.result == WAV_OK) {
        EXPECT_EQ(fmt.channels, 1);
        EXPECT_EQ(fmt.rate, 8000u);
        EXPECT_EQ(fmt.frames, 800u);
        EXPECT_EQ(data.size(), 1600u);
    } else {
        // An error must explain itself in two ways: a text about this file in why, and a general
        // text for the code that is not the fallback for unknown codes.
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_STRNE(WavResultText(c.result), "unknown WAV error");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WavParsing, ::testing::ValuesIn(WAV_CASES));

TEST(WavParsing, EveryTruncationAndRandomDamageIsSafe) {
    // Every prefix of a file with an extra chunk, and random damage to its
    // first 64 bytes: results only, never a crash or an overrun (checked by
    // the sanitizer build), and never more frames than the bytes hold.
    auto base = MakeWav(2, 8, 11025, Sine(9000, 500, 400, 11025));
    Append(base, "LIST", 4);
    base.insert(base.end(), {'I', 'N', 'F', 'O'});
    std::mt19937 rng(5);
    for (size_t n = 0; n <= base.size(); ++n) {
        std::vector<uint8_t> v(base.begin(), base.begin() + n);
        WavFormat fmt;
        std::span<const uint8_t> data;
        if (WavParse(v, fmt, data) == WAV_OK) {
            EXPECT_LE(data.size(), v.size());
            // The data handed back must be whole frames, so code that reads frames times
            // block_align bytes stays inside it.
            EXPECT_EQ(data.size(), fmt.frames * fmt.block_align);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        auto v = base;
        for (int k = 0; k < 3; ++k)
            v[rng() % 64] = static_cast<uint8_t>(rng());
        WavFormat fmt;
        std::span<const uint8_t> data;
        if (WavParse(v, fmt, data) == WAV_OK) {
            std::vector<int16_t> out;
            const int r = WavToMono(fmt, data, 9600, out);
            // Damage to the rate can make a short file claim hours of sound. Refusing it for
            // length is then a correct answer, but any file that parsed must not fail for another
            // reason.
            EXPECT_TRUE(r == WAV_OK || r == WAV_ERR_TOO_LONG);
            EXPECT_LE(out.size(), size_t{WAV_MAX_SECONDS} * 9600);
        }
    }
}

TEST(WavParsing, OverlongSoundIsRefusedBeforeAnyBigAllocation) {
    // Two hours and a second at the lowest rate: a few megabytes of file,
    // but more sound than a conversion may produce.
    WavFormat fmt;
    // The format is filled in by hand, so this test reaches the length check in the conversion
    // without going through the parser.
    fmt.tag = 1;
    fmt.channels = 1;
    fmt.bits = 8;
    fmt.block_align = 1;
    fmt.rate = WAV_MIN_RATE;
    fmt.frames = uint64_t{WAV_MAX_SECONDS + 1} * WAV_MIN_RATE;
    // 128 is zero level in 8-bit sound. The vector must match the frame count, one byte to a frame
    // here.
    std::vector<uint8_t> data(static_cast<size_t>(fmt.frames), 128);
    std::vector<int16_t> out;
    std::string why;
    EXPECT_EQ(WavToMono(fmt, data, 9600, out, {}, &why), WAV_ERR_TOO_LONG);
    EXPECT_NE(why.find("7201 s of sound"), std::string::npos) << why;
    EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------- WAV samples

TEST(WavSamples, StereoAndEightBitBecomeMono16) {
    struct Row {
        uint16_t channels, bits;
        std::vector<int16_t> in;
        std::vector<int16_t> want;
    } rows[] = {
        {1, 16, {0, 1000, -1000, 32767, -32768}, {0, 1000, -1000, 32767, -32768}},
        {2, 16, {1000, 3000, -32768, -32768, 32767, -32767}, {2000, -32768, 0}},
        // 8-bit is unsigned with 128 as zero; stored from the 16-bit value's top byte
        {1, 8, {0, 256, -256, 32767, -32768}, {0, 256, -256, 32512, -32768}},
        {2, 8, {512, 1024, -32768, 32767}, {768, -128}},
    };
    for (const Row& r : rows) {
        // Input and output rates are both 9600, so no filter touches the values and they can be
        // compared exactly. In the last row -32768 and 32767 come back from 8 bits as -32768 and
        // 32512, whose mean is -128.
        const auto file = MakeWav(r.channels, r.bits, 9600, r.in);
        WavFormat fmt;
        std::span<const uint8_t> data;
        ASSERT_EQ(WavParse(file, fmt, data), WAV_OK);
        std::vector<int16_t> out;
        ASSERT_EQ(WavToMono(fmt, data, 9600, out), WAV_OK);
        EXPECT_EQ(out, r.want) << r.channels << " channels, " << r.bits << " bits";
    }
}

struct ResampleCase {
    uint32_t from;
    double freq;
    double min_snr;
};

class Resampling : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(Resampling, TonesInsideTheBandSurvive) {
    const ResampleCase c = GetParam();
    const size_t n = c.from; // one second
    const auto in = Sine(10000, c.freq, n, c.from);
    std::vector<int16_t> out;
    ASSERT_EQ(WavResample(in, c.from, 9600, out), WAV_OK);
    // The length is rounded to the nearest sample. One second of input gives 9600 samples at each
    // of the rates in the table.
    EXPECT_EQ(out.size(), (uint64_t{n} * 9600 + c.from / 2) / c.from);
    // The reference starts at phase 0 like the input, so a filter delay that was not made up for
    // would show as error.
    const auto want = Sine(10000, c.freq, out.size());
    // Edges lack half of the filter's input; measure inside.
    std::vector<int16_t> a(want.begin() + 200, want.end() - 200),
        b(out.begin() + 200, out.end() - 200);
    EXPECT_GE(SnrDb(a, b), c.min_snr) << c.from << " Hz, tone " << c.freq;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Resampling,
    ::testing::Values(ResampleCase{8000, 1000, 40}, ResampleCase{11025, 440, 40},
                      ResampleCase{22050, 3000, 40}, ResampleCase{44100, 1000, 40},
                      ResampleCase{48000, 3400, 40}, ResampleCase{9600, 1234, 200},
                      ResampleCase{16000, 2500, 40}));

// A tone above half the output rate would reappear as a lower one if it were not filtered out
// first: at 9600/s, 6000 Hz would turn up at 3600 and 10000 Hz at 400.
TEST(Resampling, TonesAboveTheModemBandAreRemoved) {
    // 6 and 10 kHz cannot be carried at 9600/s: they must not fold back.
    for (double f : {6000.0, 10000.0}) {
        const auto in = Sine(20000, f, 44100, 44100);
        std::vector<int16_t> out;
        ASSERT_EQ(WavResample(in, 44100, 9600, out), WAV_OK);
        double e = 0;
        // Skips 200 samples at each end. Writing i + 200 on the left avoids an unsigned
        // subtraction that would wrap on a short output.
        for (size_t i = 200; i + 200 < out.size(); ++i)
            e += double(out[i]) * out[i];
        const double rms = std::sqrt(e / (out.size() - 400));
        // The input's RMS is about 14142, and a hundredth of that, about 141, is 40 dB down.
        EXPECT_LT(rms, 20000 / std::sqrt(2.0) / 100) << f << " Hz not 40 dB down";
    }
    // A constant level must come out exactly, at the edges too, so the filter weights have to add
    // up to one even where part of the filter lies outside the input.
    std::vector<int16_t> dc(1000, 1234), out;
    WavResample(dc, 44100, 9600, out);
    for (int16_t s : out)
        EXPECT_EQ(s, 1234);
    EXPECT_EQ(WavResample(dc, 0, 9600, out), WAV_ERR_ARGUMENT);
}

// ---------------------------------------------------------------- WAV files

TEST(WavFiles, WriteThenReadGivesTheSamplesBack) {
    TempDir dir;
    const auto s = MixedSignal(5000);
    ASSERT_EQ(WavWriteFile(dir / "a.wav", s), WAV_OK);
    std::vector<int16_t> back;
    WavFormat fmt;
    ASSERT_EQ(WavReadFile(dir / "a.wav", back, 9600, &fmt), WAV_OK);
    EXPECT_EQ(back, s);
    EXPECT_EQ(fmt.rate, 9600u);
    EXPECT_EQ(fmt.channels, 1);
    EXPECT_EQ(fmt.bits, 16);

    std::string why;
    EXPECT_EQ(WavReadFile(dir / "missing.wav", back, 9600, nullptr, {}, &why), WAV_ERR_OPEN);
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    // An empty name yields the directory itself, which must be refused as a file that cannot be
    // opened.
    EXPECT_EQ(WavReadFile(dir / "", back, 9600, nullptr, {}, &why), WAV_ERR_OPEN);
    EXPECT_EQ(WavWriteFile(dir / "no/such/dir.wav", s, 9600, &why), WAV_ERR_WRITE);
}

// The file is read back after each part while the writer still has it open. Every Write must
// therefore leave both the samples and the sizes in the header up to date on disk, not only Close.
TEST(WavFiles, StreamWriterKeepsAValidFileAtEveryStep) {
    TempDir dir;
    WavWriter w;
    EXPECT_EQ(w.Write(std::vector<int16_t>{1}), WAV_ERR_ARGUMENT);
    ASSERT_EQ(w.Open(dir / "s.wav", 9600), WAV_OK);
    // A second Open is refused while a file is open, and the first file stays usable, as the
    // writes below show.
    EXPECT_EQ(w.Open(dir / "t.wav", 9600), WAV_ERR_ARGUMENT);
    std::vector<int16_t> all;
    for (int k = 1; k <= 4; ++k) {
        const auto part = Sine(3000.0 * k, 200.0 * k, 333 * k);
        ASSERT_EQ(w.Write(part), WAV_OK);
        all.insert(all.end(), part.begin(), part.end());
        std::vector<int16_t> back;
        ASSERT_EQ(WavReadFile(dir / "s.wav", back), WAV_OK) << "after part " << k;
        EXPECT_EQ(back, all);
    }
    EXPECT_EQ(w.Samples(), all.size());
    EXPECT_EQ(w.Close(), WAV_OK);
    EXPECT_FALSE(w.IsOpen());
    // The parts hold 333, 666, 999 and 1332 samples, 3330 in all, so the file is 44 + 6660 = 6704
    // bytes.
    EXPECT_EQ(ReadBytes(dir / "s.wav").size(), 44 + 2 * all.size());
}

// ---------------------------------------------------------------- kestovoice

struct RoundTripCase {
    uint32_t rate;
    uint16_t channels, bits;
    size_t frames;
    // 0 leaves the option out, and the tool is then expected to choose method 4.
    int method;
};

class ToolRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ToolRoundTrip, FromwavThenTowavKeepsDurationAndSound) {
    const RoundTripCase c = GetParam();
    TempDir dir;
    const auto mono = Sine(8000, 523, c.frames, c.rate);
    std::vector<int16_t> inter;
    // Each channel gets the same value, so mixing to mono gives the original tone back and one
    // reference serves all rows.
    for (int16_t s : mono)
        for (int ch = 0; ch < c.channels; ++ch)
            inter.push_back(s);
    WriteBytes(dir / "in.wav", MakeWav(c.channels, c.bits, c.rate, inter));

    std::vector<std::string> args{"fromwav", dir / "in.wav", dir / "m.zvd", "--quiet"};
    if (c.method) args.insert(args.end(), {"--method", std::to_string(c.method)});
    RunResult r = RunTool(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const int method = c.method ? c.method : 4;
    const auto zvd = ReadBytes(dir / "m.zvd");
    ZvdHeader h;
    ASSERT_EQ(ZvdParseHeader(zvd, h), ZVD_OK);
    EXPECT_EQ(h.method, method);

    r = RunTool(dir, {"info", dir / "m.zvd"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("method: " + std::to_string(method) + " (" + std::to_string(method) +
                         "-bit ADPCM"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("duration: "), std::string::npos) << r.out;

    r = RunTool(dir, {"towav", dir / "m.zvd", dir / "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> back;
    WavFormat fmt;
    ASSERT_EQ(WavReadFile(dir / "out.wav", back, 9600, &fmt), WAV_OK);
    EXPECT_EQ(fmt.rate, 9600u);
    EXPECT_EQ(fmt.channels, 1);
    // The duration must survive both the change of rate and the padding. 30877 frames at 44100/s
    // should give about 6721.5 samples, and the result may differ by at most one block, 8 samples
    // for method 3.
    const double want = static_cast<double>(c.frames) * 9600 / c.rate;
    EXPECT_LE(std::fabs(static_cast<double>(back.size()) - want),
              static_cast<double>(BlockSamples(method)))
        << back.size() << " samples for " << want;
    // The reference has the same starting phase, so delay counts against the result. At 523 Hz a
    // shift of one sample still correlates at about 0.94, while two samples drop to about 0.77 and
    // fail.
    const auto ref = Sine(8000, 523, back.size());
    EXPECT_GE(Correlation(ref, back), 0.9);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolRoundTrip,
    ::testing::Values(RoundTripCase{9600, 1, 16, 9601, 0}, RoundTripCase{8000, 1, 16, 4001, 2},
                      RoundTripCase{44100, 2, 16, 30877, 3}, RoundTripCase{22050, 2, 8, 6615, 4},
                      RoundTripCase{11025, 1, 8, 2757, 3}, RoundTripCase{48000, 1, 16, 48000, 2}));

struct ToolErrorCase {
    const char* name;
    std::vector<uint8_t> (*make)();
    const char* message;
};

const ToolErrorCase TOOL_WAV_ERRORS[] = {
    {"truncated", [] { return Cut(GoodWav(), 44 + 300); }, "truncated"},
    {"0 channels",
     [] {
         auto v = GoodWav();
         Put16(v, 22, 0);
         return v;
     },
     "0 channels"},
    {"huge data size",
     [] {
         auto v = GoodWav();
         // Printed without a sign this is 4294967040, the number the message must contain. Reading
         // the size as signed would give a negative one.
         Put32(v, 40, 0xFFFFFF00);
         return v;
     },
     "declares 4294967040 bytes"},
    {"wrong fmt size",
     [] {
         auto v = GoodWav();
         Put32(v, 16, 0x10000);
         return v;
     },
     "wrong chunk size"},
    {"not a WAV", [] { return std::vector<uint8_t>(100, 'x'); }, "not a WAV file"},
    {"empty", [] { return std::vector<uint8_t>{}; }, "shorter than a WAV header"},
};

class ToolBadWav : public ::testing::TestWithParam<ToolErrorCase> {};

// A failed conversion must exit with 1, name both the fault and the file, and leave neither the
// output nor a partly written file under a similar name.
TEST_P(ToolBadWav, ClearErrorAndNoOutput) {
    const ToolErrorCase& c = GetParam();
    TempDir dir;
    WriteBytes(dir / "bad.wav", c.make());
    RunResult r = RunTool(dir, {"fromwav", dir / "bad.wav", dir / "out.zvd"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("bad.wav"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.zvd"));
    // No temporary file left behind either.
    size_t files = 0;
    // rfind with position 0 tests for a prefix, so a temporary name that adds a suffix to out.zvd
    // is counted as well. The tool's captured output lies in the same directory and does not
    // match.
    for (auto& e : fs::directory_iterator(dir / ""))
        files += e.path().filename().string().rfind("out.zvd", 0) == 0;
    EXPECT_EQ(files, 0u);
    r = RunTool(dir, {"info", dir / "bad.wav"});
    // Only files that begin like RIFF must fail here. The others are not judged, because info also
    // accepts voice data without a header. The size test comes first, as the empty case has no
    // first byte.
    if (c.make().size() >= 4 && c.make()[0] == 'R') {
        EXPECT_EQ(r.status, 1) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ToolBadWav, ::testing::ValuesIn(TOOL_WAV_ERRORS));

struct ToolVoiceCase {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<std::string> options;
    int status;
    const char* message; // in stderr, or for status 0 in stdout of info
};

class ToolVoiceFiles : public ::testing::TestWithParam<ToolVoiceCase> {};

// Takes the raw header field, which is the method less one: 3 makes a file of method 4. The filler
// has no meaning as sound, and bytes counts only what follows the 16-byte header.
std::vector<uint8_t> WithHeader(int method_field, size_t bytes) {
    std::vector<uint8_t> v{
        'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, static_cast<uint8_t>(method_field), 0, 0, 0, 0, 0};
    v.resize(v.size() + bytes, 0x5A);
    return v;
}

TEST_P(ToolVoiceFiles, TowavAnswers) {
    const ToolVoiceCase& c = GetParam();
    TempDir dir;
    WriteBytes(dir / "v.zvd", c.file);
    std::vector<std::string> args{"towav", dir / "v.zvd", dir / "v.wav"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = RunTool(dir, args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // An empty message is found in any text, so for the successful rows this line checks nothing
    // and the exit status and the output file decide.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(fs::exists(dir / "v.wav"), c.status == 0) << c.name;
}

// Exit status 1 reports a problem with the file, 2 one with the command line. Method 1 shows the
// difference: found in a file's header it gives 1, asked for by option it gives 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolVoiceFiles,
    ::testing::Values(
        ToolVoiceCase{"celp",
                      WithHeader(0, 1200),
                      {},
                      1,
                      "method 1 (CELP, 1200 bytes/s) cannot be converted"},
        ToolVoiceCase{"method 30", WithHeader(29, 3840), {}, 1, "cannot be converted"},
        ToolVoiceCase{"unknown", WithHeader(0x13, 100), {}, 1, "unknown compression method"},
        ToolVoiceCase{"bad version",
                      {'Z', 'y', 'X', 'E', 'L', 9, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0},
                      {},
                      1,
                      "unknown voice file header version"},
        ToolVoiceCase{"cut header", {'Z', 'y', 'X', 'E', 'L', 2, 0}, {}, 1, "header cut short"},
        ToolVoiceCase{"raw, no method", std::vector<uint8_t>(480, 0x77), {}, 1, "--method"},
        ToolVoiceCase{"raw with method", std::vector<uint8_t>(480, 0x77), {"--method", "3"}, 0, ""},
        ToolVoiceCase{"header disagrees",
                      WithHeader(3, 100),
                      {"--method", "2"},
                      1,
                      "header says method 4, not 2"},
        ToolVoiceCase{"header agrees", WithHeader(3, 100), {"-m", "4"}, 0, ""},
        ToolVoiceCase{"method 1 given",
                      std::vector<uint8_t>(10, 1),
                      {"--method", "1"},
                      2,
                      "cannot be converted"},
        ToolVoiceCase{"method 7 given",
                      std::vector<uint8_t>(10, 1),
                      {"--method=7"},
                      2,
                      "unknown compression method 7"},
        ToolVoiceCase{
            "method text", std::vector<uint8_t>(10, 1), {"--method", "four"}, 2, "bad method"}));

TEST(Tool, CommandLine) {
    TempDir dir;
    WriteBytes(dir / "ok.wav", GoodWav());
    WriteBytes(dir / "ok.zvd", WithHeader(3, 100));
    // Nothing ever writes to this FIFO, so a tool that simply opened it for reading would hang
    // until RunTool ended it, and the status would be -1 where the rows expect 1.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "adir");
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } rows[] = {
        {{}, 2, "", "no command given"},
        {{"--help"}, 0, "Usage: kestovoice", ""},
        {{"play", "x"}, 2, "", "unknown command 'play'"},
        {{"towav", "only-one"}, 2, "", "towav needs two files, got 1"},
        {{"info"}, 2, "", "info needs one file"},
        {{"info", "x", "--bogus"}, 2, "", "unknown option '--bogus'"},
        {{"towav", "a", "b", "--raw"}, 2, "", "--raw goes with fromwav only"},
        {{"info", dir / "missing.zvd"}, 1, "", "No such file or directory"},
        {{"towav", dir / "missing.zvd", dir / "x.wav"}, 1, "", "missing.zvd: No such file"},
        {{"fromwav", dir / "ok.wav", dir / "no/dir/x.zvd"}, 1, "", "no/dir/x.zvd: No such file"},
        {{"towav", dir / "ok.zvd", dir / "no/dir/x.wav"}, 1, "", "no/dir/x.wav: No such file"},
        {{"towav", dir / "ok.zvd", dir / ""}, 1, "", "is a directory"},
        // Only regular files are read: a FIFO is not waited on.
        {{"info", dir / "fifo"}, 1, "", "fifo: not a regular file"},
        {{"towav", dir / "fifo", dir / "x.wav"}, 1, "", "fifo: not a regular file"},
        {{"fromwav", dir / "fifo", dir / "x.zvd"}, 1, "", "fifo: not a regular file"},
        {{"info", dir / "adir"}, 1, "", "adir: not a regular file"},
        {{"fromwav", dir / "adir", dir / "x.zvd"}, 1, "", "adir: not a regular file"},
    };
    for (const Row& r : rows) {
        RunResult res = RunTool(dir, r.args);
        const std::string what = r.args.empty() ? "(none)" : r.args[0];
        EXPECT_EQ(res.status, r.status) << what << ": " << res.err;
        // An empty expected text matches anything, so each row really checks only the stream it
        // names a text for.
        EXPECT_NE(res.out.find(r.out), std::string::npos) << what << ": " << res.out;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << what << ": " << res.err;
    }
}

TEST(Tool, InfoOnRawAndWavFiles) {
    TempDir dir;
    // Without a header the length depends on the method assumed: 4800 bytes are 9600 samples at 4
    // bits, 19200 at 2 bits and 12800 at 3 bits, or 1, 2 and 1.333 seconds.
    WriteBytes(dir / "raw.zvd", std::vector<uint8_t>(4800, 0x11));
    RunResult r = RunTool(dir, {"info", dir / "raw.zvd"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("no voice file header"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("duration as method 4: 1.000 s (9600 samples"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("duration as method 2: 2.000 s"), std::string::npos) << r.out;
    r = RunTool(dir, {"info", dir / "raw.zvd", "--method", "3"});
    EXPECT_NE(r.out.find("duration: 1.333 s (12800 samples"), std::string::npos) << r.out;

    // CELP cannot be decoded here, but at 1200 bytes a second its length can still be told: 2400
    // bytes are 2 seconds.
    WriteBytes(dir / "celp.zvd", WithHeader(0, 2400));
    r = RunTool(dir, {"info", dir / "celp.zvd"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("method: 1 (CELP"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("duration: 2.000 s"), std::string::npos) << r.out;

    // 22050 values in two channels are 11025 frames, half a second at 22050 Hz.
    WriteBytes(dir / "s.wav", MakeWav(2, 8, 22050, std::vector<int16_t>(2 * 11025, 0)));
    r = RunTool(dir, {"info", dir / "s.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("PCM, 2 channels, 8 bits, 22050 Hz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("duration: 0.500 s"), std::string::npos) << r.out;
}

TEST(Tool, RawOutputAndProgressOnLongFiles) {
    TempDir dir;
    // 61 s: long enough for progress lines even though stderr is no terminal.
    const auto s = Sine(5000, 300, 61 * 9600);
    ASSERT_EQ(WavWriteFile(dir / "long.wav", s), WAV_OK);
    RunResult r = RunTool(dir, {"fromwav", dir / "long.wav", dir / "long.raw", "--raw", "-m", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two bits a sample make 2400 bytes a second, and the exact size shows that no header was
    // written. This is why the next command has to name the method.
    EXPECT_EQ(ReadBytes(dir / "long.raw").size(), 61u * 2400);
    r = RunTool(dir, {"towav", dir / "long.raw", dir / "back.wav", "--method", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("50%"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    r = RunTool(dir, {"towav", dir / "long.raw", dir / "quiet.wav", "--method", "2", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Turning off the progress lines may change only what is printed, so both runs must write the
    // same bytes.
    EXPECT_EQ(ReadBytes(dir / "back.wav"), ReadBytes(dir / "quiet.wav"));
}

} // namespace
