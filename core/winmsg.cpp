// Posting private messages to the main window; see winmsg.h.
#include "core/winmsg.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

std::atomic<uint32_t> abortRequested{0};

namespace {
// Installed by the main thread before other threads start; read by any thread.
std::atomic<WindowPoster> g_poster{nullptr};
} // namespace

void SetWindowPoster(WindowPoster poster) {
    g_poster.store(poster);
}

void WinPostMsg(uint32_t msg, char* text) {
    WindowPoster poster = g_poster.load();
    if (poster == nullptr) {
        std::free(text);
        return;
    }
    poster(msg, text);
}

void WinPostText(uint32_t msg, const char* text) {
    char* copy = strdup(text != nullptr ? text : "");
    WinPostMsg(msg, copy);
}

WindowPoster GetWindowPoster() {
    return g_poster.load();
}
