// The serial port: device names, exclusive use (UUCP lock, flock), the port
// mutex, the set-up and its refusals, flow control switching, the time-outs,
// writes and their failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/settings.h"
#include "modem/com.h"
#include "modem/com_speed.h"
#include "tests/support/files.h"
#include "modem/comsys.h"
#include "modem/exchange.h"
#include "modem_test_util.h"
#include "platform/named.h"

namespace {

// Exercises the serial port code from opening to writing, with pseudo-terminals standing in for
// the modem. A test names the device with SetPort or OpenPort, drives the Com functions, then
// checks the result from outside: terminal flags read on the slave, bytes arriving at the master,
// lock files, and messages in the log. The port, mutex, time-outs and lock directories are globals
// shared by the tests, so the fixture starts each one with fresh system call hooks and no log, and
// closes the port afterwards. Rivals for the device, and set-ups expected to end the process, run
// in forked children.
class Com : public ::testing::Test {
  protected:
    void SetUp() override {
        ComSyscallsReset();
        RemoveLog();
    }
    // Runs even when an ASSERT left the test early, so a port or mutex still held cannot block the
    // next test. Many tests have already called ComClose by then, so it has to accept a port that
    // is closed.
    void TearDown() override {
        ComClose();
        ComSyscallsReset();
    }
};

// The name is built from the resolved device path, so a symbolic link and its target share one
// lock. Only the last component counts: "/dev/pts/7" gives "LCK..7" in the lock directory of the
// test run. The device must exist, because realpath fails otherwise.
std::string LockFileOf(const std::string& devicePath) {
    char resolved[PATH_MAX];
    EXPECT_NE(realpath(devicePath.c_str(), resolved), nullptr);
    std::string dev = resolved;
    return TestDir() + "/lock/LCK.." + dev.substr(dev.rfind('/') + 1);
}

// Replaces whatever the file held, byte for byte; an empty text leaves an empty file.
void WriteLockFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Finds out by taking the name itself and giving it straight back, so the mutex is briefly held
// here. A bind that fails for whatever reason counts as not free.
bool MutexFree() {
    int fd = NamedBind(comMutexName, SOCK_STREAM);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The pid is right-aligned in ten columns and followed by a newline: pid 1 becomes nine spaces,
// "1" and "\n". Even a ten-digit pid needs just 12 bytes with its NUL, so it fits the buffer.
std::string HdbPid(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// A pid that surely belongs to no process: a child that has been reaped.
pid_t DeadPid() {
    // The child leaves through _exit so that it runs no exit handlers inherited from the test
    // program. Until waitpid has reaped it, its pid would still exist as a zombie and look alive.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

} // namespace

// ---- device names ----

TEST(ComDeviceName, Mapping) {
    struct Case {
        const char* name;
        const char* path;
    };
    // COMn counts from 1 and ttyS from 0, so COM12 is ttyS11, and the case of the letters does not
    // matter. Without a number of at least 1 after it, "COM" is no special name and just gets
    // "/dev/" in front. A name containing a slash is used as it is, and the empty name stays
    // empty.
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"},       {"COM4", "/dev/ttyS3"},      {"com2", "/dev/ttyS1"},
        {"COM12", "/dev/ttyS11"},     {"ttyUSB0", "/dev/ttyUSB0"}, {"ttyACM0", "/dev/ttyACM0"},
        {"/dev/pts/7", "/dev/pts/7"}, {"./modem", "./modem"},      {"COM", "/dev/COM"},
        {"COM0", "/dev/COM0"},        {"COMx", "/dev/COMx"},       {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComDevicePath(c.name), c.path) << c.name;
}

// ---- exclusive use and the port mutex ----

TEST_F(Com, OpenHoldsMutexAndLockUntilClose) {
    Pty pty;
    OpenPort(pty);
    EXPECT_GE(hfCom.load(), 0);
    EXPECT_GE(hmtxCom, 0);
    EXPECT_FALSE(MutexFree());
    std::string lock = LockFileOf(pty.path);
    EXPECT_EQ(ReadFile(lock), HdbPid(getpid()));
    // Inherited by programs that scripts start.
    EXPECT_EQ(fcntl(hfCom.load(), F_GETFD) & FD_CLOEXEC, 0);
    // Blocking again after the open.
    EXPECT_EQ(fcntl(hfCom.load(), F_GETFL) & O_NONBLOCK, 0);
    // The reader's own description: non-blocking, not inherited.
    ASSERT_GE(hfComRead.load(), 0);
    // The flags here differ from those of hfCom just above. O_NONBLOCK belongs to the open file
    // description, so a mere dup of hfCom could not be non-blocking while hfCom blocks.
    EXPECT_NE(fcntl(hfComRead.load(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(hfComRead.load(), F_GETFD) & FD_CLOEXEC, 0);
    // Closing has to undo all of it: both descriptors, the mutex and the lock file.
    ComClose();
    EXPECT_EQ(hfCom.load(), -1);
    EXPECT_EQ(hfComRead.load(), -1);
    EXPECT_EQ(hmtxCom, -1);
    EXPECT_TRUE(MutexFree());
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
}

TEST_F(Com, SecondOpenFailsWhileKestoHasTheDevice) {
    // Another program opening the device the same way fails with the sharing
    // error: through the UUCP lock, and through flock() alone where no lock
    // directory is writable. Both hold for root, whom TIOCEXCL does not bind.
    Pty pty;
    OpenPort(pty);
    struct Case {
        const char* name;
        std::vector<std::string> lockDirs;
    };
    const Case cases[] = {
        {"UUCP lock", comLockDirs},
        {"flock only", {TestDir() + "/no-such-dir"}},
    };
    for (const Case& c : cases) {
        // The body's result becomes the exit status, which holds 8 bits; error numbers such as
        // EBUSY fit.
        int status = RunInChild([&] {
            // Changes the child's copy alone. In the second case the child looks in a directory
            // that does not exist, never sees the parent's lock file, and can be refused only by
            // flock().
            comLockDirs = c.lockDirs;
            int fd = -1;
            std::string lock;
            return ComOpenExclusive(pty.path, &fd, &lock);
        });
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), EBUSY) << c.name;
    }
    ComClose();
    // Free for the other program afterwards.
    int status = RunInChild([&] {
        int fd = -1;
        std::string lock;
        return ComOpenExclusive(pty.path, &fd, &lock);
    });
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Com, OpenFailsWhileAnotherProgramHasTheDevice) {
    // The holder: a child process that holds the device (by a live UUCP lock,
    // by flock() alone, or both, as ComOpenExclusive does), or only a lock
    // file of a live process. ComOpen returns EBUSY and leaves the mutex free.
    Pty pty;
    std::string lock = LockFileOf(pty.path);
    enum Holder { EXCLUSIVE, FLOCK_ONLY, LIVE_LOCK_FILE };
    struct Case {
        const char* name;
        Holder holder;
    };
    const Case cases[] = {
        {"held the way KESTO holds it", EXCLUSIVE},
        {"flock only", FLOCK_ONLY},
        {"live foreign UUCP lock (pid 1)", LIVE_LOCK_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two pipes keep parent and child in step: on `ready` the child reports that it holds the
        // device, on `stop` the parent tells it to let go.
        int ready[2], stop[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(stop), 0);
        pid_t child = -1;
        if (c.holder == LIVE_LOCK_FILE) {
            // Pid 1 is always running and is not this process, so the lock counts as live and
            // foreign without a child having to hold anything.
            WriteLockFile(lock, HdbPid(1));
        } else {
            child = fork();
            if (child == 0) {
                int fd = -1;
                std::string lockPath;
                if (c.holder == EXCLUSIVE) {
                    if (ComOpenExclusive(pty.path, &fd, &lockPath) != 0) _exit(1);
                } else {
                    fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
                    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
                }
                char b = 1;
                // Sent only once the device is held. Without this byte ComOpen could run first and
                // succeed.
                if (write(ready[1], &b, 1) != 1) _exit(1);
                if (read(stop[0], &b, 1) < 0) _exit(1);
                // With flock() alone no lock file was made and lockPath is still empty.
                ComCloseExclusive(fd, lockPath);
                // The child must not return into the loop, or it would go on running the test as a
                // second copy.
                _exit(0);
            }
            char b;
            ASSERT_EQ(read(ready[0], &b, 1), 1);
        }
        SetPort(pty.path);
        EXPECT_EQ(ComOpen(), EBUSY);
        // A refused open must leave nothing half done: no descriptor, and the mutex, which other
        // programs may be waiting for, given back.
        EXPECT_EQ(hfCom.load(), -1);
        EXPECT_EQ(hmtxCom, -1);
        EXPECT_TRUE(MutexFree());
        if (c.holder == LIVE_LOCK_FILE) {
            EXPECT_EQ(ReadFile(lock), HdbPid(1)); // a live lock is not touched
            unlink(lock.c_str());
        } else {
            char b = 1;
            ASSERT_EQ(write(stop[1], &b, 1), 1);
            int status = 0;
            // Once the child has been reaped its descriptors are closed and its flock is gone, so
            // the open below cannot meet a holder that is still ending.
            waitpid(child, &status, 0);
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        for (int fd : {ready[0], ready[1], stop[0], stop[1]})
            close(fd);
        // Once the holder is gone the open succeeds.
        EXPECT_EQ(ComOpen(), 0);
        ComClose();
    }
}

TEST_F(Com, StaleOrBrokenLockIsReplaced) {
    Pty pty;
    std::string lock = LockFileOf(pty.path);
    // The three kinds of lock that nobody stands behind: a pid that has ended, text that is no
    // pid, and an empty file. Each must give way to a lock with this process's own pid.
    const std::string contents[] = {HdbPid(DeadPid()), "garbage\n", ""};
    for (const std::string& text : contents) {
        WriteLockFile(lock, text);
        SetPort(pty.path);
        ASSERT_EQ(ComOpen(), 0) << text;
        EXPECT_EQ(ReadFile(lock), HdbPid(getpid()));
        ComClose();
        EXPECT_NE(access(lock.c_str(), F_OK), 0);
    }
}

TEST_F(Com, NoLockDirectoryWritableGoesOnWithout) {
    Pty pty;
    // The fixture does not restore comLockDirs, so the test puts it back itself; later tests look
    // for their lock file in the usual directory.
    auto saved = comLockDirs;
    comLockDirs = {TestDir() + "/no-such-dir"};
    SetPort(pty.path);
    EXPECT_EQ(ComOpen(), 0);
    EXPECT_TRUE(comLockPath.empty());
    ComClose();
    comLockDirs = saved;
}

TEST_F(Com, OpenOfMissingDeviceFailsAndFreesMutex) {
    const char* names[] = {"", "/dev/no-such-modem", "COM200"};
    for (const char* name : names) {
        SetPort(name);
        EXPECT_NE(ComOpen(), 0) << name;
        EXPECT_TRUE(MutexFree()) << name;
    }
    // Only this name is sure to give ENOENT. For the others the error may depend on the machine,
    // COM200 for example being /dev/ttyS199, so the loop asks only for some failure.
    SetPort("/dev/no-such-modem");
    EXPECT_EQ(ComOpen(), ENOENT);
}

TEST_F(Com, OpenWaitsWhileAnotherProcessHoldsTheMutex) {
    Pty pty;
    SetPort(pty.path);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = NamedBind(comMutexName, SOCK_STREAM);
        // Tells the parent whether the bind worked; otherwise the test would measure a wait for a
        // mutex that nobody held.
        char b = fd >= 0 ? 1 : 0;
        if (write(ready[1], &b, 1) != 1) _exit(1);
        usleep(400 * 1000);
        _exit(0); // the mutex goes with the process
    }
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ComOpen(), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    // The child holds the name for 400 ms after its byte, but the clock starts a little later,
    // when the parent has read it. The 100 ms of slack cover that delay.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_GE(hmtxCom, 0);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(Com, OpenWaitsWhileAnotherThreadHoldsTheMutex) {
    Pty pty;
    SetPort(pty.path);
    // Held by a plain descriptor of this same process: the mutex has to keep out another thread
    // just as it keeps out another process.
    int fd = NamedBind(comMutexName, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        EXPECT_EQ(ComOpen(), 0);
        opened = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(opened.load());
    // Gives up the name, and with it the mutex; the opener must now get through without further
    // help.
    close(fd);
    EXPECT_TRUE(WaitUntil([&] { return opened.load(); }, 3000));
    opener.join();
}

TEST_F(Com, WaiterSleepsUntilAListeningHolderEnds) {
    // Another kesto holds the mutex (it listens on the name) for 1.5 s; this
    // one waits in the engine's slices of 250 ms. The waiting thread sleeps
    // through each slice (its voluntary switches: one a slice, not one every
    // 50 ms) and takes the mutex once the holder has gone.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // A time-out of 0 asks for the mutex without waiting. The byte is 1 only if the call
        // succeeded and hmtxCom really holds a descriptor.
        char b = ComRequestMutex(0) == 0 && hmtxCom >= 0 ? 1 : 0;
        if (write(ready[1], &b, 1) != 1) _exit(1);
        usleep(1500 * 1000);
        _exit(0);
    }
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 1);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        // The kernel's thread id, needed to find this thread's counters under /proc/self/task.
        tid = gettid();
        // Only ETIMEDOUT leads to another slice. Any other error also ends the loop, which is why
        // hmtxCom is checked after the join.
        while (ComRequestMutex(250) == ETIMEDOUT) {
        }
        taken = true;
    });
    auto switches = [&] {
        std::string status = ReadFile("/proc/self/task/" + std::to_string(tid.load()) + "/status");
        // The leading newline keeps the search from matching inside "nonvoluntary_ctxt_switches:".
        // The pattern is 25 characters long, so adding 26 also skips the tab before the number.
        size_t at = status.find("\nvoluntary_ctxt_switches:");
        return at == std::string::npos ? -1L : std::atol(status.c_str() + at + 26);
    };
    ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
    long before = switches();
    int status = 0;
    // Returns when the holder has ended, so the difference below covers the time in which the
    // waiter had to sleep.
    waitpid(child, &status, 0);
    long during = switches() - before;
    EXPECT_TRUE(WaitUntil([&] { return taken.load(); }, 5000));
    waiter.join();
    EXPECT_GE(hmtxCom, 0);
    // 1.5 s: six slices; trying the name every 50 ms would be thirty.
    EXPECT_LE(during, 15) << "the waiter woke " << during << " times";
    close(ready[0]);
    close(ready[1]);
}

// ---- set-up ----

TEST_F(Com, SetupBringsTheWorkingState) {
    const uint32_t speeds[] = {9600, 19200, 38400, 57600, 76800, 115200};
    for (uint32_t baud : speeds) {
        SCOPED_TRACE(baud);
        Pty pty;
        // Start from a cooked terminal with parity and two stop bits.
        termios t{};
        tcgetattr(pty.slave, &t);
        t.c_cflag |= PARENB | CSTOPB | CS7;
        t.c_iflag |= IXON | IXOFF;
        tcsetattr(pty.slave, TCSANOW, &t);
        // Cleared so that the values checked at the end must come from this set-up and not from an
        // earlier one.
        usReadTimeout = 0;
        usWriteTimeout = 0;
        OpenPort(pty, baud);
        // The settings belong to the terminal, not to a descriptor, so the test's own slave
        // descriptor shows what ComSetup did through the port's.
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | CRTSCTS),
                  static_cast<tcflag_t>(CREAD | CLOCAL | CRTSCTS));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // With VMIN 1 and VTIME 0 the driver itself sets no time limit on a read; the limits are
        // kept in usReadTimeout and usWriteTimeout.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        unsigned long out = 0, in = 0;
        // Asks for the speed as a number, since the standard termios speed codes have none for
        // 76800.
        ASSERT_EQ(ComQuerySpeed(pty.slave, &out, &in, comSys.ioctl), 0);
        EXPECT_EQ(out, baud);
        EXPECT_EQ(in, baud);
        EXPECT_EQ(usWriteTimeout.load(), COM_WRITE_TIMEOUT);
        EXPECT_EQ(usReadTimeout.load(), COM_READ_TIMEOUT);
        ComClose();
    }
}

