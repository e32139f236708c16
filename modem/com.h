// The serial port to which the voice modem is attached: opening it under the
// port mutex, exclusive use, set-up into the modem link's working state,
// flow-control switching for voice data, writing, closing.
//
// Everything here runs on the control thread; the reading thread only reads
// the port (reader.h). The state (hfCom, hmtxCom, the time-outs, the lock
// file) lives in modem_state.h; every system call on the device goes through
// the table of comsys.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "modem/modem_state.h"
#include "platform/evsem.h"

// The device file for a device name of the settings: "COMn" is /dev/ttyS<n-1>,
// a name containing '/' is a path as given, any other name is /dev/<name>.
// An empty name gives "".
std::string ComDevicePath(std::string_view name);

// Takes the port mutex (waiting without limit, trying every 50 ms), copies the
// device name `Com` under settingsLock and opens the device for exclusive use
// into hfCom. Returns 0 with the port open and the mutex owned, or the errno
// of the failed open (EBUSY: another program has the device; ENOENT: no such
// device or no name at all) with the mutex released again.
uint16_t ComOpen();

// Brings the open port into the working state: time-outs 3.01 s / 5.01 s,
// raw 8N1 with CREAD, CLOCAL, RTS/CTS handshaking, no XON/XOFF, DTR on, the
// speed `Baud` (read under settingsLock). Does not come back when the device
// refuses a step: reports message 50 with the errno and the step's name
// ("read mode", "set mode", "baud", "line char") and ends the process with
// exit code 1.
void ComSetup();

// Sets both time-outs to 0.01 s and wakes a reader waiting in poll(), so that
// the reading thread comes to its halt check at once. Only the halting of the
// reading thread uses it. The time-outs are this program's own state on
// Linux, so nothing can fail here.
void ComShortenTimeouts();

// Switches automatic transmit (IXON) and receive (IXOFF) XON/XOFF flow
// control; nothing else changes. A refused request reports message 50 with
// "read mode" or "set mode"; the caller goes on.
void ComSetXonXoff(bool fTransmit, bool fReceive);

// Writes `usLength` bytes to the port, waiting at most the write time-out for
// room; a shortfall after the time-out is not noticed. Returns 0, or 1 after a
// failed write (message 5 reported with its errno).
uint16_t ComWrite(const void* pBuffer, uint16_t usLength);

// Waits until the port takes bytes, at most `ms` milliseconds. True when it
// does, and also when the port has hung up or failed or none is open (the
// next write reports that); false after the time-out. Control thread.
bool ComAwaitRoom(uint32_t ms);

// Throws away what has been written to the port and not yet sent (TCOFLUSH):
// a serial driver's transmit buffer, the bytes a pseudo-terminal's other side
// has not read. Bytes already on their way through the UART's FIFO, and what
// the modem holds, still arrive. A refusal is ignored. Control thread.
void ComDiscardOutput();

// Writes as much of `bytes` as the port takes at once, without waiting: the
// bytes taken (0 when the port holds the transfer or has no room), or -1 when
// the write failed (a system error report, as ComWrite). Where the port has
// no second, non-blocking description it waits as ComWrite does and takes
// all. Control thread.
long ComWriteNow(std::span<const uint8_t> bytes);

// True when the reading thread has left bytes of the port unread (the line
// discipline's read buffer is not empty): a modem's XOFF may wait behind
// them. False also when it cannot be told. Control thread.
bool ComInputWaiting();

// What ComAwaitRoomOr saw.
enum class ComRoom { Room, Other, Timeout };

// Waits at most `ms` milliseconds for room to write to the port (as
// ComAwaitRoom: a port that holds the transfer shows none until the modem's
// XON, or until a transmit buffer has drained to the driver's wake-up mark)
// or for another descriptor (`otherFd`, -1: none) to become readable. Other
// before Room when both are there. Control thread.
ComRoom ComAwaitRoomOr(int otherFd, uint32_t ms);

// Closes the port (if open), removes this program's UUCP lock and releases
// the port mutex, in that order. The reading thread must be halted or stopped.
void ComClose();

// True when the open port has hung up or failed: the device has gone (a USB
// adapter pulled, the simulator's pseudo-terminal closed). Looks without
// waiting and without reading, so the reading thread loses nothing. False
// while no port is open, and for a modem that is there but does not answer.
bool ComHungUp();

// ---- the pieces of ComOpen, for programs that want the device without the
// port mutex (and for tests that play such a program) ----------------------

// Opens `path` for exclusive use: UUCP lock file, open(O_RDWR | O_NOCTTY),
// flock(LOCK_EX | LOCK_NB), TIOCEXCL. Returns 0 with *pfd set and the lock
// file's path in *pLockPath ("" when no lock directory was writable), or an
// errno (EBUSY when another program holds the device in any of the three ways).
// With `pReadFd`, a second, non-blocking, close-on-exec description goes
// there (-1 when it could not be opened), made before TIOCEXCL shuts the
// device to further opens: the reading thread reads from it, and the
// transfer of sound writes through it what the port takes at once.
int ComOpenExclusive(const std::string& path, int* pfd, std::string* pLockPath,
                     int* pReadFd = nullptr);

// Undoes ComOpenExclusive: TIOCNXCL, close (both descriptions), lock file
// removed.
void ComCloseExclusive(int fd, const std::string& lockPath, int readFd = -1);

// Port mutex: takes it, waiting without limit (0), or gives up after
// `timeoutMs` (returns ETIMEDOUT); releases it. The holder listens on the
// machine-wide name, so that a waiter learns who holds it: a holder of another
// user is named once (message 15).
int ComRequestMutex(uint32_t timeoutMs = SEM_INDEFINITE_WAIT);
void ComReleaseMutex();
