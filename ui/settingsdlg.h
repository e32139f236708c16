// The Settings dialog of the File menu (serial device, port speed, rings),
// and how it turns its entry fields into setting values.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

class QWidget;

// Runs the dialog modally on the main thread with `owner` (usually hwndMain)
// as owner. Returns 1 after OK or Save, 0 after Cancel, Escape or Close.
int RunSettingsDialog(QWidget* owner);

// The conversions below are pure functions, any thread.

// The device name kept from the Com device field: its first 9 characters, in
// the local encoding; an empty field stays empty.
std::string SettingsDeviceText(const QString& field);

// The speed from the Baud rate field: its first 9 characters read as a
// decimal number (leading blanks and a sign allowed, stopping at the first
// other character); no digits give 0.
uint32_t SettingsSpeedValue(const QString& field);
