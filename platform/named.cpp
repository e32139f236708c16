// Names shared between processes; see named.h.
#include "named.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fills `addr` with the file address `path`; 0 (errno ENAMETOOLONG) when the
// path does not fit.
socklen_t FileAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return 0;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Closes `fd` keeping errno; returns -1.
int CloseKeepErrno(int fd) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
}

bool FromXdg() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    return xdg != nullptr && xdg[0] == '/';
}

// Checks the private directory `dir` (creating it first when `create`):
// a real directory (not a link), owned by this user and closed to group and
// others. `anyOwner` lets root use another user's directory.
NamedOutcome CheckDir(const std::string& dir, bool create, bool anyOwner) {
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return NamedOutcome::Failed;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return NamedOutcome::Failed;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) return NamedOutcome::DirRefused;
    if (st.st_uid != geteuid() && !anyOwner) return NamedOutcome::DirRefused;
    return NamedOutcome::Done;
}

// Whether a socket file at `addr` still has a live owner: a connect() of the
// same type is not refused (a full backlog or another socket type counts as
// alive, so that only a surely dead name is removed).
bool OwnerAlive(const sockaddr_un& addr, socklen_t len, int type) {
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return true;
    bool alive =
        connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno != ECONNREFUSED;
    close(probe);
    return alive;
}

} // namespace

socklen_t NamedAddress(std::string_view name, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // sun_path[0] stays NUL: that makes the name abstract.
    size_t n = name.size();
    if (n > sizeof addr->sun_path - 1) n = sizeof addr->sun_path - 1;
    std::memcpy(addr->sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

int NamedBind(std::string_view name, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    socklen_t len = NamedAddress(name, &addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return CloseKeepErrno(fd);
    return fd;
}

int NamedConnect(std::string_view name, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    socklen_t len = NamedAddress(name, &addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return CloseKeepErrno(fd);
    return fd;
}

std::string PrivateDirPath() {
    if (FromXdg()) return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/kesto";
    return "/tmp/kesto-" + std::to_string(geteuid());
}

namespace {

// What binding and connecting share: the private directory checked (and made
// when `forBind`), the address of `name` in it, and a fresh socket of `type`.
struct PrivateName {
    std::string dir;
    sockaddr_un addr{};
    socklen_t len = 0;
    int fd = -1;

    NamedOutcome Open(std::string_view name, int type, bool forBind) {
        dir = PrivateDirPath();
        NamedOutcome checked = CheckDir(dir, forBind, !forBind && geteuid() == 0 && FromXdg());
        if (checked != NamedOutcome::Done) return checked;
        len = FileAddress(dir + "/" + std::string(name), &addr);
        if (len == 0) return NamedOutcome::Failed;
        fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        return fd < 0 ? NamedOutcome::Failed : NamedOutcome::Done;
    }
    // Hands the socket to *out, or closes it (errno kept) when `ok` is false.
    NamedOutcome Finish(bool ok, int* out) {
        if (!ok) {
            CloseKeepErrno(fd);
            return NamedOutcome::Failed;
        }
        *out = fd;
        return NamedOutcome::Done;
    }
    sockaddr* Address() { return reinterpret_cast<sockaddr*>(&addr); }
};

} // namespace

NamedOutcome PrivateBind(std::string_view name, int type, int* fd) {
    *fd = -1;
    PrivateName n;
    NamedOutcome opened = n.Open(name, type, true);
    if (opened != NamedOutcome::Done) return opened;
    // Two owners starting at once must not both find the old file dead and
    // each remove the other's: the test and the removal are done under a
    // lock on the directory.
    int dirLock = open(n.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirLock >= 0) flock(dirLock, LOCK_EX);
    int rc = bind(n.fd, n.Address(), n.len);
    if (rc != 0 && errno == EADDRINUSE) {
        struct stat st;
        if (lstat(n.addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) &&
            !OwnerAlive(n.addr, n.len, type) && unlink(n.addr.sun_path) == 0)
            rc = bind(n.fd, n.Address(), n.len);
        else
            errno = EADDRINUSE;
    }
    if (dirLock >= 0) {
        int e = errno;
        close(dirLock); // and with it the lock
        errno = e;
    }
    return n.Finish(rc == 0, fd);
}

NamedOutcome PrivateConnect(std::string_view name, int type, int* fd) {
    *fd = -1;
    PrivateName n;
    NamedOutcome opened = n.Open(name, type, false);
    if (opened != NamedOutcome::Done) return opened;
    return n.Finish(connect(n.fd, n.Address(), n.len) == 0, fd);
}
