// bench_codec: speed of the voice codec on one core.
//
// For each ADPCM method it decodes (and encodes) a minute of a speech-like
// test signal over and over for about half a second of wall time, and prints
// samples per second, the multiple of real time (9600 samples/s) and that
// multiple's ratio to the target of 500 times real time for decoding.
// Exits 1 if decoding misses the target. Single-threaded; no shared state.
#include "voice/adpcm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr double TARGET_DECODE_X = 500.0; // multiple of real time wanted for decoding
constexpr double MIN_SECONDS = 0.5;       // wall time spent on each figure
constexpr int SIGNAL_SECONDS = 60;

// A signal with speech-like statistics: a few harmonics whose pitch and
// loudness wander, plus some noise and pauses.
std::vector<int16_t> TestSignal() {
    std::vector<int16_t> s(static_cast<size_t>(SIGNAL_SECONDS) * ADPCM_RATE);
    std::mt19937 rng(1234);
    std::normal_distribution<double> noise(0.0, 300.0);
    double phase = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / ADPCM_RATE;
        const double pitch = 140.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase += 2 * std::numbers::pi * pitch / ADPCM_RATE;
        const double env = std::fmod(t, 2.0) < 1.6 ? 0.5 + 0.5 * std::sin(7.0 * t) : 0.0;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h)
            v += std::sin(h * phase) * 5000.0 / h;
        v = v * env + noise(rng);
        s[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return s;
}

using Clock = std::chrono::steady_clock;

template <class F> double SamplesPerSecond(size_t samples_per_run, F run) {
    size_t runs = 0;
    const auto start = Clock::now();
    double elapsed = 0.0;
    do {
        run();
        ++runs;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < MIN_SECONDS);
    return static_cast<double>(samples_per_run * runs) / elapsed;
}

} // namespace

int main() {
    const std::vector<int16_t> signal = TestSignal();
    std::printf("voice codec speed, %d s of test signal, one core\n", SIGNAL_SECONDS);
    std::printf("%-7s %-7s %16s %14s %10s\n", "method", "work", "samples/s", "x real time",
                "/ target");
    bool ok = true;
    uint64_t sink = 0;
    for (int bits = 2; bits <= 4; ++bits) {
        std::vector<uint8_t> codes;
        AdpcmEncode(bits, signal, codes);
        std::vector<int16_t> pcm;
        pcm.reserve(signal.size() + 8);

        const double dec = SamplesPerSecond(signal.size(), [&] {
            AdpcmDecode(bits, codes, pcm);
            sink += static_cast<uint16_t>(pcm[pcm.size() / 2]);
        });
        const double dec_x = dec / ADPCM_RATE;
        std::printf("%-7d %-7s %16.0f %14.1f %10.2f\n", bits, "decode", dec, dec_x,
                    dec_x / TARGET_DECODE_X);
        if (dec_x < TARGET_DECODE_X) ok = false;

        std::vector<uint8_t> out;
        const double enc = SamplesPerSecond(signal.size(), [&] {
            AdpcmEncode(bits, signal, out);
            sink += out[out.size() / 2];
        });
        std::printf("%-7d %-7s %16.0f %14.1f %10s\n", bits, "encode", enc, enc / ADPCM_RATE, "-");
    }
    std::printf("target: decoding at least %.0f x real time (%d samples/s): %s\n", TARGET_DECODE_X,
                ADPCM_RATE, ok ? "met" : "MISSED");
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return ok ? 0 : 1;
}
