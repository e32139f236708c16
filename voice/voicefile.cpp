// Voice files; see voicefile.h.
#include "voice/voicefile.h"

#include <cerrno>
#include <cstdint>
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
#include "voice/msgcallerid.h"
#include "voice/v253.h"

namespace {
// Record files replaced while still open (KSOpenRecFile again, or
// KSStartListenDLECode): open until CloseAllRecordFiles.
std::vector<int> setAside;

// The record files that hold a V.253 recording: a WAV header of the coding
// was written at their start, and its sizes are set when they are closed.
struct WavRecordFile {
    int fd;
    G711Coding coding;
};
std::vector<WavRecordFile> wavFiles;

// Sets the sizes of a WAV record file's header to what the file holds.
void FinishWav(int fd) {
    for (auto it = wavFiles.begin(); it != wavFiles.end(); ++it) {
        if (it->fd != fd) continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(V253_WAV_HEADER_SIZE)) {
            const uint64_t data = static_cast<uint64_t>(st.st_size) - V253_WAV_HEADER_SIZE;
            const auto header = V253WavHeader(
                it->coding, data > UINT32_MAX - 36 ? UINT32_MAX - 36 : static_cast<uint32_t>(data));
            // The header's first 44 bytes again; a failure leaves the sizes
            // at 0, which players take as "up to the end of the file".
            (void)!pwrite(fd, header.data(), header.size(), 0);
        }
        wavFiles.erase(it);
        return;
    }
}

void CloseFinished(int fd) {
    FinishWav(fd);
    close(fd);
}

// True when the number's message exists, as either kind of file; `taken`
// gets the name found.
bool NumberTaken(unsigned long n, char* taken, size_t size) {
    for (const char* ext : {"ZVD", "WAV"}) {
        std::snprintf(taken, size, "M%lu.%s", n, ext);
        struct stat st;
        if (lstat(taken, &st) == 0) return true; // a failure, whatever the reason: free
    }
    return false;
}
} // namespace

void MarkWavRecordFile(int fd, G711Coding coding) {
    wavFiles.push_back({fd, coding});
}

std::optional<G711Coding> WavRecordFileCoding(int fd) {
    for (const WavRecordFile& w : wavFiles)
        if (w.fd == fd) return w.coding;
    return std::nullopt;
}

int OpenRecordFile() {
    // A V.253 modem's recordings are WAV files; both kinds share the numbers.
    const char* ext = V253Active() ? "WAV" : "ZVD";
    for (;;) {
        ++LastFileID;
        // The original kept names in 12 bytes (up to M999999.ZVD); the buffer
        // here holds any 32-bit number, so counting simply goes on.
        std::snprintf(szRecordFileName, sizeof szRecordFileName, "M%lu.%s",
                      static_cast<unsigned long>(LastFileID), ext);
        char taken[32];
        if (!NumberTaken(LastFileID, taken, sizeof taken)) break;
        if (DebugMode) DebugPrint("File '%s' already exists\n", taken);
    }
    if (DebugMode) DebugPrint("Creating file '%s'\n", szRecordFileName);
    // O_EXCL: a file that appeared since the test above is never replaced.
    int fd = open(szRecordFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        LogMessageCode(2, static_cast<uint16_t>(errno), {szRecordFileName});
        return -1;
    }
    // The caller ID goes with the message; a message without it is still a
    // message, so a failure here is only traced.
    if (!WriteMessageCallerId("", szRecordFileName, CallCallerId()) && DebugMode)
        DebugPrint("Caller ID of '%s' not written\n", szRecordFileName);
    return fd;
}

void UseRecordFile(int fd) {
    int old = SwapRecordFile(fd, szRecordFileName);
    if (old >= 0 && old != fd) setAside.push_back(old);
}

void CloseRecordFile() {
    int fd = SwapRecordFile(-1);
    if (fd >= 0) CloseFinished(fd);
}

void CloseAllRecordFiles() {
    CloseRecordFile();
    for (int fd : setAside)
        CloseFinished(fd);
    setAside.clear();
    // After the script, so that its own last event does not hide them.
    for (const std::string& text : TakeRecordFailures())
        WinPostText(SETLASTEVENT, text.c_str());
}
