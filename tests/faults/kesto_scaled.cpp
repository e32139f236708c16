// kesto with the design's long waits scaled, for the fault rows that would
// otherwise sit them out (a port tried again every 30 s, a mute modem's 60 s
// waits). KESTO_TIME_PERCENT (default 10) sets how long a design wait lasts,
// in percent of its nominal time. A test program only: the shipped kesto has
// no time switch and no hook.
//
// Test hook: the window's buttons pressed from outside (a test cannot reach
// the window of a program it runs). While the program runs, a file
// kesto.press in the working directory (written whole elsewhere, then renamed
// there) names a button: "play NAME" selects the list entry of the message
// file NAME alone and presses Play, "abort" presses Abort. The hook's thread
// takes the file away; the press happens on the main thread, as a user's
// click, and its outcome goes to kesto.pressed (renamed there whole):
// "pressed", "disabled" (the button could not be pressed then) or "no entry".
// A press must not be asked for once the program is closing.
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/startup.h"
#include "platform/ptime.h"

namespace {

void Answer(const std::string& text) {
    {
        std::ofstream out("kesto.pressed.new", std::ios::trunc);
        out << text << '\n';
    }
    std::rename("kesto.pressed.new", "kesto.pressed");
}

// On the main thread: does what `request` asks.
void Press(const std::string& request) {
    std::istringstream in(request);
    std::string what, name;
    in >> what >> name;
    const char* buttonName = what == "play" ? "playButton" : "abortButton";
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* button = top->findChild<QPushButton*>(buttonName);
        if (button == nullptr) continue;
        if (what == "play") {
            auto* list = top->findChild<QListWidget*>("messageList");
            bool found = false;
            list->clearSelection();
            for (int row = 0; row < list->count(); ++row) {
                QListWidgetItem* item = list->item(row);
                if (item->data(Qt::UserRole).toByteArray() == QByteArray(name.c_str())) {
                    item->setSelected(true);
                    found = true;
                }
            }
            if (!found) return Answer("no entry");
        }
        if (!button->isEnabled()) return Answer("disabled");
        button->click();
        return Answer("pressed");
    }
    Answer("no window");
}

// The hook's thread: looks for a request 50 times a second.
void WatchRequests() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (QCoreApplication::instance() == nullptr || access("kesto.press", F_OK) != 0) continue;
        std::string request;
        {
            std::ifstream in("kesto.press");
            std::getline(in, request);
        }
        unlink("kesto.press");
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [request] { Press(request); }, Qt::QueuedConnection);
    }
}

} // namespace

int main(int argc, char** argv) {
    const char* percent = std::getenv("KESTO_TIME_PERCENT");
    const long p = percent != nullptr ? std::strtol(percent, nullptr, 10) : 10;
    SetDesignTimeScaleForTests(static_cast<uint32_t>(p > 0 && p <= 100 ? p * 1000 : 10000));
    // The hook's thread takes no signal: the program's own handling of
    // signals (set up later on the main thread) must get every one.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(WatchRequests).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return KestoMain(argc, argv);
}
