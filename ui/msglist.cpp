// Scanning the working directory for message files; see msglist.h. No state.
#include "ui/msglist.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "core/settings.h"
#include "voice/msgcallerid.h"
#include "voice/msgsound.h"

namespace {

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

} // namespace

bool IsMessageFileName(std::string_view name, bool wav) {
    auto endsWith = [name](std::string_view suffix) {
        if (name.size() < 1 + suffix.size()) return false;
        std::string_view tail = name.substr(name.size() - suffix.size());
        for (size_t i = 0; i < suffix.size(); ++i)
            if (AsciiUpper(tail[i]) != suffix[i]) return false;
        return true;
    };
    if (name.empty() || AsciiUpper(name[0]) != 'M') return false;
    if (endsWith(".ZVD")) return true;
    // A V.253 modem's recordings: M<n>.WAV only, so that other sounds kept
    // beside them (a greeting, say) are not taken for messages.
    if (!wav || !endsWith(".WAV") || name.size() == 5) return false;
    for (char c : name.substr(1, name.size() - 5))
        if (c < '0' || c > '9') return false;
    return true;
}

std::string FormatMessageEntry(time_t mtime, uint64_t size) {
    struct tm t {};
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (localtime_r(&mtime, &t) != nullptr && t.tm_year >= -1900 && t.tm_year <= 9999 - 1900) {
        year = static_cast<unsigned>(t.tm_year + 1900);
        month = static_cast<unsigned>(t.tm_mon + 1);
        day = static_cast<unsigned>(t.tm_mday);
        hour = static_cast<unsigned>(t.tm_hour);
        minute = static_cast<unsigned>(t.tm_min);
    }
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u %4lu", year, month, day,
                          hour, minute, static_cast<unsigned long>(size / MESSAGE_LENGTH_UNIT));
    return std::string(text, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof text - 1) : 0);
}

std::string MessageCallerText(const char* dir, std::string_view name) {
    CallerId cid;
    if (!ReadMessageCallerId(dir, name, cid)) return {};
    const std::string number = CallerIdNumberText(cid);
    const std::string who = CallerIdNameText(cid);
    if (number.empty() || who.empty() || who == number) return number.empty() ? who : number;
    return number + " " + who;
}

std::vector<MessageEntry> ScanMessageFiles(const char* dir) {
    std::vector<MessageEntry> entries;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir));
    if (!d) return entries;
    const int dfd = dirfd(d.get());
    bool wav;
    {
        // The recordings of a V.253 modem are listed where one may be driven:
        // a profile that names ZyXEL (or has no Modem key) lists what it
        // always listed.
        std::lock_guard lock(settingsLock);
        wav = Modem != ModemFamily::ZyXEL;
    }
    while (dirent* e = readdir(d.get())) {
        std::string_view name = e->d_name;
        if (!IsMessageFileName(name, wav)) continue;
        // d_type saves nothing here: size and time need the stat anyway.
        struct stat st {};
        if (fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        entries.push_back({FormatMessageEntry(st.st_mtime, static_cast<uint64_t>(st.st_size)),
                           std::string(name), static_cast<int64_t>(st.st_mtime),
                           MessageSeconds(path), MessageCallerText(dir, name)});
    }
    std::sort(entries.begin(), entries.end(), [](const MessageEntry& a, const MessageEntry& b) {
        return a.text != b.text ? a.text < b.text : a.name < b.name;
    });
    return entries;
}
