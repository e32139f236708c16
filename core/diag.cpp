// Diagnostics; see diag.h.
//
// Process-wide state of the diagnostics, touched by every thread:
//   DebugMode      atomic flag; any thread reads it and clears it
//   g_viewerFd     connected datagram socket to the viewer; written once by
//                  OpenDebugViewer on the main thread before other threads run
//   g_catalogPath  test override of the catalogue path, guarded by g_catalogLock
// The report routines keep no state between calls: the log file and the
// catalogue are opened and closed for each piece.
#include "core/diag.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <nl_types.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fdio.h"
#include "platform/named.h"

#ifndef KESTO_DATADIR
#define KESTO_DATADIR "/usr/local/share/kesto"
#endif

std::atomic<uint32_t> DebugMode{0};

namespace {
std::atomic<int> g_viewerFd{-1};
std::mutex g_catalogLock;
std::string g_catalogPath;

// A send waits at most this long for room in the viewer's queue: a viewer
// that takes nothing for so long (stopped, hung) counts as gone.
constexpr auto VIEWER_WAIT = std::chrono::milliseconds(1000);

constexpr const char* LOG_FILE = "kesto.log";
constexpr const char* CATALOG_NAME = "KESTO.MSG";
// gencat cannot store message number 0: it lives in set 2 as number 1.
constexpr int CATALOG_SET = 1;
constexpr int CATALOG_SET_ZERO = 2;

// The catalogue to use: the test override, else KESTO.MSG in the working
// directory, beside the executable, or in the installed data directory.
// catopen() wants a path with a '/', hence "./".
std::string FindCatalog() {
    {
        std::lock_guard lock(g_catalogLock);
        if (!g_catalogPath.empty()) return g_catalogPath;
    }
    std::string here = std::string("./") + CATALOG_NAME;
    if (access(here.c_str(), R_OK) == 0) return here;
    if (const std::string program = ProgramDir(); !program.empty()) {
        const std::string dir = program + "/";
        std::string beside = dir + CATALOG_NAME;
        if (access(beside.c_str(), R_OK) == 0) return beside;
        // An installed program finds its data relative to itself, wherever
        // the package put it.
        std::string shared = dir + "../share/kesto/" + CATALOG_NAME;
        if (access(shared.c_str(), R_OK) == 0) return shared;
    }
    std::string installed = std::string(KESTO_DATADIR) + "/" + CATALOG_NAME;
    if (access(installed.c_str(), R_OK) == 0) return installed;
    return here; // not found: the lookup names this file
}

// Fills %1..%9 of `text` from `texts`; a missing insertion is empty.
std::string Insert(std::string_view text, const std::vector<const char*>& texts) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            size_t k = static_cast<size_t>(text[i + 1] - '1');
            if (k < texts.size() && texts[k] != nullptr) out += texts[k];
            ++i;
        } else {
            out += c;
        }
    }
    if (out.size() > MESSAGE_BUFFER_SIZE) out.resize(MESSAGE_BUFFER_SIZE);
    return out;
}

// The line that stands for a message whose text cannot be had: `head` (which
// names the message and the file), then every insertion text, so that the
// report loses nothing it carried.
std::string Fallback(std::string head, const std::vector<const char*>& texts) {
    static constexpr std::string_view end = "\r\n";
    if (!texts.empty()) {
        head += " Inserts:";
        for (const char* t : texts) {
            head += " '";
            head += t != nullptr ? t : "";
            head += "'";
        }
    }
    if (head.size() > MESSAGE_BUFFER_SIZE - end.size())
        head.resize(MESSAGE_BUFFER_SIZE - end.size());
    return head.append(end);
}

std::string Lookup(uint16_t msg, const std::vector<const char*>& texts) {
    std::string path = FindCatalog();
    nl_catd cat = catopen(path.c_str(), 0);
    if (cat == reinterpret_cast<nl_catd>(-1)) {
        char buf[MESSAGE_BUFFER_SIZE];
        std::snprintf(buf, sizeof buf,
                      "KST0318: Message %u cannot be shown: the message file %s was not found.",
                      msg, CATALOG_NAME);
        return Fallback(buf, texts);
    }
    // catgets() returns our sentinel when the number is missing.
    static const char missing[] = "\x01";
    const char* text = msg == 0 ? catgets(cat, CATALOG_SET_ZERO, 1, missing)
                                : catgets(cat, CATALOG_SET, msg, missing);
    std::string result;
    if (text == missing || std::strcmp(text, missing) == 0) {
        char buf[MESSAGE_BUFFER_SIZE];
        std::snprintf(buf, sizeof buf, "KST0317: Message %u was not found in the message file %s.",
                      msg, path.c_str());
        result = Fallback(buf, texts);
    } else {
        result = Insert(text, texts);
    }
    catclose(cat);
    return result;
}

