// Design-time scale; see ptime.h.
#include "ptime.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// 100000 = real time. Written only by tests, before the threads they test run.
std::atomic<uint32_t> g_scale{100000};
} // namespace

uint32_t DesignMs(uint32_t ms) {
    if (ms == 0 || ms == 0xFFFFFFFFu) return ms;
    uint64_t scaled = static_cast<uint64_t>(ms) * g_scale.load() / 100000u;
    if (scaled == 0) scaled = 1;
    if (scaled >= 0xFFFFFFFFu) scaled = 0xFFFFFFFEu;
    return static_cast<uint32_t>(scaled);
}

void SetDesignTimeScaleForTests(uint32_t percent_milli) {
    g_scale.store(percent_milli);
}

void DesignSleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(DesignMs(ms)));
}
