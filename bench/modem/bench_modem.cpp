// Benchmarks of the modem link's receiving side, on a real pseudo-terminal.
//
//   throughput  the modem side (a child process) streams voice data as fast as
//               the pty takes it while the reading thread is in data mode and
//               writes it to a file; MB/s against the fastest line rate,
//               76800 bit/s = 7680 B/s (target: at least 1000 times).
//   record      the modem library alone (the reading thread, the event
//               channel and the record file, in this process; no window, no
//               script, no control thread): CPU seconds of this process per
//               minute of voice data at 2400 B/s (2-bit ADPCM; target < 0.1 s)
//               and at 7680 B/s (the line's limit; target < 0.3 s).
//   program     the same recordings made by the kesto program (all its
//               threads: window, control thread with the script, reader) on a
//               modemsim process, with a RING.CMD that records: kesto's CPU
//               seconds per minute from the modem's CONNECT to the end of the
//               caller's sound, wake-ups, resident memory, bytes exact.
//   idle        the modem library alone: CPU seconds and wake-ups per minute
//               with the port open, the reader waiting and nothing arriving.
//
// In throughput, record and idle the feed comes from a forked child, so the
// figures of this process are the library's alone. Those record figures are
// taken in real time over a few seconds (--seconds, default 10) and scaled to
// a minute: the cost of a recording is its wake-ups and its bytes, both
// proportional to its length. The feed is written in chunks of 10 ms of data
// (what a serial driver hands on per wake-up at these rates) and, as a worst
// case, in chunks of 8 bytes (one receive interrupt per 16550 trigger level).
// program records --seconds of the caller's sound (at least 20) per rate.
//
// Usage: bench_modem [throughput|record|program|idle|all] [--seconds N] [--mb N]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "core/diag.h"
#include "core/settings.h"
#include "modem/com.h"
#include "modem/comsys.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/reader.h"
#include "platform/named.h"
#include "progbench.h"

namespace {

constexpr double LINE_RATE = 7680.0; // bytes per second at 76800 bit/s
constexpr char DLE = 0x10;
constexpr char ETX = 0x03;

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Context switches of one thread of this process: how often it went to sleep
// and was woken (voluntary) or was put aside (involuntary).
long Switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    long total = 0;
    while (in >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            long n = 0;
            in >> n;
            total += n;
        }
    }
    return total;
}

// CPU seconds one thread of this process has run (the scheduler's count).
double ThreadCpu(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

// Voice data as a modem sends it: bytes of every value, 0x10 doubled.
std::string WireData(size_t bytes, size_t* payload) {
    std::string wire;
    wire.reserve(bytes + bytes / 128);
    uint32_t x = 12345;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        char b = static_cast<char>(x >> 24);
        wire += b;
        if (b == DLE) wire += b;
    }
    *payload = bytes;
    return wire;
}

