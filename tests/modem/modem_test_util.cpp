// Helpers of the modem link tests; see modem_test_util.h.
#include "modem_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/settings.h"
#include "modem/com.h"
#include "modem/event.h"
#include "modem/reader.h"

// Stands in for a modem with a pseudo-terminal pair: tests write and read at the master, while the
// port code opens the other end by `path`. A reader test goes through OpenPort, StartReaderIn,
// FeedReader and StopReaderAndClose in that order, sharing the port settings and the reader's
// globals. The remaining helpers deal with waiting, the log, child processes and CPU time.
Pty::Pty() {
    char name[PATH_MAX];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The modem's side passes bytes unchanged.
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    path = name;
}

Pty::~Pty() {
    CloseMaster();
    if (slave >= 0) close(slave);
}

// The -1 makes a second call harmless, as when the destructor runs after a test has already closed
// the master.
void Pty::CloseMaster() {
    if (master >= 0) close(master);
    master = -1;
}

void Pty::Send(const std::string& bytes) const {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = write(master, p, n);
        if (w < 0 && errno == EINTR) continue;
        ASSERT_GT(w, 0) << std::strerror(errno);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

std::string Pty::Receive(int ms) const {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Each poll gets only what is left of `ms`: with 100 ms and bytes after 30, the next waits
        // at most 70, so a steady stream does not extend the total.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void SetPort(const std::string& com, uint32_t baud) {
    std::lock_guard lock(settingsLock);
    Com = com;
    Baud = baud;
}

void OpenPort(const Pty& pty, uint32_t baud) {
    SetPort(pty.path, baud);
    ASSERT_EQ(ComOpen(), 0);
    ComSetup();
}

void StartReaderIn(uint16_t mode) {
    CreateReaderSemaphores();
    ASSERT_EQ(StartReader(), 0);
    // The mode is set while the reader stands halted, so it does not change under a running read.
    ASSERT_TRUE(hevReaderHalted.Wait(5000));
    usReaderMode = mode;
    ResumeReader();
}

void StopReaderAndClose() {
    HaltReader();
    StopReader();
    // Comes before ComClose so that the reader is done with the port. EXPECT rather than ASSERT
    // lets the cleanup go on after a timeout.
    EXPECT_TRUE(WaitReaderEnded(5000));
    ComClose();
    hfRecord = -1;
    EventChannelResetForTests();
}

bool WaitUntil(const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool FeedReader(const Pty& pty, const std::string& bytes) {
    // Taken before sending, because the reader may count the bytes at once and a later target
    // would then be too high. From 100, five bytes give 105.
    uint64_t target = ulReaderBytes.load() + bytes.size();
    pty.Send(bytes);
    return WaitUntil([&] { return ulReaderBytes.load() >= target; });
}

std::string ReadLog() {
    std::ifstream in("kesto.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void RemoveLog() {
    std::remove("kesto.log");
}

int RunInChild(const std::function<int()>& body, const std::string& stderrPath) {
    // Without this the child would inherit pending output and write it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!stderrPath.empty()) {
            int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, 2);
        }
        int rc = body();
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // This is the raw wait status: a body returning 3 gives 768 on Linux, so callers need
    // WIFEXITED and WEXITSTATUS.
    return status;
}

std::chrono::microseconds ProcessCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& tv) {
        return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}
