// Time of the design's long waits (the 30 s port retry and release pause, the
// 60 s wait for a modem answer, the 120 s wait for a key, the 1 s restart
// pause and the like).
//
// Every such wait passes its length through DesignMs(), so that a test can
// make a minute last a few milliseconds. The shipped programs never change
// the scale: only test code calls SetDesignTimeScaleForTests(). The scale is
// an atomic that any thread reads.
#pragma once

#include <cstdint>

// Returns `ms` scaled by the current design-time scale. SEM_INDEFINITE_WAIT
// (0xFFFFFFFF) and 0 pass unchanged; a non-zero wait never becomes 0.
uint32_t DesignMs(uint32_t ms);

// Test hook: design waits last `percent_milli` thousandths of a percent
// of their nominal time; 100000 is real time, 100 makes 60 s last 60 ms.
// A DesignSleep (the pauses for the modem to settle) keeps `floor_ms` at
// least, never more than its nominal time: it must still outlast the
// delivery of the modem's answer on a machine that other work keeps busy.
void SetDesignTimeScaleForTests(uint32_t percent_milli, uint32_t floor_ms = 0);

// Sleeps for DesignMs(ms), or the test floor if that is longer.
void DesignSleep(uint32_t ms);
