// Process-wide state of the modem link: the serial port, the port mutex, the
// reading thread's mode and semaphores, and the record file the reading thread
// writes voice data into.
//
// Every field names the thread or lock that owns it. Three threads meet here:
//   - the control thread opens, sets up, writes and closes the port, owns the
//     port mutex, halts, resumes and stops the reading thread;
//   - the reading thread is the only reader of the port;
//   - the script functions (on the control thread) own the record file.
// The halt handshake (hevHaltReader / hevReaderHalted / hevResumeReader) is
// what orders the control thread's changes of the port against the reader:
// the port is opened, closed and re-set-up only while the reader is halted.
// Values that both threads touch outside the handshake are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/evsem.h"

// ---- serial port -----------------------------------------------------------

// The open port, -1 while closed. Written by the control thread (ComOpen,
// ComClose) only while the reader is halted; read by the reading thread and
// by the script function that lends the port to another program. The
// descriptor is inheritable on purpose: programs started by scripts get it.
extern std::atomic<int> hfCom;

// The reading thread's own open file description of the port, -1 while
// closed: non-blocking and close-on-exec. The reader empties the driver's
// buffer with it, 64 bytes per read, and polls only when a read finds
// nothing, while hfCom stays blocking for the programs that inherit it (the
// blocking flag belongs to the description, which a child shares). The
// control thread writes sound through it what the port takes at once
// (ComWriteNow). Opened and closed with hfCom, by the control thread, while
// the reader is halted. When it could not be opened the reader polls and
// reads hfCom, and sound is written through hfCom.
extern std::atomic<int> hfComRead;

// The port mutex "\SEM32\KESTO\COM": the descriptor of the abstract-namespace
// socket bound to that name and listening while this process owns the port,
// -1 otherwise.
// Control thread only.
extern int hmtxCom;

// The two time-outs of the port, in hundredths of a second minus one, as the
// modem link has always counted them: 300 (3.01 s) and 500 (5.01 s) after
// set-up, 0 (0.01 s) while the reading thread is being halted. On Linux the
// device has no such setting: the read time-out is the reader's poll()
// time-out (the set-up's 5.01 s none at all, since a halt wakes the reader,
// see ComWakeFd) and the write time-out bounds how long ComWrite waits for
// room in the output buffer. Written by the control thread, read by both.
extern std::atomic<uint16_t> usReadTimeout;
extern std::atomic<uint16_t> usWriteTimeout;

inline constexpr uint16_t COM_WRITE_TIMEOUT = 300; // 3.01 s
inline constexpr uint16_t COM_READ_TIMEOUT = 500;  // 5.01 s
inline constexpr uint16_t COM_SHORT_TIMEOUT = 0;   // 0.01 s

// Milliseconds of a time-out in hundredths minus one.
inline constexpr int ComTimeoutMs(uint16_t hundredthsMinusOne) {
    return (static_cast<int>(hundredthsMinusOne) + 1) * 10;
}

// An eventfd that wakes a reader blocked in poll() when the time-outs are
// shortened, so that "a read in progress returns at once" holds on Linux,
// where changing a number cannot cut short a poll() already waiting.
// Created once on first use, close-on-exec, never closed.
int ComWakeFd();

// The UUCP lock file this process made for the open port ("" when none).
// Control thread only.
extern std::string comLockPath;

// ---- reading thread --------------------------------------------------------

inline constexpr uint16_t READER_LINE = 1;         // lines and shielded codes
inline constexpr uint16_t READER_STOP = 2;         // end before the next read
inline constexpr uint16_t READER_AWAITCONNECT = 3; // lines; "CONNECT" starts voice data
inline constexpr uint16_t READER_DATA = 4;         // voice data, doubled DLEs, codes
inline constexpr uint16_t READER_AWAITVCON = 5;    // lines; "VCON" returns to READER_LINE

// The reader's mode, 0 until the control thread first resumes it. The control
// thread writes it while the reader is halted (READER_LINE), while the reader
// assembles lines (READER_AWAITCONNECT, before the receive command is sent)
// and to stop it (READER_STOP); the reader makes every other change itself.
extern std::atomic<uint16_t> usReaderMode;

// The halt handshake, created by the control thread (CreateReaderSemaphores):
extern EventSem hevHaltReader;   // posted by whoever wants the reader halted
extern EventSem hevReaderHalted; // posted by the reader when it has halted
extern EventSem hevResumeReader; // posted to let a halted reader go on (or end)

// The reading thread's kernel thread id (for setpriority/sched_setscheduler),
// 0 before it runs. Written by the reading thread as its first act, before
// its first halt is acknowledged; read by the control thread.
extern std::atomic<pid_t> tidReader;

// Bytes the reading thread has taken from the port and handled, counted after
// each read. Statistics for debug lines, tests and benchmarks; written by the
// reading thread only.
extern std::atomic<uint64_t> ulReaderBytes;

// True while a V.253 modem is driven: the reader drops the touch-tone marks
// with which such a modem frames a tone's digit (wire.h, ToneMarks in
// dceparser.h), and the digit's repeats within one tone. Written by the control thread at each
// modem initialisation, read by the reading thread.
extern std::atomic<bool> fDropToneMarks;

// ---- record file (owned by the voice files; declared here because the
// reading thread is their only other user) -----------------------------------

// The file that receives voice data during a recording, -1 when there is
// none. (The design's "0 for none" cannot be kept on Linux, where descriptor 0
// is standard input.) Set and cleared by the script functions on the control
// thread through SwapRecordFile (reader.h), which hands the reader's unwritten
// data to the file they belong to; the reading thread reads it for every data
// byte.
extern std::atomic<int> hfRecord;

// Name of the record file; control thread (voice files) only.
inline constexpr size_t CCHMAXPATH = 260;
extern char szRecordFileName[CCHMAXPATH];

// ---- test hooks ------------------------------------------------------------

// Name of the port mutex; NAME_COM_MUTEX unless a test renamed it so that
// tests running side by side on one machine keep off each other.
// Control thread (and tests before they start any thread).
extern std::string comMutexName;

// The directories tried for the UUCP lock file, in order; "/run/lock" and
// "/var/lock" unless a test set its own. Same owner as comMutexName.
extern std::vector<std::string> comLockDirs;
