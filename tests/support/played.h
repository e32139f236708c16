// What a modem played of a sound that the host may have cut short (the
// simulator's --play-out file). Shared by the engine and fault tests.
#pragma once

#include <string_view>

// True when `played` is the start of `sound`: all of it, a part of it, or a
// part followed by the one NUL the host sends after cutting a sound short
// (modem/wire.h, CUT_FILL).
inline bool PlayedStartOf(std::string_view played, std::string_view sound) {
    return sound.starts_with(played) || (played.ends_with('\0') && played.size() <= sound.size() &&
                                         sound.starts_with(played.substr(0, played.size() - 1)));
}
