// Soak: many consecutive calls through modemsim, faster than real time. kesto
// (the real program, offscreen) answers every call; the caller says a short
// message of known content (different for each call) and presses #. Every
// message must hold exactly the caller's bytes; kesto's resident memory,
// descriptors and threads are taken at calls 1, 100 and the last (target:
// flat after the warm-up), with its CPU time per call.
//
//   bench_soak [CALLS]     (default 1000)
//
// Single-threaded; the children are ended and waited for before it ends.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/progrun.h"

namespace {

using namespace progrun;

constexpr double SPEED = 20;           // modem time runs 20 times as fast
constexpr size_t MESSAGE_BYTES = 2400; // half a second of 4-bit ADPCM

// The caller's words of call `n`: not starting or ending with the 4-bit
// silence byte 0x08, with many 0x10 (shielded on the line).

struct Figures {
    long rssKb = 0;
    int fds = 0, threads = 0;
    double cpuS = 0;
};

int Count(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

Figures Take(pid_t pid) {
    Figures f;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream status(ReadFile(proc + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
    f.fds = Count(proc + "/fd");
    f.threads = Count(proc + "/task");
    std::string stat = ReadFile(proc + "/stat");
    size_t close = stat.rfind(')');
    std::istringstream rest(close == std::string::npos ? "" : stat.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::strtoull(field.c_str(), nullptr, 10);
    f.cpuS = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (calls < 100) {
        std::fprintf(stderr, "usage: bench_soak [CALLS >= 100]\n");
        return 1;
    }
    char tmpl[] = "/tmp/kesto-bench-soak-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    WriteFile(dir + "/KESTO.INI", "[KESTO]\nCom=" + dir + "/modem\nBaud=115200\nRings=1\n");
    // A short greeting, then the message until a key, its name in names.txt.
    WriteFile(dir + "/GREET.ZVD", kHeader4 + std::string(480, '\x77'));
    WriteFile(dir + "/RING.CMD", "call KSPlayFile 'GREET.ZVD'\n"
                                 "name = KSOpenRecFile()\n"
                                 "call KSStartRec 4\n"
                                 "do until pos(code, '#bdsq') > 0\n"
                                 "  code = KSWaitDLECode()\n"
                                 "end\n"
                                 "call KSEndRec\n"
                                 "call KSCloseRecFile\n"
                                 "exit 0\n");
    mkdir((dir + "/run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    Child sim({MODEMSIM_BIN, "--link", dir + "/modem", "--control", dir + "/sim.ctl", "--speed",
               std::to_string(SPEED), "--stats", dir + "/sim.stats"},
              dir, dir + "/sim.out", dir + "/sim.err");
    SimControl ctl(dir + "/sim.ctl");
    if (!ctl.Connected()) {
        std::fprintf(stderr, "modemsim did not start\n");
        return 1;
    }
    Child kesto({KESTO_BIN}, dir, dir + "/kesto.out", dir + "/kesto.err");
    if (ctl.Do("await ATS0", 120000) != "ok" || ctl.Do("await idle") != "ok") {
        std::fprintf(stderr, "kesto did not set up the modem (another kesto holds the port?)\n");
        return 1;
    }
    std::printf("%d calls through modemsim --speed %.0f in %s ...\n", calls, SPEED, dir.c_str());
    std::fflush(stdout);

    std::vector<std::pair<int, Figures>> marks;
    int exact = 0, failed = 0;
    auto t0 = Clock::now();
    double cpuAfterFirst = 0;
    for (int n = 1; n <= calls; ++n) {
        const std::string said = CallerWords(MESSAGE_BYTES, static_cast<unsigned>(n));
        WriteFile(dir + "/words.raw", said);
        bool ok = ctl.Do("ring") == "ok" && ctl.Do("await AT+VRX") == "ok" &&
                  ctl.Do("say " + dir + "/words.raw") == "ok" && ctl.Do("key #") == "ok" &&
                  ctl.Do("await AT+VLS=0") == "ok" && ctl.Do("await idle") == "ok";
        std::string file = ReadFile(dir + "/M" + std::to_string(n) + ".ZVD");
        if (ok && HoldsExactly(file, said))
            ++exact;
        else if (++failed <= 5)
            std::printf("  call %d: %s\n", n, ok ? "message not exact" : "call did not go through");
        if (n == 1 || n == 100 || n == calls) {
            marks.emplace_back(n, Take(kesto.Pid()));
            if (n == 1) cpuAfterFirst = marks.back().second.cpuS;
        }
        if (n % 100 == 0) {
            std::printf("  %d calls\n", n);
            std::fflush(stdout);
        }
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    kesto.Signal(SIGTERM);
    int code = -1;
    bool ended = kesto.Wait(20000, &code);

    std::printf("messages byte-exact      %d of %d (target all; ratio %.3f)\n", exact, calls,
                static_cast<double>(exact) / calls);
    std::printf("%-8s %10s %6s %8s\n", "call", "RSS kB", "fds", "threads");
    for (const auto& [n, f] : marks)
        std::printf("%-8d %10ld %6d %8d\n", n, f.rssKb, f.fds, f.threads);
    const Figures& warm = marks[1].second; // call 100: after the warm-up
    const Figures& last = marks.back().second;
    double rssRatio = static_cast<double>(last.rssKb) / static_cast<double>(warm.rssKb);
    std::printf("RSS at call %d / call 100  %.3f (target 1.0, flat; at most 1.05)\n", calls,
                rssRatio);
    std::printf("descriptors, threads      %+d, %+d from call 100 to %d (target 0, 0)\n",
                last.fds - warm.fds, last.threads - warm.threads, calls);
    double cpuPerCall = (last.cpuS - cpuAfterFirst) / (calls - 1);
    std::printf("kesto CPU per call        %.1f ms (%.1f s for calls 2..%d; wall %.0f s, "
                "%.2f s a call)\n",
                cpuPerCall * 1000, last.cpuS - cpuAfterFirst, calls, wall, wall / calls);
    std::printf("kesto ended               %s (exit %d)\n", ended ? "on SIGTERM" : "NOT", code);
    bool good = exact == calls && rssRatio <= 1.05 && last.fds == warm.fds &&
                last.threads == warm.threads && ended && code == 0;
    std::printf("%s\n", good ? "soak ok" : "SOAK FAILED");
    if (good && std::getenv("KESTO_KEEP_BENCH_DIR") == nullptr) {
        std::string rm = "rm -rf '" + dir + "'";
        if (std::system(rm.c_str()) != 0) {
        }
    }
    return good ? 0 : 1;
}
