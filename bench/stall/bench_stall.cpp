// The longest stall of kesto's reading that loses nothing at 4800 B/s. kesto
// (the real program, offscreen) records 4-bit ADPCM from modemsim in real
// time; during each recording the whole kesto process is stopped (SIGSTOP)
// for a growing time, then continued. The message must still hold exactly
// the caller's bytes, and the simulator must have lost none. Prints the
// longest stall that lost nothing and its ratio to a real serial port's
// margin (69632 bytes held by the kernel, 14.5 s at 4800 B/s; see
// doc/modemsim.md), at the wire rate of the caller's sound (DLE doubled): a
// ratio near 1 means kesto adds no loss of its own.
//
//   bench_stall [LONGEST]     (seconds, default 20)
//
// The main thread stops and continues kesto while a second thread has the
// caller speak; the children are ended and waited for before it ends.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "progbench.h"

namespace {

using namespace progrun;

constexpr int RATE = 4800;                  // 4-bit ADPCM, bytes a second
constexpr double PORT_HOLDS = 4096 + 65536; // a real port's margin, bytes

unsigned long long Lost(SimControl& ctl) {
    std::string s = ctl.Do("stats");
    size_t at = s.find("receive_lost_bytes=");
    return at == std::string::npos ? ~0ull : std::strtoull(s.c_str() + at + 19, nullptr, 10);
}

} // namespace

int main(int argc, char** argv) {
    int longest = argc > 1 ? std::atoi(argv[1]) : 20;
    if (longest < 1) {
        std::fprintf(stderr, "usage: bench_stall [LONGEST SECONDS]\n");
        return 1;
    }
    progbench::Run run({}, false);
    const std::string& dir = run.Dir();
    SimControl& ctl = run.Control();
    if (!ctl.Connected() || !run.Sim("set silence 0") ||
        !run.StartKesto("Baud=115200\nRings=1\n", progbench::RECORD_UNTIL_KEY) ||
        !run.Sim("await idle")) {
        run.Keep();
        return 1;
    }
    Child& kesto = run.Kesto();
    std::printf("kesto stopped during 4-bit recordings at %d B/s (real time), in %s\n", RATE,
                dir.c_str());

    // Stalls of 4, 8, 12 s, then a second longer each time, until one loses.
    std::vector<int> stalls = {4, 8, 12};
    for (int s = 13; s <= longest; ++s)
        stalls.push_back(s);
    int best = 0, call = 0;
    bool lostOne = false, broken = false;
    for (int stall : stalls) {
        if (stall > longest) break;
        ++call;
        const std::string said = CallerWords(static_cast<size_t>(RATE) * (stall + 3), call);
        WriteFile(dir + "/words.raw", said);
        unsigned long long lostBefore = Lost(ctl);
        if (ctl.Do("ring") != "ok" || ctl.Do("await AT+VRX") != "ok") {
            broken = true;
            break;
        }
        std::thread caller([&] {
            SimControl c(dir + "/sim.ctl");
            c.Do("say " + dir + "/words.raw", (stall + 60) * 1000);
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kesto.Signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(stall));
        kesto.Signal(SIGCONT);
        caller.join();
        bool ended = ctl.Do("key #") == "ok" && ctl.Do("await AT+VLS=0") == "ok" &&
                     ctl.Do("await idle") == "ok";
        unsigned long long lost = Lost(ctl) - lostBefore;
        bool exact = HoldsExactly(ReadFile(dir + "/M" + std::to_string(call) + ".ZVD"), said);
        std::printf("  stall %2d s: %s, %llu bytes lost in the simulator%s\n", stall,
                    exact ? "message exact" : "MESSAGE NOT EXACT", lost,
                    ended ? "" : " (call did not end)");
        std::fflush(stdout);
        if (!ended) {
            broken = true;
            break;
        }
        if (!exact || lost > 0) {
            lostOne = true;
            break;
        }
        best = stall;
    }
    kesto.Signal(SIGTERM);
    int code = -1;
    kesto.Wait(20000, &code);
    // The port holds bytes on the wire, where every 0x10 of the sound is
    // doubled: the margin in seconds is that of the caller's wire rate.
    const std::string sample = CallerWords(RATE * 10, 1);
    const double wireRate =
        RATE * (1.0 + static_cast<double>(std::count(sample.begin(), sample.end(), '\x10')) /
                          static_cast<double>(sample.size()));
    const double margin = PORT_HOLDS / wireRate;
    std::printf("longest stall without loss %d s%s (reference: a real port's margin at this "
                "call's %.0f wire bytes a second, %.1f s; ratio %.2f)\n",
                best, lostOne ? "" : " (none lost up to the longest tried)", wireRate, margin,
                best / margin);
    bool good = !broken && best >= 2;
    if (!good) run.Keep();
    return good ? 0 : 1;
}
