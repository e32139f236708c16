// Start-up and shutdown of kesto; see startup.h.
//
// Everything here runs on the main thread. The QApplication stands for the
// anchor block and message queue of the original design; the main window's
// title "Kesto" is the program's entry in the desktop's task list.
#include "app/startup.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <csignal>
#include <initializer_list>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "core/diag.h"
#include "core/settings.h"
#include "core/version.h"
#include "engine/control.h"
#include "engine/listener.h"
#include "ui/mainwindow.h"

namespace {

// SIGHUP, SIGINT, SIGQUIT and SIGTERM close the window as its close button
// would, so that the engine resets the modem and the program ends in order.
// All four are blocked in every thread (the threads inherit the mask from the
// main thread) and read from a signalfd by the main thread: the REXX
// interpreter installs handlers of its own for some of them, which must never
// run (on a thread without an interpreter they crash the program).
int BlockTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Qt's message handler before ours; every message but the remark below goes
// there. Set once in KestoMain before any thread exists, read by Qt on any
// thread afterwards.
QtMessageHandler g_qtHandler = nullptr;

// Without XDG_RUNTIME_DIR (a root shell, su, a service) Qt remarks at start-up
// that it uses a directory of its own under /tmp. That concerns nobody who runs
// kesto, so exactly this remark is dropped.
void DropSessionRemarks(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (type == QtWarningMsg &&
        msg.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (g_qtHandler != nullptr) g_qtHandler(type, context, msg);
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
    // Before any thread exists, Qt's included, so that all inherit the mask.
    int sigFd = BlockTerminationSignals();
    g_qtHandler = qInstallMessageHandler(DropSessionRemarks);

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

    QSocketNotifier* signalNotifier = nullptr;
    if (sigFd >= 0) {
        signalNotifier = new QSocketNotifier(sigFd, QSocketNotifier::Read);
        QObject::connect(signalNotifier, &QSocketNotifier::activated, [window, sigFd] {
            signalfd_siginfo info;
            while (read(sigFd, &info, sizeof info) > 0) {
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
    delete signalNotifier;
    if (sigFd >= 0) close(sigFd);
    DestroyMainWindow();
    if (control.joinable()) control.join();
    SaveState();
    return 0;
}