// Sends one element to the viewer, waiting while its queue is full (the
// kernel queues only about ten datagrams), but no longer than VIEWER_WAIT in
// all. False when it could not be sent whole.
bool SendToViewer(int fd, const char* block, size_t size) {
    auto deadline = std::chrono::steady_clock::now() + VIEWER_WAIT;
    for (;;) {
        ssize_t sent = send(fd, block, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return sent == static_cast<ssize_t>(size);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A connected datagram socket is writable once the viewer has taken
        // something from its queue.
        pollfd room{fd, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(left.count()));
    }
}

void WriteMessage(uint16_t msg, const std::vector<const char*>& texts) {
    std::string text = Lookup(msg, texts);
    LogWrite(text.data(), text.size());
}

} // namespace

void SetMessageCatalogForTests(const std::string& path) {
    std::lock_guard lock(g_catalogLock);
    g_catalogPath = path;
}

std::string GetMessageText(uint16_t msg, std::initializer_list<const char*> texts) {
    return Lookup(msg, std::vector<const char*>(texts));
}

void OpenDebugViewer() {
    int fd = -1;
    PrivateConnect(NAME_TRCMON_QUEUE, SOCK_DGRAM, &fd);
    int old = g_viewerFd.exchange(fd);
    if (old >= 0) close(old);
    DebugMode.store(fd >= 0 ? 1 : 0);
}

void DebugPrint(const char* format, ...) {
    if (DebugMode.load() == 0) return;
    // One element is always the whole 200-byte block, the text NUL-terminated
    // and zero-padded; a longer text is cut to 199 characters.
    std::array<char, DEBUG_TEXT_SIZE> block{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(block.data(), block.size(), format, args);
    va_end(args);
    int fd = g_viewerFd.load();
    // A burst to a live viewer loses nothing; a viewer that has gone away or
    // stalls turns debug mode off.
    if (fd < 0 || !SendToViewer(fd, block.data(), block.size())) DebugMode.store(0);
}

void DebugListHandles() {
    // The original asked the system for each handle's type (0 file, 1
    // character device, 2 pipe) and device attribute word. On Linux both come
    // from fstat(): the type from the file type (sockets count as pipes,
    // directories as files), the attribute word is the permission bits of the
    // mode. The "%ul" prints the number followed by the letter l.
    for (int fd = 0; fd <= 4; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            DebugPrint("HFILE %ul Error %ul\n", static_cast<unsigned>(fd),
                       static_cast<unsigned>(errno));
            continue;
        }
        unsigned type = 0;
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            type = 1;
        else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            type = 2;
        DebugPrint("HFILE %ul State %ul Attr %ul\n", static_cast<unsigned>(fd), type,
                   static_cast<unsigned>(st.st_mode & 07777));
    }
}

void LogWrite(const char* bytes, size_t length) {
    WriteFully(STDERR_FILENO, bytes, length);
    // Opened for each piece and never truncated: reports of other threads
    // and earlier runs stay in the file.
    int fd = open(LOG_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        static const char failed[] = "Error opening logfile!!\r\n";
        WriteFully(STDERR_FILENO, failed, sizeof failed - 1);
        return;
    }
    WriteFully(fd, bytes, length);
    close(fd);
}

void LogTimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char when[32];
    // The asctime form without its line end: "Sat May 29 14:03:07 1993".
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    char line[64];
    int n = std::snprintf(line, sizeof line, "\r\n** %.24s **\r\n", when);
    LogWrite(line, static_cast<size_t>(n));
}

void LogMessage(uint16_t msg, std::initializer_list<const char*> texts) {
    LogTimeStamp();
    WriteMessage(msg, std::vector<const char*>(texts));
}

void LogMessageCode(uint16_t msg, uint16_t code, std::initializer_list<const char*> texts) {
    LogTimeStamp();
    char number[8];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(code));
    std::vector<const char*> all{number};
    all.insert(all.end(), texts.begin(), texts.end());
    WriteMessage(msg, all);
}

void LogSystemError(uint32_t error, uint16_t msg, std::initializer_list<const char*> texts) {
    LogTimeStamp();
    std::vector<const char*> all(texts);
    WriteMessage(msg, all);
    WriteMessage(0, all);
    // The system's own explanation of the error code.
    char buf[MESSAGE_BUFFER_SIZE];
    const char* why = strerror_r(static_cast<int>(error & 0xFFFFu), buf, sizeof buf);
    std::string text = std::string(why) + "\r\n";
    LogWrite(text.data(), text.size());
}
