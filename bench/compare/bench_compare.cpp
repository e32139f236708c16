// KESTO and Debian's vgetty (mgetty-voice) side by side, each on a modemsim
// process of its own with the same greeting and the same caller's sound, so
// that anyone can repeat the comparison:
//
//   idle       waiting for calls (--idle seconds, default 60)
//   playback   a greeting of --greeting seconds (default 60, 2-bit ADPCM,
//              the same bytes for both), from AT+VTX to DLE ETX at the modem
//   key        KESTO only: a greeting played 10 times in one call, each ended
//              by a key at another moment of the modem's XOFF/XON cycle; from
//              the modem's transcript the time from the moment KESTO may send
//              (the key, or the XON that ends a hold) to DLE ETX, and from the
//              key to the end of the sound (VCON), median and maximum
//   record     the caller's sound (--record seconds, default 30) at 2400 B/s
//              (2-bit ADPCM) and at 7680 B/s (4-bit ADPCM, the modem's time
//              1.6 times as fast), from the start of the sound to its end;
//              the file checked byte for byte against what the modem sent
//
// Each row: CPU seconds per minute (all threads, the scheduler's count, and
// the programs each started and waited for meanwhile, such as kestoplay:
// the kernel's inherited counters), wake-ups per second (context
// switches), resident memory, and for the recordings whether the bytes are
// exact. Then the ratio of KESTO to vgetty.
//
// vgetty reads its configuration only from /etc/mgetty; it is run in a mount
// namespace of its own (unshare -m, as root) in which a temporary directory
// is mounted over /etc/mgetty and the lock directory, so that nothing on the
// machine changes. Without root, or without /usr/sbin/vgetty, its rows say
// so and KESTO's rows stand alone.
//
// Usage: bench_compare [--idle N] [--greeting N] [--record N] [--no-stress]
//                      [--only KESTO|vgetty] [--rows idle,playback,key,record]
//                      [--repeat N]
// (--no-stress: playback without stress-ng loading both cores; --rows: only
// the rows named; --repeat: N playback pairs, then the medians: a single
// minute of playback costs a few milliseconds of CPU, and one pair's ratio
// varies by half either way on a virtual machine)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "progbench.h"

namespace {

constexpr char DLE = 0x10;
constexpr const char* VGETTY = "/usr/sbin/vgetty";

// One measured row.
struct Row {
    bool ok = false;
    std::string note; // why not, or what was checked
    double cpuPerMinute = 0, wakeupsPerSecond = 0, rssMb = 0;
    std::string threads; // each thread's share, a line each
};

// A 2-bit ADPCM greeting of `seconds` (any bytes do for the modem's pacing),
// one byte in nine a DLE: the bytes only, without a header.
std::string GreetingData(double seconds) {
    std::string d;
    size_t n = static_cast<size_t>(seconds * 2400);
    for (size_t i = 0; i < n; ++i)
        d += static_cast<char>(i % 9 == 4 ? DLE : (i * 73) & 0xff);
    return d;
}

// The caller's sound: bytes of every value, many of them DLE.
std::string CallerData(size_t n) {
    std::string data(n, '\0');
    uint32_t x = 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(i % 7 == 3 ? DLE : static_cast<char>(x >> 24));
    }
    return data;
}

// KESTO's voice file header (16 bytes: "ZyXEL", 2, method - 1 at offset 10).
std::string ZvdHeader(unsigned method) {
    std::string h = std::string("ZyXEL\x02", 6) + std::string(10, '\0');
    h[10] = static_cast<char>(method - 1);
    return h;
}

// vgetty's voice file header (32 bytes: "RMD1", the modem's name, the
// compression, 9600 samples a second, bits per sample).
std::string RmdHeader(unsigned method) {
    std::string h = "RMD1";
    std::string name = "ZyXEL 2864";
    name.resize(16, '\0');
    h += name;
    h += '\0';
    h += static_cast<char>(method);
    h += static_cast<char>(0x25);
    h += static_cast<char>(0x80);
    h += static_cast<char>(method);
    h.resize(32, '\0');
    return h;
}

// A row not measured, and why.
Row Failed(std::string why) {
    Row r;
    r.note = std::move(why);
    return r;
}

