// kesto with the design's long waits scaled, for the fault rows that would
// otherwise sit them out (a port tried again every 30 s, a mute modem's 60 s
// waits). KESTO_TIME_PERCENT (default 10) sets how long a design wait lasts,
// in percent of its nominal time. A test program only: the shipped kesto has
// no time switch.
#include <cstdlib>

#include "app/startup.h"
#include "platform/ptime.h"

int main(int argc, char** argv) {
    const char* percent = std::getenv("KESTO_TIME_PERCENT");
    const long p = percent != nullptr ? std::strtol(percent, nullptr, 10) : 10;
    SetDesignTimeScaleForTests(static_cast<uint32_t>(p > 0 && p <= 100 ? p * 1000 : 10000));
    return KestoMain(argc, argv);
}
