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
#include <dirent.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "progbench.h"

namespace {

using namespace progrun;

constexpr double SPEED = 20;           // modem time runs 20 times as fast
constexpr size_t MESSAGE_BYTES = 2400; // half a second of 4-bit ADPCM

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
    f.rssKb = std::atol(progbench::StatusField(pid, "VmRSS:").c_str());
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
    // Without a transcript: a thousand calls' worth would weigh on the
    // simulator, not on kesto.
    progbench::Run run({"--speed", std::to_string(SPEED), "--stats", "sim.stats"}, false);
    const std::string& dir = run.Dir();
    SimControl& ctl = run.Control();
    // A short greeting, then the message until a key.
    WriteFile(dir + "/GREET.ZVD", kHeader4 + std::string(480, '\x77'));
    if (!ctl.Connected() ||
        !run.StartKesto("Baud=115200\nRings=1\n", std::string("call KSPlayFile 'GREET.ZVD'\n") +
                                                      progbench::RECORD_UNTIL_KEY) ||
        !run.Sim("await idle")) {
        run.Keep();
        return 1;
    }
    Child& kesto = run.Kesto();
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
    if (!good) run.Keep();
    return good ? 0 : 1;
}
