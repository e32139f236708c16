// The reading thread: the only reader of the serial port. It turns what the
// modem sends into response lines (EV_DCERESP), shielded codes (EV_DLECODE)
// and, during a voice reception, voice data written to the record file.
//
// The control thread starts, halts, resumes and stops it; the mode and the
// semaphores of the handshake are in modem_state.h. The bytes are parsed by
// a DceParser (dceparser.h) of the reader's own. The record buffer is shared:
// the control thread hands it from one record file to the next
// (SwapRecordFile), under a lock in reader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modem/modem_state.h"

// Reads of at most this many bytes; voice data written to the record file in
// blocks of this many bytes. (Lines: READER_LINE_SIZE in dceparser.h.)
inline constexpr uint32_t READER_READ_SIZE = 64;
// While voice data come in, reads take up to this many bytes: what gathers
// in one of the reader's gathering waits (200 ms: 1600 bytes at 8000 B/s,
// some more with the doubled DLEs) in one read rather than in dozens of 64.
inline constexpr uint32_t READER_DATA_READ_SIZE = 2048;
inline constexpr uint32_t READER_RECORD_SIZE = 1000;

// How long the halting party waits for the reader's acknowledgement (a design
// wait: it goes through DesignMs()).
inline constexpr uint32_t READER_HALT_TIMEOUT = 30000;

// The thread body. Halts at its first turn (hevHaltReader is created posted)
// and reads only between a resume and the next halt. After a hang-up or a
// failed read it waits (until halted, or one read time-out) instead of
// reading again at once, so that a vanished device costs no CPU.
void ReadingThread();

// Puts the handshake into its starting state: hevHaltReader posted,
// hevReaderHalted and hevResumeReader reset, usReaderMode 0. The control
// thread calls it when it starts, before StartReader(). Not while a reader runs.
void CreateReaderSemaphores();

// Starts ReadingThread. Returns 0, or 1 when the thread could not be created
// (or a reading thread still runs). The caller then waits for its first
// acknowledgement: hevReaderHalted.Wait(SEM_INDEFINITE_WAIT). tidReader is
// valid from that acknowledgement on.
uint16_t StartReader();

// The halting procedure: reset hevResumeReader and hevReaderHalted, post
// hevHaltReader, shorten the time-outs, wake a reader that waits for space in
// the event queue (it drops that event), wait for the acknowledgement at most
// DesignMs(30000) ms.
// Returns true when the reader acknowledged (or was halted already), false
// after the time-out or when no reading thread runs. Callers
// go on either way; the reader halts at its next halt check.
bool HaltReader();

// Lets a halted reader go on: posts hevResumeReader. The control thread sets
// usReaderMode first where the design says so (READER_LINE after an open).
void ResumeReader();

// Sets usReaderMode to READER_STOP and posts hevResumeReader: a halted reader
// ends without another read, a reader waiting for queue space drops its
// event and ends. Does not wait.
void StopReader();

// Waits at most `ms` for the reading thread to end; true when it has ended
// (or none was started).
bool WaitReaderEnded(uint32_t ms);

// Puts the reading thread into the time-critical class for a voice reception
// (SCHED_FIFO at its lowest priority; a refusal, e.g. without the privilege,
// is ignored). The reader itself returns to the regular class at DLE ETX.
void SetReaderTimeCritical();

// Puts the reading thread back into the regular class after a reception that
// the modem refused (no DLE ETX will come for the reader to do it itself).
void SetReaderRegular();

// Makes `fd` the record file (hfRecord; -1: none), `name` its name for
// reports, and returns the record file before it, which the caller closes or
// keeps. The voice data the reader still holds are written to that earlier
// file first: a reception cut short keeps every byte received up to the
// change, and no byte of it reaches a later file. Control thread; also while
// a reception runs (later data then go to `fd`, or are dropped).
//
// A write to the record file that fails (a full disk, say) loses its bytes
// and is reported with message 3 in the log at once, once per file; the
// recording goes on, and the text waits for TakeRecordFailures.
int SwapRecordFile(int fd, const char* name = "");

// Writes `n` bytes to the record file, after any data the reader still holds
// (the header of a recording); nothing without a record file. A failure is
// reported as for the data. Control thread.
void WriteRecordHeader(const void* p, size_t n);

// The texts of message 3 (without the line end) reported since the last
// call, oldest first, for the window. Control thread.
std::vector<std::string> TakeRecordFailures();
