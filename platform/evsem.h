// Event semaphores, the Linux stand-in for the event semaphores the design
// uses between threads: once posted, a semaphore stays posted until somebody
// resets it, and every waiter passes while it is posted.
//
// As with the original's semaphores, a post lets go every thread waiting at
// that moment, even when one of them resets the semaphore before the others
// have run. An EventSem is shared by any threads; its state is guarded by its
// own mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;

class EventSem {
  public:
    explicit EventSem(bool posted = false) : posted_(posted) {}
    EventSem(const EventSem&) = delete;
    EventSem& operator=(const EventSem&) = delete;

    // Sets the semaphore and wakes every waiter.
    void Post();
    // Clears the semaphore. Returns how many posts there were since the last reset.
    uint32_t Reset();
    // Waits until the semaphore is posted or `ms` milliseconds have gone by
    // (SEM_INDEFINITE_WAIT: no limit; 0: only test). Returns true when posted.
    // The time-out is taken as given: callers scale design waits themselves
    // (see ptime.h).
    bool Wait(uint32_t ms);
    bool IsPosted();

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool posted_;        // guarded by mutex_
    uint32_t posts_ = 0; // guarded by mutex_
    uint64_t generation_ =
        0; // counts posts, so that a waiter sees a post that a reset undid; guarded by mutex_
};
