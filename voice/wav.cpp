// WAV reading, resampling and writing (see wav.h). No process-wide state; the
// resampler's kernel table is built per call.
#include "voice/wav.h"

#include "voice/g711.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns WAV data into mono 16-bit samples at a rate the caller picks, and writes such samples back
// as mono 16-bit PCM files. Reading maps the file, walks its chunks to find a checked format and a
// view of the sample bytes, then resamples through a small fetch object that decodes one frame at
// a time, so no decoded copy at the old rate is made. The view points into the mapping, which must
// therefore outlive the conversion. Writing goes either in one call, with the final sizes in the
// header, or through a writer that is opened, fed blocks and closed, and that updates the header
// sizes after each block. Failures come back as result codes.
constexpr uint16_t TAG_PCM = 1;
constexpr uint16_t TAG_FLOAT = 3;
constexpr uint16_t TAG_ALAW = 6;  // G.711, 8 bits a sample
constexpr uint16_t TAG_MULAW = 7; // G.711, 8 bits a sample
// With this tag the real format is in the sub-format field, which ParseFormat reads at offset 24
// of the chunk body.
constexpr uint16_t TAG_EXTENSIBLE = 0xFFFE;
constexpr uint32_t SIZE_UNKNOWN = 0xFFFFFFFF; // data size left open by streaming writers
constexpr size_t FMT_MIN = 16;
// The sub-format starts at byte 24 and is a 16-byte GUID, so a body that holds all of it has at
// least 40 bytes.
constexpr size_t FMT_EXTENSIBLE_MIN = 40;

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// Keeps only the low 16 bits of `v`; the higher ones are dropped silently.
void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Lets a caller set the text and return the code in one statement. `why` may be null, and then the
// text is dropped.
int Fail(int result, std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return result;
}

// The four bytes come straight from the file, so anything outside printable ASCII becomes '?'
// before it reaches a message: the bytes 'L', 'I', 0, 'T' give "LI?T".
std::string ChunkName(const uint8_t* p) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
    return s;
}

// The GNU call may return a text of its own and leave `buf` untouched, so the string is built from
// the returned pointer and not from `buf`.
std::string ErrnoText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf); // GNU form: returns the text
}

// Reads the "fmt " chunk body into `fmt` and checks it.
int ParseFormat(std::span<const uint8_t> body, WavFormat& fmt, std::string* why) {
    // The fields below are read at fixed offsets up to byte 15, so the length has to be checked
    // first. They go into `fmt` before they are judged: after a failure `fmt` may hold the
    // rejected values.
    if (body.size() < FMT_MIN)
        return Fail(WAV_ERR_CHUNK_SIZE, why,
                    "\"fmt \" chunk of " + std::to_string(body.size()) +
                        " bytes, at least 16 needed");
    const uint8_t* p = body.data();
    fmt.tag = Le16(p);
    fmt.channels = Le16(p + 2);
    fmt.rate = Le32(p + 4);
    fmt.block_align = Le16(p + 12);
    fmt.bits = Le16(p + 14);
    if (fmt.tag == TAG_EXTENSIBLE) {
        if (body.size() < FMT_EXTENSIBLE_MIN)
            return Fail(WAV_ERR_CHUNK_SIZE, why,
                        "extensible \"fmt \" chunk of " + std::to_string(body.size()) +
                            " bytes, at least 40 needed");
        // The sub-format GUID starts with the plain format tag.
        const uint16_t sub = Le16(p + 24);
        if (sub != TAG_PCM)
            return Fail(WAV_ERR_NOT_PCM, why,
                        "extensible WAV with sub-format " + std::to_string(sub) +
                            ": only PCM samples can be read");
        // From here on an extensible file is treated like a plain PCM one; the checks below and
        // MonoFetch never see the extensible tag.
        fmt.tag = TAG_PCM;
    }
    if (fmt.tag == TAG_FLOAT)
        return Fail(WAV_ERR_NOT_PCM, why,
                    "floating-point samples: only 8- or 16-bit PCM can be read");
    // G.711 (the recordings of a V.253 voice modem) is read as well.
    const bool g711 = fmt.tag == TAG_ALAW || fmt.tag == TAG_MULAW;
    // This must come on top of the general bits check below, which would let 16 bits through;
    // MonoFetch reads one byte per G.711 sample whatever `bits` says.
    if (g711 && fmt.bits != 8)
        return Fail(WAV_ERR_BITS, why,
                    std::to_string(fmt.bits) + "-bit G.711 samples: G.711 has 8 bits a sample");
    if (fmt.tag != TAG_PCM && !g711)
        return Fail(WAV_ERR_NOT_PCM, why,
                    "format tag " + std::to_string(fmt.tag) +
                        " (compressed audio): only 8- or 16-bit PCM can be read");
    if (fmt.channels == 0) return Fail(WAV_ERR_CHANNELS, why, "the file declares 0 channels");
    if (fmt.channels > 2)
        return Fail(WAV_ERR_CHANNELS, why,
                    std::to_string(fmt.channels) + " channels: only mono or stereo can be read");
    if (fmt.bits != 8 && fmt.bits != 16)
        return Fail(WAV_ERR_BITS, why,
                    std::to_string(fmt.bits) + "-bit samples: only 8 or 16 bits can be read");
    if (fmt.rate < WAV_MIN_RATE || fmt.rate > WAV_MAX_RATE)
        return Fail(WAV_ERR_RATE, why,
                    "sample rate " + std::to_string(fmt.rate) + " Hz is outside " +
                        std::to_string(WAV_MIN_RATE) + ".." + std::to_string(WAV_MAX_RATE) + " Hz");
    // Stereo 16-bit gives 2 * 2 = 4 bytes a frame, mono 8-bit gives 1. The two must agree because
    // WavParse counts frames with block_align while MonoFetch steps by channels and bits. It also
    // rules out a block size of 0, by which WavParse would divide.
    const unsigned expect = fmt.channels * (fmt.bits / 8u);
    if (fmt.block_align != expect)
        return Fail(WAV_ERR_BLOCK_ALIGN, why,
                    "block size " + std::to_string(fmt.block_align) + " bytes, but " +
                        std::to_string(fmt.channels) + " channel(s) of " +
                        std::to_string(fmt.bits) + " bits need " + std::to_string(expect));
    return WAV_OK;
}

