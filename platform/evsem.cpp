// Event semaphores; see evsem.h.
#include "evsem.h"

#include <chrono>

void EventSem::Post() {
    {
        std::lock_guard lock(mutex_);
        posted_ = true;
        ++posts_;
        ++generation_;
    }
    cond_.notify_all();
}

uint32_t EventSem::Reset() {
    std::lock_guard lock(mutex_);
    posted_ = false;
    uint32_t n = posts_;
    // Only the count restarts; generation_ must keep growing, because a thread still inside Wait()
    // compares it with its own start value.
    posts_ = 0;
    return n;
}

bool EventSem::Wait(uint32_t ms) {
    std::unique_lock lock(mutex_);
    // If this reads 4, a Post() and a Reset() before the waiter runs leave 5, so it still passes.
    const uint64_t start = generation_;
    auto passed = [this, start] { return posted_ || generation_ != start; };
    if (ms == SEM_INDEFINITE_WAIT) {
        cond_.wait(lock, passed);
        return true;
    }
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), passed);
}

bool EventSem::IsPosted() {
    std::lock_guard lock(mutex_);
    return posted_;
}
