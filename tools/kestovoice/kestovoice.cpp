// kestovoice: looks into the answering machine's voice files and converts them
// to and from WAV.
//
//   kestovoice info FILE                     header, method, duration
//   kestovoice towav ZVD WAV [--method M]     voice file to 16-bit mono WAV at 9600/s
//   kestovoice fromwav WAV ZVD [--method M]   any PCM or G.711 WAV to a voice file (default 4-bit)
//
// A single-threaded program: all state is local to main() and the command
// procedures. Outputs are written to a temporary file beside the target and
// renamed over it only when complete, so a failed run never leaves half a file.
// Exit status: 0 done, 1 the conversion failed, 2 the command line is wrong.
#include "voice/adpcm.h"
#include "voice/wav.h"
#include "voice/zvd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_FAIL = 1;
constexpr int EXIT_USAGE = 2;

constexpr int DEFAULT_METHOD = 4;
constexpr size_t READ_BLOCK = 8192; // about 1.7 to 3.4 s of sound
// Progress is shown on a terminal, and elsewhere for sound longer than this.
constexpr double LONG_SECONDS = 60.0;

const char* const USAGE =
    "Usage: kestovoice COMMAND ARGUMENTS [OPTIONS]\n"
    "Looks into the answering machine's voice files (M<n>.ZVD, greetings) and\n"
    "converts them to and from WAV.\n"
    "\n"
    "Commands:\n"
    "  info FILE            show the header, compression method and duration of a\n"
    "                       voice file (or the format of a WAV file)\n"
    "  towav ZVD WAV        convert a voice file to a 16-bit mono WAV file at 9600 Hz\n"
    "  fromwav WAV ZVD      convert a PCM WAV file (mono or stereo, 8 or 16 bit, any\n"
    "                       rate from 1000 to 768000 Hz; also the mu-law or A-law\n"
    "                       M<n>.WAV of a V.253 modem) to a voice file\n"
    "\n"
    "Options:\n"
    "  -m, --method M       compression method: 2, 3 or 4 (2-, 3- or 4-bit ADPCM at\n"
    "                       9600 samples/s). fromwav: default 4. info and towav: needed\n"
    "                       only for raw voice data without the 16-byte header\n"
    "      --raw            fromwav: write the codes without the voice file header\n"
    "  -q, --quiet          no progress display\n"
    "  -h, --help           show this help\n"
    "\n"
    "Method 1 (CELP) and method 30 cannot be converted.\n"
    "Exit status: 0 done, 1 conversion failed, 2 wrong command line.\n";

struct Options {
    // The first word that is not an option; ParseArgs accepts info, towav and fromwav.
    std::string command;
    // The file names in command line order. ParseArgs checks their number against the command, so
    // the command procedures index files[0] and files[1] without looking at the size.
    std::vector<std::string> files;
    int method = 0; // 0: not given
    bool raw = false;
    bool quiet = false;
};

void Error(const std::string& text) {
    std::fprintf(stderr, "kestovoice: %s\n", text.c_str());
}

int UsageError(const std::string& text) {
    Error(text);
    std::fprintf(stderr, "Try 'kestovoice --help'.\n");
    return EXIT_USAGE;
}

std::string ErrnoText(int err) {
    char buf[256];
    // This relies on the GNU strerror_r, which returns the text's address and may leave buf
    // untouched. The std::string result is built from that pointer before buf goes out of scope.
    return strerror_r(err, buf, sizeof buf);
}

