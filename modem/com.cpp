// The serial port; see com.h.
//
// All of it runs on the control thread. Its state (hfCom, hmtxCom, the two
// time-outs, the lock file path) is in modem_state.cpp; every system call on
// the device goes through comSys (comsys.h), so that tests can make any of
// them fail.
#include "modem/com.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/diag.h"
#include "core/settings.h"
#include "modem/com_speed.h"
#include "modem/comsys.h"
#include "platform/fdio.h"
#include "platform/named.h"

namespace {

// How often a waiter for the port mutex tries to take it when it cannot wait
// for the holder's end (a holder that does not listen, a full backlog).
constexpr auto MUTEX_RETRY = std::chrono::milliseconds(50);
// The holder of the port mutex listens only so that a waiter can learn who it
// is and when it ends; nobody accepts. Each waiting process keeps one
// connection in the backlog, so a few dozen are plenty.
constexpr int MUTEX_BACKLOG = 32;

// The holder of another user last named in kesto.log (message 15), so that
// each is named once however often the call loop waits for it. Control
// thread only.
pid_t g_namedHolder = 0;

// A connection to the holder of the port mutex, kept while this process waits
// for it. The holder listens on the name and never accepts; the connection
// waits in its backlog and is reset when the holder closes the name, so the
// waiter sleeps until then rather than try the name 20 times a second. It is
// kept from one wait to the next (the engine waits in slices), since a
// connection given up would stay in the holder's backlog until the holder
// ends and fill it. Control thread only.
UniqueFd g_holderLink;

// Connects g_holderLink to the holder if it is not connected, and names a
// holder of another user once (from the connection's credentials). False when
// no connection can be made: a holder that does not listen, a full backlog,
// or a holder that has just gone (ECONNREFUSED in errno).
bool LinkToHolder() {
    if (g_holderLink.Get() >= 0) return true;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) return false;
    sockaddr_un addr;
    socklen_t len = NamedAddress(comMutexName, &addr);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    ucred holder{};
    socklen_t size = sizeof holder;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 &&
        holder.uid != getuid() && holder.pid != g_namedHolder) {
        g_namedHolder = holder.pid;
        std::string pid = std::to_string(holder.pid);
        std::string uid = std::to_string(holder.uid);
        LogMessage(15, {pid.c_str(), uid.c_str()});
    }
    g_holderLink = std::move(fd);
    return true;
}

// Waits at most `ms` (SEM_INDEFINITE_WAIT: no limit) until the holder of the
// port mutex may have let it go: its end resets the link. Without a link it
// sleeps MUTEX_RETRY (or `ms` if shorter), and not at all when the holder
// has just gone.
void AwaitMutexHolder(uint32_t ms) {
    const int wait =
        ms == SEM_INDEFINITE_WAIT ? -1 : static_cast<int>(std::min<uint32_t>(ms, INT32_MAX));
    if (LinkToHolder()) {
        pollfd pfd{g_holderLink.Get(), POLLIN, 0}; // the reset shows as POLLHUP
        int r;
        while ((r = poll(&pfd, 1, wait)) < 0 && errno == EINTR) {
        }
        if (r != 0) g_holderLink.Reset(); // gone (or the link failed): try the name again
        return;
    }
    if (errno == ECONNREFUSED) return;
    std::this_thread::sleep_for(wait < 0 ? MUTEX_RETRY
                                         : std::min<std::chrono::milliseconds>(
                                               MUTEX_RETRY, std::chrono::milliseconds(wait)));
}

// At most this many bytes go to the device per write call. A tty reports room
// for writing (POLLOUT) once fewer than 256 bytes (WAKEUP_CHARS) wait in its
// output buffer, and a serial port's transmit buffer holds a page (4096 bytes,
// UART_XMIT_SIZE), so a chunk of this size goes in at once and does not block
// a blocking descriptor, and the write time-out keeps its meaning; playback
// writes its gathered blocks in one call.
constexpr size_t WRITE_CHUNK = 4096 - 256;

// ---- UUCP lock files ----

bool ProcessAlive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// The pid written in lock file `path`: the HDB form (ASCII, blank-padded);
// 0 when the file cannot be read or holds no number, -1 when it is missing.
pid_t LockOwner(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? -1 : 0;
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > INT_MAX) return 0;
    return static_cast<pid_t>(pid);
}