Row Measured(const progbench::Meter& m, pid_t pid) {
    Row r;
    r.ok = true;
    r.cpuPerMinute = m.Cpu() * 60 / m.Wall();
    r.wakeupsPerSecond = static_cast<double>(m.Wakeups()) / m.Wall();
    r.rssMb = progbench::RssMb(pid);
    r.threads = m.ThreadLines("            ");
    return r;
}

// A stress-ng loading both cores while it lives (unless `on` is false).
struct Load {
    std::unique_ptr<progrun::Child> child;
    explicit Load(bool on, const std::string& dir) {
        if (!on) return;
        child = std::make_unique<progrun::Child>(
            std::vector<std::string>{"/usr/bin/stress-ng", "--cpu", "2", "--quiet"}, dir,
            "/dev/null", "/dev/null");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Load() {
        if (!child) return;
        child->Signal(SIGINT); // stress-ng ends its workers on SIGINT
        int code;
        child->Wait(5000, &code);
    }
};

// ---- the two systems -------------------------------------------------------

// What a system needs to be measured: started on the run's simulator with a
// greeting and a recording method, and where its recording lands.
class System {
  public:
    virtual ~System() = default;
    virtual const char* Name() const = 0;
    // Starts the program; true once it has set the modem up.
    virtual bool Start(progbench::Run& run, const std::string& greeting, unsigned method) = 0;
    virtual pid_t Pid() const = 0;
    // The voice data of the recording (the header taken off), or nothing.
    virtual std::optional<std::string> Recorded(progbench::Run& run) = 0;
    virtual void Stop() = 0;
};

class Kesto : public System {
  public:
    const char* Name() const override { return "KESTO"; }
    bool Start(progbench::Run& run, const std::string& greeting, unsigned method) override {
        run_ = &run;
        WriteFile(run.Dir() + "/greeting.zvd", ZvdHeader(2) + greeting);
        // Greeting, then a recording until the caller hangs up (busy tone).
        const std::string ringCmd = "call KSPlayFile 'greeting.zvd'\nname = KSOpenRecFile()\n"
                                    "call KSStartRec " +
                                    std::to_string(method) +
                                    "\ndo until c == 'b'\n  c = KSWaitDLECode()\nend\n"
                                    "call KSEndRec\ncall KSCloseRecFile\nexit 0\n";
        if (!run.StartKesto("Baud=76800\nRings=1\n", ringCmd)) return false;
        std::this_thread::sleep_for(std::chrono::seconds(3)); // the window settles
        return true;
    }
    pid_t Pid() const override { return run_ ? run_->KestoPid() : -1; }
    std::optional<std::string> Recorded(progbench::Run& run) override {
        std::string file = ReadFile(run.Dir() + "/M1.ZVD");
        if (file.size() < 16) return std::nullopt;
        return file.substr(16);
    }
    void Stop() override {}

