// Child programs; see spawn.h.
#include "platform/spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

int SpawnProgram(pid_t* pid, const char* path, char* const argv[]) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(pid, path, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc;
}

int WaitProgram(pid_t pid, int* code) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 0;
}

namespace {

// While a stopped program's group outlives it, it is looked at this often.
constexpr auto GROUP_LOOK_INTERVAL = std::chrono::milliseconds(20);

// poll() that goes on after an interruption; the time-out starts afresh,
// which only lengthens a wait by the interruptions' share.
int PollRetrying(pollfd* fds, nfds_t n, int ms) {
    for (;;) {
        int r = poll(fds, n, ms);
        if (r >= 0 || errno != EINTR) return r;
    }
}

} // namespace

int WaitProgramStoppable(pid_t pid, int* code, int stopFd, uint32_t graceMs) {
    // A pidfd lets one poll() wait for the child's end and the stop request.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) return WaitProgram(pid, code); // a kernel without pidfds
    pollfd fds[2] = {{pidFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const nfds_t n = stopFd >= 0 ? 2 : 1;
    while (PollRetrying(fds, n, -1) >= 0) {
        if (fds[0].revents != 0) break; // ended
        if (n == 2 && (fds[1].revents & POLLIN) != 0) {
            // The whole group: a shell's command outlives a shell that a
            // SIGTERM ends. What is left of it after the grace is killed.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
            kill(-pid, SIGTERM);
            pollfd end{pidFd, POLLIN, 0};
            PollRetrying(&end, 1, static_cast<int>(graceMs));
            // An ended leader is reaped first: as a zombie it would keep
            // the group alive to the end of the grace.
            int status = 0;
            const bool reaped = waitpid(pid, &status, WNOHANG) == pid;
            while (kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(GROUP_LOOK_INTERVAL);
            kill(-pid, SIGKILL);
            if (reaped) {
                close(pidFd);
                *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return 0;
            }
            break;
        }
    }
    close(pidFd);
    return WaitProgram(pid, code);
}
