// Writing a whole buffer, opening a regular file; see fdio.h.
#include "platform/fdio.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool WriteFully(int fd, const void* p, size_t n) {
    const char* at = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = write(fd, at, n);
        if (w < 0 && errno == EINTR) continue;
        // Stopping on 0 as well matters: n would not shrink and the loop could spin.
        if (w <= 0) return false;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int OpenRegularFile(const char* path) {
    // O_NONBLOCK has no effect on the reads of a regular file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // close() may change errno, and the caller is to see the fstat() error.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd;
}

void UniqueFd::Reset() {
    if (fd_ >= 0) close(fd_);
    // With -1 stored, the destructor after an explicit Reset() cannot close a descriptor number
    // reused meanwhile.
    fd_ = -1;
}

std::string ProgramDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    // readlink() writes no terminating NUL, so the length comes from n.
    std::string dir(path, static_cast<size_t>(n));
    const size_t slash = dir.rfind('/');
    // "/opt/x/prog" gives "/opt/x"; for "/prog" slash is 0 and the result is empty.
    return slash == std::string::npos ? "" : dir.substr(0, slash);
}
