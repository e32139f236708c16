// Child programs; see spawn.h.
#include "platform/spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/fdio.h"

extern char** environ;

namespace {

// posix_spawn with the signal state of spawn.h, the child in a process group
// of its own when `ownGroup`, and `actions` (may be null).
int Spawn(pid_t* pid, const char* path, char* const argv[], bool ownGroup,
          const posix_spawn_file_actions_t* actions) {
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
                                        (ownGroup ? POSIX_SPAWN_SETPGROUP : 0));
    int rc = posix_spawn(pid, path, actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc;
}

} // namespace

int SpawnProgram(pid_t* pid, const char* path, char* const argv[]) {
    return Spawn(pid, path, argv, true, nullptr);
}

int SpawnWithDescriptors(pid_t* pid, const char* path, char* const argv[],
                         std::span<const int> fds) {
    // Copies above the child's numbers first, so that no dup2 overwrites a
    // descriptor a later one still needs; they are the parent's to close.
    const int above = 3 + static_cast<int>(fds.size());
    std::vector<UniqueFd> copies;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int rc = 0;
    for (size_t i = 0; i < fds.size() && rc == 0; ++i) {
        copies.emplace_back(fcntl(fds[i], F_DUPFD_CLOEXEC, above));
        if (!copies.back())
            rc = errno;
        else
            rc = posix_spawn_file_actions_adddup2(&actions, copies.back().Get(),
                                                  3 + static_cast<int>(i));
    }
    if (rc == 0) rc = Spawn(pid, path, argv, false, &actions);
    posix_spawn_file_actions_destroy(&actions);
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

// True while a process of group `pgid` lives. Zombies do not count: a member
// that has ended but waits for its parent (init, for the orphans of a
// shell) to reap it holds nothing.
bool GroupLives(pid_t pgid) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return kill(-pgid, 0) == 0;
    bool lives = false;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char path[300]; // "/proc/" + a name of up to 255 bytes + "/stat"
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything but
        // ends at the last ')'.
        const char* end = std::strrchr(buf, ')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (end == nullptr || std::sscanf(end + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            lives = true;
            break;
        }
    }
    closedir(proc);
    return lives;
}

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
            // An ended leader is reaped at once (its code is wanted).
            int status = 0;
            const bool reaped = waitpid(pid, &status, WNOHANG) == pid;
            while (GroupLives(pid) && std::chrono::steady_clock::now() < deadline)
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
