// The engine test harness: the real main window (offscreen), the real control
// and reading threads, the real Regina, and a simulated modem on a
// pseudo-terminal, all in this process, in a temporary working directory with
// its own KESTO.INI and RING.CMD. Design waits run at 2 % of their nominal
// length, the simulated modem 10 times faster than real time.
//
// The harness belongs to the test's main thread, which runs the Qt events
// while it waits; the recorded window messages are guarded by a mutex since
// the control thread posts them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/simmodem.h"
#include "tests/support/files.h"

struct Posted {
    uint32_t msg;
    std::string text;
    std::chrono::steady_clock::time_point when;
};

struct HarnessOptions {
    std::string ini;            // extra lines of the [KESTO] section
    bool deviceMissing = false; // Com names a device that does not exist
    std::string ringCmd;        // RING.CMD text; empty: none
    double simSpeed = 10;
    std::string simId = "KESTO-SIM 2864";
    bool timedTranscript = false; // also modem.log: the time-stamped transcript
};

class Harness {
  public:
    explicit Harness(const HarnessOptions& opt = {});
    ~Harness();

    // Starts the control thread.
    void Start();
    // Closes the window (as its close button) and waits for THREADSDOWN and
    // the control thread's end. Returns false after `ms` without THREADSDOWN.
    bool Close(int ms = 20000);
    // True once THREADSDOWN has arrived.
    bool Down();

    // Runs the Qt events until `pred` holds or `ms` have passed.
    bool WaitUntil(const std::function<bool()>& pred, int ms = 10000);
    // Waits for a message `msg` (with `text`, when given) at index `from` or
    // later; returns its index or -1.
    int WaitMessage(uint32_t msg, const char* text = nullptr, size_t from = 0, int ms = 10000);
    size_t Mark();
    std::vector<Posted> Messages();

    // The simulator's compare-style transcript so far.
    std::string Transcript();
    std::string Log(); // kesto.log

    SimModem& Sim() { return *sim_; }
    const std::string& Dir() const { return dir_; }

  private:
    static void Record(uint32_t msg, char* text);
    static Harness* current_;

    std::string dir_, oldDir_, transcript_;
    std::unique_ptr<SimModem> sim_;
    std::thread control_;
    std::mutex lock_;
    std::vector<Posted> posted_; // guarded by lock_
    void (*windowPoster_)(uint32_t, char*) = nullptr;
};
