// The command exchange; see exchange.h. No state.
#include "modem/exchange.h"

#include <cstdlib>

#include "modem/com.h"
#include "modem/event.h"
#include "platform/ptime.h"

uint16_t ComSendString(const char* pszCommand) {
    for (const char* p = pszCommand; *p != '\0'; ++p) {
        if (ComWrite(p, 1) != 0) return 1;
    }
    return 0;
}

bool AwaitDceResponse(char** ppszLine) {
    // A modem that has gone answers nothing: no wait for it. Lines it sent
    // before it went are still taken.
    const uint32_t wait = ComHungUp() ? 0 : DesignMs(DCE_RESPONSE_TIMEOUT);
    char* data = nullptr;
    uint32_t length = 0;
    const uint32_t got = WaitEvent(EV_DCERESP | EV_PORTGONE, &data, &length, wait);
    if (got != EV_DCERESP) {
        if (got != 0) std::free(data);
        return false;
    }
    *ppszLine = data;
    return true;
}

std::optional<std::string> AwaitDceLine() {
    // As AwaitDceResponse: a modem that has gone is not waited for.
    const uint32_t wait = ComHungUp() ? 0 : DesignMs(DCE_RESPONSE_TIMEOUT);
    Event ev = AwaitEvent(EV_DCERESP | EV_PORTGONE, wait);
    if (ev.code != EV_DCERESP) return std::nullopt;
    return std::string(ev.Text());
}

uint16_t ComExchange(const char* pszCommand, bool fGiveUpOnSendError, char** ppszLine) {
    if (ComSendString(pszCommand) != 0 && fGiveUpOnSendError) return EXCHANGE_SENDFAILED;
    char* line = nullptr;
    if (!AwaitDceResponse(&line)) return EXCHANGE_NOANSWER;
    if (ppszLine != nullptr)
        *ppszLine = line;
    else
        std::free(line);
    return EXCHANGE_ANSWERED;
}

void DiscardDceOutput() {
    char* data = nullptr;
    uint32_t length = 0;
    WaitEvent(0, &data, &length, 0);
}
