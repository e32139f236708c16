// Running a REXX call script in the Regina interpreter, and halting it.
//
// Runs on the control thread only; the interpreter runs the script on the
// calling thread and returns when it has ended. HaltScript() and
// ScriptHaltFd() may be called from any thread.
#pragma once

#include <cstdint>

// A program or command that a halted script started has this long between
// SIGTERM and SIGKILL (nominal milliseconds: tests scale them).
inline constexpr uint32_t PROGRAM_STOP_GRACE_MS = 5000;

// Runs `scriptName` (resolved against the working directory) with one
// argument string `argument` (may be empty: one empty argument). Returns the
// script's result when it is a whole number within -32768..32767, 0 for any
// other result or none, and -1 when the interpreter could not run the script
// or the script ended with an error (message 6 has then been reported).
// A script halted by HaltScript() (and not catching the HALT condition)
// gives 1, without a report; with the window closed before it could start,
// it is not started and 1 is returned.
int16_t RunScript(const char* scriptName, const char* argument);

// Halts the script that runs now, if any (the user's Abort, the window's
// close): the interpreter raises the HALT condition at the script's next
// clause, however busy the script is; a command or program it waits for
// gets SIGTERM (SIGKILL after PROGRAM_STOP_GRACE_MS); and the script
// functions that wait end as after an Abort (abortRequested, EV_ABORT).
// Without a running script it does nothing: a halt never carries over to a
// later script.
void HaltScript();

// Readable from a HaltScript() until the next script starts: the wait of a
// started program or command watches it (platform/spawn.h).
int ScriptHaltFd();

// Makes the interpreter treat an unknown function as error 43 instead of
// trying it as a command, and sets up halting (its eventfd and signal
// handler). Called once before the first script runs.
void PrepareInterpreter();
