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
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/settings.h"
#include "core/winmsg.h"
#include "modem/event.h"
#include "script/runscript.h"
#include "ui/aboutdlg.h"
#include "ui/computerplay.h"
#include "ui/msglist.h"
#include "ui/notice.h"
#include "ui/settingsdlg.h"
#include "ui/statefiles.h"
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

// An entry's data under these roles: true while its message is unplayed; the
// length in seconds (-1 unknown); the caller as a person reads it.
constexpr int UNPLAYED_ROLE = Qt::UserRole + 1;
constexpr int SECONDS_ROLE = Qt::UserRole + 2;
constexpr int CALLER_ROLE = Qt::UserRole + 3;

// The list entry's text ("YYYY-MM-DD hh:mm nnnn") holds the length in the
// list's rough units; the entry shows, in its place, a mark for an unplayed
// message, the date and time, the length in seconds and the caller.
constexpr int ENTRY_DATE_TIME_CHARS = 16;

// The line shown for an entry, kept as its accessible text. Sorting and the
// entry's own text stay with the list text.
QString EntryDisplay(const QListWidgetItem* item) {
    const QString text = item->text();
    const bool unplayed = item->data(UNPLAYED_ROLE).toBool();
    const int seconds = item->data(SECONDS_ROLE).isValid() ? item->data(SECONDS_ROLE).toInt() : -1;
    const QString caller = item->data(CALLER_ROLE).toString();
    QString line = unplayed ? QStringLiteral("\u25CF ") : QStringLiteral("  ");
    line += text.left(ENTRY_DATE_TIME_CHARS);
    line += seconds >= 0 ? QStringLiteral(" %1 s").arg(seconds, 5) : QStringLiteral("     ? s");
    if (!caller.isEmpty()) line += QStringLiteral("  ") + caller;
    return line;
}

class EntryDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QVariant line = index.data(Qt::AccessibleTextRole);
        if (line.isValid()) option->text = line.toString();
    }
};

// "m:ss" for a position or length in milliseconds.
QString MinutesSeconds(int64_t ms) {
    const int64_t s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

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
    void NoticeNewMessages(const std::vector<MessageEntry>& entries);
    void ShowUnplayed(QListWidgetItem* item, bool unplayed);
    void UpdateUnplayedCount();
    bool MarkPlayed(QListWidgetItem* item);
    void MarkDone(bool marked);
    void Play();
    void Listen(const std::vector<QListWidgetItem*>& items);
    void ShowListening(const ComputerPlayer::Progress& p);
    void Delete();
    void Abort();
    void Release();

    Ui::MainWindow ui_;
    // The message files of the last scan and whether there was one: a name
    // not among them in a later scan is a new message.
    std::vector<MessageEntry> scanned_;
    bool scannedOnce_ = false;
    PlayedSet played_;
    size_t unplayed_ = 0;
    StatusText status_;
    QSystemTrayIcon* tray_ = nullptr; // only where the desktop has a tray
    // Playing on this computer: Listen, Stop, the position and its line.
    ComputerPlayer* player_ = nullptr;
    QPushButton* listenButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QSlider* position_ = nullptr;
    QLabel* listenLine_ = nullptr;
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
    ui_.messageList->setItemDelegate(new EntryDelegate(ui_.messageList));

    // Below the template's client: playing on this computer's sound output.
    auto* listenBar = new QWidget(this);
    listenBar->setObjectName(QStringLiteral("listenBar"));
    auto* row = new QHBoxLayout(listenBar);
    row->setContentsMargins(12, 0, 12, 8);
    listenButton_ = new QPushButton(tr("&Listen"), listenBar);
    listenButton_->setObjectName(QStringLiteral("listenButton"));
    listenButton_->setToolTip(tr("Play the selected messages on this computer"));
    listenButton_->setAutoDefault(false);
    stopButton_ = new QPushButton(tr("&Stop"), listenBar);
    stopButton_->setObjectName(QStringLiteral("stopButton"));
    stopButton_->setAutoDefault(false);
    stopButton_->setEnabled(false);
    position_ = new QSlider(Qt::Horizontal, listenBar);
    position_->setObjectName(QStringLiteral("positionSlider"));
    position_->setAccessibleName(tr("Position"));
    position_->setFocusPolicy(Qt::StrongFocus);
    position_->setSingleStep(1000);
    position_->setPageStep(5000);
    position_->setEnabled(false);
    listenLine_ = new QLabel(listenBar);
    listenLine_->setObjectName(QStringLiteral("listenLine"));
    listenLine_->setTextFormat(Qt::PlainText);
    listenLine_->setMinimumWidth(260);
    row->addWidget(listenButton_);
    row->addWidget(stopButton_);
    row->addWidget(position_, 1);
    row->addWidget(listenLine_);
    ui_.frameLayout->addWidget(listenBar);
    player_ =
        new ComputerPlayer([this](const ComputerPlayer::Progress& p) { ShowListening(p); },
                           [this](const QString& problem) { listenLine_->setText(problem); }, this);
    connect(listenButton_, &QPushButton::clicked, this, [this] {
        std::vector<QListWidgetItem*> items;
        for (int r = 0; r < ui_.messageList->count(); ++r)
            if (ui_.messageList->item(r)->isSelected()) items.push_back(ui_.messageList->item(r));
        Listen(items);
    });
    connect(stopButton_, &QPushButton::clicked, this, [this] { player_->Stop(); });
    connect(position_, &QSlider::actionTriggered, this,
            [this] { player_->Seek(position_->sliderPosition()); });
    connect(ui_.messageList, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { Listen({item}); });

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(KestoIcon(), this);
        connect(tray_, &QSystemTrayIcon::activated, this, [this] {
            showNormal();
            raise();
            activateWindow();
        });
        tray_->show();
    }

    played_ = LoadPlayed();
    FillMessageList();
}

