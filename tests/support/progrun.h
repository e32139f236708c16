// Helpers for running KESTO's programs as processes, shared by the
// whole-program tests and the engine benchmarks: a child process with its
// output in files, and the client of modemsim's control socket
// (simcontrol.h). Each object belongs to the thread that made it.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/orphans.h"
#include "tests/support/simcontrol.h"

extern char** environ;

namespace progrun {

using Clock = std::chrono::steady_clock;

// The voice file header of a 4-bit ADPCM message.
inline const std::string kHeader4("ZyXEL\x02\0\0\0\0\x03\0\0\0\0\0", 16);

// A caller's words of known content for `say`: `n` bytes from `seed`, with
// many 0x10 (shielded on the line), starting and ending with 0x10 so that
// they never merge with the 4-bit silence byte 0x08.
inline std::string CallerWords(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        uint32_t r = rng();
        c = static_cast<char>(r % 7 == 0 ? 0x10 : (r >> 8) & 0xFF);
    }
    s.front() = 0x10;
    s.back() = 0x10;
    return s;
}

// True when the 4-bit message `file` is exactly the header, silence, `said`
// and silence: a caller's words recorded whole and unmixed.
inline bool HoldsExactly(const std::string& file, const std::string& said) {
    if (file.size() < 16 || file.compare(0, 16, kHeader4) != 0) return false;
    const std::string body = file.substr(16);
    size_t start = body.find_first_not_of('\x08');
    return start != std::string::npos && body.compare(start, said.size(), said) == 0 &&
           body.find_first_not_of('\x08', start + said.size()) == std::string::npos;
}

// A child process with standard output and error in files; killed and
// reaped by the destructor if still running.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::string& dir, const std::string& out,
          const std::string& err) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t self = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
                chdir(dir.c_str()) != 0)
                _exit(125);
            DieWithParent(self);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    void Signal(int sig) const {
        if (pid_ > 0 && !done_) kill(pid_, sig);
    }
    // Waits up to `ms` for the end; returns true with the exit code (or 128 +
    // signal) in *code.
    bool Wait(int ms, int* code) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!done_) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                done_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *code = status_;
        return true;
    }

  private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

// The control socket's client (simcontrol.h), under this namespace too.
using ::SimControl;

} // namespace progrun
