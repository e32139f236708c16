// The About box (template 200): product title, version and the modem's
// identification. Runs modally on the main thread; it reads pszModemId under
// modemIdLock, which the control thread sets at each modem initialisation.
#include <QCursor>
#include <QDialog>
#include <QPushButton>

#include <mutex>
#include <string>

#include "core/version.h"
#include "engine/control.h"
#include "ui/aboutdlg.h"
#include "ui/mainwindow.h"
#include "ui/uiplace.h"
#include "ui_aboutdlg.h"

namespace {

constexpr int ABOUT_OK = 50; // the Ok button's id, which becomes the result
// Frame position (78, 119) in dialog units from the mouse pointer.
constexpr int ABOUT_X_DU = 78;
constexpr int ABOUT_Y_DU = 119;

class AboutDialog final : public QDialog {
  public:
    explicit AboutDialog(QWidget* owner) : QDialog(owner) {
        ui_.setupUi(this);
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        setFixedSize(size());
        setWindowIcon(KestoIcon());
        ui_.iconLabel->setPixmap(KestoIcon().pixmap(32, 32));
        ui_.versionText->setText(QString::fromLatin1(KESTO_VERSION));
        std::string id;
        {
            std::lock_guard<std::mutex> lock(modemIdLock);
            id = pszModemId;
            // The family the engine found or was told to drive, beside the
            // identification (not for a profile that names ZyXEL or nothing).
            if (!pszModemFamily.empty()) id += " (" + pszModemFamily + ")";
        }
        ui_.modemIdText->setText(
            QString::fromLocal8Bit(id.data(), static_cast<qsizetype>(id.size())));
        // Escape and the window's Close give 0 through reject().
        connect(ui_.okButton, &QPushButton::clicked, this, [this] { done(ABOUT_OK); });
    }

  private:
    Ui::AboutDialog ui_;
};

} // namespace

int RunAboutDialog(QWidget* owner) {
    AboutDialog dialog(owner);
    PlaceFromLowerLeft(&dialog, QCursor::pos(), ABOUT_X_DU, ABOUT_Y_DU);
    return dialog.exec();
}
