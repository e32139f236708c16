// The control bytes of the modem link: the shielding of voice data and codes
// (DLE), the end of voice data (DLE ETX), software flow control (XON/XOFF)
// and the ends of response lines. Constants only.
#pragma once

#include <cstdint>

namespace wire {

// Shields what follows it: DLE DLE is one data byte 0x10, DLE ETX ends the
// voice data, DLE and any other byte is a shielded code (a touch tone, say).
inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t ETX = 0x03;
// DLE CAN from the host during voice transmission: the modem throws away what
// it has buffered and goes on.
inline constexpr uint8_t CAN = 0x18;
// DLE ! from the host during voice reception: V.253's receive abort, which
// ends the reception (the modem then sends DLE ETX).
inline constexpr uint8_t RX_ABORT = '!';
// What the host sends after the sound was cut short (its unsent bytes thrown
// away, or a write ended) just before the end mark. Whether the modem got the
// first DLE of a doubled one alone is then not known: if it did, DLE NUL is a
// code that modems ignore; if not, NUL is one byte of sound. Either way
// the DLE ETX that follows ends the sound. (vgetty sends the same byte there.)
inline constexpr uint8_t CUT_FILL = 0x00;

// Software flow control (DC1 and DC3). The modem paces the host with them
// during playback, and some modems send an XON at the end of voice data.
inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;

// The touch-tone marks of V.253 modems, shielded codes around a tone's
// digit: DLE / when the tone starts (during reception), DLE ~ when it ends.
// V.253 names the end "~" (0x7E); Intel's V.92 chipsets send DEL (0x7F)
// there, and Silicon Labs' table gives "~" with the value 0x7F.
inline constexpr uint8_t TONE_START = '/';
inline constexpr uint8_t TONE_END = '~';
inline constexpr uint8_t TONE_END_DEL = 0x7F;

// A response line ends with LF; CR comes before it and means nothing.
inline constexpr uint8_t CR = 0x0D;
inline constexpr uint8_t LF = 0x0A;

} // namespace wire