// One mono sample of frame `k` of the data, on the 16-bit scale.
struct MonoFetch {
    const uint8_t* data;
    uint16_t channels;
    uint16_t bits;
    uint16_t tag;
    // Does no bounds check: `k` must be below the number of whole frames in `data`. Stereo is
    // reduced to the mean of both channels, summed in 32 bits so that two full-scale samples don't
    // overflow, with the division rounding towards zero.
    int32_t operator()(size_t k) const {
        if (tag == TAG_ALAW || tag == TAG_MULAW) {
            const G711Coding c = tag == TAG_ALAW ? G711Coding::ALaw : G711Coding::MuLaw;
            const uint8_t* p = data + k * channels;
            int32_t v = G711Decode(c, p[0]);
            if (channels == 2) v = (v + G711Decode(c, p[1])) / 2;
            return v;
        }
        if (bits == 16) {
            const uint8_t* p = data + k * channels * 2;
            int32_t v = static_cast<int16_t>(Le16(p));
            if (channels == 2) v = (v + static_cast<int16_t>(Le16(p + 2))) / 2;
            return v;
        }
        const uint8_t* p = data + k * channels;
        // 8-bit WAV samples are unsigned with silence at 128: 128 gives 0, 0 gives -32768 and 255
        // gives 127 * 256 = 32512.
        int32_t v = (int32_t{p[0]} - 128) * 256;
        if (channels == 2) v = (v + (int32_t{p[1]} - 128) * 256) / 2;
        return v;
    }
};

// Gives ResampleWith the same interface as MonoFetch for samples that are already mono and 16-bit.
struct SpanFetch {
    const int16_t* data;
    int32_t operator()(size_t k) const { return data[k]; }
};

