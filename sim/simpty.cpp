// The simulated modem's pseudo-terminal; see simpty.h. State belongs to the
// loop thread that owns the SimPty.
#include "sim/simpty.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Raw 8-bit line without echo: a host that opens the slave and writes before
// it has set its own modes must not see the modem's bytes echoed back.
void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    tcsetattr(fd, TCSANOW, &t);
}

int Fail(std::string* why, const char* step) {
    int e = errno;
    if (why) *why = step;
    return e ? e : EIO;
}

} // namespace

int SimPty::Create(const std::string& link, std::string* why) {
    Destroy(false);
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0) return Fail(why, "posix_openpt");
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        int e = Fail(why, "unlockpt");
        close(m);
        return e;
    }
    char name[PATH_MAX];
    if (ptsname_r(m, name, sizeof name) != 0) {
        int e = Fail(why, "ptsname");
        close(m);
        return e;
    }
    master_ = m;
    slave_ = name;
    // Termios requests on the master act on the slave.
    MakeRaw(master_);
    // Packet mode: each read starts with a status byte, which reports the
    // host's flush of its output (TIOCPKT_FLUSHWRITE), so that the bytes a
    // serial driver would have held and discarded are discarded here too.
    int packet = 1;
    if (ioctl(master_, TIOCPKT, &packet) != 0) {
        int e = Fail(why, "TIOCPKT");
        close(master_);
        master_ = -1;
        return e;
    }
    // One open and close puts the master into the hung-up state that stands
    // for "no host", which a never-opened slave does not show.
    int s = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s >= 0) close(s);

    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ >= 0 && inotify_add_watch(notify_, slave_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        close(notify_);
        notify_ = -1;
    }

    link_ = link;
    if (!link_.empty()) {
        std::string tmp = link_ + ".new" + std::to_string(getpid());
        unlink(tmp.c_str());
        if (symlink(slave_.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link_.c_str()) != 0) {
            int e = Fail(why, "symlink");
            unlink(tmp.c_str());
            Destroy(false);
            return e;
        }
    }
    return 0;
}

void SimPty::Destroy(bool removeLink) {
    if (removeLink && !link_.empty()) {
        char target[PATH_MAX];
        ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n) == slave_) unlink(link_.c_str());
    }
    if (notify_ >= 0) close(notify_);
    notify_ = -1;
    if (master_ >= 0) close(master_);
    master_ = -1;
}

void SimPty::DrainNotify() {
    if (notify_ < 0) return;
    char buf[1024];
    while (read(notify_, buf, sizeof buf) > 0) {
    }
}

bool SimPty::HostHasOpen() const {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return false;
    return (p.revents & POLLHUP) == 0;
}

void SimPty::DropUnread() {
    if (master_ < 0) return;
    int s = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) return;
    tcflush(s, TCIOFLUSH);
    MakeRaw(s);
    close(s);
}

size_t SimPty::Capacity() {
    static const size_t measured = [] {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m < 0) return size_t{0};
        char name[PATH_MAX];
        int s = -1;
        if (grantpt(m) == 0 && unlockpt(m) == 0 && ptsname_r(m, name, sizeof name) == 0)
            s = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        size_t held = 0;
        if (s >= 0) {
            MakeRaw(s);
            char block[1024] = {};
            // Bounded: a kernel that never refused would otherwise hold us here.
            while (held < (size_t{16} << 20)) {
                ssize_t n = write(m, block, sizeof block);
                if (n > 0) {
                    held += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            close(s);
        }
        close(m);
        return held;
    }();
    return measured;
}
