// Helpers of the modem link tests: a pseudo-terminal whose master side plays
// the modem, a port opened and set up on its slave side, a running reading
// thread, the log file, child processes.
//
// Tests run on one thread (the test thread plays the control thread); every
// test leaves the modem link closed and the reader ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/events.h"

// A pseudo-terminal: `master` is the modem's side, `path` the device name for
// the settings (the slave, kept open as `slave` for tcgetattr checks).
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void CloseMaster();
    // Writes all of `bytes` to the modem side.
    void Send(const std::string& bytes) const;
    // What the host sent, as far as it arrives within `ms`.
    std::string Receive(int ms) const;
};

// Sets the settings Com and Baud (under settingsLock).
void SetPort(const std::string& com, uint32_t baud = 38400);

// ComOpen + ComSetup on `pty` at `baud`; asserts success.
void OpenPort(const Pty& pty, uint32_t baud = 38400);

// Starts the reading thread and waits for its first halt. Then sets
// `mode` and resumes it.
void StartReaderIn(uint16_t mode);
// Halts, stops and waits for the end of the reading thread; closes the port.
void StopReaderAndClose();

// Waits until `pred` holds, at most `ms`; returns its last value.
bool WaitUntil(const std::function<bool()>& pred, int ms = 5000);

// Writes `bytes` to the modem side and waits until the reader has handled
// them all (ulReaderBytes). Returns false after 5 s.
bool FeedReader(const Pty& pty, const std::string& bytes);

// Events taken by TakeAllEvents() (tests/support/events.h): as many data
// bytes as the event's length says.
using TakenEvent = Event;

// The log file of the working directory ("" when missing); removes it.
std::string ReadLog();
void RemoveLog();

// Runs `body` in a child process, with its standard error going to the file
// `stderrPath` when not empty. Returns the child's wait status.
int RunInChild(const std::function<int()>& body, const std::string& stderrPath = "");

// CPU time of the whole process, user + system.
std::chrono::microseconds ProcessCpu();

// The working directory of the test run.
const std::string& TestDir();