// The kernel has negative lobes, so a loud input can overshoot the 16-bit range; without the clamp
// such peaks would wrap to the opposite sign.
int16_t Clip16(double v) {
    return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Windowed-sinc resampling of `n` input samples got through `fetch`.
// The kernel is a sinc with its cut-off at 0.46 of the lower rate (a little
// under half, so the transition band stays out of the passband's top),
// shaped by a Blackman window over 12 zero crossings each side, and read from
// a table with linear interpolation. The weights of every output sample are
// normalised so that a constant input comes out unchanged.
template <class Fetch>
int ResampleWith(const Fetch& fetch, size_t n, uint32_t from, uint32_t to,
                 std::vector<int16_t>& out, const WavProgress& progress) {
    // The output is emptied before any check, so it is empty after an error, and it must not be
    // the storage that `fetch` reads from.
    out.clear();
    if (from == 0 || to == 0) return WAV_ERR_ARGUMENT;
    // The output length is rounded to nearest: 1000 samples from 44100 to 8000 Hz are 181.4, so
    // 181. The product is formed in 64 bits, as it soon exceeds 32.
    const uint64_t count = (static_cast<uint64_t>(n) * to + from / 2) / from;
    // The limit is tested before the resize, so an overlong input costs no memory.
    if (count > uint64_t{WAV_MAX_SECONDS} * to) return WAV_ERR_TOO_LONG;
    out.resize(static_cast<size_t>(count));
    // Progress is reported about once per percent, but at least 4096 samples apart: 1,000,000
    // output samples give a step of 10,000, while 100,000 give 4096.
    const size_t step = std::max<size_t>(count / 100, 4096);
    // With equal rates `count` equals `n`, because the rounding term from / 2 is less than one
    // sample. The values are copied without the filter, which would otherwise dull the top of the
    // band.
    if (from == to) {
        for (size_t i = 0; i < count; ++i) {
            out[i] = static_cast<int16_t>(fetch(i));
            if (progress && i % step == 0) progress(static_cast<double>(i) / count);
        }
        if (progress) progress(1.0);
        return WAV_OK;
    }

    constexpr int ZERO_CROSSINGS = 12;
    constexpr int TABLE_PER_CROSSING = 512;
    // Going down from 44100 to 8000 Hz, the ratio 0.181 gives a cut-off of about 0.083 cycles per
    // input sample, which removes what the lower rate can't carry. Going up, the ratio is capped
    // at 1 and the cut-off stays at 0.46.
    const double fc =
        0.46 * std::min(1.0, static_cast<double>(to) / from); // cycles per input sample
    // Kernel in "zero crossings" u: sinc(u) * blackman(u / ZERO_CROSSINGS).
    std::vector<float> table(ZERO_CROSSINGS * TABLE_PER_CROSSING + 2);
    // Only u >= 0 is stored, since the kernel is symmetric. The two extra entries hold 0 and let
    // the interpolation read table[j + 1] for the last j in use, 12 * 512 - 1 = 6143.
    for (size_t i = 0; i < table.size(); ++i) {
        const double u = static_cast<double>(i) / TABLE_PER_CROSSING;
        if (u >= ZERO_CROSSINGS) {
            table[i] = 0.0f;
            continue;
        }
        // sin(x) / x is 0 / 0 at the centre, where its limit is 1.
        const double sinc =
            u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        const double v = u / ZERO_CROSSINGS; // 0 .. 1
        const double w =
            0.42 + 0.5 * std::cos(std::numbers::pi * v) + 0.08 * std::cos(2 * std::numbers::pi * v);
        table[i] = static_cast<float>(sinc * w);
    }
    const double scale = 2.0 * fc;              // input samples to zero crossings
    // From 44100 to 8000 Hz the scale is about 0.167, so the kernel reaches about 71.9 input
    // samples each side and `reach` is 72. Going up it is about 13.04, so 14.
    const double half = ZERO_CROSSINGS / scale; // half width in input samples
    const int64_t reach = static_cast<int64_t>(std::ceil(half));
    const int64_t last = static_cast<int64_t>(n) - 1;

    for (size_t i = 0; i < count; ++i) {
        // Exact position of output sample i on the input's time axis.
        const uint64_t num = static_cast<uint64_t>(i) * from;
        // Splitting the position with whole numbers keeps long sounds from drifting, as a step
        // added up in floating point would. For i = 3 from 44100 to 8000 Hz, 132300 / 8000 gives
        // base 16 and frac 0.5375.
        const int64_t base = static_cast<int64_t>(num / to);
        const double frac = static_cast<double>(num % to) / to;
        double acc = 0.0, wsum = 0.0;
        const int64_t k0 = std::max<int64_t>(0, base - reach);
        // One more sample is taken on the right because the true centre lies up to one sample
        // after `base`. Both ends are cut to the input, so near the start and end of the sound
        // fewer samples take part.
        const int64_t k1 = std::min<int64_t>(last, base + reach + 1);
        for (int64_t k = k0; k <= k1; ++k) {
            const double u = std::fabs((static_cast<double>(base - k) + frac) * scale);
            // `reach` is rounded up, so the outermost samples can lie beyond the kernel; reading
            // the table for them would run past its end.
            if (u >= ZERO_CROSSINGS) continue;
            const double pos = u * TABLE_PER_CROSSING;
            const size_t j = static_cast<size_t>(pos);
            const double f = pos - j;
            const double w = table[j] + (table[j + 1] - table[j]) * f;
            acc += w * fetch(static_cast<size_t>(k));
            wsum += w;
        }
        // Dividing by the sum of the weights actually used also keeps the level right at the
        // edges, where part of the kernel has no input. A sum of nearly 0 gives silence instead of
        // a huge quotient.
        out[i] = wsum > 1e-9 ? Clip16(acc / wsum) : 0;
        if (progress && i % step == 0) progress(static_cast<double>(i) / count);
    }
    if (progress) progress(1.0);
    return WAV_OK;
}

// A read-only mapping of a whole file, unmapped when it goes.
struct Mapping {
    const uint8_t* data = nullptr;
    size_t size = 0;
    ~Mapping() {
        if (data) munmap(const_cast<uint8_t*>(data), size);
    }
};

} // namespace

