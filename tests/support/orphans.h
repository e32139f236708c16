// Children of a test die with it: a test program killed by a signal (or by
// ctest at its time limit) leaves no kesto, modemsim or viewer behind. Used
// by the programs' starters in this directory and by tests that fork.
#pragma once

#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

// To be called in a child right after fork() from `parent` (the getpid()
// of the forking process, taken before the fork), after any change of user
// (which clears it): the child gets SIGKILL when the thread that forked it
// ends, so a test forks from a thread that lives as long as the child is
// needed. A parent already gone before the call ends the child at once.
// Only async-signal-safe calls: fit for a child of a threaded process.
inline void DieWithParent(pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
}
