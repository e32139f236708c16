// Starting child programs with a clean signal state. kesto blocks SIGHUP,
// SIGINT, SIGQUIT and SIGTERM in all its threads and ignores SIGPIPE; a child
// must start with the defaults. No state.
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

// posix_spawn of `path` with `argv` and the current environment; the child
// gets an empty signal mask, default SIGPIPE, SIGHUP, SIGINT, SIGQUIT and
// SIGTERM handling, and a process group of its own (led by it), so that
// StopProgram reaches whatever it starts in turn. Returns 0 with *pid set,
// or an errno.
int SpawnProgram(pid_t* pid, const char* path, char* const argv[]);

// posix_spawn of `path` as SpawnProgram, but in the caller's process group,
// and with `fds[i]` (closed on exec or not) as the child's descriptor 3 + i.
// Returns 0 with *pid set, or an errno.
int SpawnWithDescriptors(pid_t* pid, const char* path, char* const argv[],
                         std::span<const int> fds);

// Waits for `pid` without limit. Returns 0 with *code set to the exit status
// (128 plus the signal number for a child a signal ended), or an errno.
int WaitProgram(pid_t pid, int* code);

// Waits for `pid` like WaitProgram, but once `stopFd` is readable (an
// eventfd or pipe; -1: never) the child's process group gets SIGTERM, and
// SIGKILL when the child has not ended `graceMs` later; then its end is
// waited for. Same results as WaitProgram.
int WaitProgramStoppable(pid_t pid, int* code, int stopFd, uint32_t graceMs);