  private:
    progbench::Run* run_ = nullptr;
};

class Vgetty : public System {
  public:
    const char* Name() const override { return "vgetty"; }
    static std::string Unavailable() {
        if (access(VGETTY, X_OK) != 0) return "no /usr/sbin/vgetty (Debian: mgetty-voice)";
        if (geteuid() != 0) return "needs root for its private /etc/mgetty (unshare -m)";
        return "";
    }
    bool Start(progbench::Run& run, const std::string& greeting, unsigned method) override {
        const std::string d = run.Dir() + "/vgetty";
        for (const char* sub : {"/etc", "/lock", "/spool/messages", "/spool/incoming", "/log"})
            std::filesystem::create_directories(d + sub);
        std::error_code ec;
        for (const char* f : {"mgetty.config", "login.config", "dialin.config"})
            std::filesystem::copy_file(std::string("/etc/mgetty/") + f, d + "/etc/" + f, ec);
        WriteFile(d + "/etc/mgetty.config", "debug 0\nspeed 115200\n");
        // Answer in voice mode at the first ring, play the greeting, record
        // with `method` until the line is busy; no logs. The modem paces the
        // playback with XON/XOFF, as it paces KESTO's: a pseudo-terminal has
        // no CTS line, and with hardware flow control vgetty would write the
        // whole greeting into the simulator at once.
        WriteFile(d + "/etc/voice.conf",
                  "part generic\nvoice_log_level 0\nvoice_dir " + d +
                      "/spool\nphone_owner root\nphone_group root\nphone_mode 0660\n"
                      "voice_shell_log " +
                      d + "/log/shell.%s\nport_speed 115200\nrec_compression " +
                      std::to_string(method) +
                      "\nrec_speed 9600\nrec_silence_len 0\nrec_max_len 600\n"
                      "rec_always_keep true\nprogram vgetty\nrings 1\n"
                      "answer_mode voice\nmessage_list Index\ndo_hard_flow false\n"
                      "backup_message greeting.rmd\n");
        WriteFile(d + "/spool/messages/greeting.rmd", RmdHeader(2) + greeting);
        WriteFile(d + "/spool/messages/Index", "greeting.rmd\n");
        dir_ = d;
        // The device by its name under /dev, as getty programs take it.
        std::string dev = std::filesystem::read_symlink(run.Dir() + "/modem", ec).string();
        if (dev.rfind("/dev/", 0) != 0) return false;
        std::string tty = dev.substr(5);
        std::filesystem::create_directories(d + "/lock/" + tty.substr(0, tty.rfind('/') + 1), ec);
        const std::string script = "mount --bind '" + d + "/etc' /etc/mgetty && mount --bind '" +
                                   d + "/lock' /run/lock && mount --bind '" + d +
                                   "/log' /var/log && exec " + VGETTY + " " + tty;
        child_ = std::make_unique<progrun::Child>(
            std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private",
                                     "/bin/sh", "-c", script},
            d, d + "/vgetty.out", d + "/vgetty.err");
        // Set up once it has sent its initialisation and gone quiet.
        if (!run.Sim("await AT+VGR", 120000)) return false;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return true;
    }
    pid_t Pid() const override { return child_ ? child_->Pid() : -1; }
    std::optional<std::string> Recorded(progbench::Run&) override {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/spool/incoming", ec)) {
            std::string file = ReadFile(e.path().string());
            if (file.size() >= 32) return file.substr(32);
        }
        return std::nullopt;
    }
    void Stop() override {
        if (!child_) return;
        child_->Signal(SIGTERM);
        int code;
        if (!child_->Wait(10000, &code)) child_->Signal(SIGKILL);
        child_.reset();
    }

  private:
    std::string dir_;
    std::unique_ptr<progrun::Child> child_;
};

// ---- the measurements ------------------------------------------------------

Row Idle(System& s, double seconds) {
    progbench::Run run;
    if (!s.Start(run, GreetingData(1), 2)) return Failed("did not set the modem up");
    progbench::Meter m(s.Pid());
    m.Start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    m.Stop();
    Row r = Measured(m, s.Pid());
    s.Stop();
    return r;
}

Row Playback(System& s, double seconds, bool stress) {
    progbench::Run run;
    if (!s.Start(run, GreetingData(seconds), 2)) return Failed("did not set the modem up");
    if (!run.Sim("set silence 0")) return Failed("simulator refused");
    Row r;
    {
        Load load(stress, run.Dir());
        // KESTO starts kestoplay once the modem has answered AT+VTX, maybe
        // before the simulator has told so: its counters are opened first.
        progbench::Meter m(s.Pid());
        m.Arm();
        if (!run.Sim("ring") || !run.Sim("await AT+VTX", 120000))
            return Failed("did not start the greeting");
        m.Start();
        if (!run.Sim("await etx", static_cast<int>(seconds * 1000) + 120000))
            return Failed("did not end the greeting");
        m.Stop();
        r = Measured(m, s.Pid());
    }
    auto stats = progbench::SimStats(run.Control());
    char note[96];
    // What the modem still had to play when the end mark came: how far ahead
    // the host wrote (KESTO discards what its port has not sent when a key
    // ends the sound; the key row measures that).
    std::snprintf(note, sizeof note, "%.0f underruns, %.1f s still to play at DLE ETX",
                  stats["underruns"], (seconds * 2400 - stats["voice_bytes_played"]) / 2400);
    r.note = note;
    run.Sim("busy");
    s.Stop();
    return r;
}

