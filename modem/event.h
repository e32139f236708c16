// The event channel: the one way in which the other threads hand work and
// modem input to the control thread.
//
// A first-in, first-out queue of events with several posters (reading
// thread, main window, request listener) and one taker (the control thread).
// Codes are bit masks; codes with EV_REQUEST (bit 31) are requests that only
// a taker asking for them receives, the others stay queued in order.
//
// The chain and its count are guarded by one mutex that is never held while
// waiting; hevEventPosted and hevQueueSpace carry the wake-ups. State lives in
// event.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "platform/evsem.h"

inline constexpr uint32_t EV_DLECODE = 0x2;            // 1 byte: the code after DLE
inline constexpr uint32_t EV_DCERESP = 0x4;            // one modem line, NUL included
inline constexpr uint32_t EV_ABORT = 0x20;             // Abort button
inline constexpr uint32_t EV_REQUEST = 0x80000000u;    // request bit
inline constexpr uint32_t EV_CLOSE = 0x80000001u;      // window closed
inline constexpr uint32_t EV_PLAY = 0x80000040u;       // file name, NUL included
inline constexpr uint32_t EV_DELETE = 0x80000080u;     // file name, NUL included
inline constexpr uint32_t EV_RELEASECOM = 0x80000100u; // release the port
// No data: the reading thread found the port hung up (the device has gone);
// posted once per open port, to wake a wait that would otherwise outlast it.
inline constexpr uint32_t EV_PORTGONE = 0x200;

inline constexpr uint16_t EVENT_QUEUE_HIGH = 100; // a poster blocks at this count
inline constexpr uint16_t EVENT_QUEUE_LOW = 90;   // ...until the taker brings it down to this
// A request is refused once this many events are queued: the requests of
// the window and of other programs never take the last places, which the
// modem's lines and codes need while a call runs and no request is taken.
inline constexpr uint16_t EVENT_REQUEST_LIMIT = EVENT_QUEUE_LOW;

// How a post treats a full queue.
enum class PostMode {
    Wait,   // waits for space (the reading thread); see SetPosterGiveUp()
    Refuse, // a request: refused with message 16 from EVENT_REQUEST_LIMIT on
    Always, // appended whatever the count: a close or an abort must get through
};

struct EVENT {
    char* pData;       // private copy, malloc'ed with (ulLength | 1) bytes; owned by the taker
    uint32_t ulLength; // data bytes
    uint32_t ulMsg;    // event code
    EVENT* pNext;      // next towards the tail
};

extern EventSem hevEventPosted; // posted after each append
extern EventSem hevQueueSpace;  // posted when the count falls to EVENT_QUEUE_LOW

// Appends one event with a copy of `ulLength` bytes of `pData` (may be null
// for 0) and returns true. In PostMode::Wait it blocks while 100 or more
// events are queued, unless the calling thread's give-up test (see
// SetPosterGiveUp) answers true, before the wait or after a wake-up: the
// event is then dropped and false returned. PostMode::Refuse drops the event
// and returns false when EVENT_REQUEST_LIMIT or more events are queued,
// reporting message 16 (at most once a minute). PostMode::Always never
// waits. On lack of memory reports message 1, drops the event and returns
// false. Any thread.
bool PostEvent(uint32_t ulMsg, const void* pData, uint32_t ulLength,
               PostMode mode = PostMode::Wait);

// Gives the calling thread's waiting posts a test that ends their wait for
// space (nullptr: none, wait for space only). Whoever makes the test true
// calls WakeWaitingPosters() afterwards. The reading thread gives up when
// it is to halt or stop: its events then belong to a phase that is over.
void SetPosterGiveUp(bool (*giveUp)());

// Wakes every post waiting for space, so that it asks its give-up test
// again. Any thread.
void WakeWaitingPosters();

// Removes every queued event whose code is `ulMsg`; returns how many.
// Control thread only.
uint16_t DiscardEvents(uint32_t ulMsg);

// Returns the code of the first event sharing a bit with `ulMask`, storing its
// data block (the caller frees it with free()) and length; other events taken
// on the way are discarded. Requests are eligible only when `ulMask` has bit
// 31. Returns 0 after `ulTimeout` ms (0: no wait, SEM_INDEFINITE_WAIT: no limit) with
// nothing stored. Control thread only.
uint32_t WaitEvent(uint32_t ulMask, char** ppData, uint32_t* pulLength, uint32_t ulTimeout);

// An event taken by AwaitEvent, owning its data.
struct Event {
    uint32_t code = 0; // 0: none came in time
    std::string data;  // the bytes as posted; a line or a file name ends with its NUL
    // The data up to its first NUL: the line, the file name.
    const char* Text() const { return data.c_str(); }
};

// WaitEvent with the data handed over as an owned value: the event's code
// and data, or code 0 after the time-out. Control thread only.
Event AwaitEvent(uint32_t ulMask, uint32_t ulTimeout);

// The primitive under WaitEvent: the oldest eligible event, or 0 after the
// time-out. `fRequests` false leaves requests queued.
uint32_t TakeEvent(char** ppData, uint32_t* pulLength, uint32_t ulTimeout, bool fRequests);

// Waits until an event with exactly the code `ulMsg` is queued and leaves it
// queued, like every other event. Returns `ulMsg`, or 0 after `ulTimeout` ms.
// Lets the control thread notice a close of the window while it waits
// between attempts to open the port, without taking requests out of turn.
// Control thread only.
uint32_t PeekEvent(uint32_t ulMsg, uint32_t ulTimeout);

// Called by the control thread when it starts and ends: both signals reset.
void EventChannelOpen();
void EventChannelClose();

// Number of queued events (a snapshot, for tests and debug lines).
uint16_t EventQueueCount();

// A descriptor (an eventfd) that becomes readable when an event is posted
// while the notice is armed, so that a thread waiting in poll() or epoll on
// other descriptors also wakes for events. ArmEventNotice(true) makes and
// arms it and returns it (-1 when no eventfd could be made); (false) closes
// it and returns -1. The waiter empties it (TakeEventNotice). Control thread.
int ArmEventNotice(bool on);
void TakeEventNotice();

// Test hook: frees every queued event and resets both signals.
void EventChannelResetForTests();
