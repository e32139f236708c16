// The answering engine: the control thread, which owns the modem, its modem
// cycles and the initialisation of the modem, and the call handling loop.
//
// Everything here runs on the control thread, except that the About box
// reads pszModemId under modemIdLock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Outcomes of a modem cycle and of the steps in it.
enum CycleOutcome : uint16_t {
    CYCLE_RESTART = 0,  // close the port, start a new cycle
    CYCLE_END = 1,      // end the control thread
    CYCLE_RELEASED = 3, // the port was lent out; start a new cycle at once
    CYCLE_GOON = 4,     // a step went well (the initialisation, a call): the cycle goes on
};

// Voice lines of SetVoiceLine ("AT+VLS=n").
inline constexpr uint16_t VLS_ONHOOK = 0;   // on hook: idle, and the end of a call or a playback
inline constexpr uint16_t VLS_SPEAKER = 16; // the modem's local speaker: a message played aloud

// Waits of the engine, in nominal milliseconds (tests scale them).
inline constexpr uint32_t OPEN_RETRY_MS = 30000; // between attempts to open the port
// While the port's device is missing, its name is looked for this often, so
// that a modem plugged in again is opened at once rather than at the next
// attempt (a stat: nothing the idle machine would feel).
inline constexpr uint32_t DEVICE_LOOK_MS = 500;
inline constexpr uint32_t RESTART_PAUSE_MS = 1000;  // between close and re-open on a restart
inline constexpr uint32_t RESET_SETTLE_MS = 1000;   // after ATZ and after ATE0
inline constexpr uint32_t RELEASE_PAUSE_MS = 30000; // the port stays with others this long
inline constexpr uint32_t MUTEX_SLICE_MS =
    250; // a close is noticed this often while the mutex is held elsewhere
// The first line the modem answered to ATI at its latest initialisation;
// empty until then. Written by the control thread, read by the About box,
// both under modemIdLock.
extern std::string pszModemId;
// The modem family found at the latest initialisation, for the About box:
// "ZyXEL" or "V.253" when the profile left it to the engine or named V.253,
// empty when the profile names ZyXEL (or has no key). Same lock.
extern std::string pszModemFamily;
extern std::mutex modemIdLock;

// Thread body, started once by start-up; posts THREADSDOWN as its last act.
void ControlThread();

// The loop of modem cycles; returns when a cycle ends the engine.
void RunModem();

// Resets the modem and puts it into voice mode with automatic answering.
// Returns CYCLE_GOON, or CYCLE_END when a command could not be sent or went
// unanswered.
CycleOutcome InitModem();

// Waits for calls and requests; returns CYCLE_RESTART, CYCLE_END or
// CYCLE_RELEASED. A port that hangs up while the loop waits (the modem
// unplugged) gives CYCLE_RESTART.
CycleOutcome CallLoop();

// Selects voice line `line` ("AT+VLS=n"). Returns 0 when the modem answered
// within the response time-out, else 1.
uint16_t SetVoiceLine(uint16_t line);
