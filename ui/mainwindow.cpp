// The main window and the poster that carries the engine's private messages
// to it; see mainwindow.h.
//
// State: hwndMain and the window object belong to the main thread. The only
// thing other threads touch is the poster target, g_target, under
// g_posterLock: a poster that races with DestroyMainWindow() either posts
// before the window goes (Qt then discards the event with the window) or
// finds no target and frees the text.
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEvent>
#include <QFontDatabase>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <cstdlib>
#include <mutex>
#include <new>

#include "core/diag.h"
#include "core/winmsg.h"
#include "modem/event.h"
#include "script/runscript.h"
#include "ui/msglist.h"
#include "ui/uiplace.h"
#include "ui_mainwindow.h"

QDialog* hwndMain = nullptr;

namespace {

// Private messages above this number are not ours; QEvent types end at
// QEvent::MaxUser, so the number must stay far below that anyway.
constexpr uint32_t LAST_PRIVATE_MESSAGE = RELEASEDMODE;

// The template's frame position (67, 87) in dialog units from the lower-left
// corner of the desktop.
constexpr int MAIN_X_DU = 67;
constexpr int MAIN_Y_DU = 87;

// Menu 40 and its items.
constexpr int MENU_FILE = 100;
constexpr int MENU_ABOUT = 101;
constexpr int MENU_SETTINGS = 102;

// A private window message in the main thread's queue. The event owns its
// text (malloc'ed or null) and frees it when it is deleted, whether it was
// handled or dropped with the window at shutdown.
class WinMsgEvent final : public QEvent {
  public:
    WinMsgEvent(uint32_t msg, char* text)
        : QEvent(static_cast<QEvent::Type>(QEvent::User + static_cast<int>(msg))), msg_(msg),
          text_(text) {}
    ~WinMsgEvent() override { std::free(text_); }
    WinMsgEvent(const WinMsgEvent&) = delete;
    WinMsgEvent& operator=(const WinMsgEvent&) = delete;

    uint32_t Msg() const { return msg_; }
    // The text as a QString (empty for none); releases the text.
    QString TakeText() {
        QString s = text_ != nullptr ? QString::fromLocal8Bit(text_) : QString();
        std::free(text_);
        text_ = nullptr;
        return s;
    }

  private:
    uint32_t msg_;
    char* text_;
};

class MainWindow final : public QDialog {
  public:
    MainWindow();

    // The window is dismissed neither by Enter/OK nor by Escape/Cancel:
    // only DestroyMainWindow() removes it.
    void accept() override {}
    void reject() override {}

  protected:
    void customEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void FillMessageList();
    void Play();
    void Delete();
    void Abort();
    void Release();

    Ui::MainWindow ui_;
};

std::mutex g_posterLock;
MainWindow* g_target = nullptr; // guarded by g_posterLock

// The window poster (see core/winmsg.h): any thread.
void PostToMainWindow(uint32_t msg, char* text) {
    if (msg > LAST_PRIVATE_MESSAGE) {
        std::free(text);
        return;
    }
    std::lock_guard<std::mutex> lock(g_posterLock);
    WinMsgEvent* event = g_target != nullptr ? new (std::nothrow) WinMsgEvent(msg, text) : nullptr;
    if (event == nullptr) {
        std::free(text);
        return;
    }
    QCoreApplication::postEvent(g_target, event);
}

// The file name an entry carries, NUL-terminated as the requests want it.
QByteArray EntryFileName(const QListWidgetItem* item) {
    return item->data(Qt::UserRole).toByteArray();
}

// A request that finds the event queue full is refused (message 16): the
// window never waits for the engine.
void PostFileRequest(uint32_t code, const QByteArray& name) {
    PostEvent(code, name.constData(), static_cast<uint32_t>(name.size()) + 1, PostMode::Refuse);
}

MainWindow::MainWindow() {
    ui_.setupUi(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(KestoIcon());

    // Menu 40: one pull-down, File.
    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("menuBar"));
    bar->setNativeMenuBar(false); // keep it in the window as the design shows it
    QMenu* file = bar->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("menuFile"));
    file->setProperty("dlgId", MENU_FILE);
    QAction* settings = file->addAction(tr("&Settings..."));
    settings->setObjectName(QStringLiteral("actionSettings"));
    settings->setProperty("dlgId", MENU_SETTINGS);
    file->addSeparator();
    QAction* about = file->addAction(tr("&Product information"));
    about->setObjectName(QStringLiteral("actionProductInformation"));
    about->setProperty("dlgId", MENU_ABOUT);
    ui_.frameLayout->setMenuBar(bar);
    connect(settings, &QAction::triggered, this, [this] { RunSettingsDialog(this); });
    connect(about, &QAction::triggered, this, [this] { RunAboutDialog(this); });

