// What a modem played of a sound that the host may have cut short (the
// simulator's --play-out file). Shared by the engine and fault tests.
#pragma once

#include <string_view>

// True when `played` is the start of `sound`: all of it, a part of it, or a
// part followed by the one NUL the host sends after cutting a sound short
// (modem/wire.h, CUT_FILL).
inline bool PlayedStartOf(std::string_view played, std::string_view sound) {
    if (played.size() <= sound.size() && sound.substr(0, played.size()) == played) return true;
    const std::string_view part = played.substr(0, played.empty() ? 0 : played.size() - 1);
    return !played.empty() && played.back() == '\0' && part.size() < sound.size() &&
           sound.substr(0, part.size()) == part;
}
