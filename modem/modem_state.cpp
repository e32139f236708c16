// The process-wide state of the modem link; see modem_state.h for who owns
// each field.
#include "modem/modem_state.h"

#include <mutex>
#include <sys/eventfd.h>

#include "platform/named.h"

std::atomic<int> hfCom{-1};
std::atomic<int> hfComRead{-1};
int hmtxCom = -1;
std::atomic<uint16_t> usReadTimeout{COM_READ_TIMEOUT};
std::atomic<uint16_t> usWriteTimeout{COM_WRITE_TIMEOUT};
std::string comLockPath;

std::atomic<uint16_t> usReaderMode{0};
// Set from the start, as CreateReaderSemaphores also leaves it, so the reading thread's first pass
// halts and waits for a resume before it touches the port.
EventSem hevHaltReader{true};
EventSem hevReaderHalted;
EventSem hevResumeReader;
std::atomic<pid_t> tidReader{0};
std::atomic<uint64_t> ulReaderBytes{0};
std::atomic<bool> fDropToneMarks{false};

std::atomic<int> hfRecord{-1};
char szRecordFileName[CCHMAXPATH];

std::string comMutexName{NAME_COM_MUTEX};
std::vector<std::string> comLockDirs{"/run/lock", "/var/lock"};

int ComWakeFd() {
    static std::once_flag once;
    static int fd = -1;
    // Either thread may call first, hence call_once. Non-blocking, so draining an already emptied
    // counter returns at once; if creation fails, -1 stays and ReadPort polls with the timed
    // limit.
    std::call_once(once, [] { fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return fd;
}
