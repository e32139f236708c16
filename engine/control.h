// The control thread: it owns the modem.
//
// Until the answering engine arrives, the control thread is an interim one
// that posts THREADSUP, waits for EV_CLOSE and posts THREADSDOWN, so that
// closing the window ends the program.
#pragma once

#include <mutex>
#include <string>

// The first line the modem answered to ATI at its last initialisation; empty
// until then. Written by the control thread, read by the About box, both
// under modemIdLock.
extern std::string pszModemId;
extern std::mutex modemIdLock;

// Thread body; posts THREADSDOWN as its very last act.
void ControlThread();
