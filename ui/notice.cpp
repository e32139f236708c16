// New-message notices; see notice.h. No state of its own besides the
// session-bus connection Qt keeps by name for the main thread.
#include "ui/notice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/diag.h"
#include "platform/spawn.h"

namespace {

constexpr uint16_t MSG_COMMAND_FAILED = 28;

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Waits for the command's child and reports how a failure ended.
void ReapCommand(pid_t pid, std::string command, std::string file) {
    int code = 0;
    int err = WaitProgram(pid, &code);
    if (err != 0) {
        LogMessage(MSG_COMMAND_FAILED,
                   {command.c_str(), file.c_str(), ("error " + std::to_string(err)).c_str()});
        return;
    }
    if (code == 0) return;
    // WaitProgram gives 128 + the signal for a child a signal ended; an exit
    // code above 128 from the child itself reads the same way.
    std::string how = code > 128 ? "ended by signal " + std::to_string(code - 128)
                                 : "exit code " + std::to_string(code);
    LogMessage(MSG_COMMAND_FAILED, {command.c_str(), file.c_str(), how.c_str()});
}

// The address of the user's session bus: DBUS_SESSION_BUS_ADDRESS, else the
// user bus of a systemd session; empty when there is none (no autolaunch of
// a new bus). Touches no D-Bus object, so that a program without a bus
// starts no D-Bus thread.
QString SessionBusAddress() {
    QString address = QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
    if (!address.isEmpty()) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    std::string path = runtime != nullptr ? std::string(runtime) + "/bus" : std::string();
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    return QStringLiteral("unix:path=") + QString::fromLocal8Bit(path.c_str());
}

// The session bus at `address`, connected on first use and kept under its
// name; a failed connection is tried again at the next notification.
QDBusConnection SessionBus(const QString& address) {
    static const QString kName = QStringLiteral("kesto-session");
    QDBusConnection bus(kName);
    if (bus.isConnected()) return bus;
    QDBusConnection::disconnectFromBus(kName);
    return QDBusConnection::connectToBus(address, kName);
}

} // namespace

std::vector<std::string> SplitCommandWords(std::string_view command) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && (command[i] == ' ' || command[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < command.size() && command[i] != ' ' && command[i] != '\t')
            ++i;
        if (i > start) words.emplace_back(command.substr(start, i - start));
    }
    return words;
}

std::string FindProgram(const std::string& word) {
    if (word.empty()) return {};
    if (word.find('/') != std::string::npos) return word;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + word;
        if (IsExecutableFile(candidate)) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

void RunNewMessageCommand(const std::string& command, const std::string& file,
                          const std::string& caller) {
    std::vector<std::string> words = SplitCommandWords(command);
    if (words.empty()) return;
    std::string program = FindProgram(words[0]);
    if (program.empty()) {
        LogMessage(MSG_COMMAND_FAILED,
                   {command.c_str(), file.c_str(), ("error " + std::to_string(ENOENT)).c_str()});
        return;
    }
    words.push_back(file);
    words.push_back(caller);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = SpawnProgram(&pid, program.c_str(), argv.data());
    if (err != 0) {
        LogMessage(MSG_COMMAND_FAILED,
                   {command.c_str(), file.c_str(), ("error " + std::to_string(err)).c_str()});
        return;
    }
    DebugPrint("New-message command started for %s\n", file.c_str());
    std::thread(ReapCommand, pid, command, file).detach();
}

void NotifyDesktop(const QString& summary, const QString& body) {
    const QString address = SessionBusAddress();
    if (address.isEmpty()) return;
    QDBusConnection bus = SessionBus(address);
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire
    // timeout (-1: the server's default).
    call << QStringLiteral("Kesto") << 0u << QStringLiteral("kesto") << summary << body
         << QStringList() << QVariantMap() << -1;
    bus.send(call);
}
