// The scenario language of the simulated modem: one command a line, words
// separated by blanks; "#" starts a comment line, and a "#" with blanks on
// both sides starts a comment at the end of a line. The commands and what they
// do are listed in doc/modemsim.md and in `modemsim --help` (SimScenarioHelp),
// made from the table in scenario_commands.h. This file only turns a line into
// a ScnCommand; the modem carries it out (runner.cpp).
//
// Pure functions: no state, any thread.
#pragma once

#include "sim/scenario_commands.h"

#include <string>
#include <string_view>
#include <vector>

// The commands, in the order of the table in scenario_commands.h.
enum class ScnOp {
    Nothing, // blank line or comment
#define X(op, word, parse, run, help) op,
    SIM_SCENARIO_COMMANDS(X)
#undef X
};

// How the modem answers a ringing call (the `answer` command).
enum class ScnAnswer {
    Normal, // in voice mode after S0 rings (S0 = 0: never)
    Never,  // not at all, whatever S0 says
    Now,    // the ringing call at once ("VCON")
    After,  // after `number` rings in voice mode, whatever S0 says
    Delay,  // like Normal, but "VCON" comes `seconds` after the last ring
};

// How the modem answers command lines that start with a prefix (the `respond`
// command): a modem that hangs or refuses a command.
enum class ScnRespond {
    Normal, // carry the command out (removes the rule)
    Never,  // ignore the line: no effect, no result
    Error,  // answer ERROR without carrying it out
    Line,   // answer with the one result line `value` and nothing else
};

struct ScnCommand {
    ScnOp op = ScnOp::Nothing;
    double seconds = 0; // wait, silence, answer delay, set silence/timeout
    long number = -1;   // ring limit (-1: none), garbage/longline length, answer after, quit code
    ScnAnswer answer = ScnAnswer::Normal;
    ScnRespond respond = ScnRespond::Normal; // respond: how; `text` is the prefix
    std::string text;  // say file, keys, send/line bytes (unescaped), await target, set name, note
    std::string value; // set value; ring caller number; respond line
    std::string when;  // ring: caller-ID time "MM-DD hh:mm" ("" = the clock's)
    std::string name;  // ring: the caller's name for V.253 caller ID ("" = none)
};

// Parses one line. Returns 0 with `cmd` filled in (op Nothing for a blank or
// comment line), or 1 with a short explanation in `error`.
int ParseScenarioLine(std::string_view line, ScnCommand* cmd, std::string* error);

// Turns C-style escapes (\r \n \t \\ \xHH) into bytes. Returns 0, or 1 with
// `error` set for a malformed escape.
int SimUnescape(std::string_view in, std::string* out, std::string* error);

// The summary of the language printed by `modemsim --help`.
const char* SimScenarioHelp();
// The command words, in the table's order.
std::vector<std::string_view> SimScenarioWords();
