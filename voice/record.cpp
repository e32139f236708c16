// Recording and code waiting; see record.h. No state of its own: the
// record file and the reader's mode belong to the modem link.
#include "voice/record.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/diag.h"
#include "core/winmsg.h"
#include "modem/com.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/modem_state.h"
#include "modem/reader.h"
#include "modem/wire.h"
#include "platform/ptime.h"
#include "voice/v253.h"
#include "voice/voicefile.h"
#include "voice/zvd.h"

namespace {

// The V.253 family's format for a reception with `method`: the one a
// record file already holds, or the offered format nearest the method's
// quality. Nothing when the modem offers none (or not the file's).
std::optional<V253Format> V253ReceiveFormat(uint16_t method) {
    const int fd = hfRecord.load();
    const std::optional<G711Coding> held = fd >= 0 ? WavRecordFileCoding(fd) : std::nullopt;
    if (!held) return ChooseV253Format(method, V253Offered());
    for (const V253Format& f : V253Offered())
        if (f.coding == *held) return f;
    return std::nullopt;
}

} // namespace

uint16_t StartVoiceReceive(uint16_t method) {
    const bool v253 = V253Active();
    std::optional<V253Format> format;
    char command[32];
    if (v253) {
        format = V253ReceiveFormat(method);
        if (!format) {
            if (DebugMode) DebugPrint("No voice format for method %u\n", method);
            return 1;
        }
        std::snprintf(command, sizeof command, "AT+VSM=%u,%u\r", format->id,
                      static_cast<unsigned>(V253_RATE));
    } else {
        std::snprintf(command, sizeof command, "AT+VSM=%u\r", method);
    }
    if (DebugMode) DebugPrint("Sending '%s'\n", command);
    uint16_t rc = ComSendString(command);
    if (rc != 0) {
        if (DebugMode) DebugPrint("Send error %u\n", rc);
        return 1;
    }
    int fd = hfRecord.load();
    if (v253) {
        // A new record file starts with the WAV header of the format; one
        // that holds a recording already goes on in its format.
        if (fd >= 0 && !WavRecordFileCoding(fd)) {
            const auto header = V253WavHeader(format->coding, 0);
            WriteRecordHeader(header.data(), header.size());
            MarkWavRecordFile(fd, format->coding);
        }
    } else if (fd >= 0) {
        // The header goes out before the modem has answered; a failed write
        // is reported as the data's are.
        const auto header = ZvdHeaderWithField(static_cast<uint16_t>(method - 1));
        WriteRecordHeader(header.data(), header.size());
    }
    std::optional<std::string> line = AwaitDceLine();
    if (!line) return 1;
    if (DebugMode) DebugPrint("VSM is '%s'\n", line->c_str());

    ComSetXonXoff(false, true); // we pace the modem now
    SetReaderTimeCritical();
    usReaderMode = READER_AWAITCONNECT; // before the command: no data can be on its way yet
    if (DebugMode) DebugPrint("Sending VRX\n");
    ComSendString("AT+VRX\r");
    line = AwaitDceLine();
    if (!line) return 1;
    if (*line == "ERROR") {
        // Refused (no call on the line, say): no CONNECT and no voice data
        // will come. The reader, its class and the flow control are put
        // back, and the script learns of it rather than waiting for codes.
        if (DebugMode) DebugPrint("VRX is 'ERROR'\n");
        DropUnstartedReceive();
        return 1;
    }
    if (DebugMode) {
        DebugPrint("VRX is '%s'\n", line->c_str());
        DebugPrint("Recording!\n");
    }
    return 0;
}

uint16_t EndVoiceReceive() {
    // The modem ends with DLE ETX, then its line. A ZyXEL takes any byte, a
    // lone CR, as the end; V.253 defines DLE ! (receive abort) for it.
    const bool v253 = V253Active();
    static const char rxAbort[] = {wire::DLE, wire::RX_ABORT, '\0'};
    ComSendString(v253 ? rxAbort : "\r");
    if (std::optional<std::string> line = AwaitDceLine()) {
        if (DebugMode) DebugPrint("RecAbort is '%s'\n", line->c_str());
    }
    // A V.253 modem says "OK" after the DLE ETX, not "VCON": the reader,
    // which waits for "VCON" after the data, is back in line mode.
    if (v253) {
        uint16_t awaiting = READER_AWAITVCON;
        usReaderMode.compare_exchange_strong(awaiting, READER_LINE);
    }
    DropUnstartedReceive();
    return 0;
}

void DropUnstartedReceive() {
    // Only the reader moves the mode on from here, on "CONNECT": whichever
    // of the two comes first wins.
    uint16_t awaiting = READER_AWAITCONNECT;
    if (!usReaderMode.compare_exchange_strong(awaiting, READER_LINE)) return;
    if (DebugMode) DebugPrint("Reception given up\n");
    SetReaderRegular();
    ComSetXonXoff(false, false);
}

char WaitForDLECode() {
    // An Abort pressed while no wait for codes ran (during the start of a
    // reception, say) had its EV_ABORT discarded by that other wait; the flag
    // still tells, so it is looked at first and again after a time-out.
    if (abortRequested.load()) {
        if (DebugMode) DebugPrint("Receive aborted\n");
        return '!';
    }
    // A modem that has gone (unplugged) sends no more codes: the wait fails
    // as an abort does, so that the script ends and the engine waits for
    // the modem to come back.
    if (ComHungUp()) {
        if (DebugMode) DebugPrint("Port hung up\n");
        return '!';
    }
    const Event ev = AwaitEvent(EV_DLECODE | EV_ABORT | EV_PORTGONE, DesignMs(DLE_CODE_TIMEOUT_MS));
    const uint32_t code = ev.code;
    if (code == EV_PORTGONE) {
        if (DebugMode) DebugPrint("Port hung up\n");
        return '!';
    }
    if (code == 0) {
        if (abortRequested.load()) {
            if (DebugMode) DebugPrint("Receive aborted\n");
            return '!';
        }
        if (DebugMode) DebugPrint("Timeout\n");
        return '>';
    }
    char c = code == EV_DLECODE && !ev.data.empty() ? ev.data[0] : '\0';
    if (code == EV_ABORT || abortRequested.load()) {
        if (DebugMode) DebugPrint("Receive aborted\n");
        return '!';
    }
    if (DebugMode) DebugPrint("Event %c\n", c);
    return c;
}