// Returns string literals, so the pointer stays valid and is not to be freed. An unknown code gets
// a text too, never null.
const char* WavResultText(int result) {
    switch (result) {
    case WAV_OK:
        return "no error";
    case WAV_ERR_OPEN:
        return "cannot read the WAV file";
    case WAV_ERR_NOT_RIFF:
        return "not a WAV file";
    case WAV_ERR_TRUNCATED:
        return "truncated WAV file";
    case WAV_ERR_CHUNK_SIZE:
        return "wrong chunk size in WAV file";
    case WAV_ERR_NO_FORMAT:
        return "WAV file without a format chunk";
    case WAV_ERR_NO_DATA:
        return "WAV file without a data chunk";
    case WAV_ERR_NOT_PCM:
        return "WAV file not in PCM format";
    case WAV_ERR_CHANNELS:
        return "unsupported number of channels in WAV file";
    case WAV_ERR_BITS:
        return "unsupported sample size in WAV file";
    case WAV_ERR_RATE:
        return "unsupported sample rate in WAV file";
    case WAV_ERR_BLOCK_ALIGN:
        return "inconsistent block size in WAV file";
    case WAV_ERR_TOO_LONG:
        return "sound too long";
    case WAV_ERR_WRITE:
        return "cannot write the WAV file";
    case WAV_ERR_ARGUMENT:
        return "bad argument";
    default:
        return "unknown WAV error";
    }
}

