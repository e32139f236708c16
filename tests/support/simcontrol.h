// A client of modemsim's control socket: one scenario line out, its reply
// line back. Used by the whole-program tests, the fault suite and the
// benchmarks. Each object belongs to the thread that made it.
#pragma once

#include <string>

class SimControl {
  public:
    // Connects to the socket at `path`, trying for up to 10 s while the
    // simulator starts.
    explicit SimControl(const std::string& path);
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;
    bool Connected() const { return fd_ >= 0; }
    // Sends `line` and returns its reply, or "error send", "error closed" or
    // "error no reply" (after `ms`). The simulator answers every line within
    // its own limits (an await within its time-out); `ms` only guards
    // against one that hangs, so it is long: kesto's start on a busy machine
    // can take many seconds.
    std::string Do(const std::string& line, int ms = 120000);

  private:
    int fd_ = -1;
    std::string pending_; // bytes after the last reply taken
};
