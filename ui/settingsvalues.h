// How the Settings dialog turns its entry fields into setting values. Pure
// functions, any thread.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

// The device name kept from the Com device field: its first 9 characters, in
// the local encoding; an empty field stays empty.
std::string SettingsDeviceText(const QString& field);

// The speed from the Baud rate field: its first 9 characters read as a
// decimal number (leading blanks and a sign allowed, stopping at the first
// other character); no digits give 0.
uint32_t SettingsSpeedValue(const QString& field);