// Percentage display on standard error: rewritten in place on a terminal,
// one line per tenth elsewhere.
class Progress {
  public:
    Progress(const std::string& what, bool show)
        : what_(what), show_(show), tty_(isatty(STDERR_FILENO) == 1) {}
    // Ends a display cut short by an error on its own line, without
    // claiming completion.
    ~Progress() {
        // last_ is still -1 when nothing has been shown, and then there is no unfinished line to
        // end.
        if (show_ && !done_ && tty_ && last_ >= 0) std::fprintf(stderr, "\n");
    }
    void Update(double part) {
        if (!show_ || done_) return;
        // The percentage is cut, not rounded: 0.999 shows as 99. Clamping keeps a part that runs
        // past the expected total at 100.
        const int pct = static_cast<int>(std::clamp(part, 0.0, 1.0) * 100.0);
        if (tty_) {
            if (pct == last_) return;
            std::fprintf(stderr, "\rkestovoice: %s: %3d%%", what_.c_str(), pct);
        } else {
            // Since -1 / 10 is 0 in C++, the starting value of last_ counts as the first tenth: 0
            // to 9 % print nothing and 10 % gives the first line. A jump from 12 to 47 % prints
            // one line, 40%.
            if (pct / 10 == last_ / 10) return;
            std::fprintf(stderr, "kestovoice: %s: %d%%\n", what_.c_str(), pct / 10 * 10);
        }
        std::fflush(stderr);
        last_ = pct;
    }
    // To be called after the output has been committed. Update() must run before done_ is set,
    // because it returns at once when done_ is true; it prints nothing more if 100 % is already on
    // display.
    void Done() {
        if (!show_ || done_) return;
        Update(1.0);
        if (tty_) std::fprintf(stderr, "\n");
        done_ = true;
    }
    // Static because the callers need the answer before they construct the object. A length of 0,
    // as for a file that could not be probed, still shows progress on a terminal.
    static bool ShowFor(double seconds, bool quiet) {
        return !quiet && (isatty(STDERR_FILENO) == 1 || seconds > LONG_SECONDS);
    }

  private:
    std::string what_;
    bool show_;
    bool tty_;
    bool done_ = false;
    int last_ = -1;
};

