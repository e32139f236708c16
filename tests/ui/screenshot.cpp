// ui_screenshot: shows the main window on the real display (run it under
// xvfb-run), captures the screen where the window is, and checks that the
// capture is not blank: the window must really have been drawn on the screen,
// not just exist. With --save DIR it also opens the Settings and About dialogs
// and writes mainwindow.png, settings.png and about.png into DIR. With --tray
// it first waits (up to 20 s) for a system tray on the display, and then also
// captures the tray with the window's icon and its count of unplayed
// messages (tray.png with --save).
//
// The program works in a temporary directory holding a few message files and
// removes it at the end. Exit code 0 when every capture shows a window.
#include <QApplication>
#include <QDir>
#include <QDialog>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/settings.h"
#include "core/winmsg.h"
#include "engine/control.h"
#include "ui/aboutdlg.h"
#include "ui/mainwindow.h"
#include "ui/settingsdlg.h"
#include "ui/statefiles.h"
#include "voice/msgcallerid.h"
#include "voice/zvd.h"

namespace fs = std::filesystem;

namespace {

// A capture is blank when it is (nearly) one colour: a window that was drawn
// has a frame of text, buttons and list entries.
// `maxShare` is the largest part of the picture one colour may cover.
bool NotBlank(const QImage& image, const char* what, double maxShare, bool quiet = false) {
    if (image.isNull() || image.width() < 50 || image.height() < 50) {
        std::printf("%s: capture is empty (%dx%d)\n", what, image.width(), image.height());
        return false;
    }
    std::map<QRgb, long> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++colours[image.pixel(x, y)];
    long most = 0;
    for (const auto& [rgb, n] : colours)
        most = std::max(most, n);
    const long total = static_cast<long>(image.width()) * image.height();
    const double share = static_cast<double>(most) / static_cast<double>(total);
    if (!quiet)
        std::printf("%s: %dx%d, %zu colours, commonest covers %.1f%%\n", what, image.width(),
                    image.height(), colours.size(), 100.0 * share);
    return colours.size() >= 8 && share < maxShare;
}

// The screen's pixels where `w` is, as the display shows them.
QImage Capture(QWidget* w) {
    QScreen* screen = w->screen();
    QRect r = w->frameGeometry();
    return screen->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
}

// Captures `w` once it is on the screen and drawn: a busy machine may take a
// while to draw, so this retries for up to 10 s before reporting blank.
QImage CaptureDrawn(QWidget* w, const char* what, double maxShare, bool* ok) {
    *ok = QTest::qWaitForWindowExposed(w, 10000);
    QImage image;
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTest::qWait(200);
        image = Capture(w);
        if (NotBlank(image, what, maxShare, true)) break;
    }
    *ok = NotBlank(image, what, maxShare) && *ok;
    return image;
}

// A message file of 4-bit ADPCM (4800 bytes a second) with `size` bytes of
// codes, and the caller ID file beside it when `caller` is given.
void MakeMessage(const std::string& name, size_t size, int day, int hour, int minute,
                 const char* caller = nullptr) {
    {
        std::ofstream out(name, std::ios::binary);
        std::array<uint8_t, ZVD_HEADER_SIZE> header{};
        ZvdBuildHeader(4, header);
        out.write(reinterpret_cast<const char*>(header.data()), header.size());
        out << std::string(size, '\x55');
    }
    if (caller != nullptr) std::ofstream(CallerIdFileName(name)) << caller;
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 10;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, name.c_str(), times, 0);
}

// Runs a modal dialog, captures it once it is on the screen, closes it.
bool CaptureDialog(int (*run)(QWidget*), const QString& file, const char* what) {
    bool ok = false;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (d == nullptr) return;
        QImage image = CaptureDrawn(d, what, 0.99, &ok); // the About box is mostly empty face
        if (!file.isEmpty()) ok = image.save(file) && ok;
        d->done(0);
    });
    run(hwndMain);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QString saveDir;
    bool tray = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc)
            saveDir = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--tray") == 0)
            tray = true;
    }
    if (tray) {
        for (int i = 0; i < 100 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i)
            QTest::qWait(200);
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            std::printf("FAILED: no system tray on the display\n");
            return 1;
        }
    }
    if (!saveDir.isEmpty()) saveDir = QDir(saveDir).absolutePath();

    char tmpl[] = "/tmp/kesto-shot-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    const fs::path old = fs::current_path();
    fs::current_path(tmpl);
    MakeMessage("M1.ZVD", 4800 * 14 + 300, 2, 9, 12, "NUMBER=0301234567\nNAME=Hanna Virtanen\n");
    MakeMessage("M2.ZVD", 4800 * 42, 3, 18, 47, "NUMBER-REASON=P\nNAME-REASON=P\n");
    MakeMessage("M3.ZVD", 4800 * 3, 3, 18, 52);
    MakeMessage("M4.ZVD", 4800 * 26, 5, 11, 3, "NUMBER=5550143\n");
    // The first two have been played.
    {
        PlayedSet played;
        for (const char* name : {"M1.ZVD", "M2.ZVD"}) {
            struct stat st {};
            stat(name, &st);
            played.insert({name, static_cast<int64_t>(st.st_mtime)});
        }
        std::ofstream(PLAYED_FILE) << FormatPlayed(played);
    }
    {
        std::lock_guard<std::mutex> lock(modemIdLock);
        pszModemId = "2864";
    }
    {
        std::lock_guard<std::mutex> lock(settingsLock);
        Com = "COM1";
        Baud = 38400;
        Rings = 1;
    }

    bool ok = true;
    QDialog* window = CreateMainWindow();
    WinPostText(SETSTATE, "Waiting for call");
    WinPostText(SETLASTEVENT, "Call from 555 0143");
    WinPostMsg(IDLEMODE);
    if (auto* list = window->findChild<QListWidget*>("messageList"))
        list->item(1)->setSelected(true);
    QImage main = CaptureDrawn(window, "main window", 0.9, &ok);
    if (tray) {
        // The tray's corner of the screen, the icon with its count in it.
        auto* icon = window->findChild<QSystemTrayIcon*>();
        QRect at = icon != nullptr ? icon->geometry() : QRect();
        QImage picture;
        for (int attempt = 0; attempt < 50 && (at.isEmpty() || picture.isNull()); ++attempt) {
            QTest::qWait(200);
            at = icon != nullptr ? icon->geometry() : QRect();
            if (!at.isEmpty())
                picture =
                    window->screen()
                        ->grabWindow(0, at.x() - 20, at.y() - 12, at.width() + 40, at.height() + 24)
                        .toImage();
        }
        const bool shown = !picture.isNull() && NotBlank(picture, "tray", 0.95);
        ok = shown && ok;
        if (shown && !saveDir.isEmpty())
            ok = picture.scaled(picture.size() * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                     .save(saveDir + "/tray.png") &&
                 ok;
    }
    if (!saveDir.isEmpty()) {
        ok = main.save(saveDir + "/mainwindow.png") && ok;
        ok = CaptureDialog(RunSettingsDialog, saveDir + "/settings.png", "Settings") && ok;
        ok = CaptureDialog(RunAboutDialog, saveDir + "/about.png", "About") && ok;
    }
    DestroyMainWindow();
    fs::current_path(old);
    fs::remove_all(tmpl);
    std::printf("%s\n", ok ? "screen shows the windows" : "FAILED: blank or missing capture");
    return ok ? 0 : 1;
}
