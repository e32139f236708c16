// Names shared between processes. The design's named queues and semaphores
// become Linux abstract-namespace AF_UNIX sockets whose name is the original
// object name itself behind a leading NUL byte: they vanish with their
// owner, leave no file behind, and a second owner's bind() fails with
// EADDRINUSE.
//
// No state; every call works on the descriptors it is given.
#pragma once

#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

inline constexpr std::string_view NAME_TRCMON_QUEUE = "\\queues\\trcmon";
inline constexpr std::string_view NAME_KESTO_QUEUE = "\\QUEUES\\KESTO";
inline constexpr std::string_view NAME_COM_MUTEX = "\\SEM32\\KESTO\\COM";
inline constexpr std::string_view NAME_STARTP_QUEUE = "\\queues\\kesto\\startp";

// Fills `addr` with the abstract address of `name`; returns the length to
// pass to bind()/connect().
socklen_t NamedAddress(std::string_view name, sockaddr_un* addr);

// Creates a close-on-exec socket of `type` and binds it to `name`.
// Returns the descriptor, or -1 with errno set (EADDRINUSE: the name is taken).
int NamedBind(std::string_view name, int type);

// Creates a close-on-exec socket of `type` and connects it to `name`.
// Returns the descriptor, or -1 with errno set (ECONNREFUSED: nobody owns it).
int NamedConnect(std::string_view name, int type);
