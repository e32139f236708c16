// Byte rates and stand-in sound patterns of the simulated modem; see
// voiceformat.h. No state.
#include "sim/voiceformat.h"

#include <algorithm>

bool SimMethodKnown(int method) {
    return method == 1 || method == 2 || method == 3 || method == 30 || method == 4;
}

bool SimSampleRateKnown(int rate) {
    return rate == 7200 || rate == 8000 || rate == 9600 || rate == 11025;
}

int SimByteRate(int method, int sampleRate) {
    switch (method) {
    case 1:
        return 1200; // CELP has a fixed frame rate
    case 2:
        return sampleRate / 4;
    case 3:
        return sampleRate * 3 / 8;
    case 30:
        return sampleRate * 2 / 5;
    case 4:
        return sampleRate / 2;
    default:
        return 0;
    }
}

int SimMethodBits(int method) {
    switch (method) {
    case 2:
        return 2;
    case 3:
    case 30:
        return 3;
    case 4:
        return 4;
    default:
        return 0;
    }
}

std::string_view SimSilencePattern(int method) {
    using namespace std::literals;
    switch (method) {
    case 2:
        return "\x22"sv; // codes 00 10 00 10: +0, -0
    case 3:
    case 30:
        return "\x10\x41\x04"sv; // codes 000 100 repeated, 8 codes in 3 bytes
    case 4:
        return "\x08"sv; // codes 0 8: +0, -0
    default:
        return "\x00"sv;
    }
}

std::string_view SimTonePattern(int method) {
    using namespace std::literals;
    switch (method) {
    case 2:
        return "\x5f"sv; // codes 01 01 11 11
    case 3:
    case 30:
        return "\x6f\xf6\xff"sv; // codes 011 011 111 111 ...
    case 4:
        return "\x77\xff"sv; // codes 7 7 15 15
    default:
        return "\x55\xaa"sv;
    }
}

void SimAppendPattern(std::string& out, std::string_view pattern, size_t n, size_t* phase) {
    if (pattern.empty() || n == 0) return;
    size_t p = *phase % pattern.size();
    if (pattern.size() == 1) {
        out.append(n, pattern[0]);
        return;
    }
    out.reserve(out.size() + n);
    // The tail of the pattern from the phase on, then whole patterns, then a head.
    size_t first = std::min(n, pattern.size() - p);
    out.append(pattern.substr(p, first));
    n -= first;
    p = (p + first) % pattern.size();
    while (n >= pattern.size()) {
        out.append(pattern);
        n -= pattern.size();
    }
    out.append(pattern.substr(0, n));
    p = (p + n) % pattern.size();
    *phase = p;
}
