// Test host for the simulated modem; see host.h.
#include "tests/sim/host.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
// Rounds down, so with 0.9 ms left it already returns 0 and callers treat the time as up. Clamping
// at 0 matters because poll() takes a negative timeout as "wait forever".
int LeftMs(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
} // namespace

int TestHost::Open(const std::string& path, bool ixon) {
    Close();
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CREAD | CLOCAL;
        // Must follow cfmakeraw(), which clears IXON.
        if (ixon) t.c_iflag |= IXON;
        tcsetattr(fd, TCSANOW, &t);
    }
    fd_ = fd;
    // Close() leaves kept_ alone, so bytes of an earlier session are dropped here.
    kept_.clear();
    return 0;
}

void TestHost::SetIxon(bool on) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return;
    if (on)
        t.c_iflag |= IXON;
    else
        t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    tcsetattr(fd_, TCSANOW, &t);
}

void TestHost::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool TestHost::Send(std::string_view bytes, size_t block) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = bytes.size() - at < block ? bytes.size() - at : block;
        ssize_t w = write(fd_, bytes.data() + at, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        // A write may take less than a block; the next one starts where it stopped. 150 bytes in
        // blocks of 64 go as 64, 64 and 22 if each is taken whole.
        at += static_cast<size_t>(w);
    }
    return true;
}

bool TestHost::Fill(int ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A hang-up without data also returns false, and at once, so callers with time left poll again
    // to tell it from an interrupted wait.
    if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    kept_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string TestHost::ReadFor(int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    // Takes what is already waiting, so ReadFor(0) still returns pending bytes.
    while (Fill(0)) {
    }
    while (LeftMs(end) > 0)
        if (!Fill(LeftMs(end)) && LeftMs(end) > 0) {
            // An error or hang-up: do not spin on it.
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))) break;
        }
    std::string s;
    s.swap(kept_);
    return s;
}

std::string TestHost::ReadUntil(std::string_view needle, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Searches all kept bytes before each read, so a needle split between two reads is found,
        // and one already kept is returned even when `ms` is 0.
        size_t k = kept_.find(needle);
        if (k != std::string::npos) {
            std::string s = kept_.substr(0, k + needle.size());
            kept_.erase(0, k + needle.size());
            return s;
        }
        if (LeftMs(end) == 0 || !Fill(LeftMs(end))) {
            if (LeftMs(end) == 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))) return "";
        }
    }
}

std::string TestHost::ReadLine(int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Passes only the time left, so blank lines don't extend the deadline. "\r\nOK\r\n" gives
        // an empty line, which is skipped, then "OK".
        std::string l = ReadUntil("\r\n", LeftMs(end));
        if (l.empty()) return "";
        l.resize(l.size() - 2);
        if (!l.empty()) return l;
    }
}

bool TestHost::WaitHangup(int ms) {
    pollfd p{fd_, POLLIN, 0};
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (poll(&p, 1, LeftMs(end)) > 0) {
        if (p.revents & (POLLHUP | POLLERR)) return true;
        char buf[256];
        // Data read here is discarded, not added to kept_; end of file or a read error counts as a
        // hang-up too.
        if (read(fd_, buf, sizeof buf) <= 0) return true;
    }
    return false;
}
