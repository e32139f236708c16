// The control socket's client; see simcontrol.h.
#include "tests/support/simcontrol.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
}

// Opens a fresh socket for each attempt and closes it when connect() fails. If the 10 seconds pass
// without a connection, fd_ is left at -1, so Connected() is false and Do() answers "error send".
SimControl::SimControl(const std::string& path) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
        close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SimControl::~SimControl() {
    if (fd_ >= 0) close(fd_);
}

// Looks in pending_ before it polls, so a reply that an earlier read() brought along is returned
// without waiting. If one read() delivers "a\nb\n", this call returns "a" and leaves "b\n" for the
// next.
std::string SimControl::Do(const std::string& line, int ms) {
    const std::string text = line + "\n";
    if (fd_ < 0 ||
        send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return "error send";
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string reply = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return reply;
        }
        // Recomputed in each round, so `ms` limits the whole wait however many partial reads or
        // interrupted polls it takes.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return "error no reply";
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[1024];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return "error closed";
        pending_.append(buf, static_cast<size_t>(n));
    }
}
