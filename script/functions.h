// The script functions that a call script uses to drive the modem (the
// sixteen of the modem and the window, and KSGetCallerID), registered with
// Regina under their names (any case works in scripts).
//
// Registrations are per thread in Regina: RegisterScriptFunctions() runs on
// the control thread, which runs every script; the handlers run there too.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest command KSSendW takes: 264 bytes hold it, its CR and the NUL.
inline constexpr size_t SENDW_MAX_COMMAND = 262;

// Registers every function of the table, in table order. Returns 0, or the
// interpreter's result for the first one that failed (message 8 reported).
uint32_t RegisterScriptFunctions();
