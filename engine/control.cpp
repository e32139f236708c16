// The control thread, the modem cycles and the modem initialisation; see
// control.h. The call handling loop is in callloop.cpp.
//
// State: pszModemId (under modemIdLock); everything else belongs to the
// modem link (modem/modem_state.h) and is used here on the control thread.
#include "engine/control.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/diag.h"
#include "core/settings.h"
#include "core/winmsg.h"
#include "modem/com.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/modem_state.h"
#include "modem/reader.h"
#include "platform/ptime.h"
#include "script/functions.h"
#include "script/runscript.h"
#include "voice/v253.h"

std::string pszModemId;
std::string pszModemFamily;
std::mutex modemIdLock;

namespace {

// Sends a command of the initialisation; returns its failure code (0: sent).
uint16_t SendInit(const char* command) {
    uint16_t rc = ComSendString(command);
    if (rc != 0 && DebugMode) DebugPrint("Send error %u\n", rc);
    return rc;
}

// Every line of the answer to a command up to its final result ("OK",
// "ERROR"), or up to a wait without a line. The final result is not kept.
std::vector<std::string> AwaitAnswerLines() {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = AwaitDceLine()) {
        if (*line == "OK" || *line == "ERROR") break;
        lines.push_back(std::move(*line));
    }
    return lines;
}

bool ContainsZyxel(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text.find("ZYXEL") != std::string::npos;
}

void SetFamilyText(const char* text) {
    std::lock_guard lock(modemIdLock);
    pszModemFamily = text;
}

// The rest of the initialisation of a V.253 modem, after "AT+FCLASS=8":
// caller ID on, the formats taken from the answer to "AT+VSM=?", no
// automatic answer (the call loop counts the rings and answers itself).
// Returns CYCLE_GOON, or CYCLE_END when the modem no longer answers.
CycleOutcome InitV253(const std::vector<std::string>& vsmAnswer) {
    std::vector<V253Format> offered;
    for (const std::string& line : vsmAnswer)
        if (std::optional<V253Format> f = ParseVsmLine(line)) offered.push_back(*f);
    if (DebugMode)
        for (const V253Format& f : offered)
            DebugPrint("V.253 format %u '%s'\n", f.id, f.name.c_str());
    // Caller ID, formatted: DATE, TIME, NMBR, NAME lines after the first
    // ring. A modem without it answers ERROR, which is no fault.
    if (ComSendString("AT+VCID=1\r") != 0) return CYCLE_END;
    std::optional<std::string> line = AwaitDceLine();
    if (!line) return CYCLE_END;
    if (DebugMode) DebugPrint("VCID=1 is '%s'\n", line->c_str());
    // Silence detection as the ZyXEL family has it: DLE s after 7 s of
    // silence from the start of a reception, DLE q after 7 s of quiet that
    // follows sound. V.253 leaves the default time to the maker (Conexant's
    // is 5 s, others have it off), so it is set: sensitivity 128 (the
    // nominal level), the time in tenths of a second. A modem without it
    // answers ERROR, which is no fault.
    if (ComSendString("AT+VSD=128,70\r") != 0) return CYCLE_END;
    line = AwaitDceLine();
    if (!line) return CYCLE_END;
    if (DebugMode) DebugPrint("VSD is '%s'\n", line->c_str());
    if (ComSendString("ATS0=0\r") != 0) return CYCLE_END;
    line = AwaitDceLine();
    if (!line) return CYCLE_END;
    if (DebugMode) DebugPrint("S0=0 is '%s'\n", line->c_str());
    if (offered.empty()) {
        // Calls are not answered: the caller would hear nothing and leave
        // nothing that could be kept.
        LogMessage(29);
    }
    SetV253Driver(true, std::move(offered));
    return CYCLE_GOON;
}

} // namespace