// Makes the lock file LCK..<basename of `device`> in the first writable lock
// directory: the pid goes into a temporary file first, which link() then puts
// in place, so that the lock never exists half written. A lock whose process
// is gone (or that holds no pid) is stale and replaced; a lock of this
// process is taken over. Returns 0 (with *pLockPath set, or "" when no
// directory could take a lock: then we go on without), EBUSY for a live
// foreign lock, or the errno of a failed link().
int MakeUucpLock(const std::string& device, std::string* pLockPath) {
    pLockPath->clear();
    std::string base = device.substr(device.find_last_of('/') + 1);
    for (const std::string& dir : comLockDirs) {
        std::string tmp = dir + "/LTMP.XXXXXX";
        int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) continue; // not writable: try the next directory
        char text[16];
        int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
        bool written = WriteFully(fd, text, static_cast<size_t>(len));
        fchmod(fd, 0644);
        close(fd);
        if (!written) {
            unlink(tmp.c_str());
            continue;
        }
        std::string lock = dir + "/LCK.." + base;
        int result = EBUSY;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (link(tmp.c_str(), lock.c_str()) == 0) {
                result = 0;
                break;
            }
            if (errno != EEXIST) {
                result = errno;
                break;
            }
            pid_t owner = LockOwner(lock);
            if (owner == -1) continue; // vanished meanwhile: try again
            if (owner == getpid()) {
                result = 0; // ours, left from an earlier open
                break;
            }
            if (owner > 0 && ProcessAlive(owner)) {
                result = EBUSY;
                break;
            }
            if (DebugMode) DebugPrint("Stale lock %s of pid %d removed\n", lock.c_str(), owner);
            unlink(lock.c_str());
        }
        unlink(tmp.c_str());
        if (result == 0) *pLockPath = lock;
        // A file system without hard links cannot hold a lock: go on without.
        if (result != 0 && result != EBUSY) return 0;
        return result;
    }
    return 0;
}

void RemoveUucpLock(const std::string& lockPath) {
    if (lockPath.empty()) return;
    // Only our own: a lock that somebody replaced meanwhile stays.
    if (LockOwner(lockPath) == getpid()) unlink(lockPath.c_str());
}

// ---- set-up ----

// Reports the refused set-up step and ends the process.
[[noreturn]] void SetupRefused(int err, const char* step) {
    char code[16];
    std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(err) & 0xFFFFu);
    LogSystemError(static_cast<uint32_t>(err), 50, {code, step});
    std::fflush(nullptr);
    _exit(1);
}

// Reports a refused request of a step that the caller survives.
void StepRefused(int err, const char* step) {
    char code[16];
    std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(err) & 0xFFFFu);
    LogSystemError(static_cast<uint32_t>(err), 50, {code, step});
}

// The B-constant of a bit rate, or B0 when <termios.h> has none.
speed_t SpeedConstant(uint32_t baud) {
    switch (baud) {
    case 50:
        return B50;
    case 75:
        return B75;
    case 110:
        return B110;
    case 134:
        return B134;
    case 150:
        return B150;
    case 200:
        return B200;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 1800:
        return B1800;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 500000:
        return B500000;
    case 576000:
        return B576000;
    case 921600:
        return B921600;
    case 1000000:
        return B1000000;
    case 1152000:
        return B1152000;
    case 1500000:
        return B1500000;
    case 2000000:
        return B2000000;
    case 2500000:
        return B2500000;
    case 3000000:
        return B3000000;
    case 3500000:
        return B3500000;
    case 4000000:
        return B4000000;
    default:
        return B0;
    }
}

constexpr tcflag_t LINE_CHAR_BITS = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

} // namespace

std::string ComDevicePath(std::string_view name) {
    if (name.empty()) return "";
    if (name.size() > 3 && strncasecmp(name.data(), "COM", 3) == 0 &&
        std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned long n = std::strtoul(std::string(name.substr(3)).c_str(), nullptr, 10);
        if (n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
    }
    if (name.find('/') != std::string_view::npos) return std::string(name);
    return "/dev/" + std::string(name);
}

int ComRequestMutex(uint32_t timeoutMs) {
    if (hmtxCom >= 0) return 0; // already ours
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int fd = NamedBind(comMutexName, SOCK_STREAM);
        if (fd >= 0) {
            g_holderLink.Reset();
            // Listening, so that a waiter can learn who holds the port and
            // when it lets it go.
            if (listen(fd, MUTEX_BACKLOG) == 0) {
                hmtxCom = fd;
                return 0;
            }
            int err = errno;
            close(fd);
            return err;
        }
        // Only a name in use is worth waiting for; any other failure leaves us
        // without the mutex, and the exclusive open decides who gets the port.
        if (errno != EADDRINUSE) return errno;
        uint32_t left = SEM_INDEFINITE_WAIT;
        if (timeoutMs != SEM_INDEFINITE_WAIT) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            if (spent >= std::chrono::milliseconds(timeoutMs)) return ETIMEDOUT;
            left = timeoutMs - static_cast<uint32_t>(spent.count());
        }
        AwaitMutexHolder(left);
    }
}

void ComReleaseMutex() {
    if (hmtxCom < 0) return;
    close(hmtxCom);
    hmtxCom = -1;
}

