// Thread priorities, best effort: the design raises a thread "two levels" or
// into the "time-critical" class at times. On Linux that is a lower nice
// value or SCHED_FIFO where the process may use them; a refusal is ignored.
// Each call changes only the calling thread (or the thread `tid`).
#pragma once

#include <sys/types.h>

// The calling thread into the time-critical class (SCHED_FIFO when allowed,
// else the lowest nice value allowed).
void PriorityTimeCritical();
// The calling thread back to the regular class.
void PriorityRegular();