void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The modem side: sends "CONNECT", the data (as fast as possible when
// `rate` is 0, else `chunk` bytes at a time at `rate` bytes per second), DLE
// ETX and "VCON". Runs in a child process.
[[noreturn]] void Feed(int master, const std::string& wire, double rate, size_t chunk) {
    WriteAll(master, "CONNECT\r\n", 9);
    if (rate <= 0) {
        for (size_t off = 0; off < wire.size(); off += 65536)
            WriteAll(master, wire.data() + off, std::min<size_t>(65536, wire.size() - off));
    } else {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const long stepNs = static_cast<long>(1e9 * static_cast<double>(chunk) / rate);
        for (size_t off = 0; off < wire.size(); off += chunk) {
            WriteAll(master, wire.data() + off, std::min(chunk, wire.size() - off));
            next.tv_nsec += stepNs;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }
    const char end[] = {DLE, ETX, 'V', 'C', 'O', 'N', '\r', '\n'};
    WriteAll(master, end, sizeof end);
    // Stay until the host has read everything, then go.
    char b;
    if (read(master, &b, 1) < 0) {
    }
    _exit(0);
}

struct Port {
    int master = -1;
    int slave = -1;
    std::string dir;
    int record = -1;
};

// A pty, the port opened on it at 76800 bit/s, the reader started and halted.
bool OpenBench(Port* port) {
    char name[256];
    if (openpty(&port->master, &port->slave, name, nullptr, nullptr) != 0) return false;
    termios t{};
    tcgetattr(port->master, &t);
    cfmakeraw(&t);
    tcsetattr(port->master, TCSANOW, &t);
    char tmpl[] = "/tmp/kesto-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    port->dir = tmpl;
    comLockDirs = {port->dir};
    comMutexName = std::string(NAME_COM_MUTEX) + ".bench." + std::to_string(getpid());
    {
        std::lock_guard lock(settingsLock);
        Com = name;
        Baud = 76800;
    }
    if (ComOpen() != 0) return false;
    ComSetup();
    close(port->slave);
    CreateReaderSemaphores();
    if (StartReader() != 0) return false;
    hevReaderHalted.Wait(SEM_INDEFINITE_WAIT);
    return true;
}

void CloseBench(Port* port) {
    HaltReader();
    StopReader();
    WaitReaderEnded(5000);
    ComClose();
    if (port->record >= 0) close(port->record);
    hfRecord = -1;
    close(port->master);
    std::string cmd = "rm -rf '" + port->dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

struct Reception {
    bool ok = false;
    double seconds = 0;   // CONNECT to VCON
    double cpu = 0;       // CPU seconds of this process meanwhile
    double readerCpu = 0; // CPU seconds of the reading thread meanwhile
    long wakeups = 0;     // context switches of the reading thread meanwhile
    uint32_t reads = 0;   // reads of the port meanwhile
    off_t fileSize = 0;
};

// One voice reception as recording runs it: receive XON/XOFF on, the reader
// time-critical and waiting for CONNECT; the child feeds; we wait for VCON.
Reception Receive(const std::string& wire, double rate, size_t chunk) {
    Reception r;
    Port port;
    if (!OpenBench(&port)) {
        std::fprintf(stderr, "cannot open a pty port\n");
        return r;
    }
    std::string file = port.dir + "/M1.ZVD";
    port.record = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    hfRecord = port.record;
    ComSetXonXoff(false, true);
    usReaderMode = READER_AWAITCONNECT;
    ResumeReader();
    if (std::getenv("BENCH_NO_FIFO") == nullptr) SetReaderTimeCritical();

    pid_t child = fork();
    if (child == 0) Feed(port.master, wire, rate, chunk);

    char* line = nullptr;
    uint32_t length = 0;
    if (WaitEvent(EV_DCERESP, &line, &length, 10000) != EV_DCERESP) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        CloseBench(&port);
        return r;
    }
    std::free(line);
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = CpuSeconds();
    long sw0 = Switches(tidReader);
    double rcpu0 = ThreadCpu(tidReader);
    uint32_t reads0 = ComCallCount(COMSYS_READ);
    uint32_t got = WaitEvent(EV_DCERESP, &line, &length, 600000);
    auto t1 = std::chrono::steady_clock::now();
    r.cpu = CpuSeconds() - cpu0;
    r.wakeups = Switches(tidReader) - sw0;
    r.readerCpu = ThreadCpu(tidReader) - rcpu0;
    r.reads = ComCallCount(COMSYS_READ) - reads0;
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.ok = got == EV_DCERESP && std::strcmp(line, "VCON") == 0;
    std::free(line);
    WriteAll(port.master, "x", 1); // lets the child go (it reads from the host)
    ComSendString("\r");
    waitpid(child, nullptr, 0);
    struct stat st {};
    fstat(port.record, &st);
    r.fileSize = st.st_size;
    CloseBench(&port);
    return r;
}

int Throughput(double mb) {
    size_t payload = 0;
    std::string wire = WireData(static_cast<size_t>(mb * 1024 * 1024), &payload);
    Reception r = Receive(wire, 0, 0);
    if (!r.ok || r.fileSize != static_cast<off_t>(payload)) {
        std::printf("throughput: FAILED (file %lld of %zu bytes)\n",
                    static_cast<long long>(r.fileSize), payload);
        return 1;
    }
    double rate = static_cast<double>(payload) / r.seconds;
    std::printf("reader throughput: %.1f MB/s (%zu bytes in %.3f s, %u reads, CPU %.3f s)\n",
                rate / 1e6, payload, r.seconds, r.reads, r.cpu);
    std::printf("  ratio to the line rate of 7680 B/s: %.0fx (target >= 1000x: %s)\n",
                rate / LINE_RATE, rate / LINE_RATE >= 1000 ? "met" : "NOT met");
    return 0;
}

int Record(double seconds) {
    struct Config {
        double rate;
        size_t chunk;
        double target; // CPU seconds per minute
        const char* what;
    };
    const Config configs[] = {
        {2400, 24, 0.1, "2400 B/s (2-bit ADPCM), 10 ms chunks"},
        {7680, 77, 0.3, "7680 B/s (line limit),  10 ms chunks"},
        {2400, 8, 0.1, "2400 B/s, 8-byte chunks (worst case)"},
        {7680, 8, 0.3, "7680 B/s, 8-byte chunks (worst case)"},
    };
    int failed = 0;
    for (const Config& c : configs) {
        size_t payload = 0;
        std::string wire = WireData(static_cast<size_t>(c.rate * seconds), &payload);
        Reception r = Receive(wire, c.rate, c.chunk);
        if (!r.ok || r.fileSize != static_cast<off_t>(payload)) {
            std::printf("record %s: FAILED\n", c.what);
            ++failed;
            continue;
        }
        double perMinute = r.cpu * 60.0 / r.seconds;
        std::printf("record, modem library only, %s: %.4f CPU s per minute (reader thread %.4f s; "
                    "%.0f reads/min, %.0f "
                    "reader wake-ups/min); target < %.1f s: ratio %.2f (%s)\n",
                    c.what, perMinute, r.readerCpu * 60.0 / r.seconds, r.reads * 60.0 / r.seconds,
                    r.wakeups * 60.0 / r.seconds, c.target, perMinute / c.target,
                    perMinute < c.target ? "met" : "NOT met");
    }
    return failed;
}

// The kesto program records `seconds` of a caller's sound from a modemsim
// process: 2-bit ADPCM at real speed (2400 B/s), and 4-bit ADPCM with the
// modem's time running 1.6 times as fast (4800 * 1.6 = 7680 B/s, the line's
// limit at 76800 bit/s).
int RecordProgram(double seconds) {
    struct Config {
        unsigned method;
        double speed;
        double rate;   // bytes per second of real time
        double target; // CPU seconds per minute
        const char* what;
    };
    const Config configs[] = {
        {2, 1.0, 2400, 0.1, "2400 B/s (2-bit ADPCM)"},
        {4, 1.6, 7680, 0.3, "7680 B/s (4-bit ADPCM, modem 1.6 times as fast)"},
    };
    int failed = 0;
    for (const Config& c : configs) {
        progbench::Run run({"--speed", std::to_string(c.speed)});
        // The caller's sound: bytes of every value, many of them 0x10.
        const size_t n = static_cast<size_t>(seconds * c.rate);
        std::string data(n, '\0');
        uint32_t x = 7;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            data[i] = static_cast<char>(i % 7 == 3 ? DLE : static_cast<char>(x >> 24));
        }
        WriteFile(run.Dir() + "/caller.raw", data);
        const std::string ringCmd = "name = KSOpenRecFile()\ncall KSStartRec " +
                                    std::to_string(c.method) +
                                    "\ndo until c \\== '>'\n  c = KSWaitDLECode()\nend\n"
                                    "call KSEndRec\ncall KSCloseRecFile\nexit 0\n";
        const int waitMs = static_cast<int>(seconds * 1000) + 60000;
        if (!run.StartKesto("Baud=76800\nRings=1\n", ringCmd) || !run.Sim("set silence 0") ||
            !run.Sim("ring") || !run.Sim("await AT+VRX")) {
            std::printf("record, kesto program, %s: FAILED to start\n", c.what);
            ++failed;
            continue;
        }
        progbench::Meter meter(run.KestoPid());
        meter.Start();
        bool said = run.Sim("say caller.raw", waitMs);
        meter.Stop();
        double rss = progbench::RssMb(run.KestoPid());
        bool ended = said && run.Sim("key #") && run.Sim("await AT+VLS=0") && run.Sim("await idle");
        auto stats = progbench::SimStats(run.Control());
        std::string file = ReadFile(run.Dir() + "/M1.ZVD");
        std::string body = file.size() >= 16 ? file.substr(16) : "";
        bool exact = body.find(data) != std::string::npos &&
                     body.size() == static_cast<size_t>(stats["voice_bytes_sent"]) &&
                     stats["receive_lost_bytes"] == 0;
        if (!ended || !exact) {
            std::printf("record, kesto program, %s: FAILED (%s; file %zu bytes, modem sent %.0f, "
                        "lost %.0f)\n",
                        c.what, ended ? "bytes differ" : "did not end", body.size(),
                        stats["voice_bytes_sent"], stats["receive_lost_bytes"]);
            ++failed;
            continue;
        }
        double perMinute = meter.Cpu() * 60 / meter.Wall();
        std::printf("record, kesto program (all threads), %s: %.4f CPU s per minute "
                    "(%.0f wake-ups/min, %.1f MB resident, %zu bytes exact); target < %.1f s: "
                    "ratio %.2f (%s)\n",
                    c.what, perMinute, static_cast<double>(meter.Wakeups()) * 60 / meter.Wall(),
                    rss, body.size(), c.target, perMinute / c.target,
                    perMinute < c.target ? "met" : "NOT met");
    }
    return failed;
}

int Idle(double seconds) {
    Port port;
    if (!OpenBench(&port)) {
        std::fprintf(stderr, "cannot open a pty port\n");
        return 1;
    }
    usReaderMode = READER_LINE;
    ResumeReader();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double cpu0 = CpuSeconds();
    long sw0 = Switches(tidReader);
    uint32_t polls0 = ComCallCount(COMSYS_POLL);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu = CpuSeconds() - cpu0;
    long sw = Switches(tidReader) - sw0;
    uint32_t polls = ComCallCount(COMSYS_POLL) - polls0;
    std::printf("idle, modem library only: %.5f CPU s per minute, %.1f reader wake-ups per minute "
                "(%.1f polls per minute; target 0: the reader sleeps until woken)\n",
                cpu * 60 / seconds, sw * 60 / seconds, polls * 60 / seconds);
    CloseBench(&port);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string what = "all";
    double seconds = 10;
    double mb = 32;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--mb" && i + 1 < argc)
            mb = std::atof(argv[++i]);
        else if (a == "throughput" || a == "record" || a == "program" || a == "idle" || a == "all")
            what = a;
        else {
            std::fprintf(stderr,
                         "usage: %s [throughput|record|program|idle|all] [--seconds N] [--mb N]\n",
                         argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    int failed = 0;
    if (what == "throughput" || what == "all") failed += Throughput(mb);
    if (what == "record" || what == "all") failed += Record(seconds);
    if (what == "program" || what == "all") failed += RecordProgram(std::max(seconds, 20.0));
    if (what == "idle" || what == "all") failed += Idle(seconds);
    return failed == 0 ? 0 : 1;
}
