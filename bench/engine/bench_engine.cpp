// Benchmarks of the answering engine against the simulated modem.
//
//   pacing   a 60 s message (2-bit ADPCM, 144000 bytes) played locally to the
//            simulator at real speed while `stress-ng --cpu 2` loads both
//            cores: the simulator's underruns (target 0) and the play time
//            (AT+VTX sent to AT+VLS=0 sent) over the audio time (target at
//            most 1.01).
//   latency  the kesto program plays a greeting 20 times in a call, each
//            ended by a key from the simulator at another moment of the
//            modem's XOFF/XON cycle. From the simulator's time-stamped
//            transcript: what KESTO controls, the time from the moment it may
//            send (the key, or the XON that ends a hold) to DLE ETX, median
//            and maximum (target: median under 20 ms); and, labelled as the
//            modem's, the time it held KESTO with XOFF and the play-out of
//            its buffer after DLE ETX.
//   playback the kesto program plays a 60 s greeting (--greeting N) in a call
//            while stress-ng loads both cores (--no-stress: not): its CPU
//            seconds per minute, per thread too, its wake-ups, the modem's
//            underruns (target 0). bench_compare sets it beside vgetty's in
//            the same run.
//   idle     the kesto program on a modemsim process, waiting for calls: CPU
//            seconds per minute (target under 0.01), wake-ups per minute
//            (context switches of all its threads; target at most 2),
//            resident memory (target under 40 MB).
//
// pacing runs the engine in this process (tests/harness) with the design's
// waits at full length; the others run the programs as processes.
//
// Usage: bench_engine [pacing|latency|playback|idle|all] [--seconds N] (idle's
// measuring time, default 60) [--greeting N] [--no-stress]
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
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
#include "progbench.h"
#include "tests/support/progrun.h"

namespace {

using Clock = std::chrono::steady_clock;
using progbench::KeyStop;
using progbench::KeyStops;
using progbench::Max;
using progbench::Median;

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
    WriteFile("pacing.zvd", VoiceFile(audio));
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

// The kesto program plays a greeting 20 times in one call; the modem sends a
// key at a different moment of each (0.5 to 3.5 s after AT+VTX, spread over
// its XOFF/XON cycle). From the modem's transcript: the time KESTO was free
// to send between the key and DLE ETX (from the key, or from the XON that
// let it send again, to DLE ETX): what KESTO controls; and the modem's own
// part: the time it held KESTO with XOFF, and the play-out of its buffer
// from DLE ETX to VCON.
int Latency() {
    constexpr int PLAYS = 20;
    progbench::Run run;
    WriteFile(run.Dir() + "/latency.zvd", VoiceFile(20));
    const std::string ringCmd =
        "do i = 1 to " + std::to_string(PLAYS) + "\n  call KSPlayFile 'latency.zvd'\nend\nexit 0\n";
    if (!run.StartKesto("Rings=1\n", ringCmd) || !run.Sim("ring")) return 1;
    for (int i = 0; i < PLAYS; ++i) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "wait %.3f", 0.5 + std::fmod(i * 0.6131, 3.0));
        if (!run.Sim("await AT+VTX") || !run.Sim(wait) || !run.Sim("key 5") ||
            !run.Sim("await etx"))
            return 1;
    }
    if (!run.Sim("await AT+VLS=0") || !run.Sim("await idle")) return 1;
    std::vector<KeyStop> stops = KeyStops(run.Transcript());
    if (stops.size() != PLAYS) {
        std::fprintf(stderr, "the transcript shows %zu of %d playbacks ended by a key\n",
                     stops.size(), PLAYS);
        return 1;
    }
    std::vector<double> kesto, total, held, drain;
    int heldAtKey = 0;
    for (const KeyStop& k : stops) {
        total.push_back((k.etx - k.key) * 1000);
        held.push_back(k.held * 1000);
        kesto.push_back((k.etx - k.key - k.held) * 1000);
        drain.push_back((k.vcon - k.etx) * 1000);
        heldAtKey += k.heldAtKey;
    }
    std::printf("latency: the kesto program, %d playbacks each ended by a key at another moment "
                "(modem's transcript, 1 ms steps)\n",
                PLAYS);
    std::printf("  KESTO, from the key (or the XON that let it send) to DLE ETX: median %.0f ms, "
                "max %.0f ms (target: median < 20 ms, ratio %.2f)\n",
                Median(kesto), Max(kesto), Median(kesto) / 20);
    std::printf("  the modem's: held with XOFF after the key %.0f ms median, %.0f ms max (%d of "
                "%d keys came while held); key to DLE ETX in all %.0f ms median, %.0f ms max\n",
                Median(held), Max(held), heldAtKey, PLAYS, Median(total), Max(total));
    std::printf("  the modem's: DLE ETX to VCON (its buffer played out) %.0f ms median, %.0f ms "
                "max\n",
                Median(drain), Max(drain));
    std::vector<double> sound;
    for (const KeyStop& k : stops)
        sound.push_back((k.vcon - k.key) * 1000);
    std::printf("  key to the end of the sound (VCON): %.0f ms median, %.0f ms max\n",
                Median(sound), Max(sound));
    return 0;
}

