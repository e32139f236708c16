// The program's version text, shown by the About box and written to the
// debug output at start-up. A constant; any thread.
#pragma once

inline constexpr const char* KESTO_VERSION = "v0.5c (29 May 1993)";
