// trcmon: the debug viewer. It owns the abstract datagram socket
// "\queues\trcmon", to which kesto sends one 200-byte element per debug text
// (the text NUL-terminated, zero-padded), and prints each text as it arrives
// behind a time stamp. Ctrl-C ends it.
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
                "Shows the debug lines of a kesto started with -d, each behind the time it\n"
                "arrived. Start trcmon first; end it with Ctrl-C.\n");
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
    int fd = NamedBind(NAME_TRCMON_QUEUE, SOCK_DGRAM);
    if (fd < 0) {
        if (errno == EADDRINUSE)
            std::fprintf(stderr, "trcmon: the debug queue \\queues\\trcmon is taken: "
                                 "another trcmon is already running\n");
        else
            std::fprintf(stderr, "trcmon: cannot create the debug queue: %s\n",
                         std::strerror(errno));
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
