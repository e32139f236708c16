// Helpers for the benchmarks that measure the kesto program as a process on
// a modemsim process (the library kesto_bench_support): one run in a
// temporary directory (profile, RING.CMD, the simulator with its control
// socket and time-stamped transcript), the scheduler's counters of a process
// (CPU time, context switches, memory), and the playbacks ended by a key as
// the transcript shows them. Each object belongs to the thread that made it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/progrun.h"
#include "tests/support/runtime_dir.h"

namespace progbench {

// A field of /proc/<pid>/status ("VmRSS:"), without its name.
inline std::string StatusField(pid_t pid, const char* name) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name));
    return "";
}

// Resident memory of a process in MB.
inline double RssMb(pid_t pid) {
    return std::atof(StatusField(pid, "VmRSS:").c_str()) / 1024;
}

// The counters of modemsim's "stats" reply ("ok name=value ...").
inline std::map<std::string, double> SimStats(progrun::SimControl& sim) {
    std::map<std::string, double> m;
    std::istringstream in(sim.Do("stats"));
    for (std::string word; in >> word;) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) m[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
    }
    return m;
}

// The counters of one thread: its name (comm), CPU nanoseconds (the
// scheduler's own count, far finer than the clock ticks of /proc/<pid>/stat)
// and context switches (each a wake-up or a preemption).
struct ThreadCounters {
    std::string name;
    long long cpuNs = 0, switches = 0;
};

// The counters of every thread of a process, by thread id.
inline std::map<int, ThreadCounters> Threads(pid_t pid) {
    std::map<int, ThreadCounters> m;
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadCounters c;
        c.name = ReadFile(t.path().string() + "/comm");
        while (!c.name.empty() && c.name.back() == '\n')
            c.name.pop_back();
        c.cpuNs = std::atoll(ReadFile(t.path().string() + "/schedstat").c_str());
        std::istringstream in(ReadFile(t.path().string() + "/status"));
        for (std::string line; std::getline(in, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                c.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
        m[std::atoi(t.path().filename().c_str())] = c;
    }
    return m;
}

// A software counter of the kernel (task-clock nanoseconds or context
// switches) on thread `tid` and on every thread and process it starts from
// now on (inherit): a read gives the thread's own count plus those of its
// descendants that have ended. Root, or perf_event_paranoid below 2 for the
// context switches; -1 when it cannot be had.
inline int InheritedCounter(pid_t tid, uint64_t config) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_SOFTWARE;
    a.config = config;
    a.inherit = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &a, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

inline long long ReadCounter(int fd) {
    uint64_t v = 0;
    return fd >= 0 && read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)
               ? static_cast<long long>(v)
               : 0;
}