int WavParse(std::span<const uint8_t> file, WavFormat& fmt, std::span<const uint8_t>& data,
             std::string* why) {
    // Both outputs are reset first. `data` is set only at the very end, so it stays empty on every
    // failure.
    fmt = WavFormat{};
    data = {};
    if (file.size() < 12) {
        // A short file counts as truncated unless its first four bytes already rule out RIFF; an
        // empty file is therefore reported as truncated.
        if (file.size() >= 4 && std::memcmp(file.data(), "RIFF", 4) != 0)
            return Fail(WAV_ERR_NOT_RIFF, why, "no RIFF signature at the start");
        return Fail(WAV_ERR_TRUNCATED, why,
                    "only " + std::to_string(file.size()) + " bytes, shorter than a WAV header");
    }
    if (std::memcmp(file.data(), "RIFF", 4) != 0) {
        if (std::memcmp(file.data(), "RIFX", 4) == 0 || std::memcmp(file.data(), "RF64", 4) == 0)
            return Fail(WAV_ERR_NOT_RIFF, why,
                        ChunkName(file.data()) +
                            " files (big-endian or 64-bit WAV) cannot be read");
        return Fail(WAV_ERR_NOT_RIFF, why, "no RIFF signature at the start");
    }
    if (std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return Fail(WAV_ERR_NOT_RIFF, why,
                    "a RIFF file of type \"" + ChunkName(file.data() + 8) + "\", not WAVE");
    // The RIFF size is often wrong in files that are otherwise fine (writers
    // that never came back to fix it): the chunks inside are checked instead,
    // against the real end of the file.
    const size_t end = file.size();
    size_t off = 12;
    bool have_fmt = false;
    bool have_data = false;
    std::span<const uint8_t> body_data;
    // `off` never passes `end`, or this unsigned subtraction would wrap: `take` is at most `room`,
    // and the pad byte is skipped only if there is one. The walk goes on after both chunks are
    // found, so a bad size in a later chunk still fails the file. Fewer than 8 bytes left over are
    // ignored.
    while (end - off >= 8) {
        const uint8_t* h = file.data() + off;
        const uint32_t size = Le32(h + 4);
        const size_t room = end - off - 8;
        const bool is_data = std::memcmp(h, "data", 4) == 0;
        size_t take = size;
        if (size > room) {
            if (is_data && size == SIZE_UNKNOWN) {
                take = room; // left open by a writer that could not seek back
            } else if (is_data) {
                return Fail(WAV_ERR_TRUNCATED, why,
                            "\"data\" chunk declares " + std::to_string(size) + " bytes but only " +
                                std::to_string(room) +
                                " follow: the file is truncated or the size is wrong");
            } else {
                return Fail(WAV_ERR_CHUNK_SIZE, why,
                            "\"" + ChunkName(h) + "\" chunk at offset " + std::to_string(off) +
                                " declares " + std::to_string(size) + " bytes but only " +
                                std::to_string(room) + " follow");
            }
        }
        std::span<const uint8_t> body = file.subspan(off + 8, take);
        // The first format chunk and the first data chunk count, in either order; later ones are
        // stepped over like unknown chunks.
        if (std::memcmp(h, "fmt ", 4) == 0 && !have_fmt) {
            int r = ParseFormat(body, fmt, why);
            if (r != WAV_OK) return r;
            have_fmt = true;
        } else if (is_data && !have_data) {
            body_data = body;
            have_data = true;
        }
        // Chunks are padded to an even size; the pad may be missing at the end.
        off += 8 + take;
        if ((take & 1) && off < end) ++off;
    }
    if (!have_fmt) return Fail(WAV_ERR_NO_FORMAT, why, "no \"fmt \" chunk");
    if (!have_data) return Fail(WAV_ERR_NO_DATA, why, "no \"data\" chunk");
    // A partial frame at the end is dropped: 10 bytes of 4-byte frames give 2 frames and a view of
    // 8 bytes.
    fmt.frames = body_data.size() / fmt.block_align;
    data = body_data.first(static_cast<size_t>(fmt.frames) * fmt.block_align);
    return WAV_OK;
}

int WavToMono(const WavFormat& fmt, std::span<const uint8_t> data, uint32_t rate,
              std::vector<int16_t>& out, const WavProgress& progress, std::string* why) {
    out.clear();
    // The format may come from a caller and not from WavParse, so what the arithmetic below relies
    // on is checked again, above all the divisors.
    if (rate == 0 || (fmt.channels != 1 && fmt.channels != 2) ||
        (fmt.bits != 8 && fmt.bits != 16) || fmt.rate == 0 ||
        fmt.block_align != fmt.channels * fmt.bits / 8)
        return Fail(WAV_ERR_ARGUMENT, why, "bad sample format or rate");
    // The smaller count wins, so a span shorter than the format claims is not read past its end.
    const uint64_t frames = std::min<uint64_t>(fmt.frames, data.size() / fmt.block_align);
    if (frames > uint64_t{WAV_MAX_SECONDS} * fmt.rate)
        return Fail(WAV_ERR_TOO_LONG, why,
                    std::to_string(frames / fmt.rate) + " s of sound, more than the " +
                        std::to_string(WAV_MAX_SECONDS) + " s that can be converted");
    MonoFetch fetch{data.data(), fmt.channels, fmt.bits, fmt.tag};
    int r = ResampleWith(fetch, static_cast<size_t>(frames), fmt.rate, rate, out, progress);
    if (r == WAV_ERR_TOO_LONG) return Fail(r, why, "sound too long");
    return r;
}

namespace {

// Maps `path` and parses it. On WAV_OK, `map` holds the mapping that `data`
// points into.
int MapAndParse(const std::string& path, Mapping& map, WavFormat& fmt,
                std::span<const uint8_t>& data, std::string* why) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the test for
    // a regular file then turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(WAV_ERR_OPEN, why, path + ": " + ErrnoText(errno));
    struct stat sb {};
    if (fstat(fd, &sb) != 0) {
        // close() may change errno, so the cause is kept first.
        const int e = errno;
        close(fd);
        return Fail(WAV_ERR_OPEN, why, path + ": " + ErrnoText(e));
    }
    if (!S_ISREG(sb.st_mode)) {
        close(fd);
        return Fail(WAV_ERR_OPEN, why, path + ": not a regular file");
    }
    std::span<const uint8_t> file;
    // mmap refuses a length of 0. An empty file skips it and reaches WavParse as an empty span,
    // which yields the usual truncated result.
    if (sb.st_size > 0) {
        void* p = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        const int e = errno;
        // The mapping stays valid without the descriptor, so it can be closed at once on both
        // outcomes.
        close(fd);
        if (p == MAP_FAILED) return Fail(WAV_ERR_OPEN, why, path + ": " + ErrnoText(e));
        map.data = static_cast<const uint8_t*>(p);
        map.size = static_cast<size_t>(sb.st_size);
        file = {map.data, map.size};
    } else {
        close(fd);
    }
    return WavParse(file, fmt, data, why);
}

} // namespace