// An output file made under a temporary name beside its target and renamed
// over the target by Commit(); removed if never committed.
class OutputFile {
  public:
    ~OutputFile() {
        // Reached with an open descriptor or a temporary name on the error paths; after a
        // successful Commit() both members are empty and nothing happens here.
        if (fd_ >= 0) close(fd_);
        if (!temp_.empty()) unlink(temp_.c_str());
    }
    bool Create(const std::string& target, std::string& why) {
        target_ = target;
        struct stat sb {};
        // A rename over a directory would fail anyway, but in towav only after the whole
        // conversion, so the target is checked first.
        if (stat(target.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
            why = target + ": is a directory";
            return false;
        }
        // The temporary name stays in the target's own directory, because rename() cannot move a
        // file between file systems. mkostemp replaces the six X characters in place, hence the
        // writable, zero-terminated copy.
        std::string templ = target + ".XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) {
            why = target + ": " + ErrnoText(errno);
            return false;
        }
        temp_ = name.data();
        // mkostemp makes the file private; give it the usual mode.
        const mode_t mask = umask(0);
        // The mask can be read only by setting it, so the old one is put back at once. It belongs
        // to the whole process; a second thread creating files in between would get the wrong
        // mode.
        umask(mask);
        // With the common mask 022 this gives 0666 & ~022 = 0644, what a plain creation of the
        // file would have given.
        fchmod(fd_, 0666 & ~mask);
        return true;
    }
    const std::string& TempPath() const { return temp_; }
    // Closes the descriptor (for writers that reopen the file by name).
    void Release() {
        // temp_ stays set, so the destructor still removes the file and Commit() still renames it;
        // Write() must not be called after this.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // write() may take fewer bytes than asked, so the loop moves on by what was taken until
    // nothing is left. A signal before the first byte is no error and the same piece is tried
    // again.
    bool Write(const void* data, size_t len, std::string& why) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (len > 0) {
            const ssize_t n = write(fd_, p, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                why = target_ + ": " + ErrnoText(errno);
                return false;
            }
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    // Closing comes before the rename because some file systems report a failed write only at
    // close(); the old target is then still untouched. After Release() there is no descriptor and
    // only the rename is left to do.
    bool Commit(std::string& why) {
        if (fd_ >= 0) {
            const int fd = fd_;
            // Forgotten before close() is called, so that the destructor does not close the same
            // number again when close() fails.
            fd_ = -1;
            if (close(fd) != 0) {
                why = target_ + ": " + ErrnoText(errno);
                return false;
            }
        }
        if (rename(temp_.c_str(), target_.c_str()) != 0) {
            why = target_ + ": " + ErrnoText(errno);
            return false;
        }
        // The temporary name no longer exists; an empty temp_ keeps the destructor from trying to
        // unlink it.
        temp_.clear();
        return true;
    }

  private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

// An open voice file: where its codes start and which method they use.
struct VoiceFile {
    int fd = -1;
    off_t size = 0;        // whole file
    // Stays 0 for raw voice data, where the codes begin with the first byte, and becomes
    // ZVD_HEADER_SIZE once a header has been recognised.
    off_t data_offset = 0; // first code byte
    bool has_header = false;
    ZvdHeader header;
    ~VoiceFile() {
        if (fd >= 0) close(fd);
    }
    off_t DataBytes() const { return size - data_offset; }
};

// Opens `path` and reads its header. Returns false with a message in `why`.
bool OpenVoiceFile(const std::string& path, VoiceFile& vf, std::string& why) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, which the
    // regular file check below then refuses.
    vf.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (vf.fd < 0) {
        why = path + ": " + ErrnoText(errno);
        return false;
    }
    struct stat sb {};
    if (fstat(vf.fd, &sb) != 0) {
        why = path + ": " + ErrnoText(errno);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        why = path + ": not a regular file";
        return false;
    }
    vf.size = sb.st_size;
    uint8_t head[ZVD_HEADER_SIZE];
    ssize_t n;
    do {
        // pread leaves the file position alone. A file shorter than the header gives a smaller n,
        // and the parser is handed just the bytes that were read.
        n = pread(vf.fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        why = path + ": " + ErrnoText(errno);
        return false;
    }
    const int r = ZvdParseHeader({head, static_cast<size_t>(n)}, vf.header);
    // A missing header counts as success: has_header stays false and the whole file is taken as
    // codes. The caller must then get the method from the command line.
    if (r == ZVD_NO_HEADER) return true;
    if (r == ZVD_UNKNOWN_METHOD) {
        char field[16];
        std::snprintf(field, sizeof field, "0x%04X", vf.header.raw);
        why = path + ": " + ZvdResultText(r) + " (field " + field + ")";
        return false;
    }
    if (r != ZVD_OK) {
        why = path + ": " + ZvdResultText(r);
        return false;
    }
    vf.has_header = true;
    vf.data_offset = ZVD_HEADER_SIZE;
    return true;
}

std::string MethodText(int method) {
    std::string s = std::to_string(method) + " (" + ZvdMethodName(method);
    // The data rate is left out of the text when AdpcmBytesPerSecond gives 0 for the method.
    if (const int bps = AdpcmBytesPerSecond(method)) s += ", " + std::to_string(bps) + " bytes/s";
    return s + ")";
}

// Checks that `method` can be converted; returns false with a message.
bool CheckConvertible(int method, const std::string& where, std::string& why) {
    // A nonzero number of bits per code is what marks a method as convertible. `where` is put
    // before the message as it is, so callers pass either an empty text or the path with its colon
    // and space.
    if (AdpcmBitsForMethod(method) != 0) return true;
    if (method == 1 || method == 30)
        why = where + "method " + MethodText(method) +
              " cannot be converted: only the ADPCM methods 2, 3 and 4 can";
    else
        why = where + "unknown compression method " + std::to_string(method) +
              ": only 2, 3 and 4 can be converted";
    return false;
}

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", s);
    return buf;
}

bool IsWavFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A file that cannot be opened counts as no WAV file here; CmdInfo then goes on to
    // OpenVoiceFile, which reports the reason.
    if (fd < 0) return false;
    char magic[4] = {};
    const ssize_t n = read(fd, magic, 4);
    close(fd);
    return n == 4 && (std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "RIFX", 4) == 0 ||
                      std::memcmp(magic, "RF64", 4) == 0);
}

