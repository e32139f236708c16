// The event channel; see event.h.
//
// State of the channel, process-wide, zero at start. The chain and its count
// are guarded by queueLock; the two signals guard themselves.
#include "modem/event.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/diag.h"

EventSem hevEventPosted; // posted after each append; reset by the taker after a wait
EventSem
    hevQueueSpace; // posted when the count falls to EVENT_QUEUE_LOW; reset by a released poster

namespace {
std::mutex queueLock;   // the channel's critical section; never held while waiting
EVENT* pHead = nullptr; // oldest event; guarded by queueLock
EVENT* pTail = nullptr; // newest event; guarded by queueLock
uint16_t usCount = 0;   // queued events; guarded by queueLock
int waitingPosters = 0; // posts waiting for space; guarded by queueLock
// The last report of a refused request; guarded by queueLock.
std::chrono::steady_clock::time_point lastRefusalReport;
bool refusalReported = false;

// A report of refusals in a flood of requests is worth one line a minute.
constexpr auto REFUSAL_REPORT_INTERVAL = std::chrono::minutes(1);

thread_local bool (*posterGiveUp)() = nullptr; // the calling thread's give-up test

// ArmEventNotice's eventfd while armed, else -1. Changed and written to under
// queueLock, so that no post writes to a descriptor closed meanwhile.
std::atomic<int> noticeFd{-1};

bool GivingUp() {
    return posterGiveUp != nullptr && posterGiveUp();
}

void FreeEvent(EVENT* ev) {
    std::free(ev->pData);
    std::free(ev);
}

// Message 16 for a request refused now, unless one went out within the
// last minute. Called with queueLock held; returns whether to report.
bool RefusalDue() {
    const auto now = std::chrono::steady_clock::now();
    if (refusalReported && now - lastRefusalReport < REFUSAL_REPORT_INTERVAL) return false;
    refusalReported = true;
    lastRefusalReport = now;
    return true;
}
} // namespace

void SetPosterGiveUp(bool (*giveUp)()) {
    posterGiveUp = giveUp;
}

void WakeWaitingPosters() {
    bool waiting;
    {
        std::lock_guard lock(queueLock);
        waiting = waitingPosters > 0;
    }
    // Only a waiting poster resets the signal: posting it with nobody waiting
    // would let the next poster that finds a full queue pass.
    if (waiting) hevQueueSpace.Post();
}

bool PostEvent(uint32_t ulMsg, const void* pData, uint32_t ulLength, PostMode mode) {
    auto* ev = static_cast<EVENT*>(std::malloc(sizeof(EVENT)));
    if (ev == nullptr) {
        LogMessage(1);
        return false;
    }
    ev->ulMsg = ulMsg;
    ev->ulLength = ulLength;
    // The block is never empty: even an event without data hands its taker
    // something to free.
    ev->pData = static_cast<char*>(std::malloc(ulLength | 1u));
    if (ev->pData == nullptr) {
        std::free(ev);
        LogMessage(1);
        return false;
    }
    ev->pNext = nullptr;
    if (ulLength != 0) std::memcpy(ev->pData, pData, ulLength);

    std::unique_lock lock(queueLock);
    if (mode == PostMode::Refuse && usCount >= EVENT_REQUEST_LIMIT) {
        const bool report = RefusalDue();
        lock.unlock();
        FreeEvent(ev);
        if (report) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(ulMsg));
            LogMessage(16, {code});
        }
        return false;
    }
    if (mode == PostMode::Wait && usCount >= EVENT_QUEUE_HIGH) {
        // The give-up test is asked with the lock held, and the waiter is
        // counted before the lock goes: a WakeWaitingPosters() after the
        // test has turned true either comes before (and is seen here) or
        // finds this poster counted and posts the signal.
        if (GivingUp()) {
            lock.unlock();
            FreeEvent(ev);
            return false;
        }
        ++waitingPosters;
        lock.unlock();
        hevQueueSpace.Wait(SEM_INDEFINITE_WAIT);
        hevQueueSpace.Reset();
        lock.lock();
        --waitingPosters;
        if (GivingUp()) {
            lock.unlock();
            FreeEvent(ev);
            return false;
        }
        // The count is not tested again: every poster let go appends, so the
        // queue may briefly hold a few more than EVENT_QUEUE_HIGH.
    }
    if (pTail == nullptr)
        pHead = ev;
    else
        pTail->pNext = ev;
    pTail = ev;
    ++usCount;
    if (const int notice = noticeFd.load(std::memory_order_relaxed); notice >= 0) {
        const uint64_t one = 1;
        if (write(notice, &one, sizeof one) < 0) {
            // Only fails when the counter is full, and then it is readable.
        }
    }
    lock.unlock();
    hevEventPosted.Post();
    return true;
}

