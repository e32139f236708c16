// Recording fidelity under load. kesto (the real program, offscreen) answers
// a call from modemsim and records one long message at 76800 bit/s: the
// simulator's 4-bit ADPCM (4800 B/s) at --speed 1.6 gives 7680 B/s, while
// `stress-ng --cpu 2` keeps both cores busy. The recorded file must be the
// voice file header followed by exactly the bytes the simulator sent (its
// silence pattern around the caller's sound), with no byte lost on either
// side. Prints the figures, the lost bytes against their target of 0, and
// the CPU time kesto used per minute of recording.
//
// With --v253 the same on the V.253 family: modemsim --family v253 at its
// real speed, kesto with Modem=V253 recording G.711 mu-law at 8000 B/s into
// M1.WAV (the 44-byte WAV header, then exactly the simulator's bytes). The
// CPU figure is then compared with its target of 0.3 s per minute.
//
//   bench_record [MINUTES] [--no-stress] [--v253]     (default 10 minutes)
//
// Single-threaded; the children are waited for before it ends.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/files.h"

namespace {

constexpr double SPEED = 1.6;     // 4800 B/s of modem time -> 7680 B/s real
constexpr int BYTES_PER_S = 7680; // 76800 bit/s
// The V.253 family: mu-law at 8000 samples a second, real time.
constexpr int V253_BYTES_PER_S = 8000;
constexpr double V253_CPU_TARGET = 0.3; // s of CPU per minute of recording

// Starts `argv` in `dir` with `env` added; returns the pid.
pid_t Start(const std::vector<std::string>& argv, const std::string& dir,
            const std::vector<std::string>& env = {}, const std::string& out = "") {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(127);
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    if (!out.empty()) {
        FILE* f = std::freopen(out.c_str(), "w", stdout);
        if (f == nullptr) _exit(127);
        dup2(fileno(stdout), 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

std::map<std::string, unsigned long long> ReadStats(const std::string& path) {
    std::map<std::string, unsigned long long> m;
    std::istringstream in(ReadFile(path));
    std::string name;
    double value;
    while (in >> name >> value)
        m[name] = static_cast<unsigned long long>(value);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    bool stress = true;
    bool v253 = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-stress") == 0)
            stress = false;
        else if (std::strcmp(argv[i], "--v253") == 0)
            v253 = true;
        else if (std::atof(argv[i]) > 0)
            minutes = std::atof(argv[i]);
        else {
            std::fprintf(stderr, "usage: bench_record [MINUTES] [--no-stress] [--v253]\n");
            return 1;
        }
    }
    const int bytesPerS = v253 ? V253_BYTES_PER_S : BYTES_PER_S;
    const char silence = v253 ? '\xff' : '\x08'; // the simulator's silence of the format
    char tmpl[] = "/tmp/kesto-bench-record-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;

    // The caller's sound: random bytes with many 0x10 (shielded on the
    // line), not starting or ending with the format's silence byte.
    const size_t n = static_cast<size_t>(minutes * 60 * bytesPerS);
    std::string data(n, '\0');
    std::mt19937 rng(1);
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = rng();
        data[i] = static_cast<char>(r % 7 == 0 ? 0x10 : (r >> 8) & 0xFF);
    }
    data[0] = 0x10;
    if (data[n - 1] == silence) data[n - 1] = 0x10;
    WriteFile(dir + "/caller.raw", data);
    // No silence detection: set after the initialisation, which sets it on
    // the V.253 family.
    WriteFile(dir + "/call.scn", "set timeout 36000\nawait open\nawait ATS0\nset silence 0\n"
                                 "ring\nawait answer\nawait AT+VRX\nsay caller.raw\nkey #\n"
                                 "await onhook\nquit\n");
    WriteFile(dir + "/KESTO.INI", "[KESTO]\nCom=" + dir + "/modem\nBaud=76800\nRings=1\n" +
                                      std::string(v253 ? "Modem=V253\n" : ""));
    // One message, then the script ends kesto (return code 2).
    WriteFile(dir + "/RING.CMD", "name = KSOpenRecFile()\ncall KSStartRec 4\n"
                                 "do until c \\== '>'\n  c = KSWaitDLECode()\nend\n"
                                 "call KSEndRec\ncall KSCloseRecFile\nexit 2\n");

    pid_t stressPid = -1;
    if (stress) {
        stressPid = Start({"stress-ng", "--cpu", "2", "--quiet"}, dir, {}, dir + "/stress.out");
        usleep(300000);
    }
    std::vector<std::string> simArgs = {MODEMSIM_BIN,       "--link",          dir + "/modem",
                                        "--scenario",       dir + "/call.scn", "--stats",
                                        dir + "/sim.stats", "--transcript",    dir + "/modem.log"};
    if (v253) {
        simArgs.insert(simArgs.end(), {"--family", "v253", "--speed", "1"});
    } else {
        simArgs.insert(simArgs.end(), {"--speed", "1.6"});
    }
    pid_t sim = Start(simArgs, dir, {}, dir + "/sim.out");
    usleep(300000);
    auto t0 = std::chrono::steady_clock::now();
    // kesto in a network namespace of its own, where the machine-wide port
    // mutex (an abstract socket name) is its alone: a kesto of other work on
    // this machine holding it would make this one wait, polling, before the
    // call, and that time would count as recording CPU. unshare execs kesto
    // in its own process, so wait4 below gets kesto's own figures.
    pid_t kesto = Start({"/usr/bin/unshare", "--net", "--", KESTO_BIN}, dir,
                        {"QT_QPA_PLATFORM=offscreen"}, dir + "/kesto.out");
    std::printf("recording %.1f min at %d B/s (%s) in %s%s...\n", minutes, bytesPerS,
                v253 ? "V.253, mu-law" : "ZyXEL, 4-bit ADPCM", dir.c_str(),
                stress ? " under stress-ng --cpu 2" : "");
    std::fflush(stdout);

    int status = 0;
    rusage ru{};
    while (wait4(kesto, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int simStatus = 0;
    for (int i = 0; i < 100 && waitpid(sim, &simStatus, WNOHANG) == 0; ++i)
        usleep(100000);
    if (waitpid(sim, &simStatus, WNOHANG) == 0) {
        kill(sim, SIGTERM);
        waitpid(sim, &simStatus, 0);
    }
    if (stressPid > 0) {
        kill(stressPid, SIGTERM);
        waitpid(stressPid, nullptr, 0);
    }

    auto stats = ReadStats(dir + "/sim.stats");
    std::string file = ReadFile(dir + (v253 ? "/M1.WAV" : "/M1.ZVD"));
    std::string header("ZyXEL\x02\0\0\0\0\x03\0\0\0\0\0", 16);
    size_t headerSize = 16;
    bool headerOk = file.size() >= 16 && file.compare(0, 16, header) == 0;
    if (v253) {
        // RIFF, WAVE, fmt with tag 7 (mu-law), mono, 8000/s, 8 bits, data.
        headerSize = 44;
        headerOk = file.size() >= 44 && file.compare(0, 4, "RIFF") == 0 &&
                   file.compare(8, 8, "WAVEfmt ") == 0 && file[20] == 7 && file[22] == 1 &&
                   file.compare(36, 4, "data") == 0;
    }
    std::string body = headerOk ? file.substr(headerSize) : "";
    size_t start = body.find_first_not_of(silence);
    bool dataOk = start != std::string::npos && body.compare(start, n, data) == 0 &&
                  body.find_first_not_of(silence, start + n) == std::string::npos;
    unsigned long long sent = stats["voice_bytes_sent"];
    unsigned long long lostSim = stats["receive_lost_bytes"];
    long long missing = static_cast<long long>(sent) - static_cast<long long>(body.size());
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    double recMinutes = static_cast<double>(body.size()) / bytesPerS / 60;

    std::printf("kesto exit status %d, modemsim exit status %d, wall %.1f s\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                WIFEXITED(simStatus) ? WEXITSTATUS(simStatus) : -1, wall);
    std::printf("sent by the simulator   %llu bytes (caller %zu, silence around it)\n", sent, n);
    std::printf("recorded                %zu bytes after the header (%s, %s)\n", body.size(),
                headerOk ? "header ok" : "HEADER WRONG",
                dataOk ? "caller's bytes exact" : "CALLER'S BYTES DIFFER");
    std::printf("lost                    %lld bytes in kesto, %llu in the simulator "
                "(target 0; ratio %s)\n",
                missing, lostSim, missing == 0 && lostSim == 0 ? "ok" : "FAILED");
    const double perMinute = recMinutes > 0 ? cpu / recMinutes : 0.0;
    std::printf("kesto CPU               %.2f s user+system for %.2f min of recording: "
                "%.3f s per minute\n",
                cpu, recMinutes, perMinute);
    if (v253)
        std::printf("CPU per minute at %d B/s %.3f s against the target of %.1f s: ratio %.2f\n",
                    bytesPerS, perMinute, V253_CPU_TARGET, perMinute / V253_CPU_TARGET);
    bool ok = headerOk && dataOk && missing == 0 && lostSim == 0;
    if (ok && std::getenv("KESTO_KEEP_BENCH_DIR") == nullptr) {
        std::string rm = "rm -rf '" + dir + "'";
        if (std::system(rm.c_str()) != 0) {
        }
    }
    return ok ? 0 : 1;
}