    // A fixed-pitch font keeps the length column of the list aligned.
    ui_.messageList->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    connect(ui_.playButton, &QPushButton::clicked, this, [this] { Play(); });
    connect(ui_.deleteButton, &QPushButton::clicked, this, [this] { Delete(); });
    connect(ui_.abortButton, &QPushButton::clicked, this, [this] { Abort(); });
    connect(ui_.releaseButton, &QPushButton::clicked, this, [this] { Release(); });

    FillMessageList();
}

// Refills the list from the working directory with redrawing off, so that the
// list is drawn once. The old entries go with their file names.
void MainWindow::FillMessageList() {
    QListWidget* list = ui_.messageList;
    list->setUpdatesEnabled(false);
    list->setSortingEnabled(false); // the scan comes sorted: no search per insert
    list->clear();
    for (const MessageEntry& e : ScanMessageFiles(".")) {
        auto* item = new QListWidgetItem(
            QString::fromLatin1(e.text.data(), static_cast<qsizetype>(e.text.size())));
        item->setData(Qt::UserRole,
                      QByteArray(e.name.data(), static_cast<qsizetype>(e.name.size())));
        list->addItem(item);
    }
    list->setSortingEnabled(true);
    list->setUpdatesEnabled(true);
}

// One EV_PLAY per selected entry, top down; the list is left as it is.
void MainWindow::Play() {
    QListWidget* list = ui_.messageList;
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        if (item->isSelected()) PostFileRequest(EV_PLAY, EntryFileName(item));
    }
}

// Removes the selected entries, top down, posting EV_DELETE for each; the
// engine deletes the files later. Redrawing is off until all are gone.
void MainWindow::Delete() {
    QListWidget* list = ui_.messageList;
    list->setUpdatesEnabled(false);
    for (int row = 0; row < list->count();) {
        QListWidgetItem* item = list->item(row);
        if (!item->isSelected()) {
            ++row;
            continue;
        }
        PostFileRequest(EV_DELETE, EntryFileName(item));
        delete list->takeItem(row);
    }
    list->setUpdatesEnabled(true);
}

void MainWindow::Abort() {
    DebugPrint("Abort pressed\n");
    abortRequested = 1;
    ui_.abortButton->setEnabled(false);
    PostEvent(EV_ABORT, nullptr, 0, PostMode::Always);
    HaltScript(); // a script that never waits would not notice the flag
}

// The buttons change only when the engine answers with RELEASEDMODE.
void MainWindow::Release() {
    PostEvent(EV_RELEASECOM, nullptr, 0, PostMode::Refuse);
}

// The window stays; it goes when the engine has finished (THREADSDOWN). The
// close gets into the queue however full it is.
void MainWindow::closeEvent(QCloseEvent* event) {
    DebugPrint("Close pressed\n");
    PostEvent(EV_CLOSE, nullptr, 0, PostMode::Always);
    HaltScript(); // after the post: a script about to start sees the close
    event->ignore();
}

void MainWindow::customEvent(QEvent* event) {
    auto* m = dynamic_cast<WinMsgEvent*>(event);
    if (m == nullptr) {
        QDialog::customEvent(event);
        return;
    }
    switch (m->Msg()) {
    case THREADSUP:
        DebugPrint("Got THREADSUP\n");
        break;
    case THREADSDOWN:
        DebugPrint("Got THREADSDOWN\n");
        QCoreApplication::exit(0);
        break;
    case SETSTATE:
        ui_.stateLine->setText(m->TakeText());
        break;
    case SETLASTEVENT:
        ui_.lastEventLine->setText(m->TakeText());
        break;
    case IDLEMODE:
        ui_.abortButton->setEnabled(false);
        ui_.releaseButton->setEnabled(true);
        ui_.playButton->setEnabled(true);
        ui_.deleteButton->setEnabled(true);
        break;
    case BUSYMODE:
        ui_.abortButton->setEnabled(true);
        ui_.releaseButton->setEnabled(false);
        break;
    case UPDLIST:
        DebugPrint("Got UPDLIST\n");
        FillMessageList();
        break;
    case RELEASEDMODE:
        ui_.releaseButton->setEnabled(false);
        ui_.playButton->setEnabled(false);
        ui_.deleteButton->setEnabled(false);
        break;
    default: // not one of ours: ignored (the event frees any text)
        break;
    }
}

} // namespace

QDialog* CreateMainWindow() {
    if (hwndMain != nullptr) return hwndMain;
    QApplication::setWindowIcon(KestoIcon());
    auto* window = new MainWindow;
    window->adjustSize();
    PlaceFromLowerLeft(window, DesktopLowerLeft(), MAIN_X_DU, MAIN_Y_DU);
    window->show();
    hwndMain = window;
    {
        std::lock_guard<std::mutex> lock(g_posterLock);
        g_target = window;
    }
    SetWindowPoster(PostToMainWindow);
    return hwndMain;
}

void DestroyMainWindow() {
    SetWindowPoster(nullptr);
    {
        std::lock_guard<std::mutex> lock(g_posterLock);
        g_target = nullptr;
    }
    delete hwndMain; // also discards the events still queued for it
    hwndMain = nullptr;
}
