// The window's state files; see statefiles.h. No state.
#include "ui/statefiles.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fdio.h"

namespace {

// Replaces file `name` of the working directory by `text`: written under a
// temporary name first, then renamed over it.
bool ReplaceText(const char* name, const std::string& text) {
    // The process id keeps two running instances from writing the same temporary file. It lies in
    // the same directory because rename cannot cross file systems.
    std::string temp = std::string(".") + name + "." + std::to_string(getpid());
    // O_TRUNC empties a leftover of the same name; O_NOFOLLOW makes open fail if that name is a
    // symbolic link.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    bool ok = WriteFully(fd, text.data(), text.size());
    // close stands first so that the descriptor is released even after a failed write; its own
    // error also counts, and then the old file stays in place.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), name) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

} // namespace

PlayedSet ParsePlayed(std::string_view text) {
    PlayedSet played;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline gives npos and uses up the rest, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        int64_t time = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), time);
        size_t used = static_cast<size_t>(p - line.data());
        // "12 a b" gives used = 2 and the name "a b", since only the first blank separates. A
        // number out of range, or nothing after the blank, skips the line.
        if (ec != std::errc() || used + 1 >= line.size() || line[used] != ' ') continue;
        played.emplace(std::string(line.substr(used + 1)), time);
    }
    return played;
}

std::string FormatPlayed(const PlayedSet& played) {
    std::string text;
    for (const auto& [name, time] : played)
        text += std::to_string(time) + " " + name + "\n";
    return text;
}

PlayedSet LoadPlayed() {
    int fd = OpenRegularFile(PLAYED_FILE);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            // A read error keeps what has been read so far.
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ParsePlayed(text);
}

// Starting from `present` drops the entries of files that are gone or have a new time, so the file
// cannot grow without end.
bool SavePlayed(const PlayedSet& played, const std::vector<MessageEntry>& present) {
    PlayedSet kept;
    for (const MessageEntry& e : present)
        if (played.contains(KeyOf(e))) kept.insert(KeyOf(e));
    return ReplaceText(PLAYED_FILE, FormatPlayed(kept));
}

std::string FormatStatus(const StatusText& s, time_t now) {
    char when[32] = "";
    struct tm t {};
    // If the conversion to local time fails, `when` stays empty and the line is still written.
    if (localtime_r(&now, &t) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
    return "State: " + s.state + "\nLast event: " + s.lastEvent +
           "\nMessages: " + std::to_string(s.messages) +
           "\nUnplayed: " + std::to_string(s.unplayed) + "\nUpdated: " + when + "\n";
}

bool SaveStatus(const StatusText& s) {
    return ReplaceText(STATUS_FILE, FormatStatus(s, std::time(nullptr)));
}
