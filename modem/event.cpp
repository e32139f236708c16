// The event channel; see event.h.
//
// State of the channel, process-wide, zero at start. The chain and its count
// are guarded by queueLock; the two signals guard themselves.
#include "modem/event.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/diag.h"

EventSem hevEventPosted; // posted after each append; reset by the taker after a wait
EventSem
    hevQueueSpace; // posted when the count falls to EVENT_QUEUE_LOW; reset by a released poster

namespace {
std::mutex queueLock;   // the channel's critical section; never held while waiting
EVENT* pHead = nullptr; // oldest event; guarded by queueLock
EVENT* pTail = nullptr; // newest event; guarded by queueLock
uint16_t usCount = 0;   // queued events; guarded by queueLock
} // namespace

void PostEvent(uint32_t ulMsg, const void* pData, uint32_t ulLength) {
    auto* ev = static_cast<EVENT*>(std::malloc(sizeof(EVENT)));
    if (ev == nullptr) {
        LogMessage(1);
        return;
    }
    ev->ulMsg = ulMsg;
    ev->ulLength = ulLength;
    // The block is never empty: even an event without data hands its taker
    // something to free.
    ev->pData = static_cast<char*>(std::malloc(ulLength | 1u));
    if (ev->pData == nullptr) {
        std::free(ev);
        LogMessage(1);
        return;
    }
    ev->pNext = nullptr;
    if (ulLength != 0) std::memcpy(ev->pData, pData, ulLength);

    std::unique_lock lock(queueLock);
    if (usCount >= EVENT_QUEUE_HIGH) {
        lock.unlock();
        hevQueueSpace.Wait(SEM_INDEFINITE_WAIT);
        hevQueueSpace.Reset();
        lock.lock();
        // The count is not tested again: every poster let go appends, so the
        // queue may briefly hold a few more than EVENT_QUEUE_HIGH.
    }
    if (pTail == nullptr)
        pHead = ev;
    else
        pTail->pNext = ev;
    pTail = ev;
    ++usCount;
    lock.unlock();
    hevEventPosted.Post();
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
        std::free(ev->pData);
        std::free(ev);
    }
    pTail = nullptr;
    usCount = 0;
    hevEventPosted.Reset();
    hevQueueSpace.Reset();
}
