// New-message notices: the user's command run for each new message, and a
// desktop notification through the freedesktop notification service on the
// session bus.
//
// The command's children are started from the main thread; each is waited
// for by a detached thread of its own, which reports a failure and ends. The
// session-bus connection belongs to the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class QString;

// The words of a command setting: runs of characters other than blanks and
// tabs. The first word is the program, the rest its fixed arguments. Quotes
// mean nothing here (the profile's reader has already taken them off).
std::vector<std::string> SplitCommandWords(std::string_view command);

// The program file `word` names: itself when it holds a '/', else the first
// executable regular file of that name in the directories of PATH (an empty
// PATH entry is the working directory). Empty when none is found.
std::string FindProgram(const std::string& word);

// Runs `command` (see SplitCommandWords) with its fixed arguments followed by
// `file` and `caller` (empty while the caller is not known), without a shell,
// in the working directory and environment of kesto, with the signal state of
// spawn.h. Returns at once: a detached thread waits for the child. A command
// that cannot be started, ends with a non-zero code or is ended by a signal
// gives message 28. An empty command does nothing.
void RunNewMessageCommand(const std::string& command, const std::string& file,
                          const std::string& caller);

// Shows `summary` and `body` as a desktop notification of "Kesto" when a
// session bus is there: the one DBUS_SESSION_BUS_ADDRESS names, else
// $XDG_RUNTIME_DIR/bus. Without a bus nothing happens; no bus is started.
// The call does not wait for the answer, and a bus without a notification
// service only returns an error that is dropped. Main thread only.
void NotifyDesktop(const QString& summary, const QString& body);