CycleOutcome InitModem() {
    if (DebugMode) DebugPrint("Sending ATZ\n");
    // Three CRs end any half-typed command line before the reset.
    if (SendInit("\r\r\rATZ\r") != 0) return CYCLE_END;
    DesignSleep(RESET_SETTLE_MS);
    DiscardDceOutput();

    if (DebugMode) DebugPrint("Sending ATE0\n");
    if (SendInit("ATE0\r") != 0) return CYCLE_END;
    DesignSleep(RESET_SETTLE_MS);
    DiscardDceOutput();

    if (SendInit("ATI\r") != 0) return CYCLE_END;
    if (std::optional<std::string> id = AwaitDceLine()) {
        if (DebugMode) DebugPrint("ATI is '%s'\n", id->c_str());
        std::lock_guard lock(modemIdLock);
        pszModemId = *id;
    }
    AwaitDceLine(); // the "OK" after the identification, if any

    if (SendInit("AT+FCLASS=8\r") != 0) return CYCLE_END;
    std::optional<std::string> line = AwaitDceLine();
    if (!line) return CYCLE_END;
    if (DebugMode) DebugPrint("FCLASS=8 is '%s'\n", line->c_str());

    // The family: as the profile says, or found out from the modem's own
    // answers. A ZyXEL names itself in its identification; otherwise a
    // V.253 modem lists its methods with their names in answer to
    // "AT+VSM=?", which a ZyXEL does not.
    ModemFamily family;
    {
        std::lock_guard lock(settingsLock);
        family = Modem;
    }
    std::string id;
    {
        std::lock_guard lock(modemIdLock);
        id = pszModemId;
    }
    bool v253 = family == ModemFamily::V253;
    std::vector<std::string> vsmAnswer;
    if (v253 || (family == ModemFamily::Auto && !ContainsZyxel(id))) {
        if (SendInit("AT+VSM=?\r") != 0) return CYCLE_END;
        vsmAnswer = AwaitAnswerLines();
        if (!v253)
            for (const std::string& l : vsmAnswer)
                v253 = v253 || IsVsmMethodLine(l);
    }
    if (DebugMode && family != ModemFamily::ZyXEL)
        DebugPrint("Modem family: %s\n", v253 ? "V.253" : "ZyXEL");
    SetFamilyText(family == ModemFamily::ZyXEL ? "" : v253 ? "V.253" : "ZyXEL");
    fDropToneMarks = v253;
    if (v253) return InitV253(vsmAnswer);
    SetV253Driver(false, {});

    unsigned long rings;
    {
        std::lock_guard lock(settingsLock);
        rings = Rings;
    }
    char command[32];
    std::snprintf(command, sizeof command, "ATS0=%lu\r", rings);
    ComSendString(command); // only the answer decides
    line = AwaitDceLine();
    if (!line) return CYCLE_END;
    if (DebugMode) DebugPrint("S0=%lu is '%s'\n", rings, line->c_str());
    return CYCLE_GOON;
}

namespace {

// Waits for the next attempt to open the port after one that failed with
// `err`, and ends at once when the window is closed meanwhile; every other
// request stays queued. A device that was missing (an unplugged modem) is
// tried again as soon as its name is back, so that a modem plugged in again
// answers the next call without the full pause.
void WaitBeforeNextOpen(uint16_t err) {
    if (err != ENOENT) {
        PeekEvent(EV_CLOSE, DesignMs(OPEN_RETRY_MS));
        return;
    }
    std::string path;
    {
        std::lock_guard lock(settingsLock);
        path = ComDevicePath(Com);
    }
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DesignMs(OPEN_RETRY_MS));
    while (std::chrono::steady_clock::now() < end) {
        if (PeekEvent(EV_CLOSE, DesignMs(DEVICE_LOOK_MS)) == EV_CLOSE) return;
        if (access(path.c_str(), F_OK) == 0) {
            if (DebugMode) DebugPrint("%s is back\n", path.c_str());
            return;
        }
    }
}

} // namespace

void RunModem() {
    for (;;) {
        // A close of the window that came while the port was closed (between
        // attempts to open it, or while it was lent out) ends the engine
        // without opening the port again.
        if (PeekEvent(EV_CLOSE, 0) == EV_CLOSE) return;
        WinPostText(SETSTATE, "Initializing");
        // Another program may hold the port mutex for as long as it likes;
        // wait for it in slices so that a close of the window still ends
        // the engine meanwhile. ComOpen then finds the mutex ours.
        while (ComRequestMutex(MUTEX_SLICE_MS) == ETIMEDOUT)
            if (PeekEvent(EV_CLOSE, 0) == EV_CLOSE) return;
        if (const uint16_t err = ComOpen(); err != 0) {
            WinPostText(SETSTATE, "Can not open COM");
            WaitBeforeNextOpen(err);
            continue;
        }
        ComSetup();
        usReaderMode = READER_LINE;
        ResumeReader();

        CycleOutcome outcome = InitModem();
        if (outcome == CYCLE_GOON) outcome = CallLoop();
        if (outcome == CYCLE_RELEASED) continue;
        HaltReader();
        if (outcome != CYCLE_RESTART) return;
        ComClose();
        DesignSleep(RESTART_PAUSE_MS);
    }
}

void ControlThread() {
    pthread_setname_np(pthread_self(), "kesto-control"); // for ps and the benchmarks
    if (DebugMode) DebugPrint("Writing thread started\n");
    PrepareInterpreter();
    RegisterScriptFunctions();
    EventChannelOpen();
    CreateReaderSemaphores();
    if (StartReader() == 0) {
        // It halts at its first turn, before any read or post.
        hevReaderHalted.Wait(DesignMs(READER_HALT_TIMEOUT));
        WinPostMsg(THREADSUP);
        RunModem();
        // A reader that is halted, or waits for queue space, ends at once;
        // one that does not within the halt time-out is left to the end of
        // the process.
        StopReader();
        if (!WaitReaderEnded(DesignMs(READER_HALT_TIMEOUT)) && DebugMode)
            DebugPrint("Reading thread did not end\n");
    } else {
        // Without a reading thread no modem line can ever arrive.
        if (DebugMode) DebugPrint("Reading thread could not be started\n");
    }
    ComClose();
    EventChannelClose();
    WinPostMsg(THREADSDOWN);
}