TEST_F(Com, SetupAgainAfter76800KeepsTheSpeed) {
    // The port is set up again before and after it is lent to a program.
    Pty pty;
    OpenPort(pty, 76800);
    // This set-up starts from a terminal already at 76800, a speed that tcgetattr and tcsetattr
    // cannot name. Reading and writing back the mode must not leave another speed behind.
    ComSetup();
    unsigned long out = 0, in = 0;
    ASSERT_EQ(ComQuerySpeed(pty.slave, &out, &in, comSys.ioctl), 0);
    EXPECT_EQ(out, 76800u);
    EXPECT_EQ(in, 76800u);
    // Changes only the settings; the following ComSetup applies them to the port that is already
    // open.
    SetPort(pty.path, 9600);
    ComSetup();
    ASSERT_EQ(ComQuerySpeed(pty.slave, &out, &in, comSys.ioctl), 0);
    EXPECT_EQ(out, 9600u);
    EXPECT_EQ(in, 9600u);
}

TEST_F(Com, XonXoffSwitchesOnlyItsFlags) {
    Pty pty;
    OpenPort(pty);
    termios setup{}, t{};
    ASSERT_EQ(tcgetattr(pty.slave, &setup), 0);
    struct Case {
        bool tx, rx;
    };
    for (Case c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
        ComSetXonXoff(c.tx, c.rx);
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.tx);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.rx);
        // Whatever else the set-up chose in the input flags has to survive, so everything outside
        // the two switched bits is compared.
        EXPECT_EQ(t.c_iflag & ~(IXON | IXOFF), setup.c_iflag & ~(IXON | IXOFF));
        EXPECT_EQ(t.c_cflag, setup.c_cflag);
        EXPECT_EQ(t.c_lflag, setup.c_lflag);
        EXPECT_EQ(t.c_oflag, setup.c_oflag);
    }
    // (true, false) then (false, false), as playback does: as set-up left it.
    ComSetXonXoff(true, false);
    ComSetXonXoff(false, false);
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    // Compares the whole structure, control characters and speeds included, which the flag checks
    // in the loop do not cover.
    EXPECT_EQ(std::memcmp(&t, &setup, sizeof t), 0);
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(Com, XonXoffRefusalIsReportedAndSurvived) {
    Pty pty;
    OpenPort(pty);
    struct Case {
        ComCall call;
        const char* step;
    };
    for (Case c : {Case{COMSYS_TCGETATTR, "read mode"}, Case{COMSYS_TCSETATTR, "set mode"}}) {
        // Each case must find its own message, not the one left by the case before.
        RemoveLog();
        // Fails the next such call, counting from here, so the calls made while opening do not
        // matter. EIO is 5 on Linux, hence "error 5" in the message.
        ComFailCall(c.call, 1, EIO);
        ComSetXonXoff(true, false);
        std::string log = ReadLog();
        EXPECT_NE(log.find(std::string("KST0050: Serial port error 5 (") + c.step + ")."),
                  std::string::npos)
            << log;
    }
}