int ComOpenExclusive(const std::string& path, int* pfd, std::string* pLockPath, int* pReadFd) {
    pLockPath->clear();
    if (pReadFd != nullptr) *pReadFd = -1;
    if (path.empty()) return ENOENT;
    // The lock is named after the device itself, so that a symbolic link
    // (/dev/modem, or the simulator's link to its pseudo-terminal) and the
    // device's own name share one lock.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return errno;
    int err = MakeUucpLock(resolved, pLockPath);
    if (err != 0) return err;

    // Not close-on-exec: programs started by scripts inherit the port.
    // O_NONBLOCK only for the open itself, which on a real serial port would
    // otherwise wait for carrier before CLOCAL is set; cleared below.
    int fd = comSys.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        RemoveUucpLock(*pLockPath);
        pLockPath->clear();
        return err;
    }
    if (comSys.flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        comSys.close(fd);
        RemoveUucpLock(*pLockPath);
        pLockPath->clear();
        return EBUSY; // another program has the device: a sharing violation
    }
    if (pReadFd != nullptr)
        *pReadFd = comSys.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    // Further opens of the tty fail with EBUSY (root excepted, hence the two
    // locks above). Not a tty: the set-up will say so.
    comSys.ioctl(fd, TIOCEXCL, nullptr);
    int flags = comSys.fcntl(fd, F_GETFL, 0);
    if (flags >= 0) comSys.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *pfd = fd;
    return 0;
}

void ComCloseExclusive(int fd, const std::string& lockPath, int readFd) {
    if (readFd >= 0) comSys.close(readFd);
    if (fd >= 0) {
        // The exclusive flag belongs to the tty, not to this descriptor: a
        // program that inherited the port could otherwise keep everybody off.
        comSys.ioctl(fd, TIOCNXCL, nullptr);
        comSys.close(fd);
    }
    RemoveUucpLock(lockPath);
}

uint16_t ComOpen() {
    ComRequestMutex(); // the result is not examined: see ComRequestMutex
    std::string name;
    {
        std::lock_guard lock(settingsLock);
        name = Com;
    }
    int fd = -1;
    int readFd = -1;
    std::string lockPath;
    int err = ComOpenExclusive(ComDevicePath(name), &fd, &lockPath, &readFd);
    if (err != 0) {
        if (DebugMode) DebugPrint("Open of %s failed: %d\n", name.c_str(), err);
        ComReleaseMutex();
        return static_cast<uint16_t>(err);
    }
    comLockPath = lockPath;
    hfComRead = readFd;
    hfCom = fd;
    return 0;
}

void ComClose() {
    int fd = hfCom.exchange(-1);
    int readFd = hfComRead.exchange(-1);
    ComCloseExclusive(fd, comLockPath, readFd);
    comLockPath.clear();
    ComReleaseMutex();
}

bool ComHungUp() {
    const int fd = hfCom.load();
    if (fd < 0) return false;
    pollfd pfd{fd, 0, 0}; // POLLHUP, POLLERR and POLLNVAL are always reported
    if (comSys.poll(&pfd, 1, 0) <= 0) return false;
    return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool ComAwaitRoom(uint32_t ms) {
    pollfd pfd{hfCom.load(), POLLOUT, 0};
    if (pfd.fd < 0) return true;
    for (;;) {
        int r = comSys.poll(&pfd, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        return r != 0;
    }
}

void ComDiscardOutput() {
    const int fd = hfCom.load();
    if (fd < 0) return;
    // TCFLSH takes the queue selector as the argument's value.
    comSys.ioctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<uintptr_t>(TCOFLUSH)));
}

long ComWriteNow(std::span<const uint8_t> bytes) {
    const int fd = hfComRead.load();
    if (fd < 0) {
        const auto n = static_cast<uint16_t>(std::min<size_t>(bytes.size(), UINT16_MAX));
        return ComWrite(bytes.data(), n) == 0 ? n : -1;
    }
    for (;;) {
        const ssize_t w = comSys.write(fd, bytes.data(), bytes.size());
        if (w >= 0) return static_cast<long>(w);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        LogSystemError(static_cast<uint32_t>(errno), 5);
        return -1;
    }
}

