// Thread priorities; see prio.h. No state.
#include "platform/prio.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
pid_t ThisThread() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}
// The lowest SCHED_FIFO priority: above every normal thread, below the
// kernel's own real-time work.
constexpr int FIFO_PRIORITY = 1;
// Nice value when SCHED_FIFO is refused (needs CAP_SYS_NICE or an rlimit).
constexpr int RAISED_NICE = -10;
} // namespace

void PriorityTimeCritical() {
    sched_param sp{};
    sp.sched_priority = FIFO_PRIORITY;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(ThisThread()), RAISED_NICE);
}

void PriorityRegular() {
    sched_param sp{};
    sp.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    setpriority(PRIO_PROCESS, static_cast<id_t>(ThisThread()), 0);
}
