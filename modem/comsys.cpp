// The serial system call table; see comsys.h.
//
// State: the table itself (changed only while nobody uses the port) and one
// call counter and armed fault per kind of call (atomics, any thread).
#include "modem/comsys.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct Fault {
    std::atomic<uint32_t> calls{0};  // calls so far
    std::atomic<uint32_t> failAt{0}; // the call number that fails; 0: none armed
    std::atomic<int> err{0};
};

Fault faults[COMSYS_COUNT];

// Counts the call and tells whether it is the one armed to fail; then errno
// is already set.
bool Fails(ComCall call) {
    Fault& f = faults[call];
    uint32_t n = f.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t at = f.failAt.load(std::memory_order_relaxed);
    if (at == 0 || at != n) return false;
    uint32_t expected = at;
    if (!f.failAt.compare_exchange_strong(expected, 0)) return false;
    errno = f.err.load();
    return true;
}

int SysOpen(const char* path, int flags, mode_t mode) {
    return Fails(COMSYS_OPEN) ? -1 : ::open(path, flags, mode);
}
int SysClose(int fd) {
    return Fails(COMSYS_CLOSE) ? -1 : ::close(fd);
}
ssize_t SysRead(int fd, void* buf, size_t count) {
    return Fails(COMSYS_READ) ? -1 : ::read(fd, buf, count);
}
ssize_t SysWrite(int fd, const void* buf, size_t count) {
    return Fails(COMSYS_WRITE) ? -1 : ::write(fd, buf, count);
}
int SysPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs) {
    return Fails(COMSYS_POLL) ? -1 : ::poll(fds, nfds, timeoutMs);
}
int SysIoctl(int fd, unsigned long request, void* arg) {
    return Fails(COMSYS_IOCTL) ? -1 : ::ioctl(fd, request, arg);
}
int SysTcgetattr(int fd, struct termios* t) {
    return Fails(COMSYS_TCGETATTR) ? -1 : ::tcgetattr(fd, t);
}
int SysTcsetattr(int fd, int when, const struct termios* t) {
    return Fails(COMSYS_TCSETATTR) ? -1 : ::tcsetattr(fd, when, t);
}
int SysFlock(int fd, int operation) {
    return Fails(COMSYS_FLOCK) ? -1 : ::flock(fd, operation);
}
int SysFcntl(int fd, int cmd, int arg) {
    return Fails(COMSYS_FCNTL) ? -1 : ::fcntl(fd, cmd, arg);
}

constexpr ComSyscalls kDefault = {SysOpen,  SysClose,     SysRead,      SysWrite, SysPoll,
                                  SysIoctl, SysTcgetattr, SysTcsetattr, SysFlock, SysFcntl};

} // namespace

ComSyscalls comSys = kDefault;

void ComSyscallsReset() {
    comSys = kDefault;
    for (Fault& f : faults)
        f.failAt.store(0);
}

void ComFailCall(ComCall call, uint32_t nth, int err) {
    Fault& f = faults[call];
    f.err.store(err);
    f.failAt.store(f.calls.load() + nth);
}

uint32_t ComCallCount(ComCall call) {
    return faults[call].calls.load();
}
