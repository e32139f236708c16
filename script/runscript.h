// Running a REXX call script in the Regina interpreter.
//
// Runs on the control thread only; the interpreter runs the script on the
// calling thread and returns when it has ended.
#pragma once

#include <cstdint>

// Runs `scriptName` (resolved against the working directory) with one
// argument string `argument` (may be empty: one empty argument). Returns the
// script's result when it is a whole number within -32768..32767, 0 for any
// other result or none, and -1 when the interpreter could not run the script
// or the script ended with an error (message 6 has then been reported).
int16_t RunScript(const char* scriptName, const char* argument);

// Makes the interpreter treat an unknown function as error 43 instead of
// trying it as a command. Called once before the first script runs.
void PrepareInterpreter();
