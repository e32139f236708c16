// Design-time scale; see ptime.h.
#include "ptime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/evsem.h"

namespace {
// 100000 = real time. Written only by tests, before the threads they test run.
std::atomic<uint32_t> g_scale{100000};
std::atomic<uint32_t> g_floor{0};
} // namespace

uint32_t DesignMs(uint32_t ms) {
    if (ms == 0 || ms == SEM_INDEFINITE_WAIT) return ms;
    uint64_t scaled = static_cast<uint64_t>(ms) * g_scale.load() / 100000u;
    if (scaled == 0) scaled = 1;
    if (scaled >= SEM_INDEFINITE_WAIT)
        scaled = SEM_INDEFINITE_WAIT - 1; // a finite wait stays finite
    return static_cast<uint32_t>(scaled);
}

void SetDesignTimeScaleForTests(uint32_t percent_milli, uint32_t floor_ms) {
    g_scale.store(percent_milli);
    g_floor.store(floor_ms);
}

void DesignSleep(uint32_t ms) {
    const uint32_t floor = std::min(ms, g_floor.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(DesignMs(ms), floor)));
}
