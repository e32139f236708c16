// Start-up and shutdown of kesto; see startup.h.
//
// Everything here runs on the main thread. The QApplication stands for the
// anchor block and message queue of the original design; the main window's
// title "Kesto" is the program's entry in the desktop's task list.
#include "core/startup.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "core/diag.h"
#include "core/listener.h"
#include "core/settings.h"
#include "engine/control.h"
#include "ui/mainwindow.h"

namespace {

// SIGINT and SIGTERM close the window as its close button would, so that the
// engine resets the modem and the program ends in order. The handler only
// writes to a pipe; the main thread reads it.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    char c = 1;
    ssize_t ignored = write(g_signalPipe[1], &c, 1);
    (void)ignored;
}

void InstallSignalHandlers() {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    for (const std::string& arg : args) {
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
        char letter = arg[1];
        if (letter == 'd')
            cl.debug = true;
        else if (cl.debug)
            cl.unknownLetters += letter;
    }
    return cl;
}

int KestoMain(int argc, char** argv) {
    // 1. The application object; Qt takes its own options (-platform ...) out
    //    of the command line here.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kesto"));
    QApplication::setQuitOnLastWindowClosed(false);

    // 2. A device or socket that goes away must show up as an error code at
    //    the call that touched it, not as a signal that ends the program.
    std::signal(SIGPIPE, SIG_IGN);

    // 3. Settings.
    LoadSettings();

    // 4. Command line.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    CommandLine cl = ParseCommandLine(args);
    if (cl.debug) DebugMode.store(1);

    // 6. Debug output.
    if (DebugMode.load()) {
        OpenDebugViewer();
        DebugPrint("\nKesto\nVer %s\n", KESTO_VERSION);
        DebugPrint("Debugmode=ON\n");
        DebugListHandles();
        for (char letter : cl.unknownLetters)
            DebugPrint("Unkown switch '%c'\n", letter);
    }
    // 7.
    if (Warnings) DebugPrint("Warnings=ON\n");

    // 8.-10. The main window with its menu; its list is filled as it is made.
    QDialog* window = CreateMainWindow();

    InstallSignalHandlers();
    QSocketNotifier* signals = nullptr;
    if (g_signalPipe[0] >= 0) {
        signals = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signals, &QSocketNotifier::activated, [window] {
            char buf[16];
            while (read(g_signalPipe[0], buf, sizeof buf) > 0) {
            }
            window->close(); // posts EV_CLOSE; the window stays until THREADSDOWN
        });
    }

    // 11. The request listener; it ends with the process.
    std::thread(RequestListenerThread).detach();

    // 12. The control thread. It posts THREADSDOWN as its very last act, so
    //     the join after the loop returns at once.
    std::thread control(ControlThread);

    // 14. The message loop, until THREADSDOWN.
    int rc = QApplication::exec();
    (void)rc;

    // 15.-19.
    delete signals;
    DestroyMainWindow();
    if (control.joinable()) control.join();
    SaveState();
    return 0;
}