int InfoWav(const std::string& path) {
    WavFormat fmt;
    std::string why;
    const int r = WavProbeFile(path, fmt, &why);
    if (r != WAV_OK) {
        Error(path + ": " + WavResultText(r) + ": " + why);
        return EXIT_FAIL;
    }
    std::printf("%s: WAV file\n", path.c_str());
    // PCM, or the G.711 of a V.253 modem's recording
    const char* coding = fmt.tag == 7 ? "G.711 mu-law" : fmt.tag == 6 ? "G.711 A-law" : "PCM";
    std::printf("format: %s, %u channel%s, %u bits, %u Hz\n", coding, fmt.channels,
                fmt.channels == 1 ? "" : "s", fmt.bits, fmt.rate);
    std::printf("frames: %llu\n", static_cast<unsigned long long>(fmt.frames));
    std::printf("duration: %s\n", Seconds(static_cast<double>(fmt.frames) / fmt.rate).c_str());
    return 0;
}

int CmdInfo(const Options& o) {
    const std::string& path = o.files[0];
    if (IsWavFile(path)) return InfoWav(path);
    VoiceFile vf;
    std::string why;
    if (!OpenVoiceFile(path, vf, why)) {
        Error(why);
        return EXIT_FAIL;
    }
    int method = o.method;
    if (vf.has_header) {
        std::printf("%s: voice file, header version 2\n", path.c_str());
        // The header decides the method. A --method that agrees with it is accepted, one that
        // contradicts it is an error and does not override it.
        if (method != 0 && method != vf.header.method) {
            Error(path + ": the voice file header says method " + std::to_string(vf.header.method) +
                  ", not " + std::to_string(method));
            return EXIT_FAIL;
        }
        method = vf.header.method;
        std::printf("method: %s\n", MethodText(method).c_str());
        if (vf.header.resync) std::printf("resync marks: yes\n");
    } else {
        std::printf("%s: no voice file header (raw voice data)\n", path.c_str());
        // ParseArgs lets info take any method number from 1 to 1000, so an unknown one is caught
        // here. This also rules out a division by a zero data rate in the duration of raw data
        // below.
        if (method != 0 && AdpcmBytesPerSecond(method) == 0) {
            Error("unknown compression method " + std::to_string(method));
            return EXIT_FAIL;
        }
        if (method != 0) std::printf("method (given): %s\n", MethodText(method).c_str());
    }
    const auto bytes = static_cast<unsigned long long>(vf.DataBytes());
    std::printf("data: %llu bytes\n", bytes);
    if (method == 0) {
        // Here m serves as both method number and bits per code, which are the same for 2, 3 and
        // 4. For 4800 bytes the lines give 19200, 12800 and 9600 samples, that is 2.000, 1.333 and
        // 1.000 s.
        for (int m = 2; m <= 4; ++m) {
            const size_t n = AdpcmSamplesInBytes(m, static_cast<size_t>(bytes));
            std::printf("duration as method %d: %s (%zu samples at %d/s)\n", m,
                        Seconds(static_cast<double>(n) / ADPCM_RATE).c_str(), n, ADPCM_RATE);
        }
        return 0;
    }
    // The ADPCM methods are measured by counting codes; any other method has no bits per code and
    // gets its duration from bytes divided by bytes per second.
    if (const int bits = AdpcmBitsForMethod(method)) {
        const size_t n = AdpcmSamplesInBytes(bits, static_cast<size_t>(bytes));
        std::printf("duration: %s (%zu samples at %d/s)\n",
                    Seconds(static_cast<double>(n) / ADPCM_RATE).c_str(), n, ADPCM_RATE);
    } else {
        std::printf("duration: %s (from the method's data rate)\n",
                    Seconds(static_cast<double>(bytes) / AdpcmBytesPerSecond(method)).c_str());
    }
    return 0;
}

