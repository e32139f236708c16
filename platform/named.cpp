// Abstract-namespace sockets; see named.h.
#include "named.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unistd.h>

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
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int NamedConnect(std::string_view name, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    socklen_t len = NamedAddress(name, &addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