// Counters of a process over an interval: Start() then Stop(). The threads'
// own from the scheduler's counts; the programs the process starts meanwhile
// (and has waited for) from inherited kernel counters, apart.
class Meter {
  public:
    explicit Meter(pid_t pid) : pid_(pid) {}
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;
    ~Meter() { CloseCounters(); }
    // Opens the counters of the programs the process will start: before
    // whatever makes it start them (Start() does it when Arm() was not called).
    void Arm() {
        CloseCounters();
        for (const auto& [tid, c] : Threads(pid_))
            counters_[tid] = {InheritedCounter(tid, PERF_COUNT_SW_TASK_CLOCK),
                              InheritedCounter(tid, PERF_COUNT_SW_CONTEXT_SWITCHES)};
    }
    void Start() {
        if (counters_.empty()) Arm();
        threads0_ = Threads(pid_);
        allNs0_ = allSwitches0_ = 0;
        for (auto& [tid, fds] : counters_) {
            allNs0_ += ReadCounter(fds.first);
            allSwitches0_ += ReadCounter(fds.second);
        }
        t0_ = progrun::Clock::now();
    }
    void Stop() {
        wall_ = std::chrono::duration<double>(progrun::Clock::now() - t0_).count();
        threads_ = Threads(pid_);
        cpu_ = 0;
        switches_ = 0;
        long long ownNs = 0, ownSwitches = 0, allNs = -allNs0_, allSwitches = -allSwitches0_;
        counted_ = true;
        for (auto& [tid, fds] : counters_) {
            if (fds.first < 0) counted_ = false;
            allNs += ReadCounter(fds.first);
            allSwitches += ReadCounter(fds.second);
        }
        // A thread that ended meanwhile is not counted; one that started is
        // counted whole.
        for (auto& [tid, c] : threads_) {
            auto before = threads0_.find(tid);
            if (before != threads0_.end()) {
                c.cpuNs -= before->second.cpuNs;
                c.switches -= before->second.switches;
                if (counters_.count(tid) != 0) {
                    ownNs += c.cpuNs;
                    ownSwitches += c.switches;
                }
            }
            cpu_ += static_cast<double>(c.cpuNs) / 1e9;
            switches_ += c.switches;
        }
        // What the counters hold beyond the threads' own: the threads and
        // programs they started and that have ended.
        startedNs_ = counted_ ? std::max(0LL, allNs - ownNs) : 0;
        startedSwitches_ = counted_ ? std::max(0LL, allSwitches - ownSwitches) : 0;
        cpu_ += static_cast<double>(startedNs_) / 1e9;
        switches_ += startedSwitches_;
        CloseCounters();
    }
    double Cpu() const { return cpu_; }             // CPU seconds
    long long Wakeups() const { return switches_; } // context switches
    double Wall() const { return wall_; }           // seconds
    // One line per thread that ran in the interval, and one for what the
    // process started and waited for: name, CPU seconds per minute, context
    // switches per second.
    std::string ThreadLines(const char* indent) const {
        std::string out;
        char line[160];
        for (const auto& [tid, c] : threads_) {
            if (c.cpuNs == 0 && c.switches == 0) continue;
            std::snprintf(line, sizeof line,
                          "%sthread %-15s %6d  %.4f CPU s per minute, %.1f wake-ups per second\n",
                          indent, c.name.c_str(), tid,
                          static_cast<double>(c.cpuNs) / 1e9 * 60 / wall_,
                          static_cast<double>(c.switches) / wall_);
            out += line;
        }
        if (!counted_)
            out += std::string(indent) + "(programs it started not counted: no perf counters)\n";
        else if (startedNs_ > 0 || startedSwitches_ > 0) {
            std::snprintf(line, sizeof line,
                          "%s%-29s  %.4f CPU s per minute, %.1f wake-ups per second\n", indent,
                          "programs started", static_cast<double>(startedNs_) / 1e9 * 60 / wall_,
                          static_cast<double>(startedSwitches_) / wall_);
            out += line;
        }
        return out;
    }

  private:
    void CloseCounters() {
        for (auto& [tid, fds] : counters_) {
            if (fds.first >= 0) close(fds.first);
            if (fds.second >= 0) close(fds.second);
        }
        counters_.clear();
    }
    pid_t pid_;
    std::map<int, ThreadCounters> threads0_, threads_;
    std::map<int, std::pair<int, int>> counters_; // by thread: task clock, switches
    long long switches_ = 0, startedNs_ = 0, startedSwitches_ = 0;
    long long allNs0_ = 0, allSwitches0_ = 0; // the counters at Start()
    bool counted_ = false;
    double cpu_ = 0, wall_ = 0;
    progrun::Clock::time_point t0_{};
};

// One playback ended by a key, as the modem's transcript shows it (modem
// seconds; the simulator runs at real speed).
struct KeyStop {
    double key = -1;  // the modem sent the key's code
    double etx = -1;  // the modem received DLE ETX
    double vcon = -1; // the modem answered VCON
    double held = 0;  // of key..etx, time the modem held the host with XOFF
    bool heldAtKey = false;
};

