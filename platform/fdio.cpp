// Writing a whole buffer; see fdio.h.
#include "platform/fdio.h"

#include <cerrno>
#include <unistd.h>

bool WriteFully(int fd, const void* p, size_t n) {
    const char* at = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = write(fd, at, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
