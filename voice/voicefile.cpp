// Voice files; see voicefile.h.
#include "voice/voicefile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/settings.h"
#include "core/winmsg.h"
#include "modem/modem_state.h"
#include "modem/reader.h"

namespace {
// Record files replaced while still open (KSOpenRecFile again, or
// KSStartListenDLECode): open until CloseAllRecordFiles.
std::vector<int> setAside;
} // namespace

int OpenRecordFile() {
    for (;;) {
        ++LastFileID;
        // The original kept names in 12 bytes (up to M999999.ZVD); the buffer
        // here holds any 32-bit number, so counting simply goes on.
        std::snprintf(szRecordFileName, sizeof szRecordFileName, "M%lu.ZVD",
                      static_cast<unsigned long>(LastFileID));
        struct stat st;
        if (lstat(szRecordFileName, &st) != 0) break; // free, whatever the reason
        if (DebugMode) DebugPrint("File '%s' already exists\n", szRecordFileName);
    }
    if (DebugMode) DebugPrint("Creating file '%s'\n", szRecordFileName);
    // O_EXCL: a file that appeared since the test above is never replaced.
    int fd = open(szRecordFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        LogMessageCode(2, static_cast<uint16_t>(errno), {szRecordFileName});
        return -1;
    }
    return fd;
}

void UseRecordFile(int fd) {
    int old = SwapRecordFile(fd, szRecordFileName);
    if (old >= 0 && old != fd) setAside.push_back(old);
}

void CloseRecordFile() {
    int fd = SwapRecordFile(-1);
    if (fd >= 0) close(fd);
}

void CloseAllRecordFiles() {
    CloseRecordFile();
    for (int fd : setAside)
        close(fd);
    setAside.clear();
    // After the script, so that its own last event does not hide them.
    for (const std::string& text : TakeRecordFailures())
        WinPostText(SETLASTEVENT, text.c_str());
}