// The playbacks of a time-stamped transcript ("  12.345  <  XOFF"): from each
// "AT+VTX" the first code the modem sent, its XOFF/XON, the host's DLE ETX
// and the modem's VCON.
inline std::vector<KeyStop> KeyStops(const std::string& transcript) {
    std::vector<KeyStop> out;
    std::istringstream in(transcript);
    KeyStop k;
    bool inPlay = false, held = false;
    double heldSince = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        double t = 0;
        std::string marker;
        if (!(l >> t >> marker)) continue;
        std::string body;
        std::getline(l >> std::ws, body);
        if (marker == ">" && body.rfind("\"AT+VTX", 0) == 0) {
            k = KeyStop{};
            inPlay = true;
            held = false;
        } else if (!inPlay) {
            continue;
        } else if (marker == "<" && body.rfind("code ", 0) == 0 && k.key < 0) {
            k.key = t;
            k.heldAtKey = held;
            heldSince = t;
        } else if (marker == "<" && (body == "XOFF" || body == "XON")) {
            bool nowHeld = body == "XOFF";
            if (k.key >= 0 && k.etx < 0 && held && !nowHeld) k.held += t - heldSince;
            if (nowHeld && !held) heldSince = t;
            held = nowHeld;
        } else if (marker == ">" && body == "DLE ETX" && k.key >= 0 && k.etx < 0) {
            k.etx = t;
            if (held) k.held += t - std::max(heldSince, k.key);
        } else if (marker == "<" && body.find("VCON") != std::string::npos && k.etx >= 0) {
            k.vcon = t;
            out.push_back(k);
            inPlay = false;
        }
    }
    return out;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// One run of kesto on modemsim in a temporary directory of its own. The
// simulator runs at real speed unless `simArgs` says otherwise, listens on
// sim.ctl and, with `transcript`, writes its time-stamped transcript to
// modem.log. kesto is started by StartKesto(), after the files it needs are
// in place. The directory goes with the object unless Keep() was called or
// KESTO_KEEP_BENCH_DIR is set.
class Run {
  public:
    explicit Run(const std::vector<std::string>& simArgs = {}, bool transcript = true);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Writes KESTO.INI (the port and `ini`'s lines) and RING.CMD, starts
    // kesto offscreen and waits until it has set the modem up (ATS0, up to
    // two minutes: another kesto on this machine may hold the port mutex).
    // The simulator's time-out of awaits becomes an hour. KESTO_BENCH_KESTO
    // in the environment names another kesto binary to measure.
    bool StartKesto(const std::string& ini, const std::string& ringCmd);
    // Runs a scenario line; false (with a complaint) unless it answered "ok".
    bool Sim(const std::string& line, int ms = 60000);
    // Keeps the directory for a look afterwards (a run that went wrong).
    void Keep() { keep_ = true; }
    progrun::SimControl& Control() { return *control_; }
    pid_t KestoPid() const { return kesto_ ? kesto_->Pid() : -1; }
    progrun::Child& Kesto() { return *kesto_; }
    const std::string& Dir() const { return dir_; }
    std::string Transcript() const { return ReadFile(dir_ + "/modem.log"); }

  private:
    RuntimeDir runtime_; // the private names of this run's kesto
    std::string dir_;
    bool keep_ = false;
    std::unique_ptr<progrun::Child> sim_, kesto_;
    std::unique_ptr<progrun::SimControl> control_;
};

// RING.CMD's part that records a message in 4-bit ADPCM until the caller
// presses a key or hangs up (or falls silent), then ends the call.
inline constexpr const char* RECORD_UNTIL_KEY = "name = KSOpenRecFile()\n"
                                                "call KSStartRec 4\n"
                                                "do until pos(code, '#bdsq') > 0\n"
                                                "  code = KSWaitDLECode()\n"
                                                "end\n"
                                                "call KSEndRec\n"
                                                "call KSCloseRecFile\n"
                                                "exit 0\n";

} // namespace progbench
