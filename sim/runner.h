// The state of the simulated modem's scenario runner (runner.cpp): the
// scenario sources and their lines, the control clients, what the host has
// sent for awaits to look at; and the simulation's settings that scenario
// commands change (`set`, `respond`, `answer`). Loop thread only, except
// that AddScenarioFile() and AddControl() fill it before the loop runs; a
// part of SimModem::Impl (simmodem_impl.h).
#pragma once

#include "sim/scenario.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

// One scenario line waiting to run, and who wants its reply.
struct RunnerLine {
    std::string text;
    std::string where; // "file:line" or the channel's name, for messages
    std::function<void(const std::string&)> done;
};

// A scenario source: a file, a control client or the in-process API. Each runs
// its lines in order; a line that waits (wait, await, say) holds up only its
// own runner.
struct Runner {
    std::string name;
    std::string baseDir; // relative file names in `say` are taken from here
    bool isFile = false; // an error ends the scenario and sets exit status 3
    bool gone = false;   // its client has closed: removed once idle
    std::deque<RunnerLine> lines;
    std::vector<RunnerLine> program;                   // a file's lines, for `repeat`
    std::vector<std::pair<std::string, long>> repeats; // jumps made by each repeat line
    size_t cursor = 0; // history entries before this are not awaited any more
    bool blocked = false;
    std::function<bool(std::string*)> poll; // true with the reply when done
    int64_t wakeAt = -1;                    // modem time at which `onWake` is the reply
    std::string onWake;
};

// A client of the control socket.
struct SimClient {
    int fd = -1; // commands come from here
    // Replies go here (-1: none). Shared with the reply callbacks of the
    // client's lines, and set to -1 when the client goes, so that a
    // descriptor number used again elsewhere never receives them.
    std::shared_ptr<int> replyFd = std::make_shared<int>(-1);
    Runner* runner = nullptr;
    std::string in;
    bool eof = false;
};

struct SimRunnerState {
    std::vector<std::unique_ptr<Runner>> runners;
    Runner* apiRunner = nullptr;
    std::vector<SimClient> clients;
    int listenFd = -1;
    std::string controlPath;
    int fifoWriteFd = -1;
    std::vector<std::string> history; // command lines the host sent, and DLE ETX entries
};

// The simulation's settings: from the options, then from scenario commands.
struct SimSettings {
    std::mt19937 rng;
    std::string identification;
    size_t bufferSize = 2048, highWater = 1536, lowWater = 512;
    int64_t silenceUs = 7000000; // silence before DLE s / DLE q; 0 = off (V.253: AT+VSD)
    double timeoutSeconds = 60;
    bool flood = false;
    // `respond` rules, in the order given: the first whose prefix (lower
    // case) starts a command line decides how the modem answers it.
    struct RespondRule {
        std::string prefix;
        ScnRespond how;
        std::string line;
    };
    std::vector<RespondRule> respondRules;
    ScnAnswer answerMode = ScnAnswer::Normal;
    long answerAfter = 1;
    int64_t answerDelayUs = 0;
};
