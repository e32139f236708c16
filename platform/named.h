// Names shared between processes, as AF_UNIX sockets.
//
// The objects that carry a user's data (the request queue, the debug viewer's
// queue) are socket files in a private per-user directory,
// $XDG_RUNTIME_DIR/kesto, or /tmp/kesto-<uid> without XDG_RUNTIME_DIR: mode
// 0700, owned by the user, so that only the user and root reach them. The
// port mutex guards a device that all users share: it is a machine-wide
// abstract name (a leading NUL byte), which vanishes with its owner and leaves
// no file behind.
//
// No state; every call works on the descriptors it is given and reads the
// environment at the time of the call. Every socket made here is
// close-on-exec.
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

// In the private directory.
inline constexpr std::string_view NAME_TRCMON_QUEUE = "trcmon";
inline constexpr std::string_view NAME_KESTO_QUEUE = "QUEUES.KESTO";
// Machine-wide.
inline constexpr std::string_view NAME_COM_MUTEX = "\\SEM32\\KESTO\\COM";

// ---- machine-wide (abstract) names

// Fills `addr` with the abstract address of `name`; returns the length to
// pass to bind()/connect().
socklen_t NamedAddress(std::string_view name, sockaddr_un* addr);

// Creates a socket of `type` and binds it to `name`.
// Returns the descriptor, or -1 with errno set (EADDRINUSE: the name is taken).
int NamedBind(std::string_view name, int type);

// Creates a socket of `type` and connects it to `name`.
// Returns the descriptor, or -1 with errno set (ECONNREFUSED: nobody owns it).
int NamedConnect(std::string_view name, int type);

// ---- names in the private directory

enum class NamedOutcome {
    Done,       // *fd is the socket
    DirRefused, // the private directory exists but is not this user's own,
                // or others may enter it: nothing was bound or connected
    Failed,     // errno says why (EADDRINUSE: a live owner has the name;
                // ENOENT or ECONNREFUSED on connect: nobody owns it)
};

// The private directory's path: $XDG_RUNTIME_DIR/kesto when that variable
// holds an absolute path, else /tmp/kesto-<effective uid>.
std::string PrivateDirPath();

// Creates the private directory when it is missing (mode 0700), creates a
// socket of `type` and binds it to `name` there. A socket file whose owner has
// gone (a connect() to it is refused) is removed first; a live owner gives
// Failed with EADDRINUSE.
NamedOutcome PrivateBind(std::string_view name, int type, int* fd);

// Creates a socket of `type` and connects it to `name` in the private
// directory, which is never created here. root also accepts a directory of
// another user found through XDG_RUNTIME_DIR (to reach that user's kesto), but
// never one that others may enter.
NamedOutcome PrivateConnect(std::string_view name, int type, int* fd);