// The kesto program plays a greeting of `seconds` in a call while
// `stress-ng --cpu 2` loads both cores (unless `stress` is false): kesto's
// CPU seconds per minute of playing (AT+VTX to DLE ETX at the modem), its
// wake-ups, the modem's underruns and the bytes it played.
int Playback(double seconds, bool stress) {
    progbench::Run run;
    WriteFile(run.Dir() + "/greeting.zvd", VoiceFile(seconds));
    if (!run.StartKesto("Rings=1\n", "call KSPlayFile 'greeting.zvd'\nexit 0\n")) return 1;
    std::unique_ptr<progrun::Child> load;
    if (stress) {
        load = std::make_unique<progrun::Child>(
            std::vector<std::string>{"/usr/bin/stress-ng", "--cpu", "2", "--quiet"}, run.Dir(),
            "/dev/null", "/dev/null");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // kesto starts kestoplay once the modem has answered AT+VTX, maybe
    // before the simulator has told so: its counters are opened first.
    progbench::Meter meter(run.KestoPid());
    meter.Arm();
    if (!run.Sim("ring") || !run.Sim("await AT+VTX")) return 1;
    meter.Start();
    if (!run.Sim("await etx", static_cast<int>(seconds * 1000) + 120000)) return 1;
    meter.Stop();
    double rss = progbench::RssMb(run.KestoPid());
    if (load) {
        load->Signal(SIGINT); // stress-ng ends its workers on SIGINT
        int code;
        load->Wait(5000, &code);
    }
    if (!run.Sim("await AT+VLS=0")) return 1;
    auto stats = progbench::SimStats(run.Control());
    double perMinute = meter.Cpu() * 60 / meter.Wall();
    std::printf("playback: the kesto program plays a %.0f s greeting (2-bit ADPCM)%s\n", seconds,
                stress ? ", both cores loaded by stress-ng" : "");
    std::printf("  CPU seconds per minute  %.4f (all threads and kestoplay; %.3f s in %.1f s)\n",
                perMinute, meter.Cpu(), meter.Wall());
    std::printf("  (vgetty's figure from the same run: bench_compare --rows playback)\n");
    std::printf("  wake-ups per second     %.1f\n",
                static_cast<double>(meter.Wakeups()) / meter.Wall());
    std::printf("%s", meter.ThreadLines("    ").c_str());
    std::printf("  underruns               %.0f (target 0)\n", stats["underruns"]);
    std::printf("  bytes played            %.0f of %.0f\n", stats["voice_bytes_played"],
                seconds * 2400);
    std::printf("  resident memory         %.1f MB\n", rss);
    return stats["underruns"] == 0 ? 0 : 1;
}

// The kesto program on a modemsim process, waiting for calls, over `seconds`.
int Idle(int seconds) {
    progbench::Run run;
    if (!run.StartKesto("Rings=2\n", "")) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    progbench::Meter meter(run.KestoPid());
    meter.Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    meter.Stop();
    double perMinute = 60 / meter.Wall();
    double cpuMin = meter.Cpu() * perMinute;
    double wakeups = static_cast<double>(meter.Wakeups()) * perMinute;
    double rssMb = progbench::RssMb(run.KestoPid());
    double hwm = std::atof(progbench::StatusField(run.KestoPid(), "VmHWM:").c_str()) / 1024;
    std::printf("idle: the kesto program waiting for calls, measured over %.0f s\n", meter.Wall());
    std::printf("  CPU seconds per minute  %.5f (target < 0.01, ratio to target %.3f)\n", cpuMin,
                cpuMin / 0.01);
    std::printf("  wake-ups per minute     %.1f (context switches of all threads; target <= 2, "
                "ratio %.2f)\n",
                wakeups, wakeups / 2);
    std::printf("%s", meter.ThreadLines("    ").c_str());
    std::printf("  resident memory         %.1f MB (peak %.1f MB; target < 40 MB, ratio %.2f)\n",
                rssMb, hwm, rssMb / 40);
    run.Kesto().Signal(SIGTERM);
    int code = -1;
    run.Kesto().Wait(20000, &code);
    std::printf("  exit code after SIGTERM %d\n", code);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string what = "all";
    int seconds = 60;
    double playSeconds = 60;
    bool stress = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--greeting") == 0 && i + 1 < argc)
            playSeconds = std::max(5.0, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--no-stress") == 0)
            stress = false;
        else
            what = argv[i];
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rc = 0;
    if (what == "pacing" || what == "all") rc |= Pacing();
    if (what == "latency" || what == "all") rc |= Latency();
    if (what == "playback" || what == "all") rc |= Playback(playSeconds, stress);
    if (what == "idle" || what == "all") rc |= Idle(seconds);
    return rc;
}