// Refills the list from the working directory with redrawing off, so that the
// list is drawn once. The old entries go with their file names. Files that
// were not there at the last fill are new messages and get their notices.
void MainWindow::FillMessageList() {
    std::vector<MessageEntry> entries = ScanMessageFiles(".");
    QListWidget* list = ui_.messageList;
    list->setUpdatesEnabled(false);
    list->setSortingEnabled(false); // the scan comes sorted: no search per insert
    list->clear();
    for (const MessageEntry& e : entries) {
        auto* item = new QListWidgetItem(
            QString::fromLatin1(e.text.data(), static_cast<qsizetype>(e.text.size())));
        item->setData(Qt::UserRole,
                      QByteArray(e.name.data(), static_cast<qsizetype>(e.name.size())));
        item->setData(SECONDS_ROLE, e.seconds);
        if (!e.caller.empty()) item->setData(CALLER_ROLE, QString::fromLocal8Bit(e.caller.c_str()));
        ShowUnplayed(item, !played_.contains(KeyOf(e)));
        list->addItem(item);
    }
    list->setSortingEnabled(true);
    list->setUpdatesEnabled(true);
    if (scannedOnce_) NoticeNewMessages(entries);
    scanned_ = std::move(entries);
    scannedOnce_ = true;
    UpdateUnplayedCount();
}

// One run of the user's command and one desktop notification for each entry
// whose name the last scan did not hold, oldest first.
void MainWindow::NoticeNewMessages(const std::vector<MessageEntry>& entries) {
    std::set<std::string> known;
    for (const MessageEntry& e : scanned_)
        known.insert(e.name);
    for (const MessageEntry& e : entries) {
        if (known.contains(e.name)) continue;
        // An empty caller argument holds its place while the caller is not known.
        RunNewMessageCommand(NewMessageCommand, e.name, e.caller);
        QString body = QString::fromLocal8Bit(e.name.c_str()) + QStringLiteral(", ") +
                       QString::fromLatin1(e.text.c_str());
        if (!e.caller.empty())
            body += QStringLiteral(", ") + QString::fromLocal8Bit(e.caller.c_str());
        NotifyDesktop(tr("New message"), body);
    }
}

// Unplayed entries are shown in bold.
void MainWindow::ShowUnplayed(QListWidgetItem* item, bool unplayed) {
    item->setData(UNPLAYED_ROLE, unplayed);
    QFont font = ui_.messageList->font();
    font.setBold(unplayed);
    item->setFont(font);
    item->setToolTip(unplayed ? tr("Not played yet") : QString());
    item->setData(Qt::AccessibleTextRole, EntryDisplay(item));
}

