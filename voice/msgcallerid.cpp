// The caller ID kept with a message; see msgcallerid.h.
//
// State: the caller ID of the call in progress, control thread only.
#include "voice/msgcallerid.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fdio.h"

namespace {

// Stores a caller ID as KEY=value text beside a message file, reads it back and deletes it, and
// separately holds one caller ID in memory. Writing, reading and removing build the path the same
// way, through CallerIdFileName and InDir, so the same arguments reach the same file.
// FormatCallerIdText and ParseCallerIdText are a pair whose key names must stay in step. The file
// routines do not touch the variable below; a caller passes in the caller ID to be written.
CallerId callCallerId; // control thread

// ReadMessageCallerId stops at this many bytes and parses what it has, so a longer file is cut,
// not refused.
constexpr size_t CALLERID_FILE_MAX = 4096; // far more than any real caller ID

std::string InDir(const std::string& dir, std::string_view name) {
    // A name that is already absolute ignores the directory. Otherwise one slash joins the two:
    // "/msgs" and "/msgs/" both give "/msgs/M5.CID".
    if (dir.empty() || dir == "." || (!name.empty() && name.front() == '/'))
        return std::string(name);
    return dir + (dir.back() == '/' ? "" : "/") + std::string(name);
}

// Returns 0 when there is no reason to record; the callers test for that and leave the line out.
char ReasonLetter(CallerIdAbsent a) {
    return a == CallerIdAbsent::Private ? 'P' : a == CallerIdAbsent::OutOfArea ? 'O' : 0;
}

CallerIdAbsent ReasonOf(std::string_view v) {
    if (v == "P") return CallerIdAbsent::Private;
    if (v == "O") return CallerIdAbsent::OutOfArea;
    return CallerIdAbsent::No;
}

} // namespace

std::string CallerIdFileName(std::string_view messageFileName) {
    const size_t slash = messageFileName.rfind('/');
    const size_t dot = messageFileName.rfind('.');
    std::string_view base = messageFileName;
    // Only a dot after the last slash starts an extension: "a.b/M5" becomes "a.b/M5.CID", not
    // "a.CID".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        base = messageFileName.substr(0, dot);
    return std::string(base) + std::string(CALLERID_FILE_EXT);
}

std::string FormatCallerIdText(const CallerId& cid) {
    std::string text;
    auto add = [&text](const char* key, std::string_view value) {
        if (value.empty()) return;
        text += key;
        text += '=';
        text += value;
        text += '\n';
    };
    add("NUMBER", cid.number);
    if (char r = ReasonLetter(cid.numberAbsent)) add("NUMBER-REASON", std::string(1, r));
    add("NAME", cid.name);
    if (char r = ReasonLetter(cid.nameAbsent)) add("NAME-REASON", std::string(1, r));
    add("DATE", cid.date);
    add("TIME", cid.time);
    return text;
}

bool ParseCallerIdText(std::string_view text, CallerId& cid) {
    cid = {};
    bool any = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final LF, find gives npos: the line is the whole rest, and all of it is
        // removed here so that the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first '=' splits the line, so a value may contain more: "NAME=A=B" gives "A=B".
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "NUMBER")
            cid.number = value;
        else if (key == "NUMBER-REASON")
            cid.numberAbsent = ReasonOf(value);
        else if (key == "NAME")
            cid.name = value;
        else if (key == "NAME-REASON")
            cid.nameAbsent = ReasonOf(value);
        else if (key == "DATE")
            cid.date = value;
        else if (key == "TIME")
            cid.time = value;
        else
            continue;
        // Reached for known keys only, even with an empty value. If a key is repeated, the last
        // line wins.
        any = true;
    }
    return any;
}

bool WriteMessageCallerId(const std::string& dir, std::string_view messageFileName,
                          const CallerId& cid) {
    if (cid.Empty()) return true;
    const std::string path = InDir(dir, CallerIdFileName(messageFileName));
    // The temporary file lies in the same directory because rename cannot cross file systems.
    const std::string temp = path + ".tmp";
    const std::string text = FormatCallerIdText(cid);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    bool ok = WriteFully(fd, text.data(), text.size());
    // close comes first in the expression so that the descriptor is released even after a failed
    // write; an error from close also counts as failure.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool ReadMessageCallerId(const std::string& dir, std::string_view messageFileName, CallerId& cid) {
    cid = {};
    const std::string path = InDir(dir, CallerIdFileName(messageFileName));
    int fd = OpenRegularFile(path.c_str());
    if (fd < 0) return false;
    std::string text(CALLERID_FILE_MAX, '\0');
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop as end of file does, and the bytes already read are still
        // parsed.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == text.size()) break;
    }
    close(fd);
    text.resize(got);
    return ParseCallerIdText(text, cid);
}

void RemoveMessageCallerId(const std::string& dir, std::string_view messageFileName) {
    unlink(InDir(dir, CallerIdFileName(messageFileName)).c_str());
}

void SetCallCallerId(const CallerId& cid) {
    callCallerId = cid;
}

const CallerId& CallCallerId() {
    return callCallerId;
}
