// Benchmarks of the answering engine against the simulated modem.
//
//   pacing   a 60 s message (2-bit ADPCM, 144000 bytes) played locally to the
//            simulator at real speed while `stress-ng --cpu 2` loads both
//            cores: the simulator's underruns (target 0) and the play time
//            (AT+VTX sent to AT+VLS=0 sent) over the audio time (target at
//            most 1.01).
//   latency  20 playbacks, each ended by a key from the simulator 2 s in: the
//            time from the key to the simulator receiving DLE ETX, median and
//            maximum (target: median under 20 ms beyond the time the modem's
//            buffer takes to drain from its XOFF mark to its XON mark, during
//            which a paced host cannot send).
//   idle     the kesto program on a modemsim process, waiting for calls: CPU
//            seconds per minute (target under 0.01), wake-ups per minute
//            (context switches of all its threads), resident memory (target
//            under 40 MB).
//
// pacing and latency run the engine in this process (tests/harness) with the
// design's waits at full length; idle runs the programs as processes.
//
// Usage: bench_engine [pacing|latency|idle|all] [--seconds N] (idle's
// measuring time, default 60)
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/winmsg.h"
#include "harness.h"
#include "modem/event.h"
#include "platform/ptime.h"
#include "tests/program/progrun.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A 2-bit ADPCM voice file of `seconds` of sound (any bytes do for the
// modem's pacing), DLEs included.
std::string VoiceFile(double seconds) {
    std::string d =
        std::string("ZyXEL\x02", 6) + std::string(4, '\0') + '\x01' + std::string(5, '\0');
    size_t n = static_cast<size_t>(seconds * 2400);
    for (size_t i = 0; i < n; ++i)
        d += static_cast<char>(i % 9 == 4 ? 0x10 : (i * 73) & 0xff);
    return d;
}

// Runs a scenario line; false (with a complaint) unless it answered "ok".
bool Sim(Harness& h, const std::string& line, int ms = 60000) {
    std::string r = h.Sim().Do(line, ms);
    if (r.rfind("ok", 0) == 0) return true;
    std::fprintf(stderr, "modemsim: '%s' answered '%s'\n%s", line.c_str(), r.c_str(),
                 FormatSimStats(h.Sim().Stats()).c_str());
    return false;
}

void Play(const std::string& name) {
    PostEvent(EV_PLAY, name.c_str(), static_cast<uint32_t>(name.size() + 1));
}

// The engine in this process on a simulator at real speed, design waits at
// full length, waiting for calls.
struct Engine {
    Harness h;
    explicit Engine(const HarnessOptions& o) : h(o) {
        SetDesignTimeScaleForTests(100000); // 100 %: nothing scaled
        h.Start();
        if (h.WaitMessage(SETSTATE, "Waiting for call", 0, 30000) < 0)
            std::fprintf(stderr, "the engine did not come up\n");
    }
};

HarnessOptions RealSpeed() {
    HarnessOptions o;
    o.simSpeed = 1;
    o.timedTranscript = std::getenv("KESTO_KEEP_TEST_DIRS") != nullptr;
    return o;
}

