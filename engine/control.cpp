// The interim control thread; see control.h. All its state is its own.
#include "engine/control.h"

#include <cstdlib>

#include "core/diag.h"
#include "core/winmsg.h"
#include "modem/event.h"

std::string pszModemId;
std::mutex modemIdLock;

void ControlThread() {
    EventChannelOpen();
    WinPostMsg(THREADSUP);
    for (;;) {
        char* data = nullptr;
        uint32_t length = 0;
        uint32_t code = WaitEvent(EV_REQUEST | EV_DCERESP, &data, &length, SEM_INDEFINITE_WAIT);
        std::free(data);
        if (code == EV_CLOSE) break;
        if (DebugMode) DebugPrint("Request 0x%08x ignored: no modem yet\n", code);
    }
    EventChannelClose();
    WinPostMsg(THREADSDOWN);
}
