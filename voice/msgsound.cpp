// Message files as plain sound; see msgsound.h. No state.
#include "voice/msgsound.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "voice/adpcm.h"
#include "voice/wav.h"
#include "voice/zvd.h"

namespace {

// Decodes a message file to mono samples, or works out its length without decoding it. Both entry
// points choose by the first four bytes: RIFF goes to the WAV routines, and anything else must
// pass ZvdParseHeader. ReadMessageSound loads the whole file first, while MessageSeconds reads the
// header and takes the size from fstat. A method without an ADPCM bit count gives no samples, but
// still has a length if its byte rate is known.
constexpr char RIFF_MAGIC[] = "RIFF";

// Closes the descriptor on every return path. Do not copy it: each copy would close the same
// descriptor.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

void Say(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
}

std::string ErrnoText(const std::string& path, int err) {
    char buf[256];
    // This strerror_r returns the text's address, which need not be buf, so the returned pointer
    // is used.
    return path + ": " + strerror_r(err, buf, sizeof buf);
}

// Reads the whole regular file `path` into `bytes`. False with `why` set.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string* why) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the regular file test below
    // then refuses it.
    Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (f.fd < 0 || fstat(f.fd, &st) != 0) {
        Say(why, ErrnoText(path, errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        Say(why, path + ": not a regular file");
        return false;
    }
    // The size is fixed here, so bytes appended to the file later are not read.
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(f.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Say(why, ErrnoText(path, errno));
            return false;
        }
        if (n == 0) break; // shrank while read: what there was
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return true;
}

bool IsRiff(std::span<const uint8_t> head) {
    return head.size() >= 4 && std::memcmp(head.data(), RIFF_MAGIC, 4) == 0;
}

} // namespace

MessageSoundResult ReadMessageSound(const std::string& path, MessageSound& out, std::string* why) {
    out = {};
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, why)) return MessageSoundResult::Unreadable;
    if (IsRiff(bytes)) {
        WavFormat fmt;
        std::span<const uint8_t> data;
        std::string detail;
        int r = WavParse(bytes, fmt, data, &detail);
        // The file's own rate is passed as the target, so the samples keep it: a WAV file at 8000
        // comes out at 8000.
        if (r == WAV_OK) r = WavToMono(fmt, data, fmt.rate, out.samples, {}, &detail);
        if (r != WAV_OK) {
            Say(why, path + ": " + WavResultText(r) + ": " + detail);
            return r == WAV_ERR_NOT_PCM || r == WAV_ERR_BITS || r == WAV_ERR_CHANNELS
                       ? MessageSoundResult::Unsupported
                       : MessageSoundResult::NotSound;
        }
        out.rate = fmt.rate;
        return MessageSoundResult::Ok;
    }
    ZvdHeader header;
    const int r = ZvdParseHeader(bytes, header);
    // An unknown method passes this test so that the bit count below can report it as Unsupported
    // instead of NotSound.
    if (r != ZVD_OK && r != ZVD_UNKNOWN_METHOD) {
        Say(why, path + ": " + ZvdResultText(r));
        return MessageSoundResult::NotSound;
    }
    const int bits = AdpcmBitsForMethod(header.method);
    if (bits == 0) {
        Say(why, path + ": " + ZvdMethodName(header.method) + " cannot be decoded here");
        return MessageSoundResult::Unsupported;
    }
    AdpcmDecode(bits, std::span<const uint8_t>(bytes).subspan(ZVD_HEADER_SIZE), out.samples);
    out.rate = ADPCM_RATE;
    return MessageSoundResult::Ok;
}

int MessageSeconds(const std::string& path) {
    Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    uint8_t head[ZVD_HEADER_SIZE];
    ssize_t n;
    do {
        n = pread(f.fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // The span covers only the bytes read, so a short file is not judged by uninitialised bytes of
    // head.
    const std::span<const uint8_t> got(head, static_cast<size_t>(n));
    double seconds = -1.0;
    if (IsRiff(got)) {
        WavFormat fmt;
        // A rate of zero is refused here because the next line divides by it.
        if (WavProbeFile(path, fmt) != WAV_OK || fmt.rate == 0) return -1;
        seconds = static_cast<double>(fmt.frames) / fmt.rate;
    } else {
        ZvdHeader header;
        if (ZvdParseHeader(got, header) != ZVD_OK) return -1;
        const auto data = static_cast<size_t>(st.st_size) - ZVD_HEADER_SIZE;
        // ADPCM length goes through the sample count: 48000 bytes of 4-bit codes are 96000
        // samples, or 10 seconds at 9600. Other methods divide the bytes by their byte rate.
        if (const int bits = AdpcmBitsForMethod(header.method))
            seconds = static_cast<double>(AdpcmSamplesInBytes(bits, data)) / ADPCM_RATE;
        else if (const int bps = AdpcmBytesPerSecond(header.method))
            seconds = static_cast<double>(data) / bps;
        else
            return -1;
    }
    // Halves round up: 20000 frames at 8000 are 2.5 seconds and give 3. A very short message gives
    // 0, which is a valid length, unlike -1.
    return static_cast<int>(std::lround(seconds));
}