TEST_F(Com, ShortenTimeoutsChangesOnlyTheTimeouts) {
    Pty pty;
    OpenPort(pty);
    termios before{}, after{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    uint32_t calls = 0;
    // Adds up the counters of all hooked calls, so a device call of whatever kind would change the
    // sum.
    for (unsigned c = 0; c < COMSYS_COUNT; ++c)
        calls += ComCallCount(static_cast<ComCall>(c));
    ComShortenTimeouts();
    uint32_t callsAfter = 0;
    for (unsigned c = 0; c < COMSYS_COUNT; ++c)
        callsAfter += ComCallCount(static_cast<ComCall>(c));
    EXPECT_EQ(callsAfter, calls); // the device is not touched
    EXPECT_EQ(usReadTimeout.load(), 0);
    EXPECT_EQ(usWriteTimeout.load(), 0);
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // The short time-outs last only until the next set-up, which brings back the normal ones.
    ComSetup();
    EXPECT_EQ(usReadTimeout.load(), 500);
    EXPECT_EQ(usWriteTimeout.load(), 300);
}

TEST_F(Com, RefusedSetupStepEndsTheProcessWithMessage50) {
    struct Case {
        const char* step;
        uint32_t baud;
        ComCall call; // COMSYS_COUNT: nothing injected
        uint32_t nth;
        int err;
    };
    // The device calls of the set-up in order: tcgetattr; tcsetattr (mode);
    // ioctl TIOCMBIS (DTR); tcsetattr (standard speed) or ioctl TCGETS2 and
    // TCSETS2 (76800); tcsetattr (line characteristics).
    const Case cases[] = {
        {"read mode", 38400, COMSYS_TCGETATTR, 1, EIO},
        {"set mode", 38400, COMSYS_TCSETATTR, 1, EINVAL},
        {"set mode", 38400, COMSYS_IOCTL, 1, EIO},
        {"baud", 38400, COMSYS_TCSETATTR, 2, EINVAL},
        {"baud", 76800, COMSYS_IOCTL, 2, EIO},
        {"baud", 76800, COMSYS_IOCTL, 3, EINVAL},
        {"baud", 0, COMSYS_COUNT, 0, EINVAL},
        {"line char", 38400, COMSYS_TCSETATTR, 3, EIO},
        {"line char", 76800, COMSYS_TCSETATTR, 2, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " at " + std::to_string(c.baud));
        Pty pty;
        RemoveLog();
        std::string errPath = TestDir() + "/stderr.txt";
        // ComSetup is expected to end the process, so it runs in a child. Status 1 is the expected
        // end, 3 means the open failed, and 0 that ComSetup returned.
        int status = RunInChild(
            [&] {
                SetPort(pty.path, c.baud);
                if (ComOpen() != 0) return 3;
                // Set after ComOpen, so that the count starts with the first call of the set-up.
                if (c.call != COMSYS_COUNT) ComFailCall(c.call, c.nth, c.err);
                ComSetup();
                return 0; // came back: wrong
            },
            errPath);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::string expected =
            "KST0050: Serial port error " + std::to_string(c.err) + " (" + c.step + ").";
        std::string log = ReadLog();
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        EXPECT_NE(log.find("KST0000"), std::string::npos) << log;
        EXPECT_NE(log.find(std::strerror(c.err)), std::string::npos) << log;
        EXPECT_EQ(ReadFile(errPath).find(expected) != std::string::npos, true);
    }
}

TEST_F(Com, SetupOfAPlainFileIsRefused) {
    // Com naming something that is no terminal: the set-up cannot read a mode.
    std::string path = TestDir() + "/not-a-tty";
    // Used here just to create an ordinary file with something in it.
    WriteLockFile(path, "x");
    int status = RunInChild([&] {
        SetPort(path);
        if (ComOpen() != 0) return 3;
        ComSetup();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    // Status 1 and not 3: a plain file can be opened, and it is the set-up that refuses it.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ReadLog().find("(read mode)."), std::string::npos);
}

// ---- writing ----

TEST_F(Com, SendStringWritesByteByByte) {
    Pty pty;
    OpenPort(pty);
    uint32_t writes = ComCallCount(COMSYS_WRITE);
    EXPECT_EQ(ComSendString(""), 0);
    // An empty string causes no write call at all, not even one of zero bytes.
    EXPECT_EQ(ComCallCount(COMSYS_WRITE), writes);
    EXPECT_EQ(ComSendString("ATZ\r"), 0);
    // Four characters, four calls: each byte is written on its own.
    EXPECT_EQ(ComCallCount(COMSYS_WRITE), writes + 4);
    EXPECT_EQ(pty.Receive(200), "ATZ\r");
    // DLE ETX and a carriage return, ended by a NUL because ComSendString takes a C string. They
    // must arrive unchanged, which needs the output processing that the set-up switched off.
    const char endMark[] = {0x10, 0x03, '\r', 0};
    EXPECT_EQ(ComSendString(endMark), 0);
    EXPECT_EQ(pty.Receive(200), endMark);
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(Com, WriteFailingAtTheThirdByteCutsTheCommand) {
    Pty pty;
    OpenPort(pty);
    // "A" and "T" go out, the write of "E" fails, and "0\r" is never tried. The modem is left with
    // "AT" and no carriage return.
    ComFailCall(COMSYS_WRITE, 3, EIO);
    EXPECT_EQ(ComSendString("ATE0\r"), 1);
    EXPECT_EQ(pty.Receive(200), "AT");
    std::string log = ReadLog();
    EXPECT_NE(log.find("KST0005: Writing to the serial port failed."), std::string::npos) << log;
    EXPECT_NE(log.find("KST0000"), std::string::npos) << log;
    EXPECT_NE(log.find(std::strerror(EIO)), std::string::npos) << log;
}

TEST_F(Com, WriteToAClosedOrHungUpPortFails) {
    {
        RemoveLog();
        const char b = 'A';
        EXPECT_EQ(ComWrite(&b, 1), 1); // no port open
        EXPECT_NE(ReadLog().find("KST0005"), std::string::npos);
    }
    Pty pty;
    OpenPort(pty);
    // Closing the master hangs up the slave, as if the device had gone while the port was open.
    pty.CloseMaster();
    // The first part has already logged KST0005; without this the last check would pass on that
    // old message.
    RemoveLog();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ComSendString("AT\r"), 1);
    // A hang-up is an error at once and must not be waited out like a full output queue.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_NE(ReadLog().find("KST0005"), std::string::npos);
}

TEST_F(Com, WriteGivesUpAfterTheWriteTimeoutWhileFlowIsStopped) {
    // With automatic transmit XON/XOFF the modem's XOFF stops the output; a
    // write waits for room no longer than the write time-out and the
    // shortfall is not noticed.
    Pty pty;
    OpenPort(pty);
    ComSetXonXoff(true, false);
    pty.Send("\x13");    // XOFF
    usWriteTimeout = 19; // 0.2 s
    // Gives the terminal time to act on the XOFF; a write made too early would still go straight
    // out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    const char b = 'A';
    // Success is reported although the byte has not gone out: running into the time-out is not an
    // error, and the log stays empty.
    EXPECT_EQ(ComWrite(&b, 1), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the write did wait for room, the upper one that it gave up by
    // itself while the output was still stopped.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(pty.Receive(100), "");
    pty.Send("\x11"); // XON: the byte goes out
    EXPECT_EQ(pty.Receive(500), "");
    EXPECT_EQ(ReadLog(), "");
}
