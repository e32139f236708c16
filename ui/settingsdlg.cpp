// The Settings dialog (template 300): serial device, port speed, ring count
// and modem family. Runs modally on the main thread; it keeps no state between
// runs and writes Com, Baud, Rings and Modem only while holding settingsLock,
// the lock under
// which the control thread reads them when it next opens the port.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/settings.h"
#include "ui/settingsdlg.h"
#include "ui/mainwindow.h"
#include "ui/uiplace.h"
#include "ui_settingsdlg.h"

namespace {

constexpr int COM_ENTRY_LIMIT = 12; // characters in the device field
constexpr int BAUD_ENTRY_LIMIT = 8; // characters in the speed field
constexpr int RINGS_MIN = 1;
constexpr int RINGS_MAX = 99;
// Frame position (42, 48) in dialog units from the desktop's lower-left.
constexpr int SETTINGS_X_DU = 42;
constexpr int SETTINGS_Y_DU = 48;

class SettingsDialog final : public QDialog {
  public:
    explicit SettingsDialog(QWidget* owner);

  private:
    // Copies the four fields into the settings (OK and Save).
    void StoreValues();

    Ui::SettingsDialog ui_;
};

SettingsDialog::SettingsDialog(QWidget* owner) : QDialog(owner) {
    ui_.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    setWindowIcon(KestoIcon());

    ui_.comCombo->lineEdit()->setMaxLength(COM_ENTRY_LIMIT);
    ui_.comCombo->addItems({"COM1", "COM2", "COM3", "COM4"});
    ui_.baudCombo->lineEdit()->setMaxLength(BAUD_ENTRY_LIMIT);
    ui_.baudCombo->addItems({"9600", "19200", "38400", "57600", "76800"});
    ui_.ringsSpin->setRange(RINGS_MIN, RINGS_MAX);
    // In the order of ModemFamily; "Auto" finds the family at each start.
    ui_.modemCombo->addItems({"ZyXEL", "V.253", "Auto"});
    {
        std::lock_guard<std::mutex> lock(settingsLock);
        ui_.comCombo->setEditText(
            QString::fromLocal8Bit(Com.data(), static_cast<qsizetype>(Com.size())));
        ui_.baudCombo->setEditText(QString::number(Baud));
        // A ring count outside 1..99 from a hand-edited profile shows clamped.
        ui_.ringsSpin->setValue(
            static_cast<int>(Rings > static_cast<uint32_t>(RINGS_MAX) ? RINGS_MAX : Rings));
        ui_.modemCombo->setCurrentIndex(static_cast<int>(Modem));
    }

    connect(ui_.okButton, &QPushButton::clicked, this, [this] {
        StoreValues();
        done(1);
    });
    connect(ui_.saveButton, &QPushButton::clicked, this, [this] {
        StoreValues();
        done(1);
        SaveSettings();
    });
    connect(ui_.cancelButton, &QPushButton::clicked, this, [this] { done(0); });
}

void SettingsDialog::StoreValues() {
    std::string device = SettingsDeviceText(ui_.comCombo->currentText());
    uint32_t speed = SettingsSpeedValue(ui_.baudCombo->currentText());
    ui_.ringsSpin->interpretText(); // takes over typed text when it is valid
    auto rings = static_cast<uint32_t>(ui_.ringsSpin->value());
    auto family = static_cast<ModemFamily>(ui_.modemCombo->currentIndex());
    std::lock_guard<std::mutex> lock(settingsLock);
    Com = std::move(device);
    Baud = speed;
    Rings = rings;
    Modem = family;
}

} // namespace

std::string SettingsDeviceText(const QString& field) {
    constexpr qsizetype DEVICE_CHARS = 9; // the device name kept from the field
    qsizetype n = field.size() < DEVICE_CHARS ? field.size() : DEVICE_CHARS;
    if (n > 0 && n < field.size() && field.at(n - 1).isHighSurrogate()) --n; // whole characters
    return field.left(n).toLocal8Bit().toStdString();
}

uint32_t SettingsSpeedValue(const QString& field) {
    // Read like the original's atol() of the first 9 characters: leading
    // blanks and a sign allowed, conversion stops at the first other
    // character, no digits give 0. The 8-character entry limit keeps it in
    // range; a typed minus sign wraps like the original's unsigned store.
    std::string text = field.left(9).toLatin1().toStdString();
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE) value = value < 0 ? LONG_MIN : LONG_MAX;
    return static_cast<uint32_t>(value);
}

int RunSettingsDialog(QWidget* owner) {
    SettingsDialog dialog(owner);
    PlaceFromLowerLeft(&dialog, DesktopLowerLeft(), SETTINGS_X_DU, SETTINGS_Y_DU);
    return dialog.exec();
}
