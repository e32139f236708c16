// The request listener: other programs (kestocmd) ask the running kesto to
// release the serial port through the request queue "QUEUES.KESTO" in the
// user's private directory (platform/named.h).
#pragma once

#include <cstdint>

inline constexpr uint32_t REQUEST_RELEASECOM = 0; // the only request code

// Thread body. Creates the queue (message 14 and return when the private
// directory is refused, message 10 when the queue cannot be made), then serves
// requests until reading the queue fails (message 11). Requests of other users
// are refused and counted, the count reported (message 13) at most once a
// minute (a design wait). Started by start-up; never joined: it ends with the
// process.
void RequestListenerThread();

// Test hook: makes a running RequestListenerThread() give up the queue's name
// and return, without message 11, so that a test can join it and the name is
// free for the next owner. Any thread; nothing happens without a listener.
void RequestListenerStopForTests();
