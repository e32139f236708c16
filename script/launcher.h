// Starting programs from a call script. Control thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t PROGRAM_NAME_MAX = 39; // characters of a program name

// Splits the argument text of a started program into words at blanks and
// tabs; double quotes group (and are removed). No shell is involved.
std::vector<std::string> SplitArguments(const std::string& text);

// Starts the program named at the start of `commandLine` (up to the first
// blank, at most 39 characters; ".EXE" always appended; looked for in the
// working directory, then along PATH) with the rest of the line as its
// arguments, and waits for its end, without limit unless the script is
// halted (HaltScript: SIGTERM, then SIGKILL after PROGRAM_STOP_GRACE_MS). The child inherits the
// environment and the open serial port. Returns 0 with *resultCode set to the
// exit status (128 plus the signal number for a child a signal ended), or the
// errno of the step that failed.
uint16_t StartProgram(const char* commandLine, uint16_t* resultCode);