Row Record(System& s, double seconds, unsigned method, double speed, double rate) {
    progbench::Run run({"--speed", std::to_string(speed)});
    const std::string data = CallerData(static_cast<size_t>(seconds * rate));
    WriteFile(run.Dir() + "/caller.raw", data);
    if (!s.Start(run, GreetingData(2), method)) return Failed("did not set the modem up");
    if (!run.Sim("set silence 0") || !run.Sim("ring") || !run.Sim("await AT+VRX", 120000))
        return Failed("did not start recording");
    progbench::Meter m(s.Pid());
    m.Start();
    bool said = run.Sim("say caller.raw", static_cast<int>(seconds * 1000) + 60000);
    m.Stop();
    Row r = Measured(m, s.Pid());
    // The caller hangs up: the modem reports the busy tone, and both end.
    if (!said || !run.Sim("busy") || !run.Sim("await idle", 120000))
        return Failed("the recording did not end");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto stats = progbench::SimStats(run.Control());
    std::optional<std::string> body = s.Recorded(run);
    const bool exact =
        body && body->find(data) != std::string::npos && stats["receive_lost_bytes"] == 0;
    char note[96];
    std::snprintf(note, sizeof note, "%s (file %zu bytes, modem sent %.0f, lost %.0f)",
                  exact ? "bytes exact" : "BYTES DIFFER", body ? body->size() : 0,
                  stats["voice_bytes_sent"], stats["receive_lost_bytes"]);
    r.note = note;
    r.ok = r.ok && exact;
    s.Stop();
    return r;
}

// KESTO plays a 10 s greeting `plays` times in one call; the modem sends a
// key at another moment of each (0.5 to 3.5 s after AT+VTX). Prints, from
// the modem's transcript, what KESTO controls (from the key, or from the XON
// that let it send, to DLE ETX) and how long the sound went on after the key
// (to VCON, the modem's buffer played out), median and maximum.
void KeyRow(int plays) {
    std::printf("key during a greeting, %d plays, KESTO (modem's transcript, 1 ms steps)\n", plays);
    progbench::Run run;
    WriteFile(run.Dir() + "/greeting.zvd", ZvdHeader(2) + GreetingData(10));
    const std::string ringCmd = "do i = 1 to " + std::to_string(plays) +
                                "\n  call KSPlayFile 'greeting.zvd'\nend\nexit 0\n";
    bool ok = run.StartKesto("Baud=76800\nRings=1\n", ringCmd) && run.Sim("ring");
    for (int i = 0; ok && i < plays; ++i) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "wait %.3f", 0.5 + std::fmod(i * 0.6131, 3.0));
        ok = run.Sim("await AT+VTX", 120000) && run.Sim(wait) && run.Sim("key 5") &&
             run.Sim("await etx", 120000);
    }
    ok = ok && run.Sim("await AT+VLS=0", 120000);
    std::vector<progbench::KeyStop> stops = progbench::KeyStops(run.Transcript());
    if (!ok || stops.size() != static_cast<size_t>(plays)) {
        std::printf("  KESTO   not measured (%zu of %d plays ended by a key)\n", stops.size(),
                    plays);
        return;
    }
    std::vector<double> kesto, sound;
    for (const progbench::KeyStop& k : stops) {
        kesto.push_back((k.etx - k.key - k.held) * 1000);
        sound.push_back((k.vcon - k.key) * 1000);
    }
    std::printf("  KESTO   may send to DLE ETX %.0f ms median, %.0f ms max; key to the end of "
                "the sound %.0f ms median, %.0f ms max\n",
                progbench::Median(kesto), progbench::Max(kesto), progbench::Median(sound),
                progbench::Max(sound));
}

void PrintRow(const char* name, const Row& r) {
    if (r.cpuPerMinute == 0 && !r.ok) {
        std::printf("  %-7s %s\n", name, r.note.c_str());
        return;
    }
    std::printf("  %-7s %8.4f CPU s/min  %6.2f wake-ups/s  %5.1f MB resident  %s\n", name,
                r.cpuPerMinute, r.wakeupsPerSecond, r.rssMb, r.note.c_str());
    if (std::strcmp(name, "KESTO") == 0) std::printf("%s", r.threads.c_str());
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintPair(const char* what, const Row& k, const Row& v, double target) {
    std::printf("%s\n", what);
    PrintRow("KESTO", k);
    PrintRow("vgetty", v);
    if (target == 0) {
        std::printf("  KESTO wake-ups per minute %.1f (target at most 2)\n",
                    k.wakeupsPerSecond * 60);
        return;
    }
    if (k.cpuPerMinute > 0 && v.cpuPerMinute > 0)
        std::printf("  KESTO/vgetty: CPU %.2f (target at most %.2f), wake-ups %.2f\n",
                    k.cpuPerMinute / v.cpuPerMinute, target,
                    k.wakeupsPerSecond / std::max(v.wakeupsPerSecond, 1e-9));
}

} // namespace

