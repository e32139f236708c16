// The call handling loop; see control.h. Control thread only; it is the
// only taker of requests, and owns the data of every event it takes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/diag.h"
#include "core/winmsg.h"
#include "core/settings.h"
#include "engine/control.h"
#include "modem/callerid.h"
#include "modem/com.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/reader.h"
#include "platform/ptime.h"
#include "script/runscript.h"
#include "voice/playback.h"
#include "voice/msgcallerid.h"
#include "voice/record.h"
#include "voice/v253.h"
#include "voice/voicefile.h"

namespace {

// A call or a request, or the reader's word that the port has hung up.
constexpr uint32_t IDLE_MASK = EV_REQUEST | EV_DCERESP | EV_PORTGONE;

// Milliseconds of the monotonic clock, for the caller ID tracker.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Sends "ATZ\r" and waits for one line, whatever comes (none from a modem
// that has gone).
void ResetModem() {
    ComSendString("ATZ\r");
    AwaitDceLine();
}

// Waits without limit for a call or a request. A port that hangs up (an
// unplugged modem) ends the wait too: the reading thread posts EV_PORTGONE
// when it finds it so. Returns the event, or one with code 0 when the port
// has hung up.
Event WaitIdle() {
    // Gone already (during a call that ended on it): its word may have been
    // taken by a wait of the call.
    if (ComHungUp()) return {};
    Event ev = AwaitEvent(IDLE_MASK, SEM_INDEFINITE_WAIT);
    if (ev.code == EV_PORTGONE) return {};
    return ev;
}

// Empties the queue after an abort, all but a close of the window; returns
// true when a delete was dropped.
bool ClearUpAfterAbort() {
    bool deleteDropped = false;
    bool closed = false;
    for (;;) {
        const uint32_t code = AwaitEvent(IDLE_MASK, 0).code;
        if (code == 0) break;
        if (code == EV_DELETE) deleteDropped = true;
        if (code == EV_CLOSE) closed = true;
    }
    if (closed) PostEvent(EV_CLOSE, nullptr, 0, PostMode::Always);
    return deleteDropped;
}

// True when the window has been closed: a close queued behind other events
// comes before them, so that nothing more is started.
bool CloseQueued() {
    return PeekEvent(EV_CLOSE, 0) == EV_CLOSE;
}

// An Abort belongs to the call, playback or deletion during which it was
// pressed. One pressed before this one started belonged to what went before
// (a call that was ending while the window still offered Abort): forgotten.
void BeginBusy() {
    abortRequested = 0;
    DiscardEvents(EV_ABORT);
    WinPostMsg(BUSYMODE);
}

// After the call, playback or deletion: an Abort pressed during it empties
// the queue and shows.
void EndBusy() {
    if (!abortRequested.load()) return;
    if (ClearUpAfterAbort()) WinPostMsg(UPDLIST);
    WinPostText(SETLASTEVENT, "Aborted");
    abortRequested = 0;
}

// The rings of the call that rings on a V.253 modem, which KESTO answers
// itself. A ring long after the last one starts a new call.
struct RingCount {
    uint32_t count = 0;
    uint64_t lastAt = 0;
};

// True for the lines with which a V.253 modem says it has taken the line.
bool Answered(const char* line) {
    return std::strcmp(line, "VCON") == 0 || std::strcmp(line, "OK") == 0 ||
           std::strcmp(line, "CONNECT") == 0;
}

// V.253: takes an idle line of the modem. At the Rings-th RING of a call
// (none when Rings is 0, or when the modem offers no format KESTO can store:
// the caller would speak into nothing) it answers with "ATA" and returns
// true when the modem took the line. Caller ID lines that come before the
// answer still go to `callerId`.
bool AnswerV253(const char* line, RingCount& rings, CallerIdTracker& callerId) {
    if (std::strcmp(line, "RING") != 0) return false;
    const uint64_t now = NowMs();
    if (rings.count > 0 && now - rings.lastAt > CALLERID_RING_GAP_MS) rings.count = 0;
    rings.lastAt = now;
    ++rings.count;
    uint32_t wanted;
    {
        std::lock_guard lock(settingsLock);
        wanted = Rings;
    }
    if (wanted == 0 || rings.count < wanted) return false;
    if (V253Offered().empty()) {
        if (DebugMode) DebugPrint("No voice format: the call is not answered\n");
        return false;
    }
    rings.count = 0;
    if (DebugMode) DebugPrint("Sending ATA\n");
    if (ComSendString("ATA\r") != 0) return false;
    while (std::optional<std::string> answer = AwaitDceLine()) {
        const bool cid = callerId.Line(answer->c_str(), NowMs());
        const bool ok = !cid && Answered(answer->c_str());
        if (DebugMode) DebugPrint("ATA is '%s'\n", answer->c_str());
        if (!cid) return ok;
    }
    return false;
}

// Runs RING.CMD for an answered call; returns the cycle outcome, CYCLE_GOON
// to go on waiting.
CycleOutcome HandleCall(const CallerId& cid) {
    BeginBusy();
    SetCallCallerId(cid);
    int16_t rc = RunScript("RING.CMD", "");
    CloseAllRecordFiles(); // also those of a script that ended mid-recording
    SetCallCallerId({});
    WinPostMsg(UPDLIST);
    // Closed during the call (the script was halted): the modem is reset
    // and the engine ends. The script may have been cut off in a voice
    // reception, which any byte ends: a lone CR, harmless in command mode,
    // keeps the "A" of the reset from being taken for it.
    if (CloseQueued()) {
        ComSendString("\r");
        ResetModem();
        return CYCLE_END;
    }
    // RING.CMD's result: 0 the call is over, 1 a new cycle, 2 the end.
    switch (rc) {
    case 0:
        // A script that returned while a reception ran: the modem would take
        // the first byte of the next command as the end of the reception.
        if (usReaderMode.load() == READER_DATA) EndVoiceReceive();
        // One whose CONNECT never came (refused while its answer was taken
        // for another's) would start data mode on the next call's CONNECT.
        DropUnstartedReceive();
        return SetVoiceLine(VLS_ONHOOK) == 0 ? CYCLE_GOON : CYCLE_RESTART;
    case 1:
        return CYCLE_RESTART;
    case 2:
        return CYCLE_END;
    default:
        if (DebugMode) DebugPrint("Unkown return code from RING.CMD %i\n", rc);
        return CYCLE_RESTART;
    }
}

} // namespace

