// Start-up and shutdown of kesto, on the main thread.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    bool debug = false;         // -d or /d seen
    std::string unknownLetters; // letters of other switches seen after debug was on, in order
};

// Reads the switches: an argument starting with '-' or '/' is a switch whose
// second character is the letter; 'd' (lower case only) turns debug mode on;
// other letters are noted only once debug is already on. Non-switches and
// everything after the letter are ignored.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The whole program: start-up, message loop, shutdown. Returns the exit code.
int KestoMain(int argc, char** argv);
