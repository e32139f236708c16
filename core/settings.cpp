// The settings store; see settings.h.
//
// Process-wide settings, empty or zero until LoadSettings() (main thread,
// before any other thread exists):
//   Com, Baud, Rings   guarded by settingsLock (Settings dialog vs. control thread)
//   LastFileID         control thread while it runs; main thread at exit
//   Warnings           written by the load only
// The profile is opened for each operation and closed at its end.
#include "core/settings.h"

#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <cstdlib>

#include "core/diag.h"

std::string Com;
uint32_t Baud = 0;
uint32_t Rings = 0;
uint32_t LastFileID = 0;
bool Warnings = false;
std::mutex settingsLock;

namespace {

// Reading a value went through fixed buffers: 128 bytes for the device name,
// 10 for numbers and flags, so at most 127 or 9 characters are taken.
constexpr int COM_CHARS = 127;
constexpr int NUMBER_CHARS = 9;

QString ReadText(QSettings& ini, const char* key, const QString& dflt, int maxChars) {
    QVariant v = ini.value(key, dflt);
    QString text;
    // QSettings turns a value with commas into a list; join it back.
    if (v.typeId() == QMetaType::QStringList)
        text = v.toStringList().join(QStringLiteral(", "));
    else
        text = v.toString();
    return text.left(maxChars);
}

// Decimal conversion as atol() does it: leading blanks and a sign allowed,
// stopping at the first other character; no digits give 0. The result is
// taken modulo 2^32, as the signed number was stored in an unsigned setting.
uint32_t ReadNumber(QSettings& ini, const char* key, uint32_t dflt) {
    QString dfltText = QString::number(static_cast<int32_t>(dflt));
    QByteArray text = ReadText(ini, key, dfltText, NUMBER_CHARS).toLatin1();
    return static_cast<uint32_t>(std::strtol(text.constData(), nullptr, 10));
}

bool ReadFlag(QSettings& ini, const char* key) {
    QString text = ReadText(ini, key, QStringLiteral("N"), NUMBER_CHARS);
    return text.startsWith(QLatin1Char('Y'));
}

QString NumberText(uint32_t v) {
    return QString::number(static_cast<int32_t>(v));
}

// The profile can be written when the file is writable or, if it does not
// exist yet, when its directory is; QSettings reports the rest through status().
bool ProfileWritable() {
    QFileInfo fi(QString::fromLatin1(PROFILE_NAME));
    if (fi.exists()) return fi.isFile() && fi.isWritable();
    return QFileInfo(fi.absolutePath()).isWritable();
}

bool ProfileReadable() {
    QFileInfo fi(QString::fromLatin1(PROFILE_NAME));
    return !fi.exists() || (fi.isFile() && fi.isReadable());
}

} // namespace

void LoadSettings() {
    if (!ProfileReadable()) {
        LogMessage(26);
        return;
    }
    QSettings ini(QString::fromLatin1(PROFILE_NAME), QSettings::IniFormat);
    if (ini.status() == QSettings::AccessError) {
        LogMessage(26);
        return;
    }
    ini.beginGroup(QString::fromLatin1(PROFILE_APP));
    std::string com = ReadText(ini, "Com", QStringLiteral("COM1"), COM_CHARS).toStdString();
    uint32_t baud = ReadNumber(ini, "Baud", 38400);
    uint32_t rings = ReadNumber(ini, "Rings", 1);
    {
        std::lock_guard lock(settingsLock);
        Com = std::move(com);
        Baud = baud;
        Rings = rings;
    }
    LastFileID = ReadNumber(ini, "LastFileID", 0);
    Warnings = ReadFlag(ini, "Warnings");
    // "Debug" is written by SaveSettings() but never read: debug mode comes
    // from the command line alone.
}

void SaveSettings() {
    if (!ProfileWritable()) {
        LogMessage(26);
        return;
    }
    QSettings ini(QString::fromLatin1(PROFILE_NAME), QSettings::IniFormat);
    DebugPrint("Writing settings to ini file\n");
    ini.beginGroup(QString::fromLatin1(PROFILE_APP));
    {
        std::lock_guard lock(settingsLock);
        ini.setValue("Com", QString::fromStdString(Com));
        ini.setValue("Baud", NumberText(Baud));
        ini.setValue("Rings", NumberText(Rings));
    }
    ini.setValue("Debug", DebugMode.load() ? "Y" : "N");
    ini.setValue("Warnings", Warnings ? "Y" : "N");
    ini.endGroup();
    ini.sync();
    if (ini.status() == QSettings::AccessError) LogMessage(26);
}

void SaveState() {
    if (!ProfileWritable()) {
        LogMessage(26);
        return;
    }
    QSettings ini(QString::fromLatin1(PROFILE_NAME), QSettings::IniFormat);
    DebugPrint("Writing state to ini file\n");
    ini.beginGroup(QString::fromLatin1(PROFILE_APP));
    ini.setValue("LastFileID", NumberText(LastFileID));
    ini.endGroup();
    ini.sync();
    if (ini.status() == QSettings::AccessError) LogMessage(26);
}

void ResetSettingsForTests() {
    std::lock_guard lock(settingsLock);
    Com.clear();
    Baud = 0;
    Rings = 0;
    LastFileID = 0;
    Warnings = false;
}