int ArmEventNotice(bool on) {
    std::lock_guard lock(queueLock);
    int fd = noticeFd.load(std::memory_order_relaxed);
    if (!on) {
        if (fd >= 0) close(fd);
        noticeFd.store(-1);
        return -1;
    }
    if (fd < 0) {
        fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        noticeFd.store(fd);
    }
    return fd;
}

void TakeEventNotice() {
    const int fd = noticeFd.load();
    uint64_t count;
    if (fd >= 0 && read(fd, &count, sizeof count) < 0) {
        // Empty already.
    }
}

uint32_t TakeEvent(char** ppData, uint32_t* pulLength, uint32_t ulTimeout, bool fRequests) {
    for (;;) {
        EVENT* taken = nullptr;
        bool spaceNow = false;
        {
            std::lock_guard lock(queueLock);
            EVENT* prev = nullptr;
            for (EVENT* ev = pHead; ev != nullptr; prev = ev, ev = ev->pNext) {
                if (!fRequests && (ev->ulMsg & EV_REQUEST) != 0) continue;
                taken = ev;
                if (prev == nullptr)
                    pHead = ev->pNext;
                else
                    prev->pNext = ev->pNext;
                if (pTail == ev) pTail = prev;
                --usCount;
                spaceNow = usCount == EVENT_QUEUE_LOW;
                break;
            }
        }
        if (taken != nullptr) {
            if (spaceNow) hevQueueSpace.Post();
            *ppData = taken->pData;
            *pulLength = taken->ulLength;
            uint32_t code = taken->ulMsg;
            std::free(taken);
            return code;
        }
        if (ulTimeout == 0) return 0;
        if (!hevEventPosted.Wait(ulTimeout)) return 0;
        // Reset only after a successful wait and scan again: a post that came
        // between the scan and the wait has left the signal set.
        hevEventPosted.Reset();
    }
}

uint32_t WaitEvent(uint32_t ulMask, char** ppData, uint32_t* pulLength, uint32_t ulTimeout) {
    const bool fRequests = (ulMask & EV_REQUEST) != 0;
    for (;;) {
        char* data = nullptr;
        uint32_t length = 0;
        uint32_t code = TakeEvent(&data, &length, ulTimeout, fRequests);
        if (code == 0) return 0;
        if ((code & ulMask) != 0) {
            *ppData = data;
            *pulLength = length;
            return code;
        }
        std::free(data); // not wanted: discarded
    }
}

Event AwaitEvent(uint32_t ulMask, uint32_t ulTimeout) {
    char* data = nullptr;
    uint32_t length = 0;
    Event ev;
    ev.code = WaitEvent(ulMask, &data, &length, ulTimeout);
    if (data != nullptr) ev.data.assign(data, length);
    std::free(data);
    return ev;
}

uint32_t PeekEvent(uint32_t ulMsg, uint32_t ulTimeout) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulTimeout);
    for (;;) {
        {
            std::lock_guard lock(queueLock);
            for (EVENT* ev = pHead; ev != nullptr; ev = ev->pNext)
                if (ev->ulMsg == ulMsg) return ulMsg;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (hevEventPosted.Wait(static_cast<uint32_t>(left) + 1)) hevEventPosted.Reset();
    }
}

uint16_t DiscardEvents(uint32_t ulMsg) {
    uint16_t removed = 0;
    bool spaceNow = false;
    {
        std::lock_guard lock(queueLock);
        EVENT* prev = nullptr;
        for (EVENT* ev = pHead; ev != nullptr;) {
            EVENT* next = ev->pNext;
            if (ev->ulMsg != ulMsg) {
                prev = ev;
                ev = next;
                continue;
            }
            if (prev == nullptr)
                pHead = next;
            else
                prev->pNext = next;
            if (pTail == ev) pTail = prev;
            FreeEvent(ev);
            --usCount;
            ++removed;
            spaceNow = spaceNow || usCount == EVENT_QUEUE_LOW;
            ev = next;
        }
    }
    if (spaceNow) hevQueueSpace.Post();
    return removed;
}

void EventChannelOpen() {
    hevEventPosted.Reset();
    hevQueueSpace.Reset();
}

void EventChannelClose() {
    hevEventPosted.Reset();
    hevQueueSpace.Reset();
}

uint16_t EventQueueCount() {
    std::lock_guard lock(queueLock);
    return usCount;
}

void EventChannelResetForTests() {
    std::lock_guard lock(queueLock);
    while (pHead != nullptr) {
        EVENT* ev = pHead;
        pHead = ev->pNext;
        FreeEvent(ev);
    }
    pTail = nullptr;
    usCount = 0;
    refusalReported = false;
    hevEventPosted.Reset();
    hevQueueSpace.Reset();
}
