// The request listener: other programs (kestocmd) ask the running kesto to
// release the serial port through the request queue "\QUEUES\KESTO".
#pragma once

#include <cstdint>

inline constexpr uint32_t REQUEST_RELEASECOM = 0; // the only request code

// Thread body. Creates the queue (message 10 and return when it cannot),
// then serves requests until reading the queue fails (message 11). Started
// by start-up; never joined: it ends with the process.
void RequestListenerThread();

// Test hook: makes a running RequestListenerThread() give up the queue's name
// and return, without message 11, so that a test can join it and the name is
// free for the next owner. Any thread; nothing happens without a listener.
void RequestListenerStopForTests();