int CmdToWav(const Options& o) {
    const std::string& in = o.files[0];
    const std::string& out = o.files[1];
    VoiceFile vf;
    std::string why;
    if (!OpenVoiceFile(in, vf, why)) {
        Error(why);
        return EXIT_FAIL;
    }
    int method = o.method;
    if (vf.has_header) {
        if (method != 0 && method != vf.header.method) {
            Error(in + ": the voice file header says method " + std::to_string(vf.header.method) +
                  ", not " + std::to_string(method));
            return EXIT_FAIL;
        }
        method = vf.header.method;
    } else if (method == 0) {
        // Without a header nothing in the file tells the method, and a wrong guess would decode to
        // noise, so the user has to give it.
        Error(in + ": no voice file header; give the compression method with --method 2|3|4");
        return EXIT_FAIL;
    }
    if (!CheckConvertible(method, in + ": ", why)) {
        Error(why);
        return EXIT_FAIL;
    }
    const int bits = AdpcmBitsForMethod(method);
    const off_t total = vf.DataBytes();
    const double seconds =
        static_cast<double>(AdpcmSamplesInBytes(bits, static_cast<size_t>(total))) / ADPCM_RATE;

    OutputFile of;
    if (!of.Create(out, why)) {
        Error(why);
        return EXIT_FAIL;
    }
    // WavWriter opens the file by its name, so the descriptor from Create() is not needed. `of` is
    // declared before `wav`, so on an early return the writer is destroyed first and the temporary
    // file is removed after it.
    of.Release();
    WavWriter wav;
    if (wav.Open(of.TempPath(), ADPCM_RATE, &why) != WAV_OK) {
        Error(why);
        return EXIT_FAIL;
    }
    Progress progress(in, Progress::ShowFor(seconds, o.quiet));
    AdpcmState st;
    // One decoder state serves the whole file, because each ADPCM sample depends on those before
    // it. A block may also end inside a code: 8192 bytes hold 21845 codes of 3 bits and one bit
    // more.
    AdpcmInit(st, bits);
    std::vector<uint8_t> buf(READ_BLOCK);
    std::vector<int16_t> pcm;
    off_t pos = vf.data_offset;
    // The size found at opening ends the loop. If the file grows meanwhile, at most the rest of
    // the last block is taken from the added bytes.
    while (pos < vf.size) {
        const ssize_t n = pread(vf.fd, buf.data(), buf.size(), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error(in + ": " + ErrnoText(errno));
            return EXIT_FAIL;
        }
        if (n == 0) break; // the file shrank under us: convert what there was
        pos += n;
        // Emptied for each block, so memory use does not grow with the length of the recording.
        pcm.clear();
        AdpcmDecodeChunk(st, {buf.data(), static_cast<size_t>(n)}, pcm);
        const int r = wav.Write(pcm, &why);
        if (r != WAV_OK) {
            Error(out + ": " + WavResultText(r) + ": " + why);
            return EXIT_FAIL;
        }
        progress.Update(total > 0 ? static_cast<double>(pos - vf.data_offset) / total : 1.0);
    }
    // The WAV file has to be closed before the rename gives it its final name; a failure here
    // leaves an existing target as it was.
    if (wav.Close(&why) != WAV_OK) {
        Error(out + ": " + why);
        return EXIT_FAIL;
    }
    if (!of.Commit(why)) {
        Error(why);
        return EXIT_FAIL;
    }
    progress.Done();
    return 0;
}