int main(int argc, char** argv) {
    double idle = 60, greeting = 60, record = 30;
    bool stress = true;
    std::string only; // "KESTO" or "vgetty": the other's rows are skipped
    std::string rows = "idle,playback,key,record";
    int repeat = 1; // playback pairs
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--idle" && i + 1 < argc)
            idle = std::max(5.0, std::atof(argv[++i]));
        else if (a == "--greeting" && i + 1 < argc)
            greeting = std::max(5.0, std::atof(argv[++i]));
        else if (a == "--record" && i + 1 < argc)
            record = std::max(5.0, std::atof(argv[++i]));
        else if (a == "--no-stress")
            stress = false;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--rows" && i + 1 < argc)
            rows = argv[++i];
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::clamp(std::atoi(argv[++i]), 1, 20);
        else {
            std::fprintf(stderr,
                         "usage: %s [--idle N] [--greeting N] [--record N] [--no-stress] "
                         "[--only KESTO|vgetty] [--rows idle,playback,key,record] [--repeat N]\n",
                         argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string why = only == "KESTO" ? "skipped" : Vgetty::Unavailable();
    auto vgettyRow = [&why](auto measure) {
        if (!why.empty()) return Failed(why);
        Vgetty v;
        return measure(v);
    };
    Kesto k;
    auto kestoRow = [&only, &k](auto measure) {
        if (only == "vgetty") return Failed("skipped");
        return measure(k);
    };

    auto wanted = [&rows](const char* row) { return rows.find(row) != std::string::npos; };
    if (wanted("idle")) {
        Row ki = kestoRow([&](System& s) { return Idle(s, idle); });
        Row vi = vgettyRow([&](System& s) { return Idle(s, idle); });
        PrintPair("idle, waiting for calls", ki, vi, 0);
    }

    if (wanted("playback")) {
        // With --repeat the pairs alternate which goes first, so that a
        // change in the machine's weather favours neither.
        std::vector<double> kCpu, vCpu;
        int above = 0;
        for (int run = 0; run < repeat; ++run) {
            Row kp, vp;
            if (run % 2 == 0) {
                kp = kestoRow([&](System& s) { return Playback(s, greeting, stress); });
                vp = vgettyRow([&](System& s) { return Playback(s, greeting, stress); });
            } else {
                vp = vgettyRow([&](System& s) { return Playback(s, greeting, stress); });
                kp = kestoRow([&](System& s) { return Playback(s, greeting, stress); });
            }
            char what[160];
            std::snprintf(what, sizeof what, "playback of a %.0f s greeting (2-bit ADPCM)%s%s",
                          greeting, stress ? ", both cores loaded by stress-ng" : "",
                          repeat > 1 ? (run % 2 == 0 ? ", KESTO first" : ", vgetty first") : "");
            PrintPair(what, kp, vp, 1.0);
            if (kp.ok && vp.ok) {
                kCpu.push_back(kp.cpuPerMinute);
                vCpu.push_back(vp.cpuPerMinute);
                above += kp.cpuPerMinute > vp.cpuPerMinute;
            }
        }
        if (repeat > 1 && !kCpu.empty()) {
            const double km = Median(kCpu), vm = Median(vCpu);
            std::printf(
                "playback over %zu runs: CPU s/min median KESTO %.4f, vgetty %.4f; ratio of "
                "the medians %.2f (target at most 1.00); KESTO above vgetty in %d of %zu\n",
                kCpu.size(), km, vm, km / vm, above, kCpu.size());
        }
    }

    if (wanted("key") && only != "vgetty") KeyRow(10);

    struct Rate {
        unsigned method;
        double speed, rate;
        const char* what;
    };
    for (const Rate& r :
         !wanted("record")
             ? std::vector<Rate>{}
             : std::vector<Rate>{
                   Rate{2, 1.0, 2400, "recording at 2400 B/s (2-bit ADPCM)"},
                   Rate{4, 1.6, 7680, "recording at 7680 B/s (4-bit ADPCM, modem 1.6x)"}}) {
        Row kr = kestoRow([&](System& s) { return Record(s, record, r.method, r.speed, r.rate); });
        Row vr = vgettyRow([&](System& s) { return Record(s, record, r.method, r.speed, r.rate); });
        PrintPair(r.what, kr, vr, 0.25);
    }
    std::printf("targets: KESTO idle at most 2 wake-ups per minute, resident memory under 40 MB\n");
    return 0;
}