// The count of unplayed entries, on the tray icon (its tool tip and a figure
// drawn over the icon) and in the status file.
void MainWindow::UpdateUnplayedCount() {
    QListWidget* list = ui_.messageList;
    size_t unplayed = 0;
    for (int row = 0; row < list->count(); ++row)
        if (list->item(row)->data(UNPLAYED_ROLE).toBool()) ++unplayed;
    unplayed_ = unplayed;
    setProperty("unplayedCount", static_cast<qulonglong>(unplayed));
    if (tray_ != nullptr) {
        tray_->setToolTip(tr("Kesto: %n unplayed message(s)", nullptr, static_cast<int>(unplayed)));
        QPixmap pixmap = KestoIcon().pixmap(64, 64);
        if (unplayed > 0) {
            QPainter p(&pixmap);
            QFont font = p.font();
            font.setBold(true);
            font.setPixelSize(34);
            p.setFont(font);
            QRect badge(24, 24, 40, 40);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(200, 30, 30));
            p.drawEllipse(badge);
            p.setPen(Qt::white);
            p.drawText(badge, Qt::AlignCenter,
                       unplayed > 9 ? QStringLiteral("9+") : QString::number(unplayed));
        }
        tray_->setIcon(QIcon(pixmap));
    }
    status_.messages = static_cast<size_t>(list->count());
    status_.unplayed = unplayed;
    SaveStatus(status_);
}

// Marks the entry's message as played from now on. True when it was not.
bool MainWindow::MarkPlayed(QListWidgetItem* item) {
    const std::string name = EntryFileName(item).toStdString();
    bool marked = false;
    for (const MessageEntry& e : scanned_) {
        if (e.name != name || played_.contains(KeyOf(e))) continue;
        played_.insert(KeyOf(e));
        marked = true;
    }
    ShowUnplayed(item, false);
    return marked;
}

// Keeps the played marks in the played file when any changed.
void MainWindow::MarkDone(bool marked) {
    if (!marked) return;
    if (!SavePlayed(played_, scanned_)) DebugPrint("Could not write %s\n", PLAYED_FILE);
    UpdateUnplayedCount();
}

// One EV_PLAY per selected entry, top down; the entries count as played from
// now on (kept in the played file).
void MainWindow::Play() {
    QListWidget* list = ui_.messageList;
    bool marked = false;
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        if (!item->isSelected()) continue;
        PostFileRequest(EV_PLAY, EntryFileName(item));
        marked |= MarkPlayed(item);
    }
    MarkDone(marked);
}

// Plays the entries' messages on this computer, in the order given; those
// that start count as played. Without a sound output the line says so and
// nothing counts as played.
void MainWindow::Listen(const std::vector<QListWidgetItem*>& items) {
    std::vector<std::string> names;
    for (QListWidgetItem* item : items)
        names.push_back(EntryFileName(item).toStdString());
    listenLine_->clear();
    if (!player_->Play(names)) return;
    bool marked = false;
    for (QListWidgetItem* item : items)
        marked |= MarkPlayed(item);
    MarkDone(marked);
}

// The position of the message playing on this computer, or nothing.
void MainWindow::ShowListening(const ComputerPlayer::Progress& p) {
    const bool playing = !p.name.empty();
    stopButton_->setEnabled(playing);
    position_->setEnabled(playing);
    if (!playing) {
        position_->setValue(0);
        if (listenLine_->property("playing").toBool()) listenLine_->clear();
        listenLine_->setProperty("playing", false);
        return;
    }
    listenLine_->setProperty("playing", true);
    position_->setRange(0, static_cast<int>(p.lenMs));
    if (!position_->isSliderDown()) position_->setValue(static_cast<int>(p.posMs));
    listenLine_->setText(QStringLiteral("%1  %2 / %3")
                             .arg(QString::fromLocal8Bit(p.name.c_str()), MinutesSeconds(p.posMs),
                                  MinutesSeconds(p.lenMs)));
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
    UpdateUnplayedCount();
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
        // A script that sets the same text in a loop must not cost a file
        // write each time.
        if (status_.state != ui_.stateLine->text().toStdString()) {
            status_.state = ui_.stateLine->text().toStdString();
            SaveStatus(status_);
        }
        break;
    case SETLASTEVENT:
        ui_.lastEventLine->setText(m->TakeText());
        if (status_.lastEvent != ui_.lastEventLine->text().toStdString()) {
            status_.lastEvent = ui_.lastEventLine->text().toStdString();
            SaveStatus(status_);
        }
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
