// The settings and their profile KESTO.INI.
//
// The values live in process-wide variables named after their profile keys
// (section [KESTO] of the INI file in the working directory). Load runs on the
// main thread before any other thread exists; afterwards:
//   - Com, Baud, Rings and Modem are written by the Settings dialog (main
//     thread) and read by the control thread, both while holding settingsLock;
//   - LastFileID belongs to the control thread while it runs, and is read at
//     exit after it has ended;
//   - Warnings and NewMessageCommand are read-only after load.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

extern std::string Com; // serial device name; guarded by settingsLock
extern uint32_t Baud;   // bit/s; guarded by settingsLock
extern uint32_t Rings;  // rings before the modem answers; guarded by settingsLock
// The modem family KESTO drives (key Modem: "ZyXEL", "V253" or "Auto").
// A profile without the key means ZyXEL, as before the key existed; a
// profile KESTO creates gets "Auto", decided from the modem's own answers at
// each initialisation. Guarded by settingsLock.
enum class ModemFamily : uint8_t { ZyXEL, V253, Auto };
extern ModemFamily Modem;
extern uint32_t LastFileID; // number of the last message file created
extern bool Warnings;       // only shown at start-up in debug mode
// The program (and its fixed arguments) run for each new message; empty for
// none. Read from the profile, never written to it.
extern std::string NewMessageCommand;
extern std::mutex settingsLock;

inline constexpr const char* PROFILE_NAME = "KESTO.INI";
inline constexpr const char* PROFILE_APP = "KESTO";

// Reads the profile into the settings. A profile that cannot be read gives
// message 26 and leaves the settings as they were (empty at start); one that
// is not INI text (binary data) gives message 27, and the lines it holds are
// read.
void LoadSettings();
// The saves change only the values of the keys they write and keep every
// other byte of the profile; they replace it atomically, keeping its mode.
// Message 26 when it cannot be read or written, 27 (and nothing written) when
// it is not INI text.
// Writes Com, Baud, Rings, Debug and Warnings, and Modem when the profile
// has the key, when it is not ZyXEL, or when the profile is new.
void SaveSettings();
// Writes LastFileID (and Modem into a profile it creates).
void SaveState();

// The profile value of a family and back: "ZyXEL", "V253", "Auto". The
// reading takes any case and "V.253"; anything else is nothing.
const char* ModemFamilyText(ModemFamily family);
std::optional<ModemFamily> ModemFamilyFromText(std::string_view text);

// Test hook: restores the values every setting has before the load.
void ResetSettingsForTests();
// Test hook: `hook` runs in each save once the new profile is written and
// synced under its temporary name, before it replaces the old one.
void SetProfileWriteHookForTests(void (*hook)());