bool ComInputWaiting() {
    const int fd = hfComRead.load();
    int unread = 0;
    return fd >= 0 && comSys.ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

ComRoom ComAwaitRoomOr(int otherFd, uint32_t ms) {
    const int fd = hfCom.load();
    if (fd < 0) return ComRoom::Room;
    pollfd pfd[2] = {{fd, POLLOUT, 0}, {otherFd, POLLIN, 0}};
    const int timeout = static_cast<int>(std::min<uint32_t>(ms, INT_MAX));
    int n;
    do
        n = comSys.poll(pfd, otherFd >= 0 ? 2 : 1, timeout);
    while (n < 0 && errno == EINTR);
    if (n < 0) return ComRoom::Room; // the write reports what is wrong
    if (otherFd >= 0 && pfd[1].revents != 0) return ComRoom::Other;
    return pfd[0].revents != 0 ? ComRoom::Room : ComRoom::Timeout;
}

void ComSetup() {
    const int fd = hfCom;
    termios t{};
    if (comSys.tcgetattr(fd, &t) != 0) SetupRefused(errno, "read mode");

    // "set mode": raw bytes both ways, receiver on, modem lines ignored
    // (CLOCAL), RTS/CTS handshaking (Linux switches both directions at once),
    // no XON/XOFF until ComSetXonXoff, reads that return with the first byte
    // (the reader polls with the read time-out before it reads), DTR on.
    // Data bits, parity and stop bits stay as read: they are "line char".
    termios raw = t;
    cfmakeraw(&raw);
    raw.c_cflag = (raw.c_cflag & ~LINE_CHAR_BITS) | (t.c_cflag & LINE_CHAR_BITS);
    raw.c_cflag |= CREAD | CLOCAL | CRTSCTS;
    raw.c_iflag &= ~(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (comSys.tcsetattr(fd, TCSANOW, &raw) != 0) SetupRefused(errno, "set mode");
    int dtr = TIOCM_DTR;
    // Pseudo-terminals have no modem lines and answer ENOTTY.
    if (comSys.ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY) SetupRefused(errno, "set mode");
    usWriteTimeout = COM_WRITE_TIMEOUT;
    usReadTimeout = COM_READ_TIMEOUT;

    // "baud": a B-constant where <termios.h> has one, else termios2 with the
    // rate in bit/s (76800). The input speed follows the output speed.
    uint32_t baud;
    {
        std::lock_guard lock(settingsLock);
        baud = Baud;
    }
    raw.c_cflag &= ~CIBAUD;
    speed_t code = SpeedConstant(baud);
    if (code != B0) {
        cfsetospeed(&raw, code);
        if (comSys.tcsetattr(fd, TCSANOW, &raw) != 0) SetupRefused(errno, "baud");
    } else {
        if (baud == 0) SetupRefused(EINVAL, "baud"); // 0 would hang up the line
        if (ComSetOtherSpeed(fd, baud, comSys.ioctl) != 0) SetupRefused(errno, "baud");
        // Keep BOTHER in our copy, so that the next write leaves the rate be.
        raw.c_cflag = (raw.c_cflag & ~CBAUD) | ComOtherSpeedBits();
    }

    // "line char": 8 data bits, no parity, one stop bit.
    raw.c_cflag = (raw.c_cflag & ~LINE_CHAR_BITS) | CS8;
    if (comSys.tcsetattr(fd, TCSANOW, &raw) != 0) SetupRefused(errno, "line char");
}

void ComShortenTimeouts() {
    usWriteTimeout = COM_SHORT_TIMEOUT;
    usReadTimeout = COM_SHORT_TIMEOUT;
    uint64_t one = 1;
    if (write(ComWakeFd(), &one, sizeof one) < 0) {
        // Only fails when the counter is full, and then the reader is awake.
    }
}

void ComSetXonXoff(bool fTransmit, bool fReceive) {
    const int fd = hfCom;
    termios t{};
    if (comSys.tcgetattr(fd, &t) != 0) {
        StepRefused(errno, "read mode");
        return;
    }
    if (fTransmit)
        t.c_iflag |= IXON;
    else
        t.c_iflag &= ~IXON;
    if (fReceive)
        t.c_iflag |= IXOFF;
    else
        t.c_iflag &= ~IXOFF;
    if (comSys.tcsetattr(fd, TCSANOW, &t) != 0) StepRefused(errno, "set mode");
}

uint16_t ComWrite(const void* pBuffer, uint16_t usLength) {
    using Clock = std::chrono::steady_clock;
    const int fd = hfCom;
    const char* p = static_cast<const char*>(pBuffer);
    size_t left = usLength;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ComTimeoutMs(usWriteTimeout));
    while (left > 0) {
        if (fd >= 0) {
            // Wait for room, at most until the write time-out has run out; a
            // shortfall then is not noticed. A hang-up or error shows as
            // POLLHUP/POLLERR, and the write below reports it.
            auto rest =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{fd, POLLOUT, 0};
            int r = comSys.poll(&pfd, 1, static_cast<int>(std::max<int64_t>(rest.count(), 0)));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) break;
        }
        ssize_t w = comSys.write(fd, p, std::min(left, WRITE_CHUNK));
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            LogSystemError(static_cast<uint32_t>(errno), 5);
            return 1;
        }
        if (w == 0 && Clock::now() >= deadline) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    return 0;
}