int Pacing() {
    Engine e(RealSpeed());
    const double audio = 60;
    WriteAll("pacing.zvd", VoiceFile(audio));
    if (!Sim(e.h, "set timeout 600")) return 1; // awaits outlast the message
    progrun::Child stress({"/usr/bin/stress-ng", "--cpu", "2", "--quiet"}, ".", "/dev/null",
                          "/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Play("pacing.zvd");
    if (!Sim(e.h, "await AT+VTX")) return 1;
    auto t0 = Clock::now();
    if (!Sim(e.h, "await AT+VLS=0", 300000)) return 1;
    double play = Seconds(Clock::now() - t0);
    stress.Signal(SIGINT); // stress-ng ends its workers on SIGINT
    int code;
    stress.Wait(5000, &code);
    SimStats s = e.h.Sim().Stats();
    std::printf("pacing: %.0f s message, 2 cores loaded by stress-ng\n", audio);
    std::printf("  underruns            %llu (target 0)\n",
                static_cast<unsigned long long>(s.underruns));
    std::printf("  bytes played         %llu of %zu\n",
                static_cast<unsigned long long>(s.voiceBytesPlayed),
                static_cast<size_t>(audio * 2400));
    std::printf("  play time / audio    %.4f (%.2f s / %.0f s; target <= 1.01, ratio to target "
                "%.3f)\n",
                play / audio, play, audio, (play / audio) / 1.01);
    e.h.Close(30000);
    return 0;
}

int Latency() {
    Engine e(RealSpeed());
    WriteAll("latency.zvd", VoiceFile(20));
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        size_t mark = e.h.Mark();
        Play("latency.zvd");
        if (!Sim(e.h, "await AT+VTX")) return 1;
        Sim(e.h, "wait 2");
        Sim(e.h, "key 5");
        if (!Sim(e.h, "await etx")) return 1;
        // The counters are published a moment after the fact.
        for (int wait = 0; wait < 100 && e.h.Sim().Stats().keyLatencyCount < unsigned(i + 1);
             ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ms.push_back(e.h.Sim().Stats().keyLatencyLastMs);
        if (e.h.WaitMessage(SETSTATE, "Waiting for call", mark, 30000) < 0) return 1;
    }
    std::sort(ms.begin(), ms.end());
    double median = (ms[9] + ms[10]) / 2;
    // Default buffer 2048 bytes, XOFF at 3/4, XON at 1/4, 2400 bytes a second.
    double drain = 1024.0 / 2400 * 1000;
    std::printf("latency: key from the modem to its receiving DLE ETX, 20 playbacks\n");
    std::printf("  median %.1f ms, max %.1f ms, min %.1f ms\n", median, ms.back(), ms.front());
    std::printf("  buffer drain (XOFF to XON mark) %.1f ms\n", drain);
    std::printf("  median beyond the drain %.1f ms (target < 20 ms, ratio to target %.2f)\n",
                median - drain, (median - drain) / 20);
    e.h.Close(30000);
    return 0;
}

// CPU time of all threads of a process in nanoseconds (the scheduler's own
// count, far finer than the clock ticks of /proc/<pid>/stat).
long long CpuNs(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long long n = 0;
    for (const auto& t : std::filesystem::directory_iterator(dir))
        n += std::atoll(progrun::ReadAll(t.path().string() + "/schedstat").c_str());
    return n;
}

// Context switches of all threads of a process: each is a wake-up or a
// preemption.
long long Switches(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long long n = 0;
    for (const auto& t : std::filesystem::directory_iterator(dir)) {
        std::istringstream in(progrun::ReadAll(t.path().string() + "/status"));
        for (std::string line; std::getline(in, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                n += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return n;
}

std::string StatusField(pid_t pid, const char* name) {
    std::istringstream in(progrun::ReadAll("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name));
    return "";
}

int Idle(int seconds) {
    char tmpl[] = "/tmp/kesto-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    progrun::Child sim({MODEMSIM_BIN, "--link", dir + "/modem", "--control", dir + "/sim.ctl"}, dir,
                       dir + "/sim.out", dir + "/sim.err");
    progrun::SimControl control(dir + "/sim.ctl");
    progrun::WriteAll(dir + "/KESTO.INI", "[KESTO]\nCom=" + dir + "/modem\nRings=2\n");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    progrun::Child kesto({KESTO_BIN}, dir, dir + "/kesto.out", dir + "/kesto.err");
    if (control.Do("await ATS0", 120000) != "ok") {
        std::fprintf(stderr, "kesto did not initialise the modem (does another kesto on this "
                             "machine hold the port mutex?)\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long long cpu0 = CpuNs(kesto.Pid()), sw0 = Switches(kesto.Pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = Seconds(Clock::now() - t0);
    long long cpu = CpuNs(kesto.Pid()) - cpu0, sw = Switches(kesto.Pid()) - sw0;
    double perMinute = 60 / wall;
    double cpuMin = static_cast<double>(cpu) / 1e9 * perMinute;
    std::string rss = StatusField(kesto.Pid(), "VmRSS:");
    std::string hwm = StatusField(kesto.Pid(), "VmHWM:");
    double rssMb = std::atof(rss.c_str()) / 1024;
    std::printf("idle: kesto waiting for calls, measured over %.0f s\n", wall);
    std::printf("  CPU seconds per minute  %.5f (target < 0.01, ratio to target %.3f)\n", cpuMin,
                cpuMin / 0.01);
    std::printf("  wake-ups per minute     %.0f (context switches of all threads)\n",
                static_cast<double>(sw) * perMinute);
    std::printf("  resident memory         %.1f MB (peak %.1f MB; target < 40 MB, ratio %.2f)\n",
                rssMb, std::atof(hwm.c_str()) / 1024, rssMb / 40);
    kesto.Signal(SIGTERM);
    int code = -1;
    kesto.Wait(20000, &code);
    std::printf("  exit code after SIGTERM %d\n", code);
    sim.Signal(SIGTERM);
    sim.Wait(5000, &code);
    std::filesystem::remove_all(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string what = "all";
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else
            what = argv[i];
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rc = 0;
    if (what == "pacing" || what == "all") rc |= Pacing();
    if (what == "latency" || what == "all") rc |= Latency();
    if (what == "idle" || what == "all") rc |= Idle(seconds);
    return rc;
}