// Only the format leaves this function; the samples are not decoded and the mapping ends with the
// call.
int WavProbeFile(const std::string& path, WavFormat& fmt, std::string* why) {
    Mapping map;
    std::span<const uint8_t> data;
    return MapAndParse(path, map, fmt, data, why);
}

int WavReadFile(const std::string& path, std::vector<int16_t>& out, uint32_t rate, WavFormat* fmtp,
                const WavProgress& progress, std::string* why) {
    out.clear();
    Mapping map;
    WavFormat fmt;
    std::span<const uint8_t> data;
    const int r = MapAndParse(path, map, fmt, data, why);
    if (r != WAV_OK) return r;
    // The format is handed over before the conversion, so the caller has it even when the sound
    // turns out too long.
    if (fmtp) *fmtp = fmt;
    return WavToMono(fmt, data, rate, out, progress, why);
}

// `out` must not be the vector that `in` views, since it is cleared and resized before the first
// sample is read.
int WavResample(std::span<const int16_t> in, uint32_t from, uint32_t to, std::vector<int16_t>& out,
                const WavProgress& progress) {
    return ResampleWith(SpanFetch{in.data()}, in.size(), from, to, out, progress);
}

std::vector<uint8_t> WavHeader(uint32_t rate, uint32_t samples) {
    std::vector<uint8_t> h(44);
    // The caller must keep `samples` within MAX_WAV_SAMPLES, or this product and the RIFF size
    // wrap. The RIFF size leaves out its own first 8 bytes, hence 36 of the 44: 8000 samples give
    // 16000 data bytes and a RIFF size of 16036.
    const uint32_t bytes = samples * 2;
    std::memcpy(h.data(), "RIFF", 4);
    PutLe32(&h[4], 36 + bytes);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    PutLe32(&h[16], 16);
    PutLe16(&h[20], TAG_PCM);
    PutLe16(&h[22], 1); // mono
    PutLe32(&h[24], rate);
    PutLe32(&h[28], rate * 2); // bytes per second
    PutLe16(&h[32], 2);        // bytes per frame
    PutLe16(&h[34], 16);       // bits per sample
    std::memcpy(&h[36], "data", 4);
    PutLe32(&h[40], bytes);
    return h;
}

