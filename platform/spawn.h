// Starting child programs with a clean signal state. kesto blocks SIGINT and
// SIGTERM in all its threads and ignores SIGPIPE; a child must start with the
// defaults. No state.
#pragma once

#include <sys/types.h>

// posix_spawn of `path` with `argv` and the current environment; the child
// gets an empty signal mask and default SIGPIPE, SIGINT and SIGTERM handling.
// Returns 0 with *pid set, or an errno.
int SpawnProgram(pid_t* pid, const char* path, char* const argv[]);

// Waits for `pid` without limit. Returns 0 with *code set to the exit status
// (128 plus the signal number for a child a signal ended), or an errno.
int WaitProgram(pid_t pid, int* code);