uint16_t SetVoiceLine(uint16_t line) {
    if (DebugMode) DebugPrint("Sending VLS=%u\n", line);
    char command[32];
    // The V.253 family numbers its lines and devices its own way.
    std::snprintf(command, sizeof command, "AT+VLS=%u\r",
                  V253Active() ? V253VoiceLine(line) : line);
    // A command that could not be sent has no answer to wait for.
    if (ComSendString(command) != 0 && ComHungUp()) return 1;
    std::optional<std::string> answer = AwaitDceLine();
    if (!answer) return 1;
    if (DebugMode) DebugPrint("VLS=%u is '%s'\n", line, answer->c_str());
    return 0;
}

CycleOutcome CallLoop() {
    // The caller ID lines come between the rings, before the modem answers.
    // The gap is the telephone network's time, not a wait of the design:
    // it is not scaled.
    CallerIdTracker callerId(CALLERID_RING_GAP_MS);
    RingCount rings;
    for (;;) {
        WinPostText(SETSTATE, "Waiting for call");
        if (DebugMode) DebugPrint("Waiting for call\n");
        WinPostMsg(IDLEMODE);

        const Event ev = WaitIdle();
        const uint32_t code = ev.code;
        const char* data = ev.Text();
        if (code == 0) {
            // The descriptor of an unplugged device stays dead even when the
            // device comes back: a new cycle closes it and opens the port
            // again (and waits between attempts while it is missing).
            if (DebugMode) DebugPrint("Port hung up: restarting\n");
            return CYCLE_RESTART;
        }
        if (DebugMode)
            DebugPrint("Something happened. ulMsg=%lu\n", static_cast<unsigned long>(code));
        if (code != EV_CLOSE && CloseQueued()) {
            ResetModem();
            return CYCLE_END;
        }

        switch (code) {
        case EV_DCERESP: {
            // The ZyXEL family answers by itself and says "VCON"; KESTO
            // answers a V.253 modem at the Rings-th ring.
            bool call = !V253Active() && std::strcmp(data, "VCON") == 0;
            if (!call && callerId.Line(data, NowMs()) && DebugMode)
                DebugPrint("Caller ID: '%s'\n", data);
            if (V253Active()) call = AnswerV253(data, rings, callerId);
            if (!call) break;
            CycleOutcome outcome = HandleCall(callerId.Current());
            callerId.Clear();
            EndBusy();
            if (outcome != CYCLE_GOON) return outcome;
            break;
        }
        case EV_PLAY: {
            BeginBusy();
            if (DebugMode) DebugPrint("Request to play '%s'\n", data);
            // A modem that does not answer ends the engine; one that has gone
            // (unplugged) is waited for like a modem unplugged while idle.
            if (SetVoiceLine(VLS_SPEAKER) != 0) return ComHungUp() ? CYCLE_RESTART : CYCLE_END;
            WinPostText(SETSTATE, "Playing message");
            PlayVoiceFile(data);
            if (ComHungUp()) {
                if (DebugMode) DebugPrint("Port hung up: restarting\n");
                return CYCLE_RESTART;
            }
            if (SetVoiceLine(VLS_ONHOOK) != 0) return ComHungUp() ? CYCLE_RESTART : CYCLE_END;
            EndBusy();
            break;
        }
        case EV_DELETE:
            BeginBusy();
            if (DebugMode) DebugPrint("Deleting '%s'\n", data);
            unlink(data);
            RemoveMessageCallerId("", data);
            EndBusy();
            break;
        case EV_CLOSE:
            ResetModem();
            return CYCLE_END;
        case EV_RELEASECOM:
            WinPostMsg(RELEASEDMODE);
            if (DebugMode) DebugPrint("Releasing COM port\n");
            ResetModem();
            HaltReader();
            ComClose(); // from now on another program may take the port
            WinPostText(SETSTATE, "COM port released");
            // A close of the window cuts the pause short; the next cycle
            // then ends the engine without opening the port again.
            PeekEvent(EV_CLOSE, DesignMs(RELEASE_PAUSE_MS));
            return CYCLE_RELEASED;
        default:
            break;
        }
    }
}
