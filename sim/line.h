// The state of the simulated modem's telephone line (line.cpp): the voice
// line in use, the call (its rings, caller ID and answer), and the caller's
// sound as it runs in modem time. Loop thread only; a part of
// SimModem::Impl (simmodem_impl.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

enum class SimCall { None, Ringing, Connected, Gone };

// Sound the caller makes, played on the line in turn.
struct SimSoundItem {
    uint64_t id = 0;
    bool silence = false;
    std::string data; // voice bytes of a `say`
    size_t pos = 0;
    uint64_t count = 0; // bytes of silence left
};

// One touch-tone mark due (see SimLineState::toneMarks).
struct SimToneMark {
    enum Kind { Start, Repeat, End };
    int64_t at; // modem time
    Kind kind;
    char key;
};

struct SimLineState {
    int vls = 0;       // voice line: 0 on hook, 2 telephone line, 8/16 local devices
    int vlsNumber = 0; // AT+VLS as the host chose it (vls holds what it means)
    SimCall call = SimCall::None;
    int ringCount = 0;
    long ringLimit = -1;
    int64_t nextRingAt = 0, answerAt = -1;
    std::string cidNumber, cidWhen, cidName;
    int64_t lineClock0 = 0;
    uint64_t lineTaken = 0;
    int64_t silentSince = -1; // modem time the line fell silent, -1 while it sounds
    std::deque<SimSoundItem> sound;
    uint64_t nextSoundId = 1, soundFinished = 0; // items up to soundFinished are over
    size_t patternPhase = 0;
    char tone = 0; // 'b' busy, 'd' dial tone, 0 none
    int64_t nextToneAt = 0;
    // V.253 touch-tone marks (`set tonemarks`): each key a tone of TONE_US.
    // As Intel's V.92 chipset guide describes them: in reception DLE / at the
    // tone's start, the digit, the digit once more while the tone lasts, and
    // the end mark when it ends; otherwise the digit and the end mark.
    static constexpr int64_t TONE_US = 240000, TONE_GAP_US = 100000;
    char toneEnd = 0;                  // the end mark's byte ('~' or DEL); 0: no marks
    std::deque<SimToneMark> toneMarks; // due in time order
    bool toneInReception = false;      // the tone being reported began in AT+VRX
};
