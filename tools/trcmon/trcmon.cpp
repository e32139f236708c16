// trcmon: the debug viewer. It owns the datagram socket "trcmon" in the
// user's private directory (platform/named.h), to which kesto sends one
// 200-byte element per debug text (the text NUL-terminated, zero-padded), and
// prints each text as it arrives behind a time stamp. Ctrl-C ends it.
//
// Single-threaded; all state is local to main().
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

#include "platform/named.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

void Usage() {
    std::printf("Usage: trcmon [--help]\n"
                "Shows the debug lines of a kesto of the same user started with -d, each\n"
                "behind the time it arrived. Start trcmon first; end it with Ctrl-C.\n"
                "Its socket lives in $XDG_RUNTIME_DIR/kesto/ (without XDG_RUNTIME_DIR in\n"
                "/tmp/kesto-UID/), where only this user may enter.\n");
}

// Prints one text; a text without its own line end gets one, and the lines
// of a text with several get the time stamp only on the first.
void Show(std::string_view text) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::string out;
    size_t start = 0;
    while (start < text.size() && text[start] == '\n') {
        out += '\n'; // leading empty lines as sent
        ++start;
    }
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s.%03ld ", stamp, static_cast<long>(tv.tv_usec / 1000));
    out += prefix;
    out.append(text.substr(start));
    if (out.empty() || out.back() != '\n') out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        Usage();
        return std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ? 0 : 1;
    }
    int fd = -1;
    NamedOutcome bound = PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &fd);
    if (bound != NamedOutcome::Done) {
        int err = errno;
        std::string dir = PrivateDirPath();
        if (bound == NamedOutcome::DirRefused)
            std::fprintf(stderr,
                         "trcmon: %s is refused: not a directory of this user closed to others\n",
                         dir.c_str());
        else if (err == EADDRINUSE)
            std::fprintf(stderr,
                         "trcmon: the debug queue %s/trcmon is taken: "
                         "another trcmon is already running\n",
                         dir.c_str());
        else
            std::fprintf(stderr, "trcmon: cannot create the debug queue: %s\n", std::strerror(err));
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr); // no SA_RESTART: recv() returns EINTR
    sigaction(SIGTERM, &sa, nullptr);

    std::fprintf(stderr, "trcmon: waiting for debug lines (Ctrl-C ends)\n");
    char block[256];
    while (!g_stop) {
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "trcmon: reading the queue failed: %s\n", std::strerror(errno));
            close(fd);
            return 1;
        }
        Show(std::string_view(block, strnlen(block, static_cast<size_t>(n))));
    }
    close(fd);
    return 0;
}
