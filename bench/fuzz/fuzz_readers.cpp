// Fuzzing of the readers of outside bytes: the reading thread's byte parser
// (DceParser), the WAV reader (WavParse, WavToMono) and the voice file header
// (ZvdParseHeader, with the codes behind it decoded).
//
// Each target mutates seed inputs with a seeded generator of its own (so a
// run is repeatable from its seed) and checks invariants on every input, not
// only that nothing crashes: the parser's outputs are well formed, do not
// depend on how the bytes are split into reads, and give back exactly what a
// well-formed modem stream carries; the WAV and voice file results agree with
// the bytes they came from. Built with the sanitizers, it also catches
// overflows and undefined behaviour.
//
//   fuzz_readers [--target dce|wav|zvd|all] [--count N] [--seed S]
//
// The default is 10 million inputs per target; each target prints its inputs
// per second and the ratio to the reference of 100 000 per second. A broken
// invariant prints the target, the seed, the input's number and its bytes,
// and ends the run with status 1. No state beyond main's.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modem/dceparser.h"
#include "modem/modem_state.h"
#include "modem/wire.h"
#include "voice/adpcm.h"
#include "voice/wav.h"
#include "voice/zvd.h"

namespace {

constexpr uint64_t DEFAULT_COUNT = 10'000'000;
constexpr double REFERENCE_PER_SECOND = 100'000;
constexpr size_t FUZZ_MAX_INPUT = 2048;

using Bytes = std::vector<uint8_t>;

// splitmix64: small, fast, and the same on every machine.
struct Rng {
    uint64_t s;
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
    uint8_t Byte() { return static_cast<uint8_t>(Next()); }
    bool OneIn(size_t n) { return Below(n) == 0; }
};

// Bytes a reader treats specially, tried more often than chance would.
constexpr uint8_t kInteresting[] = {wire::DLE, wire::ETX, wire::XON, wire::XOFF, wire::CR,
                                    wire::LF,  0x00,      0xFF,      0x7F,       0x80,
                                    'C',       'V',       'R',       'I',        'F'};

// One to four random edits of `in`: bit flips, byte changes, insertions,
// deletions, repeats, splices with another seed, truncation. At most
// FUZZ_MAX_INPUT bytes come out.
Bytes Mutate(const Bytes& in, const std::vector<Bytes>& seeds, Rng& rng) {
    Bytes b = in;
    const size_t edits = 1 + rng.Below(4);
    for (size_t e = 0; e < edits; ++e) {
        switch (rng.Below(8)) {
        case 0:
            if (!b.empty()) b[rng.Below(b.size())] ^= static_cast<uint8_t>(1u << rng.Below(8));
            break;
        case 1:
            if (!b.empty()) b[rng.Below(b.size())] = rng.Byte();
            break;
        case 2:
            if (!b.empty())
                b[rng.Below(b.size())] = kInteresting[rng.Below(std::size(kInteresting))];
            break;
        case 3: { // insert a few bytes, random or interesting
            size_t at = rng.Below(b.size() + 1), n = 1 + rng.Below(8);
            Bytes add(n);
            for (uint8_t& x : add)
                x = rng.OneIn(2) ? rng.Byte() : kInteresting[rng.Below(std::size(kInteresting))];
            b.insert(b.begin() + static_cast<ptrdiff_t>(at), add.begin(), add.end());
            break;
        }
        case 4: // delete a range
            if (!b.empty()) {
                size_t at = rng.Below(b.size()),
                       n = 1 + rng.Below(std::min<size_t>(64, b.size() - at));
                b.erase(b.begin() + static_cast<ptrdiff_t>(at),
                        b.begin() + static_cast<ptrdiff_t>(at + n));
            }
            break;
        case 5: // repeat a range
            if (!b.empty()) {
                size_t at = rng.Below(b.size()),
                       n = 1 + rng.Below(std::min<size_t>(64, b.size() - at));
                Bytes part(b.begin() + static_cast<ptrdiff_t>(at),
                           b.begin() + static_cast<ptrdiff_t>(at + n));
                size_t to = rng.Below(b.size() + 1);
                b.insert(b.begin() + static_cast<ptrdiff_t>(to), part.begin(), part.end());
            }
            break;
        case 6: { // splice: a piece of another seed
            const Bytes& o = seeds[rng.Below(seeds.size())];
            if (o.empty()) break;
            size_t from = rng.Below(o.size()), n = 1 + rng.Below(o.size() - from);
            size_t to = rng.Below(b.size() + 1);
            b.insert(b.begin() + static_cast<ptrdiff_t>(to),
                     o.begin() + static_cast<ptrdiff_t>(from),
                     o.begin() + static_cast<ptrdiff_t>(from + n));
            break;
        }
        case 7: // truncate
            b.resize(rng.Below(b.size() + 1));
            break;
        }
        if (b.size() > FUZZ_MAX_INPUT) b.resize(FUZZ_MAX_INPUT);
    }
    return b;
}

// The failure report; ends the run.
[[noreturn]] void Fail(const char* target, uint64_t seed, uint64_t index, const Bytes& input,
                       const std::string& what) {
    std::fprintf(stderr, "%s: input %llu of seed %llu: %s\ninput (%zu bytes):", target,
                 static_cast<unsigned long long>(index), static_cast<unsigned long long>(seed),
                 what.c_str(), input.size());
    for (size_t i = 0; i < input.size(); ++i)
        std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n  " : " ", input[i]);
    std::fprintf(stderr, "\n");
    std::exit(1);
}

// ---------------------------------------------------------------- DceParser

constexpr uint16_t L = READER_LINE, C = READER_AWAITCONNECT, V = READER_AWAITVCON, D = READER_DATA;

// The parser's outputs in a form that does not depend on how the bytes were
// split: adjacent data joined. Each entry: kind, bytes, mode change.
struct Out {
    DceOutKind kind;
    Bytes bytes;
    uint16_t mode;
    bool operator==(const Out&) const = default;
};

bool IsLineMode(uint16_t m) {
    return m == L || m == C || m == V;
}

// Feeds `in` in pieces of the sizes `split` yields, starting in `mode`, and
// checks every output as it comes; returns the outputs, or an error text in
// `error`.
template <typename Split>
std::vector<Out> RunParser(std::span<const uint8_t> in, uint16_t mode, Split split,
                           std::string& error) {
    DceParser parser;
    std::vector<Out> outs;
    size_t at = 0;
    while (at < in.size() && error.empty()) {
        const size_t n = std::min(in.size() - at, split());
        std::span<const uint8_t> piece = in.subspan(at, n);
        at += n;
        parser.Feed(piece);
        while (std::optional<DceOut> o = parser.Next(mode)) {
            const std::span<const uint8_t> b = o->bytes;
            const bool inPiece =
                b.empty() || (b.data() >= piece.data() && b.data() + b.size() <= piece.data() + n);
            switch (o->kind) {
            case DceOutKind::Line:
                if (!IsLineMode(mode)) error = "a line in a data mode";
                if (b.empty() || b.size() + 1 > READER_LINE_SIZE) error = "line length";
                if (o->Text()[b.size()] != '\0') error = "line without its NUL";
                for (uint8_t c : b)
                    if (c == wire::LF || c == wire::CR || c == wire::XON || c == wire::XOFF)
                        error = "line holds CR, LF, XON or XOFF";
                if (o->mode == D && (mode != C || std::string_view(o->Text()) != "CONNECT"))
                    error = "data mode without CONNECT";
                if (o->mode == L && (mode != V || std::string_view(o->Text()) != "VCON"))
                    error = "line mode without VCON";
                if (o->mode != 0 && o->mode != D && o->mode != L) error = "mode change on a line";
                break;
            case DceOutKind::Code:
                if (b.size() != 1) error = "code length";
                if (!IsLineMode(mode) && mode != D) error = "a code in a mode that reads nothing";
                if (!b.empty() && (b[0] == wire::DLE || (mode == D && b[0] == wire::ETX)))
                    error = "DLE or end of data as a code";
                if (!b.empty() && IsLineMode(mode) &&
                    (b[0] == wire::CR || b[0] == wire::LF || b[0] == wire::XON ||
                     b[0] == wire::XOFF))
                    error = "CR, LF, XON or XOFF as a code";
                if (o->mode != 0) error = "mode change on a code";
                break;
            case DceOutKind::Data:
                if (mode != D) error = "data outside data mode";
                if (b.empty()) error = "empty data";
                // Record bytes never hold a shielding DLE: a 0x10 in the data is
                // one doubled DLE, given alone.
                if (b.size() > 1 && std::find(b.begin(), b.end(), wire::DLE) != b.end())
                    error = "unshielded DLE in the data";
                if (b.size() > 1 && !inPiece) error = "data outside the fed bytes";
                if (o->mode != 0) error = "mode change on data";
                break;
            case DceOutKind::DataEnd:
                if (mode != D || o->mode != V) error = "end of data out of place";
                break;
            }
            if (!error.empty()) return outs;
            if (o->kind == DceOutKind::Data && !outs.empty() &&
                outs.back().kind == DceOutKind::Data) {
                outs.back().bytes.insert(outs.back().bytes.end(), b.begin(), b.end());
            } else {
                outs.push_back({o->kind, Bytes(b.begin(), b.end()), o->mode});
            }
            if (o->mode != 0) mode = o->mode;
        }
    }
    return outs;
}

// A well-formed modem stream from random events, starting in READER_LINE or
// READER_AWAITCONNECT, with the outputs it must give.
struct Stream {
    uint16_t mode;
    Bytes bytes;
    std::vector<Out> outs;
};

Stream MakeStream(Rng& rng) {
    Stream s;
    s.mode = rng.OneIn(2) ? L : C;
    uint16_t mode = s.mode;
    auto put = [&](std::initializer_list<uint8_t> b) { s.bytes.insert(s.bytes.end(), b); };
    auto expect = [&](DceOutKind k, Bytes b, uint16_t m = 0) {
        if (k == DceOutKind::Data && !s.outs.empty() && s.outs.back().kind == DceOutKind::Data) {
            s.outs.back().bytes.insert(s.outs.back().bytes.end(), b.begin(), b.end());
            return;
        }
        s.outs.push_back({k, std::move(b), m});
    };
    const size_t events = 1 + rng.Below(12);
    for (size_t e = 0; e < events && s.bytes.size() < FUZZ_MAX_INPUT / 2; ++e) {
        if (mode == D) {
            switch (rng.Below(4)) {
            case 0:
            case 1: { // voice data, any bytes, DLE doubled
                Bytes data(1 + rng.Below(200));
                for (uint8_t& x : data)
                    x = rng.OneIn(8) ? wire::DLE : rng.Byte();
                for (uint8_t x : data) {
                    s.bytes.push_back(x);
                    if (x == wire::DLE) s.bytes.push_back(x);
                }
                expect(DceOutKind::Data, data);
                break;
            }
            case 2: { // a touch tone
                uint8_t c = "0123456789*#ABCDbdsq"[rng.Below(20)];
                put({wire::DLE, c});
                expect(DceOutKind::Code, {c});
                break;
            }
            case 3: // the end, an XON perhaps, and VCON
                put({wire::DLE, wire::ETX});
                expect(DceOutKind::DataEnd, {}, V);
                if (rng.OneIn(2)) put({wire::XON});
                for (uint8_t c : std::string_view("\r\nVCON\r\n"))
                    s.bytes.push_back(c);
                expect(DceOutKind::Line, {'V', 'C', 'O', 'N'}, L);
                mode = L;
                break;
            }
            continue;
        }
        switch (rng.Below(4)) {
        case 0:
        case 1: { // a line, with flow control and doubled DLEs in it
            Bytes text(1 + rng.Below(100));
            for (uint8_t& x : text)
                x = rng.OneIn(10) ? wire::DLE : static_cast<uint8_t>(0x20 + rng.Below(0x5F));
            put({wire::CR, wire::LF});
            for (uint8_t x : text) {
                if (rng.OneIn(16)) put({rng.OneIn(2) ? wire::XON : wire::XOFF});
                s.bytes.push_back(x);
                if (x == wire::DLE) s.bytes.push_back(x);
            }
            put({wire::CR, wire::LF});
            text.resize(std::min<size_t>(text.size(), READER_LINE_SIZE - 1));
            expect(DceOutKind::Line, text);
            break;
        }
        case 2: { // a shielded code between lines
            uint8_t c = "0123456789*#ABCDbdsq"[rng.Below(20)];
            put({wire::DLE, c});
            expect(DceOutKind::Code, {c});
            break;
        }
        case 3: // CONNECT: data mode when it is awaited
            for (uint8_t c : std::string_view("\r\nCONNECT\r\n"))
                s.bytes.push_back(c);
            expect(DceOutKind::Line, {'C', 'O', 'N', 'N', 'E', 'C', 'T'}, mode == C ? D : 0);
            if (mode == C) mode = D;
            break;
        }
    }
    return s;
}

std::string Describe(const std::vector<Out>& outs) {
    std::string t;
    for (const Out& o : outs) {
        t += "[" + std::to_string(static_cast<int>(o.kind)) + ":" + std::to_string(o.bytes.size()) +
             (o.mode ? "->" + std::to_string(o.mode) : "") + "]";
    }
    return t;
}

// One input: run whole (64-byte reads, as the reading thread does) and split
// at random; the outputs must agree and, for an unmutated stream, be what
// the stream carries.
void DceOne(const Bytes& in, uint16_t mode, const std::vector<Out>* want, Rng& rng, uint64_t seed,
            uint64_t index) {
    std::string error;
    std::vector<Out> whole = RunParser(
        in, mode, [] { return size_t(64); }, error);
    if (!error.empty()) Fail("dce", seed, index, in, error + " (64-byte reads)");
    const size_t most = 1 + rng.Below(16);
    std::vector<Out> split = RunParser(
        in, mode, [&] { return 1 + rng.Below(most); }, error);
    if (!error.empty()) Fail("dce", seed, index, in, error + " (split reads)");
    if (whole != split)
        Fail("dce", seed, index, in,
             "outputs depend on the split: " + Describe(whole) + " vs " + Describe(split));
    if (want && whole != *want)
        Fail("dce", seed, index, in,
             "well-formed stream misread: " + Describe(whole) + " vs " + Describe(*want));
}

void FuzzDce(uint64_t count, uint64_t seed) {
    Rng rng{seed};
    std::vector<Bytes> seeds;
    std::vector<uint16_t> seedModes;
    for (int i = 0; i < 64; ++i) {
        Stream s = MakeStream(rng);
        DceOne(s.bytes, s.mode, &s.outs, rng, seed, 0);
        seeds.push_back(s.bytes);
        seedModes.push_back(s.mode);
    }
    const uint16_t modes[] = {L, C, V, D, D, READER_STOP};
    for (uint64_t i = 1; i <= count; ++i) {
        if (i % 16 == 0) { // a fresh well-formed stream, checked whole
            Stream s = MakeStream(rng);
            DceOne(s.bytes, s.mode, &s.outs, rng, seed, i);
            continue;
        }
        size_t k = rng.Below(seeds.size());
        Bytes in = Mutate(seeds[k], seeds, rng);
        uint16_t mode = rng.OneIn(2) ? seedModes[k] : modes[rng.Below(std::size(modes))];
        DceOne(in, mode, nullptr, rng, seed, i);
    }
}

// ---------------------------------------------------------------- WAV

void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

// A PCM WAV file: `channels`, `bits`, `rate`, `frames` frames of sound, an
// extra chunk before the data when `extra`, the extensible format when `ext`.
Bytes MakeWav(uint16_t channels, uint16_t bits, uint32_t rate, uint32_t frames, bool extra,
              bool ext, Rng& rng) {
    const uint32_t align = channels * bits / 8;
    const uint32_t fmtSize = ext ? 40 : 16;
    Bytes b(12 + 8 + fmtSize);
    std::memcpy(b.data(), "RIFFxxxxWAVEfmt ", 16);
    Put32(b, 16, fmtSize);
    Put16(b, 20, ext ? 0xFFFE : 1);
    Put16(b, 22, channels);
    Put32(b, 24, rate);
    Put32(b, 28, rate * align);
    Put16(b, 32, align);
    Put16(b, 34, bits);
    if (ext) {
        Put16(b, 36, 22);
        Put16(b, 38, bits);
        Put32(b, 40, 0);
        static const uint8_t pcmGuid[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                            0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        std::memcpy(b.data() + 44, pcmGuid, 16);
    }
    if (extra) {
        const char list[] = "LIST\x05\0\0\0abcde\0"; // odd size: a pad byte follows
        b.insert(b.end(), list, list + 14);
    }
    size_t data = b.size();
    b.resize(b.size() + 8 + frames * align);
    std::memcpy(b.data() + data, "data", 4);
    Put32(b, data + 4, frames * align);
    for (size_t i = data + 8; i < b.size(); ++i)
        b[i] = rng.Byte();
    Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
    return b;
}

void FuzzWav(uint64_t count, uint64_t seed) {
    Rng rng{seed};
    std::vector<Bytes> seeds;
    for (uint16_t ch : {1, 2})
        for (uint16_t bits : {8, 16})
            for (uint32_t rate : {8000u, 9600u, 44100u, 1000u})
                seeds.push_back(MakeWav(ch, bits, rate, static_cast<uint32_t>(1 + rng.Below(96)),
                                        rng.OneIn(2), rng.OneIn(3), rng));
    {
        std::vector<uint8_t> h = WavHeader(9600, 40);
        h.resize(h.size() + 80, 0x11);
        seeds.push_back(h);
    }
    std::vector<int16_t> mono;
    for (uint64_t i = 0; i < count; ++i) {
        Bytes in = i < seeds.size() ? seeds[i] : Mutate(seeds[rng.Below(seeds.size())], seeds, rng);
        WavFormat fmt;
        std::span<const uint8_t> data;
        const int r = WavParse(in, fmt, data);
        if (i < seeds.size() && r != WAV_OK) Fail("wav", seed, i, in, "a valid seed refused");
        if (r < WAV_OK || r > WAV_ERR_ARGUMENT) Fail("wav", seed, i, in, "unknown result");
        if (r != WAV_OK) continue;
        if (fmt.channels < 1 || fmt.channels > 2 || (fmt.bits != 8 && fmt.bits != 16) ||
            fmt.rate < WAV_MIN_RATE || fmt.rate > WAV_MAX_RATE ||
            fmt.block_align != fmt.channels * fmt.bits / 8)
            Fail("wav", seed, i, in, "format accepted out of range");
        if (data.data() < in.data() || data.data() + data.size() > in.data() + in.size())
            Fail("wav", seed, i, in, "data outside the file");
        if (data.size() != fmt.frames * fmt.block_align)
            Fail("wav", seed, i, in, "data size is not the frames");
        // Sound is converted now and then: it costs more than the parse.
        if (i % 8 != 0) continue;
        const int m = WavToMono(fmt, data, 9600, mono);
        if (m != WAV_OK) Fail("wav", seed, i, in, "conversion refused");
        const double want = static_cast<double>(fmt.frames) * 9600.0 / fmt.rate;
        if (std::fabs(static_cast<double>(mono.size()) - want) > 1.0)
            Fail("wav", seed, i, in, "converted length " + std::to_string(mono.size()));
    }
}

// ---------------------------------------------------------------- ZVD

void FuzzZvd(uint64_t count, uint64_t seed) {
    Rng rng{seed};
    std::vector<Bytes> seeds;
    for (int method : {1, 2, 3, 4, 30}) {
        std::array<uint8_t, ZVD_HEADER_SIZE> h{};
        ZvdBuildHeader(method, h);
        Bytes b(h.begin(), h.end());
        for (size_t n = rng.Below(300); n > 0; --n)
            b.push_back(rng.Byte());
        seeds.push_back(b);
    }
    seeds.push_back(Bytes{0x77, 0x77, 0x10, 0x03}); // raw codes, no header
    std::vector<int16_t> pcm;
    for (uint64_t i = 0; i < count; ++i) {
        Bytes in = i < seeds.size() ? seeds[i] : Mutate(seeds[rng.Below(seeds.size())], seeds, rng);
        ZvdHeader h;
        const int r = ZvdParseHeader(in, h);
        const size_t magic = std::min<size_t>(in.size(), 5);
        const bool hasMagic = magic > 0 && std::memcmp(in.data(), "ZyXEL", magic) == 0;
        switch (r) {
        case ZVD_NO_HEADER:
            if (hasMagic) Fail("zvd", seed, i, in, "magic not seen");
            continue;
        case ZVD_TRUNCATED:
            if (!hasMagic || in.size() >= ZVD_HEADER_SIZE)
                Fail("zvd", seed, i, in, "not cut short");
            continue;
        case ZVD_BAD_VERSION:
            if (!hasMagic || in.size() < ZVD_HEADER_SIZE || in[5] == 2)
                Fail("zvd", seed, i, in, "version misread");
            continue;
        case ZVD_UNKNOWN_METHOD:
        case ZVD_OK:
            break;
        default:
            Fail("zvd", seed, i, in, "unknown result");
        }
        if (!hasMagic || in.size() < ZVD_HEADER_SIZE || in[5] != 2 ||
            h.raw != (in[10] | (unsigned{in[11]} << 8)))
            Fail("zvd", seed, i, in, "header accepted wrongly");
        if (r == ZVD_UNKNOWN_METHOD) {
            if (h.method != 0) Fail("zvd", seed, i, in, "method for an unknown field");
            continue;
        }
        if (h.method != 1 && h.method != 2 && h.method != 3 && h.method != 4 && h.method != 30)
            Fail("zvd", seed, i, in, "method out of range");
        const int bits = AdpcmBitsForMethod(h.method);
        if (bits == 0) continue;
        std::span<const uint8_t> codes = std::span(in).subspan(ZVD_HEADER_SIZE);
        if (AdpcmDecode(bits, codes, pcm) != 0 ||
            pcm.size() != AdpcmSamplesInBytes(bits, codes.size()))
            Fail("zvd", seed, i, in, "decoded length");
    }
}

// ---------------------------------------------------------------- main

struct Target {
    const char* name;
    void (*run)(uint64_t, uint64_t);
};

const Target kTargets[] = {{"dce", FuzzDce}, {"wav", FuzzWav}, {"zvd", FuzzZvd}};

int Usage() {
    std::fprintf(stderr, "usage: fuzz_readers [--target dce|wav|zvd|all] [--count N] [--seed S]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string target = "all";
    uint64_t count = DEFAULT_COUNT, seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        if (a == "--target")
            target = argv[++i];
        else if (a == "--count")
            count = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--seed")
            seed = std::strtoull(argv[++i], nullptr, 10);
        else
            return Usage();
    }
    bool any = false;
    std::printf("fuzzing the readers, seed %llu, %llu inputs per target\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count));
    std::printf("%-6s %12s %10s %14s %8s\n", "target", "inputs", "seconds", "inputs/s", "ratio");
    for (const Target& t : kTargets) {
        if (target != "all" && target != t.name) continue;
        any = true;
        auto start = std::chrono::steady_clock::now();
        t.run(count, seed);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double rate = s > 0 ? static_cast<double>(count) / s : 0;
        std::printf("%-6s %12llu %10.2f %14.0f %8.2f\n", t.name,
                    static_cast<unsigned long long>(count), s, rate, rate / REFERENCE_PER_SECOND);
        std::fflush(stdout);
    }
    if (!any) return Usage();
    std::printf("every invariant held (reference: %.0f inputs/s per target)\n",
                REFERENCE_PER_SECOND);
    return 0;
}
