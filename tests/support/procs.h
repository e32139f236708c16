// The programs a test runs: kesto, kestocmd, modemsim and cu as child
// processes, a debug viewer on the private name "trcmon", and senders of raw
// requests to the request queue.
//
// Each object belongs to the test thread that made it; the viewer's lines
// are collected by its own thread under a mutex.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/simcontrol.h"

using Clock = std::chrono::steady_clock;

// Result of a program run to its end.
struct ToolRun {
    int status = -1; // exit code, or 128 + signal
    std::string out; // standard output
    Clock::duration took{};
};

// Runs `bin` with `args` in `dir` and waits for its end (killed after
// `limitMs`). With `uid` >= 0 (root only) the program runs as that user.
ToolRun RunTool(const std::string& bin, const std::vector<std::string>& args,
                const std::string& dir = "/tmp", int limitMs = 30000, int uid = -1);

// A child process with its output in files of its working directory.
class Child {
  public:
    Child() = default;
    ~Child();
    // Starts `bin` with `args` in `dir`; standard output and error go to
    // `dir`/<name>.out and <name>.err. With `uid` >= 0 (root only) the
    // program runs as that user. Returns false when fork failed.
    bool Start(const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
               const std::string& name, int uid = -1);
    pid_t Pid() const { return pid_; }
    bool Running();
    // Sends `sig` and waits up to `ms` for the end; returns the exit code
    // (128 + signal when killed), or -1 when it did not end (it is then
    // killed with SIGKILL).
    int Stop(int sig = SIGTERM, int ms = 10000);
    // Waits up to `ms` for the end without a signal; -1 when still running.
    int Wait(int ms);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The debug viewer: owns the private name "trcmon" and collects every text
// kesto sends, on its own thread (kesto's sends wait while nobody reads).
class Viewer {
  public:
    Viewer();
    ~Viewer();
    bool ok() const { return fd_ >= 0; }
    // Keeps only the texts that process `pid` sends from now on.
    void OnlyFrom(pid_t pid);
    // Index of the first line equal to `text` at or after `from`, waiting up
    // to `ms`; -1 when none came.
    int Wait(const std::string& text, size_t from = 0, int ms = 10000);
    // Index of the first line that contains `part`.
    int WaitContaining(const std::string& part, size_t from = 0, int ms = 10000);
    size_t Mark();
    Clock::time_point When(int index);
    std::string All();

  private:
    int WaitFor(const std::string& text, bool whole, size_t from, int ms);
    int fd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable cond_;
    std::vector<std::pair<std::string, Clock::time_point>> lines_; // guarded by lock_
    bool stop_ = false;                                            // guarded by lock_
    pid_t from_ = 0; // the only sender kept, 0 for any; guarded by lock_
};

// The simulated modem as a program, with a control socket for scenario lines.
class SimProcess {
  public:
    // Starts modemsim in `dir` with its link `dir`/<link> and the ATI line `id`.
    bool Start(const std::string& dir, const std::string& id, const std::string& link = "modem");
    ~SimProcess();
    // Runs one scenario line through the control socket; returns its reply
    // (SimControl::Do).
    std::string Do(const std::string& line, int ms = 120000);
    const std::string& Slave() const { return slave_; }
    const std::string& Link() const { return link_; }

  private:
    Child child_;
    std::string slave_, link_, controlPath_;
    std::unique_ptr<SimControl> control_;
};

// cu, the dial-out program of Debian's package cu, on `device` at 38400 b/s:
// takes the UUCP lock in /var/lock and talks to the modem; the test types
// into its standard input and reads its standard output.
class DialOut {
  public:
    ~DialOut();
    bool Start(const std::string& device);
    void Type(const std::string& text);
    // Waits up to `ms` until its output contains `text`.
    bool Expect(const std::string& text, int ms = 5000);
    std::string Output() const { return out_; }
    // Sends the escape "~." that ends cu, and returns its exit code.
    int Quit(int ms = 10000);
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1, outFd_ = -1;
    std::string out_;
};

// Writes one request with `code` to the request queue the way kestocmd does
// (a 4-byte packet), as user `uid` when given (root only: a forked child
// changes its user first). Returns 0, or the errno of the failed connect/send;
// as another user, 0 also when the listener hung up before the packet went
// out (it refuses such a writer at once), EIO when the connect failed.
int SendRequest(uint32_t code, int uid = -1);

// Waits up to `ms` until nobody owns the port mutex, the one name shared by
// the whole machine.
bool WaitNamesFree(int ms = 60000);

// Prepares `dir` as kesto's working directory: KESTO.MSG and a profile with
// Com=`com` (and `extra` lines).
void PrepareKestoDir(const std::string& dir, const std::string& com, const std::string& extra = "");
