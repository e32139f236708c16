// Draining the event channel from a test, which stands in for the control
// thread (the one taker): call it only while no control thread runs.
#pragma once

#include <ostream>
#include <vector>

#include "modem/event.h"

// Every queued event, oldest first, requests included, without waiting.
inline std::vector<Event> TakeAllEvents() {
    std::vector<Event> out;
    for (Event ev = AwaitEvent(0xFFFFFFFFu, 0); ev.code != 0; ev = AwaitEvent(0xFFFFFFFFu, 0))
        out.push_back(std::move(ev));
    return out;
}

inline bool operator==(const Event& a, const Event& b) {
    return a.code == b.code && a.data == b.data;
}

// How a failing expectation shows an event.
inline void PrintTo(const Event& ev, std::ostream* os) {
    *os << "{0x" << std::hex << ev.code << std::dec << ", \"" << ev.data << "\"}";
}
