// WAV files in and out of the voice codec's world: reading any PCM WAV (mono
// or stereo, 8 or 16 bit, any common rate; G.711 mu-law and A-law too) as mono 16-bit samples resampled to
// the modem's 9600 samples per second, and writing 16-bit mono PCM WAV files,
// whole or as a growing stream.
//
// The reader trusts nothing in the file: every size is checked against what
// is really there before it is used, the file is mapped rather than read into
// memory, and what it produces is limited to WAV_MAX_SECONDS of sound, so a
// damaged or hostile file gives an error result, never a crash or a huge
// allocation.
//
// No process-wide state. A WavWriter belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Results.
inline constexpr int WAV_OK = 0;
inline constexpr int WAV_ERR_OPEN = 1; // cannot open, read or map the file (errno text in `why`)
inline constexpr int WAV_ERR_NOT_RIFF = 2;     // no RIFF/WAVE signature
inline constexpr int WAV_ERR_TRUNCATED = 3;    // the file ends inside a header or a chunk
inline constexpr int WAV_ERR_CHUNK_SIZE = 4;   // a chunk size does not fit the file or its kind
inline constexpr int WAV_ERR_NO_FORMAT = 5;    // no "fmt " chunk
inline constexpr int WAV_ERR_NO_DATA = 6;      // no "data" chunk
inline constexpr int WAV_ERR_NOT_PCM = 7;      // compressed or floating-point samples
inline constexpr int WAV_ERR_CHANNELS = 8;     // 0 channels, or more than 2
inline constexpr int WAV_ERR_BITS = 9;         // sample size other than 8 or 16 bits
inline constexpr int WAV_ERR_RATE = 10;        // rate outside WAV_MIN_RATE..WAV_MAX_RATE
inline constexpr int WAV_ERR_BLOCK_ALIGN = 11; // block size disagrees with channels and bits
inline constexpr int WAV_ERR_TOO_LONG = 12;    // more than WAV_MAX_SECONDS of sound
inline constexpr int WAV_ERR_WRITE = 13;       // cannot write the output (errno text in `why`)
inline constexpr int WAV_ERR_ARGUMENT = 14;    // bad rate or state passed by the caller

inline constexpr uint32_t WAV_MIN_RATE = 1000;
inline constexpr uint32_t WAV_MAX_RATE = 768000;
inline constexpr uint32_t WAV_MAX_SECONDS = 2 * 3600; // longest sound read or resampled

// Short text for a result ("truncated WAV file", ...). `why` arguments below
// receive a longer, specific explanation.
const char* WavResultText(int result);

// The format of a WAV file's samples, as read from its "fmt " chunk.
struct WavFormat {
    uint16_t tag = 0; // 1 PCM (0xFFFE extensible with a PCM sub-format reads as 1),
                      // 6 A-law, 7 mu-law (8 bits, the V.253 modems' recordings)
    uint16_t channels = 0;
    uint32_t rate = 0;        // frames per second
    uint16_t bits = 0;        // bits per sample: 8 (unsigned) or 16 (signed little-endian)
    uint16_t block_align = 0; // bytes per frame
    uint64_t frames = 0;      // whole frames in the data chunk
};

// Parses the RIFF structure of a whole WAV file held in `file`. On WAV_OK,
// `fmt` describes the samples and `data` is the sample bytes (inside `file`,
// whole frames only). Otherwise returns the first fault found, with details
// in `why` if given.
int WavParse(std::span<const uint8_t> file, WavFormat& fmt, std::span<const uint8_t>& data,
             std::string* why = nullptr);

// Called now and then during long work with the part done (0.0 .. 1.0).
using WavProgress = std::function<void(double)>;

// Turns parsed sample bytes into mono 16-bit samples at `rate` (stereo is
// averaged, 8-bit widened), resampling when `rate` differs from the file's.
// `out` is replaced. Returns WAV_OK, WAV_ERR_ARGUMENT (bad rate) or
// WAV_ERR_TOO_LONG (more than WAV_MAX_SECONDS).
int WavToMono(const WavFormat& fmt, std::span<const uint8_t> data, uint32_t rate,
              std::vector<int16_t>& out, const WavProgress& progress = {},
              std::string* why = nullptr);

// Checks the WAV file at `path` and reads its format, without converting the
// sound. Returns WAV_OK or an error result, with details in `why` if given.
int WavProbeFile(const std::string& path, WavFormat& fmt, std::string* why = nullptr);

// Reads the WAV file at `path` as mono 16-bit samples at `rate` (default the
// modem's 9600/s). `fmt`, if given, receives the file's own format. Returns
// WAV_OK or an error result, with details in `why` if given.
int WavReadFile(const std::string& path, std::vector<int16_t>& out, uint32_t rate = 9600,
                WavFormat* fmt = nullptr, const WavProgress& progress = {},
                std::string* why = nullptr);

// Resamples mono 16-bit sound from `from` to `to` samples per second with a
// windowed-sinc filter (cut-off just below the lower rate's half), giving
// round(in.size() * to / from) samples. `out` is replaced. Returns WAV_OK,
// WAV_ERR_ARGUMENT (a rate of 0) or WAV_ERR_TOO_LONG.
int WavResample(std::span<const int16_t> in, uint32_t from, uint32_t to, std::vector<int16_t>& out,
                const WavProgress& progress = {});

// The 44-byte header of a 16-bit mono PCM WAV file holding `samples` samples.
std::vector<uint8_t> WavHeader(uint32_t rate, uint32_t samples);

// Writes `samples` as a 16-bit mono PCM WAV file at `path` (created or
// replaced). Returns WAV_OK, WAV_ERR_TOO_LONG or WAV_ERR_WRITE.
int WavWriteFile(const std::string& path, std::span<const int16_t> samples, uint32_t rate = 9600,
                 std::string* why = nullptr);

// A 16-bit mono PCM WAV file written as the sound comes. The header's sizes
// are brought up to date after every Write(), so the file is a valid WAV even
// if the program dies before Close().
class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or replaces) `path`. Returns WAV_OK, WAV_ERR_ARGUMENT (already
    // open, or a rate of 0) or WAV_ERR_WRITE.
    int Open(const std::string& path, uint32_t rate = 9600, std::string* why = nullptr);
    // Appends samples. Returns WAV_OK, WAV_ERR_ARGUMENT (not open),
    // WAV_ERR_TOO_LONG (the 4 GiB limit of the format) or WAV_ERR_WRITE.
    int Write(std::span<const int16_t> samples, std::string* why = nullptr);
    // Closes the file. Returns WAV_OK or WAV_ERR_WRITE; WAV_OK when not open.
    int Close(std::string* why = nullptr);
    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Samples() const { return samples_; }

  private:
    int fd_ = -1;
    uint32_t rate_ = 0;
    uint64_t samples_ = 0;
};
