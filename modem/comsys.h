// The serial layer's system calls, all behind one table of function pointers.
//
// Every call that the port code makes on the serial device goes through
// `comSys`, so that a test can make the Nth call of one kind fail with an
// errno of its choice (ComFailCall), count calls (ComCallCount), or put in a
// function of its own. The default entries call the C library.
//
// The table may be changed only while no thread uses the port. The fault
// counters are atomics and may be armed and read from any thread.
#pragma once

#include <cstdint>
#include <poll.h>
#include <sys/types.h>
#include <termios.h>

enum ComCall : unsigned {
    COMSYS_OPEN,
    COMSYS_CLOSE,
    COMSYS_READ,
    COMSYS_WRITE,
    COMSYS_POLL,
    COMSYS_IOCTL,
    COMSYS_TCGETATTR,
    COMSYS_TCSETATTR,
    COMSYS_FLOCK,
    COMSYS_FCNTL,
    COMSYS_COUNT
};

struct ComSyscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int (*poll)(struct pollfd* fds, nfds_t nfds, int timeoutMs);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*tcgetattr)(int fd, struct termios* t);
    int (*tcsetattr)(int fd, int when, const struct termios* t);
    int (*flock)(int fd, int operation);
    int (*fcntl)(int fd, int cmd, int arg);
};

extern ComSyscalls comSys;

// Puts the C library's functions (with fault counting) back into every entry
// and disarms every fault.
void ComSyscallsReset();

// Makes the `nth` call of kind `call` from now on (1 = the next one) fail once
// with -1 and `err` in errno, without calling the system.
void ComFailCall(ComCall call, uint32_t nth, int err);

// Calls of kind `call` made through the default entries since the start of
// the process (failed ones included).
uint32_t ComCallCount(ComCall call);
