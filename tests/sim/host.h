// The host side of the simulated modem in tests: opens the pseudo-terminal's
// slave the way KESTO opens its serial port (raw, 8 bits, optionally obeying
// XON/XOFF), writes like KESTO (small blocks, blocking while stopped) and
// gathers what the modem sends.
//
// A TestHost belongs to the test thread that made it.
#pragma once

#include <string>
#include <string_view>

class TestHost {
  public:
    TestHost() = default;
    ~TestHost() { Close(); }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Opens `path` raw; with `ixon` the line discipline stops our output on
    // the modem's XOFF and swallows its XON/XOFF bytes. Returns 0 or errno.
    int Open(const std::string& path, bool ixon = false);
    void Close();
    // Switches obeying the modem's XON/XOFF on or off, as KESTO does around
    // playback.
    void SetIxon(bool on);
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Writes all of `bytes` in blocks of `block` bytes (blocking while the
    // modem holds us off). Returns false on a write error.
    bool Send(std::string_view bytes, size_t block = 64);

    // Reads for `ms` milliseconds and returns what came, plus what was kept.
    std::string ReadFor(int ms);
    // Reads until `needle` has arrived or `ms` have passed. Returns everything
    // up to and including the needle (and keeps the rest), or "" on time-out
    // (keeping everything).
    std::string ReadUntil(std::string_view needle, int ms);
    // The next non-empty line ended by CR LF, without them; "" on time-out.
    std::string ReadLine(int ms);

    // Waits up to `ms` for the device to hang up (POLLHUP or POLLERR).
    bool WaitHangup(int ms);

  private:
    bool Fill(int ms); // one read with a wait of up to `ms`; false on time-out or error
    int fd_ = -1;
    std::string kept_;
};