namespace {

// Largest sample count whose RIFF size still fits 32 bits.
constexpr uint64_t MAX_WAV_SAMPLES = (0xFFFFFFFFull - 36) / 2;

// write() may take only part of the data, so the rest is offered again, and an interrupted call is
// repeated. After false, errno holds the cause and the callers read it, so nothing may come in
// between.
bool WriteAll(int fd, const void* buf, size_t len) {
    const auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool PutSamples(int fd, std::span<const int16_t> samples) {
    // Little-endian on disk whatever the host; converted in blocks.
    uint8_t buf[8192];
    size_t i = 0;
    while (i < samples.size()) {
        // Up to 4096 samples go out at a time, so the stack buffer is enough for any length. When
        // a later block fails, the earlier ones are already in the file.
        const size_t n = std::min(samples.size() - i, sizeof buf / 2);
        for (size_t j = 0; j < n; ++j)
            PutLe16(buf + 2 * j, static_cast<uint16_t>(samples[i + j]));
        if (!WriteAll(fd, buf, n * 2)) return false;
        i += n;
    }
    return true;
}

} // namespace

int WavWriteFile(const std::string& path, std::span<const int16_t> samples, uint32_t rate,
                 std::string* why) {
    // Both arguments are checked before the open, which truncates: a bad call leaves an existing
    // file as it was.
    if (rate == 0) return Fail(WAV_ERR_ARGUMENT, why, "sample rate 0");
    if (samples.size() > MAX_WAV_SAMPLES)
        return Fail(WAV_ERR_TOO_LONG, why, "more sound than a WAV file can hold");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(WAV_ERR_WRITE, why, path + ": " + ErrnoText(errno));
    const auto h = WavHeader(rate, static_cast<uint32_t>(samples.size()));
    bool ok = WriteAll(fd, h.data(), h.size()) && PutSamples(fd, samples);
    const int e = errno;
    // close() can report a write error that was held back, so it counts as a failure when the
    // writes seemed to succeed. If one had already failed, its own errno, saved above, is reported
    // instead.
    if (close(fd) != 0 && ok) return Fail(WAV_ERR_WRITE, why, path + ": " + ErrnoText(errno));
    if (!ok) return Fail(WAV_ERR_WRITE, why, path + ": " + ErrnoText(e));
    return WAV_OK;
}

// An error from closing is lost here; call Close first to learn of it.
WavWriter::~WavWriter() {
    Close();
}

int WavWriter::Open(const std::string& path, uint32_t rate, std::string* why) {
    if (fd_ >= 0) return Fail(WAV_ERR_ARGUMENT, why, "WAV writer already open");
    if (rate == 0) return Fail(WAV_ERR_ARGUMENT, why, "sample rate 0");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(WAV_ERR_WRITE, why, path + ": " + ErrnoText(errno));
    // The header for 0 samples makes a valid empty WAV file, with sizes 36 and 0, before the first
    // block arrives.
    const auto h = WavHeader(rate, 0);
    if (!WriteAll(fd, h.data(), h.size())) {
        const int e = errno;
        close(fd);
        return Fail(WAV_ERR_WRITE, why, path + ": " + ErrnoText(e));
    }
    // The members are set only once the header is written, so after a failed Open the writer is
    // still closed and can be opened again.
    fd_ = fd;
    rate_ = rate;
    samples_ = 0;
    return WAV_OK;
}

int WavWriter::Write(std::span<const int16_t> samples, std::string* why) {
    if (fd_ < 0) return Fail(WAV_ERR_ARGUMENT, why, "WAV writer not open");
    if (samples_ + samples.size() > MAX_WAV_SAMPLES)
        return Fail(WAV_ERR_TOO_LONG, why, "more sound than a WAV file can hold");
    if (samples.empty()) return WAV_OK;
    // Moves to the end before each block, so the samples are appended wherever the file offset
    // stands.
    if (lseek(fd_, 0, SEEK_END) < 0 || !PutSamples(fd_, samples))
        return Fail(WAV_ERR_WRITE, why, ErrnoText(errno));
    samples_ += samples.size();
    uint8_t size[4];
    const uint32_t bytes = static_cast<uint32_t>(samples_ * 2);
    // The sizes at offsets 4 and 40 of WavHeader's layout are rewritten after the samples, so they
    // never claim sound that isn't written yet, and the file is readable between calls. After a
    // first block of 160 samples they are 356 and 320. pwrite leaves the file offset alone.
    PutLe32(size, 36 + bytes);
    if (pwrite(fd_, size, 4, 4) != 4) return Fail(WAV_ERR_WRITE, why, ErrnoText(errno));
    PutLe32(size, bytes);
    if (pwrite(fd_, size, 4, 40) != 4) return Fail(WAV_ERR_WRITE, why, ErrnoText(errno));
    return WAV_OK;
}

int WavWriter::Close(std::string* why) {
    if (fd_ < 0) return WAV_OK;
    const int fd = fd_;
    // Cleared before close(), so that a second Close or the destructor can't close the same number
    // again, which by then may belong to another file. This holds even when close() reports an
    // error, as Linux releases the descriptor anyway.
    fd_ = -1;
    if (close(fd) != 0) return Fail(WAV_ERR_WRITE, why, ErrnoText(errno));
    return WAV_OK;
}
