// The script functions; see functions.h.
//
// Each handler follows one frame: check the argument count (status 1 and a
// debug line when it is wrong), do the work, set the result (a text copied
// into the interpreter's 256-byte buffer, or no value), return the status
// (0 correct call, 2 failed operation; the interpreter raises error 40 for
// any other than 0). State: lentOut, control thread only.
#define INCL_RXFUNC
#include "script/functions.h"

#include <rexxsaa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/diag.h"
#include "core/winmsg.h"
#include "modem/com.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/modem_state.h"
#include "modem/reader.h"
#include "platform/ptime.h"
#include "script/launcher.h"
#include "voice/msgcallerid.h"
#include "voice/playback.h"
#include "voice/record.h"
#include "voice/voicefile.h"

namespace {

constexpr APIRET STATUS_OK = 0;
constexpr APIRET STATUS_BAD_ARGS = 1;
constexpr APIRET STATUS_FAILED = 2;

// True between KSGetHotComm and KSReleaseHotComm: the port is lent out and
// the reading thread halted. Control thread only.
bool lentOut = false;

// The text of the first argument, as a NUL-terminated string (characters
// after an embedded NUL are ignored).
std::string Arg(PRXSTRING argv) {
    if (argv[0].strptr == nullptr) return "";
    return std::string(argv[0].strptr, strnlen(argv[0].strptr, argv[0].strlength));
}

void NoValue(PRXSTRING ret) {
    ret->strptr = nullptr;
    ret->strlength = 0;
}

// Copies `text` into the interpreter's buffer (a bigger one when it does not
// fit, which the interpreter frees).
void SetResult(PRXSTRING ret, const std::string& text) {
    if (ret->strptr == nullptr || text.size() > ret->strlength || text.size() >= RXAUTOBUFLEN) {
        ret->strptr = static_cast<char*>(RexxAllocateMemory(text.size() + 1));
        if (ret->strptr == nullptr) {
            ret->strlength = 0;
            return;
        }
    }
    std::memcpy(ret->strptr, text.data(), text.size());
    ret->strlength = text.size();
}

bool CountOk(PCSZ name, ULONG argc, ULONG wanted) {
    if (argc == wanted) return true;
    if (DebugMode) DebugPrint("Bad number of arguments in '%s'\n", name);
    return false;
}

// The next response line into the result; status 2 when none came in time.
APIRET ReturnNextLine(PRXSTRING ret) {
    std::optional<std::string> line = AwaitDceLine();
    if (!line) {
        NoValue(ret);
        return STATUS_FAILED;
    }
    if (DebugMode) DebugPrint("DCE returned '%s'\n", line->c_str());
    SetResult(ret, *line);
    return STATUS_OK;
}

#define HANDLER(fn) APIRET APIENTRY fn(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret)

HANDLER(KSGetHotComm) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    HaltReader();
    ComSetup(); // the full set-up again, in place of the short time-outs
    lentOut = true;
    SetResult(ret, std::to_string(hfCom.load()));
    return STATUS_OK;
}

HANDLER(KSReleaseHotComm) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    // Without a KSGetHotComm before it there is nothing to give back: the
    // reader is running and must not be resumed a second time.
    if (lentOut) {
        ComSetup(); // the borrowing program may have changed the settings
        lentOut = false;
        ResumeReader();
    }
    NoValue(ret);
    return STATUS_OK;
}

HANDLER(KSDPrint) {
    if (!CountOk(name, argc, 1)) return STATUS_BAD_ARGS;
    DebugPrint("DPRINT '%s'\n", Arg(argv).c_str());
    NoValue(ret);
    return STATUS_OK;
}

HANDLER(KSOpenRecFile) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    UseRecordFile(OpenRecordFile());
    SetResult(ret, szRecordFileName); // also when the creation failed
    return STATUS_OK;
}

HANDLER(KSCloseRecFile) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    CloseRecordFile();
    NoValue(ret);
    return STATUS_OK;
}

HANDLER(KSPlayFile) {
    if (!CountOk(name, argc, 1)) return STATUS_BAD_ARGS;
    char c = PlayVoiceFile(Arg(argv).c_str());
    if (c == '!') {
        NoValue(ret);
        return STATUS_FAILED;
    }
    SetResult(ret, std::string(1, c));
    return STATUS_OK;
}

HANDLER(KSStartRec) {
    if (!CountOk(name, argc, 1)) return STATUS_BAD_ARGS;
    NoValue(ret);
    int method = std::atoi(Arg(argv).c_str());
    return StartVoiceReceive(static_cast<uint16_t>(method));
}

HANDLER(KSEndRec) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    NoValue(ret);
    return EndVoiceReceive();
}

HANDLER(KSStartListenDLECode) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    NoValue(ret);
    UseRecordFile(-1); // no file receives data; an open one is not closed
    return StartVoiceReceive(0);
}

HANDLER(KSEndListenDLECode) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    NoValue(ret);
    return EndVoiceReceive();
}

HANDLER(KSWaitDLECode) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    char c = WaitForDLECode();
    if (c == '!') {
        NoValue(ret);
        return STATUS_FAILED;
    }
    SetResult(ret, std::string(1, c));
    return STATUS_OK;
}

