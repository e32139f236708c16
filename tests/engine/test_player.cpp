// kestoplay, the program that sends a playback's sound, run on its own
// against a pseudo-terminal that stands for the port (the test reads its
// other side), and where kesto looks for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "modem/wire.h"
#include "platform/fdio.h"
#include "platform/spawn.h"
#include "tests/support/files.h"
#include "voice/playback.h"
#include "voice/player.h"

namespace fs = std::filesystem;

namespace {

// `n` bytes of sound in which every 37th byte is a DLE.
std::string SoundWithDles(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += i % 37 == 5 ? static_cast<char>(wire::DLE) : static_cast<char>('A' + i % 23);
    return s;
}

std::string Doubled(const std::string& sound) {
    std::string out;
    for (char c : sound) {
        out += c;
        if (static_cast<uint8_t>(c) == wire::DLE) out += c;
    }
    return out;
}

// What the test does to kestoplay once `after` bytes have come through.
enum class Act { None, StopByte, CloseStopPipe, HangUp, StopReading };

struct Case {
    const char* name;
    size_t soundBytes;
    Act act;
    size_t after;
    TransferEnd end;
    int writeError;
    // The scale of the design's waits: at 1 % a block's pace is 12 ms, at
    // 10 % the long sound lasts 13 s, far beyond the moment of the act.
    const char* timeScale = "1000";
};

// One kestoplay on a pseudo-terminal: what came through, its report, its
// exit status.
struct Outcome {
    std::string received;
    player::Report report{};
    bool reported = false;
    int status = -1;
};

Outcome RunPlayer(const Case& c) {
    Outcome out;
    int master = -1, port = -1;
    if (openpty(&master, &port, nullptr, nullptr, nullptr) != 0) return out;
    UniqueFd masterFd(master), portFd(port);
    termios t{};
    tcgetattr(port, &t);
    cfmakeraw(&t);
    tcsetattr(port, TCSANOW, &t);
    fcntl(port, F_SETFL, fcntl(port, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    UniqueFd sound(memfd_create("sound", MFD_CLOEXEC));
    const std::string data = SoundWithDles(c.soundBytes);
    if (!WriteFully(sound.Get(), data.data(), data.size())) return out;
    lseek(sound.Get(), 0, SEEK_SET);
    int stop[2], report[2];
    if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return out;
    UniqueFd stopRead(stop[0]), stopWrite(stop[1]), reportRead(report[0]), reportWrite(report[1]);

    // 2400 B/s, an answer time of 400 ms.
    char* argv[] = {const_cast<char*>("kestoplay"), const_cast<char*>("2400"),
                    const_cast<char*>("400"), const_cast<char*>(c.timeScale), nullptr};
    const int fds[] = {port, sound.Get(), stopRead.Get(), reportWrite.Get()};
    pid_t pid = 0;
    if (SpawnWithDescriptors(&pid, KESTOPLAY_BIN, argv, fds) != 0) return out;
    stopRead.Reset();
    reportWrite.Reset();
    if (c.act == Act::HangUp) portFd.Reset(); // kestoplay's copy is the port's last

    bool acted = c.act == Act::None;
    size_t got = 0;
    for (int idle = 0; idle < 3000 && got < sizeof out.report;) {
        pollfd p[2] = {{reportRead.Get(), POLLIN, 0}, {masterFd.Get(), POLLIN, 0}};
        const bool reading = !(acted && c.act == Act::StopReading) && masterFd;
        if (poll(p, reading ? 2 : 1, 10) == 0) ++idle;
        if (reading && (p[1].revents & POLLIN) != 0) {
            char buf[4096];
            const ssize_t n = read(masterFd.Get(), buf, sizeof buf);
            if (n > 0) out.received.append(buf, static_cast<size_t>(n));
        }
        if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = read(reportRead.Get(), reinterpret_cast<char*>(&out.report) + got,
                                   sizeof out.report - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (!acted && out.received.size() >= c.after) {
            acted = true;
            if (c.act == Act::StopByte) {
                EXPECT_EQ(write(stopWrite.Get(), "x", 1), 1);
            }
            if (c.act == Act::CloseStopPipe) stopWrite.Reset();
            if (c.act == Act::HangUp) masterFd.Reset();
        }
    }
    out.reported = got == sizeof out.report;
    if (!out.reported) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

class Player : public ::testing::TestWithParam<Case> {};

// The sound arrives whole and in order with each DLE doubled when nothing
// stops it; a stop (a byte, or kesto gone) ends the transfer early, after a
// prefix of the sound; a port that hangs up or holds everything for the
// answer time is a failed send, reported with its errno where there is one.
TEST_P(Player, SendsAndReports) {
    const Case& c = GetParam();
    const Outcome out = RunPlayer(c);
    ASSERT_TRUE(out.reported) << "no report; exit status " << out.status;
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.report.end, c.end);
    EXPECT_EQ(out.report.writeError, c.writeError);
    EXPECT_EQ(out.report.readError, 0);
    const std::string all = Doubled(SoundWithDles(c.soundBytes));
    if (c.end == TransferEnd::Done) {
        EXPECT_EQ(out.received, all);
        EXPECT_EQ(out.report.halfPair, 0);
    } else if (c.act != Act::HangUp) {
        EXPECT_LT(out.received.size(), all.size());
        EXPECT_EQ(out.received, all.substr(0, out.received.size()));
    }
}

const Case kCases[] = {
    {"whole", 20000, Act::None, 0, TransferEnd::Done, 0},
    {"empty", 0, Act::None, 0, TransferEnd::Done, 0},
    {"stop_byte", 400000, Act::StopByte, 8000, TransferEnd::Stopped, 0, "10000"},
    {"kesto_gone", 400000, Act::CloseStopPipe, 8000, TransferEnd::Stopped, 0, "10000"},
    {"port_hung_up", 400000, Act::HangUp, 8000, TransferEnd::SendError, EIO, "10000"},
    {"port_takes_nothing", 400000, Act::StopReading, 8000, TransferEnd::SendError, 0, "10000"},
};

INSTANTIATE_TEST_SUITE_P(Table, Player, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments or descriptors kestoplay cannot work with end it with status 2
// before it writes a byte: a port that would block, too few arguments, a
// number that is not one.
TEST(PlayerUsage, RefusesWhatItCannotWorkWith) {
    int master = -1, port = -1;
    ASSERT_EQ(openpty(&master, &port, nullptr, nullptr, nullptr), 0);
    UniqueFd masterFd(master), portFd(port);
    UniqueFd sound(memfd_create("sound", MFD_CLOEXEC));
    int stop[2], report[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    UniqueFd s0(stop[0]), s1(stop[1]), r0(report[0]), r1(report[1]);
    const int fds[] = {port, sound.Get(), stop[0], report[1]};
    struct {
        std::vector<const char*> args;
        bool nonBlocking;
    } cases[] = {
        {{"kestoplay", "2400", "400", "1000"}, false}, {{"kestoplay", "2400", "400"}, true},
        {{"kestoplay", "2400", "-400", "1000"}, true}, {{"kestoplay", "24x", "400", "1000"}, true},
        {{"kestoplay", "2400", "400", "0"}, true},
    };
    for (auto& c : cases) {
        fcntl(port, F_SETFL, c.nonBlocking ? O_NONBLOCK : 0);
        std::vector<char*> argv;
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(SpawnWithDescriptors(&pid, KESTOPLAY_BIN, argv.data(), fds), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == player::EXIT_USAGE)
            << c.args.size() << " arguments, status " << status;
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
    char b;
    EXPECT_EQ(read(master, &b, 1), -1) << "kestoplay wrote to a port it refused";
}

// kesto finds kestoplay beside itself, else where the package installs it
// relative to it; a file that is not an executable one is not taken.
TEST(PlayerPath, BesideThenInstalled) {
    TempDir tmp;
    const std::string bin = tmp.Path() + "/usr/bin";
    const std::string libexec = tmp.Path() + "/usr/libexec/kesto";
    fs::create_directories(bin);
    fs::create_directories(libexec);
    EXPECT_EQ(PlayerPathFor(bin), "");
    EXPECT_EQ(PlayerPathFor(""), "");
    WriteFile(libexec + "/kestoplay", "#!/bin/sh\n");
    EXPECT_EQ(PlayerPathFor(bin), "") << "a file that cannot be run";
    chmod((libexec + "/kestoplay").c_str(), 0755);
    EXPECT_EQ(fs::canonical(PlayerPathFor(bin)), fs::canonical(libexec + "/kestoplay"));
    fs::create_directory(bin + "/kestoplay"); // a directory by that name
    EXPECT_EQ(fs::canonical(PlayerPathFor(bin)), fs::canonical(libexec + "/kestoplay"));
    fs::remove(bin + "/kestoplay");
    WriteFile(bin + "/kestoplay", "#!/bin/sh\n");
    chmod((bin + "/kestoplay").c_str(), 0755);
    EXPECT_EQ(PlayerPathFor(bin), bin + "/kestoplay");
}

} // namespace
