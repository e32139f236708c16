// Voice reception (recording, or listening for shielded codes) and waiting
// for shielded codes. Control thread only, inside a script run.
#pragma once

#include <cstdint>

// Nominal time a script waits for a shielded code.
inline constexpr uint32_t DLE_CODE_TIMEOUT_MS = 120000;

// Puts the modem into voice reception with compression method `method`;
// with a record file open (hfRecord) its header goes first. Returns 0 when
// the modem confirmed both commands, 1 otherwise: no answer, or "ERROR" to
// AT+VRX (the reader is then back in line mode).
uint16_t StartVoiceReceive(uint16_t method);

// Ends the reception with a lone CR and waits for the modem's line. Always 0.
// A reception whose CONNECT never came is over all the same: the reader
// goes back to line mode (DropUnstartedReceive).
uint16_t EndVoiceReceive();

// When a reception was asked for and its CONNECT has not come (the reader
// still waits for it), gives it up: line mode, the reader's regular class,
// the receive flow control off. A later CONNECT answers another command (the
// AT+VTX of a playback) and must not start data mode, where the playback's
// end mark would never get its answer. Nothing otherwise.
void DropUnstartedReceive();

// Waits for a shielded code: returns its character, '>' after the time-out,
// '!' when the user aborted (also when the Abort came before the wait and
// until the call loop clears abortRequested) or the port has hung up.
char WaitForDLECode();