HANDLER(KSSendW) {
    if (!CountOk(name, argc, 1)) return STATUS_BAD_ARGS;
    std::string command = Arg(argv);
    if (DebugMode) DebugPrint("Sending '%s'\n", command.c_str());
    if (command.size() > SENDW_MAX_COMMAND) {
        // Refused whole: a cut command could do something else than asked.
        if (DebugMode)
            DebugPrint("Command of %zu characters refused: at most %zu\n", command.size(),
                       SENDW_MAX_COMMAND);
        NoValue(ret);
        return STATUS_FAILED;
    }
    command += '\r';
    if (ComSendString(command.c_str()) != 0) {
        NoValue(ret);
        return STATUS_FAILED;
    }
    return ReturnNextLine(ret);
}

HANDLER(KSGetMoreDCEResp) {
    (void)argv;
    if (!CountOk(name, argc, 0)) return STATUS_BAD_ARGS;
    return ReturnNextLine(ret);
}

HANDLER(KSStartProg) {
    if (!CountOk(name, argc, 1)) return STATUS_BAD_ARGS;
    std::string commandLine = Arg(argv);
    uint16_t resultCode = 0;
    uint16_t status = StartProgram(commandLine.c_str(), &resultCode);
    if (status != 0) {
        if (DebugMode) DebugPrint("Error %u starting '%s'\n", status, commandLine.c_str());
        LogMessageCode(9, status, {commandLine.c_str()});
        NoValue(ret);
        return STATUS_FAILED;
    }
    SetResult(ret, std::to_string(resultCode));
    return STATUS_OK;
}

HANDLER(KSSetStateText) {
    if (!CountOk(name, argc, 1)) return STATUS_BAD_ARGS;
    WinPostText(SETSTATE, Arg(argv).c_str());
    NoValue(ret);
    return STATUS_OK;
}

HANDLER(KSSetLastEventText) {
    if (!CountOk(name, argc, 1)) return STATUS_BAD_ARGS;
    WinPostText(SETLASTEVENT, Arg(argv).c_str());
    NoValue(ret);
    return STATUS_OK;
}

// KSGetCallerID([field]): the caller ID of the call, as the modem reported
// it before the answer. Without an argument, or with "NUMBER", the number
// ("" when none came); "NAME", "DATE" (MM-DD), "TIME" (hh:mm); "NUMBER-REASON"
// and "NAME-REASON" say why one is missing: "P" private, "O" out of area, ""
// otherwise. The field name in any case; another name is a bad call.
HANDLER(KSGetCallerID) {
    if (argc > 1) {
        if (DebugMode) DebugPrint("Bad number of arguments in '%s'\n", name);
        return STATUS_BAD_ARGS;
    }
    std::string field = argc == 1 ? Arg(argv) : "NUMBER";
    for (char& c : field)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const CallerId& cid = CallCallerId();
    auto reason = [](CallerIdAbsent a) {
        return std::string(a == CallerIdAbsent::Private     ? "P"
                           : a == CallerIdAbsent::OutOfArea ? "O"
                                                            : "");
    };
    std::string value;
    if (field == "NUMBER")
        value = cid.number;
    else if (field == "NAME")
        value = cid.name;
    else if (field == "DATE")
        value = cid.date;
    else if (field == "TIME")
        value = cid.time;
    else if (field == "NUMBER-REASON")
        value = reason(cid.numberAbsent);
    else if (field == "NAME-REASON")
        value = reason(cid.nameAbsent);
    else {
        if (DebugMode) DebugPrint("Unknown caller ID field '%s'\n", field.c_str());
        return STATUS_BAD_ARGS;
    }
    SetResult(ret, value);
    return STATUS_OK;
}

struct ScriptFunction {
    const char* name;
    RexxFunctionHandler* handler;
};

// In this order they are registered.
const ScriptFunction ScriptFunctionTable[] = {
    {"KSGetHotComm", KSGetHotComm},
    {"KSReleaseHotComm", KSReleaseHotComm},
    {"KSDPrint", KSDPrint},
    {"KSOpenRecFile", KSOpenRecFile},
    {"KSCloseRecFile", KSCloseRecFile},
    {"KSPlayFile", KSPlayFile},
    {"KSStartRec", KSStartRec},
    {"KSEndRec", KSEndRec},
    {"KSStartListenDLECode", KSStartListenDLECode},
    {"KSEndListenDLECode", KSEndListenDLECode},
    {"KSWaitDLECode", KSWaitDLECode},
    {"KSSendW", KSSendW},
    {"KSGetMoreDCEResp", KSGetMoreDCEResp},
    {"KSStartProg", KSStartProg},
    {"KSSetStateText", KSSetStateText},
    {"KSSetLastEventText", KSSetLastEventText},
    {"KSGetCallerID", KSGetCallerID},
};

} // namespace

uint32_t RegisterScriptFunctions() {
    for (const ScriptFunction& f : ScriptFunctionTable) {
        APIRET rc = RexxRegisterFunctionExe(f.name, f.handler);
        // Registering again on the same thread (a test that starts the
        // control thread twice) is not a failure.
        if (rc != RXFUNC_OK && rc != RXFUNC_DEFINED) {
            LogMessageCode(8, static_cast<uint16_t>(rc), {f.name});
            return static_cast<uint32_t>(rc);
        }
    }
    return 0;
}