int CmdFromWav(const Options& o) {
    const std::string& in = o.files[0];
    const std::string& out = o.files[1];
    const int method = o.method != 0 ? o.method : DEFAULT_METHOD;
    std::string why;
    // ParseArgs has already refused a given method that cannot be converted, and the default
    // passes, so this check guards callers that come another way.
    if (!CheckConvertible(method, "", why)) return UsageError(why);
    const int bits = AdpcmBitsForMethod(method);

    WavFormat probe;
    double seconds = 0.0;
    // A failed probe is not reported here: it leaves the length at 0, and WavReadFile below meets
    // the same file and gives the reason.
    if (WavProbeFile(in, probe) == WAV_OK) seconds = static_cast<double>(probe.frames) / probe.rate;
    Progress progress(in, Progress::ShowFor(seconds, o.quiet));
    // Reading and resampling is most of the work; encoding the rest.
    std::vector<int16_t> pcm;
    WavFormat fmt;
    // The whole sound is held in memory as samples at the codec's rate. The reader's progress from
    // 0 to 1 is scaled to the first nine tenths of the display.
    const int r = WavReadFile(
        in, pcm, ADPCM_RATE, &fmt, [&](double part) { progress.Update(part * 0.9); }, &why);
    if (r != WAV_OK) {
        Error(in + ": " + WavResultText(r) + ": " + why);
        return EXIT_FAIL;
    }
    std::vector<uint8_t> codes;
    // Room for the header is reserved even with --raw, where it stays unused.
    codes.reserve(AdpcmBytesForSamples(bits, pcm.size()) + ZVD_HEADER_SIZE);
    if (!o.raw) {
        std::array<uint8_t, ZVD_HEADER_SIZE> h{};
        ZvdBuildHeader(method, h);
        // The header must be in place before encoding starts, since the encoder appends its codes
        // to the same vector.
        codes.assign(h.begin(), h.end());
    }
    AdpcmState st;
    AdpcmInit(st, bits);
    // Ten seconds of samples, cut up just to move the progress display; the state carries over, so
    // the cuts do not restart the encoder. At 9600/s, 25 s are 240000 samples in chunks of 96000,
    // 96000 and 48000, and the first two bring the display to 0.94 and 0.98. Empty sound skips the
    // loop and with it the division by its size.
    constexpr size_t CHUNK = ADPCM_RATE * 10;
    for (size_t i = 0; i < pcm.size(); i += CHUNK) {
        const size_t n = std::min(CHUNK, pcm.size() - i);
        AdpcmEncodeChunk(st, std::span<const int16_t>(pcm).subspan(i, n), codes);
        progress.Update(0.9 + 0.1 * static_cast<double>(i + n) / pcm.size());
    }
    // Needed once, after the last chunk, because the codes need not fill whole bytes: five 3-bit
    // codes are 15 bits.
    AdpcmEncodeFlush(st, codes);

    OutputFile of;
    // The steps run in this order and stop at the first failure, whose reason is in `why`. Nothing
    // is created on disk until the encoding is finished.
    if (!of.Create(out, why) || !of.Write(codes.data(), codes.size(), why) || !of.Commit(why)) {
        Error(why);
        return EXIT_FAIL;
    }
    progress.Done();
    return 0;
}

// Parses the command line into `o`. Returns -1 to go on, else an exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Help ends the parsing at once with status 0, whatever follows it; a mistake earlier on
        // the line is reported first.
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "-m" || a == "--method" || a.rfind("--method=", 0) == 0) {
            std::string v;
            // "--method" has 8 characters, so a '=' at index 8 marks the joined form and the value
            // starts at index 9. "--method=" alone gives an empty value, which is refused below.
            if (a.size() > 8 && a[8] == '=') {
                v = a.substr(9);
            } else {
                if (i + 1 >= argc) return UsageError(a + " needs a value: 2, 3 or 4");
                // The next argument is taken whatever it looks like: "-m -q" is refused as the bad
                // method '-q'.
                v = argv[++i];
            }
            char* end = nullptr;
            errno = 0;
            // Text left after the number, as in "4x", shows in *end, and a number too large for
            // long sets errno. Zero is refused because it stands for "not given" in Options, and
            // the upper limit keeps the cast to int exact.
            const long m = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || m <= 0 || m > 1000)
                return UsageError("bad method '" + v + "': give 2, 3 or 4");
            o.method = static_cast<int>(m);
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.files.push_back(a);
        }
    }
    if (o.command.empty()) return UsageError("no command given");
    size_t want = 0;
    if (o.command == "info")
        want = 1;
    else if (o.command == "towav" || o.command == "fromwav")
        want = 2;
    else
        return UsageError("unknown command '" + o.command + "'");
    if (o.files.size() != want)
        return UsageError(o.command + " needs " + (want == 1 ? "one file" : "two files") +
                          ", got " + std::to_string(o.files.size()));
    if (o.raw && o.command != "fromwav") return UsageError("--raw goes with fromwav only");
    // info is exempt because it can tell the duration of methods that cannot be converted.
    if (o.method != 0 && o.command != "info") {
        std::string why;
        if (!CheckConvertible(o.method, "", why)) return UsageError(why);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    const int r = ParseArgs(argc, argv, o);
    if (r >= 0) return r;
    if (o.command == "info") return CmdInfo(o);
    if (o.command == "towav") return CmdToWav(o);
    // ParseArgs has let through three commands, so what remains here is fromwav.
    return CmdFromWav(o);
}
