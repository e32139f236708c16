// A small program that call scripts start in the script tests (installed
// there under names ending in ".EXE"). It appends what it was given to
// tool.out in its working directory: "argv0=<path>", then each argument as
// "[word]", then "end". Its first argument chooses what else it does:
//   exit N      ends with exit code N
//   signal      ends by the signal SIGUSR1
//   port FD     writes "ATI\r" to the inherited descriptor FD and reads the
//               modem's answer up to "OK" (at most 5 s), appending
//               "answer=<text>" with CR and LF shown as \r and \n; exit code 0
//               when the answer ends in OK, 5 otherwise
// Anything else ends with exit code 0. Single-threaded; no state.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

std::string Shown(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

int TalkToPort(int fd, FILE* out) {
    const char command[] = "ATI\r";
    if (write(fd, command, sizeof command - 1) != static_cast<ssize_t>(sizeof command - 1)) {
        std::fprintf(out, "write error %d\n", errno);
        return 6;
    }
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answer.find("OK\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    std::fprintf(out, "answer=%s\n", Shown(answer).c_str());
    return answer.find("OK\r\n") != std::string::npos ? 0 : 5;
}

} // namespace

int main(int argc, char** argv) {
    FILE* out = std::fopen("tool.out", "a");
    if (out == nullptr) return 100;
    std::fprintf(out, "argv0=%s\n", argv[0]);
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "[%s]\n", argv[i]);
    std::string mode = argc > 1 ? argv[1] : "";
    int code = 0;
    if (mode == "exit" && argc > 2) code = std::atoi(argv[2]);
    if (mode == "port" && argc > 2) code = TalkToPort(std::atoi(argv[2]), out);
    std::fprintf(out, "end\n");
    std::fclose(out);
    if (mode == "signal") {
        std::signal(SIGUSR1, SIG_DFL);
        std::raise(SIGUSR1);
    }
    return code;
}
