// The reading thread, fed through a real pseudo-terminal: a table of byte
// sequences (whole, or split across reads, with halts between) with the
// events, record file writes and mode they must give, run in each mode it
// names. Then the halt handshake, the stop, the time-outs, the gathering of
// voice data, and the command exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "modem/com.h"
#include "modem/comsys.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/reader.h"
#include "modem_test_util.h"
#include "platform/ptime.h"

namespace {

const std::string DLE = "\x10";
const std::string ETX = "\x03";
const std::string HALT = "<halt>"; // a chunk that halts and resumes the reader

struct Ev {
    uint32_t code;
    std::string data; // a line without its NUL; the code byte
};

struct ParserCase {
    const char* name;
    std::vector<uint16_t> modes;     // start modes the case runs in
    std::vector<std::string> chunks; // each one read on its own, or HALT
    std::vector<Ev> events;
    uint16_t endMode;           // 0: the start mode
    bool record;                // a record file is open
    std::string file;           // its expected content
    std::vector<size_t> writes; // its expected write sizes (empty: not checked)
};

constexpr uint16_t L = READER_LINE, C = READER_AWAITCONNECT, V = READER_AWAITVCON, D = READER_DATA;
const std::vector<uint16_t> LINE_MODES = {L, C, V};

Ev Line(const std::string& s) {
    return {EV_DCERESP, s};
}
Ev Code(const std::string& s) {
    return {EV_DLECODE, s};
}

std::string Bytes(size_t n, char from = 0x20) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(from + i % 90); // never 0x10
    return s;
}

// What the thread does with the parser's outputs: posts, record file writes
// in blocks, mode changes, the reset after a halt. The parser's own cases are
// in test_dceparser.cpp.
const std::vector<ParserCase> kCases = {
    {"DLE ETX in a line mode is a code", {L}, {DLE + ETX}, {Code(ETX)}, 0, false, "", {}},
    {"a halt between DLE and its code clears it",
     LINE_MODES,
     {"AB" + DLE, HALT, "5\r\n"},
     {Line("5")},
     0,
     false,
     "",
     {}},
    {"VCON ends READER_AWAITVCON",
     {V},
     {"OK\r\n", "VCON\r\n"},
     {Line("OK"), Line("VCON")},
     L,
     false,
     "",
     {}},
    {"CONNECT and voice bytes in one read",
     {C},
     {"CONNECT\r\n\x01\x02" + DLE + DLE + "\x03" + DLE + ETX + "VCON\r\n"},
     {Line("CONNECT"), Line("VCON")},
     L,
     true,
     std::string("\x01\x02\x10\x03", 4),
     {4}},
    {"DLE ETX ends data without a record file",
     {D},
     {"\x12\x34" + DLE + "7\x56" + DLE + ETX + "OK\r\n"},
     {Code("7"), Line("OK")},
     V,
     false,
     "",
     {}},
    {"a halt between DLE and its code in data",
     {D},
     {"\x01" + DLE, HALT, "5" + DLE + ETX},
     {},
     V,
     true,
     "\x01"
     "5",
     {2}},
    {"2500 data bytes, then DLE ETX",
     {D},
     {Bytes(2500).substr(0, 1234), Bytes(2500).substr(1234), DLE + ETX},
     {},
     V,
     true,
     Bytes(2500),
     {1000, 1000, 500}},
    {"exactly 1000 bytes: no empty write at DLE ETX",
     {D},
     {Bytes(1000), DLE + ETX},
     {},
     V,
     true,
     Bytes(1000),
     {1000}},
};

// A record "file" that keeps write boundaries: one packet per write().
struct RecordSink {
    int fds[2] = {-1, -1};
    RecordSink() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        int size = 1 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~RecordSink() {
        for (int fd : fds)
            close(fd);
    }
    std::vector<std::string> Writes() const {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", c);
            out += hex;
        }
    }
    return out;
}

class Reader : public ::testing::Test {
  protected:
    void SetUp() override {
        ComSyscallsReset();
        EventChannelResetForTests();
        RemoveLog();
    }
    void TearDown() override {
        StopReaderAndClose();
        ComSyscallsReset();
        SetDesignTimeScaleForTests(100000);
    }
};

void RunCase(const ParserCase& c, uint16_t mode) {
    Pty pty;
    OpenPort(pty);
    RecordSink sink;
    hfRecord = c.record ? sink.fds[0] : -1;
    StartReaderIn(mode);
    for (const std::string& chunk : c.chunks) {
        if (chunk == HALT) {
            ASSERT_TRUE(HaltReader());
            ResumeReader();
        } else {
            ASSERT_TRUE(FeedReader(pty, chunk)) << "reader did not take " << Printable(chunk);
        }
    }
    ASSERT_TRUE(HaltReader()); // every byte handled
    std::vector<TakenEvent> got = TakeAllEvents();
    ASSERT_EQ(got.size(), c.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].code, c.events[i].code) << i;
        std::string want = c.events[i].data;
        if (c.events[i].code == EV_DCERESP) want += '\0'; // the length counts the NUL
        EXPECT_EQ(Printable(got[i].data), Printable(want)) << i;
    }
    EXPECT_EQ(usReaderMode.load(), c.endMode ? c.endMode : mode);
    std::vector<std::string> writes = sink.Writes();
    std::string file;
    for (const std::string& w : writes)
        file += w;
    EXPECT_EQ(Printable(file), Printable(c.file));
    if (!c.writes.empty()) {
        ASSERT_EQ(writes.size(), c.writes.size());
        for (size_t i = 0; i < writes.size(); ++i)
            EXPECT_EQ(writes[i].size(), c.writes[i]) << i;
    }
}

} // namespace

TEST_F(Reader, ParserTable) {
    for (const ParserCase& c : kCases) {
        for (uint16_t mode : c.modes) {
            SCOPED_TRACE(std::string(c.name) + " (mode " + std::to_string(mode) + ")");
            RunCase(c, mode);
            StopReaderAndClose();
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(Reader, StopWhileHaltedEndsWithoutAnotherRead) {
    Pty pty;
    OpenPort(pty);
    StartReaderIn(READER_LINE);
    ASSERT_TRUE(FeedReader(pty, "OK\r\n"));
    ASSERT_TRUE(HaltReader());
    pty.Send("pending bytes\r\n");
    uint32_t reads = ComCallCount(COMSYS_READ);
    uint32_t polls = ComCallCount(COMSYS_POLL);
    StopReader();
    EXPECT_TRUE(WaitReaderEnded(3000));
    EXPECT_EQ(ComCallCount(COMSYS_READ), reads);
    EXPECT_EQ(ComCallCount(COMSYS_POLL), polls);
    std::vector<TakenEvent> got = TakeAllEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, std::string("OK", 3));
}

TEST_F(Reader, FirstTurnHaltsBeforeAnyRead) {
    Pty pty;
    OpenPort(pty);
    pty.Send("OK\r\n");
    uint32_t reads = ComCallCount(COMSYS_READ);
    CreateReaderSemaphores();
    ASSERT_EQ(StartReader(), 0);
    ASSERT_TRUE(hevReaderHalted.Wait(3000));
    EXPECT_NE(tidReader.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ComCallCount(COMSYS_READ), reads);
    EXPECT_EQ(usReaderMode.load(), 0);
    usReaderMode = READER_LINE;
    ResumeReader();
    char* line = nullptr;
    ASSERT_TRUE(AwaitDceResponse(&line));
    EXPECT_STREQ(line, "OK");
    std::free(line);
}

TEST_F(Reader, ResumeBeforeTheHaltIsForgotten) {
    Pty pty;
    OpenPort(pty);
    StartReaderIn(READER_LINE);
    ResumeReader(); // too early: the reader resets it when it halts
    ASSERT_TRUE(HaltReader());
    pty.Send("OK\r\n");
    char* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(WaitEvent(EV_DCERESP, &data, &length, 200), 0u);
    ResumeReader();
    ASSERT_EQ(WaitEvent(EV_DCERESP, &data, &length, 3000), EV_DCERESP);
    EXPECT_STREQ(data, "OK");
    std::free(data);
}

TEST_F(Reader, IdleReaderSleepsUntilAHaltWakesIt) {
    // With the set-up read time-out (5.01 s) an idle reader stays in one
    // poll() beyond it; shortening the time-outs wakes it, so the halt is
    // acknowledged at once.
    Pty pty;
    OpenPort(pty);
    StartReaderIn(READER_LINE);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // in poll() by now
    uint32_t polls = ComCallCount(COMSYS_POLL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5300));
    EXPECT_EQ(ComCallCount(COMSYS_POLL), polls);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(HaltReader());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // Halting a halted reader is acknowledged at once too.
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(HaltReader());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

TEST_F(Reader, ReadTimeoutBoundsAnIdleRead) {
    // An idle line costs one empty read (poll time-out) per read time-out.
    Pty pty;
    OpenPort(pty);
    usReadTimeout = 4; // 50 ms
    StartReaderIn(READER_LINE);
    uint32_t polls = ComCallCount(COMSYS_POLL);
    std::this_thread::sleep_for(std::chrono::milliseconds(520));
    uint32_t idle = ComCallCount(COMSYS_POLL) - polls;
    EXPECT_GE(idle, 5u);
    EXPECT_LE(idle, 12u);
    EXPECT_TRUE(TakeAllEvents().empty());
}

TEST_F(Reader, FailedReadIsRetriedAfterAWait) {
    // One read failing with an error that is not a hang-up (EIO once): the
    // reader waits, then reads again; nothing is reported.
    Pty pty;
    OpenPort(pty);
    usReadTimeout = 4;
    StartReaderIn(READER_LINE);
    ComFailCall(COMSYS_READ, 1, EIO);
    pty.Send("OK\r\n");
    // The back-off lasts one normal read time-out unless a halt comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(HaltReader());
    ResumeReader();
    char* line = nullptr;
    ASSERT_TRUE(AwaitDceResponse(&line));
    EXPECT_STREQ(line, "OK");
    std::free(line);
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(Reader, VoiceDataIntoARealFile) {
    Pty pty;
    OpenPort(pty);
    std::string path = TestDir() + "/voice.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    hfRecord = fd;
    StartReaderIn(READER_AWAITCONNECT);
    SetReaderTimeCritical();
    std::string data;
    std::string wire;
    for (int i = 0; i < 5000; ++i) {
        char b = static_cast<char>(i * 7);
        data += b;
        wire += b;
        if (b == 0x10) wire += b;
    }
    pty.Send("CONNECT\r\n" + wire + DLE + "1" + DLE + ETX + "VCON\r\n");
    char* line = nullptr;
    ASSERT_TRUE(AwaitDceResponse(&line));
    EXPECT_STREQ(line, "CONNECT");
    std::free(line);
    ASSERT_TRUE(AwaitDceResponse(&line));
    EXPECT_STREQ(line, "VCON");
    std::free(line);
    EXPECT_EQ(usReaderMode.load(), READER_LINE);
    close(fd);
    hfRecord = -1;
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string got(6000, '\0');
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    EXPECT_EQ(got, data);
}

// ---- the command exchange ----

TEST_F(Reader, ExchangeTakesTheNextLineAsTheAnswer) {
    Pty pty;
    OpenPort(pty);
    StartReaderIn(READER_LINE);
    std::thread modem([&] {
        std::string got = pty.Receive(500);
        if (got == "ATI\r") pty.Send(DLE + "5" + "2864\r\nOK\r\n");
    });
    char* line = nullptr;
    EXPECT_EQ(ComExchange("ATI\r", true, &line), EXCHANGE_ANSWERED);
    modem.join();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "2864"); // the code before it was discarded
    std::free(line);
    ASSERT_TRUE(AwaitDceResponse(&line));
    EXPECT_STREQ(line, "OK");
    std::free(line);
    // ERROR is an answer like any other.
    std::thread modem2([&] {
        pty.Receive(300);
        pty.Send("ERROR\r\n");
    });
    EXPECT_EQ(ComExchange("AT+VSM=9\r", true, nullptr), EXCHANGE_ANSWERED);
    modem2.join();
}

TEST_F(Reader, ExchangeWithoutAnswerTimesOut) {
    Pty pty;
    OpenPort(pty);
    StartReaderIn(READER_LINE);
    SetDesignTimeScaleForTests(200); // 60 s last 120 ms
    auto t0 = std::chrono::steady_clock::now();
    char* line = nullptr;
    EXPECT_EQ(ComExchange("AT\r", true, &line), EXCHANGE_NOANSWER);
    EXPECT_EQ(line, nullptr);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(pty.Receive(100), "AT\r");
}

TEST_F(Reader, ExchangeSendFailure) {
    Pty pty;
    OpenPort(pty);
    StartReaderIn(READER_LINE);
    SetDesignTimeScaleForTests(200);
    ComFailCall(COMSYS_WRITE, 1, EIO);
    EXPECT_EQ(ComExchange("ATZ\r", true, nullptr), EXCHANGE_SENDFAILED);
    ComFailCall(COMSYS_WRITE, 1, EIO);
    pty.Send("OK\r\n"); // the wait that follows anyway takes it
    char* line = nullptr;
    EXPECT_EQ(ComExchange("ATS0=2\r", false, &line), EXCHANGE_ANSWERED);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "OK");
    std::free(line);
    EXPECT_NE(ReadLog().find("KST0005"), std::string::npos);
}

TEST_F(Reader, WorksWithoutItsOwnDescription) {
    // The second, non-blocking open failed: the reader polls and reads hfCom.
    Pty pty;
    SetPort(pty.path);
    ComFailCall(COMSYS_OPEN, 2, EMFILE);
    ASSERT_EQ(ComOpen(), 0);
    ComSetup();
    EXPECT_EQ(hfComRead.load(), -1);
    RecordSink sink;
    hfRecord = sink.fds[0];
    StartReaderIn(READER_AWAITCONNECT);
    pty.Send("OK\r\nCONNECT\r\n" + Bytes(3000) + DLE + "3" + DLE + ETX + "VCON\r\n");
    char* data = nullptr;
    uint32_t length = 0;
    std::vector<std::string> got;
    while (got.size() < 4 && WaitEvent(EV_DCERESP | EV_DLECODE, &data, &length, 3000) != 0) {
        got.emplace_back(data, length);
        std::free(data);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::string("OK", 3));
    EXPECT_EQ(got[1], std::string("CONNECT", 8));
    EXPECT_EQ(got[2], "3");
    EXPECT_EQ(got[3], std::string("VCON", 5));
    std::string file;
    for (const std::string& w : sink.Writes())
        file += w;
    EXPECT_EQ(file, Bytes(3000));
}

TEST_F(Reader, DataModeGathersButStaysResponsive) {
    // While voice data come in at a line's pace the reader waits a little
    // between reads; a code still arrives promptly, a halt ends the wait at
    // once, and a source far faster than any line is read without waits.
    Pty pty;
    OpenPort(pty);
    std::string path = TestDir() + "/gather.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    hfRecord = fd;
    StartReaderIn(READER_DATA);
    for (int i = 0; i < 5; ++i) {
        pty.Send(Bytes(24));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto t0 = std::chrono::steady_clock::now();
    pty.Send(DLE + "#");
    char* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(WaitEvent(EV_DLECODE, &data, &length, 3000), EV_DLECODE);
    std::free(data);
    // At most one gathering wait (200 ms) later, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
    pty.Send(Bytes(24));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(HaltReader());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
    ResumeReader();
    // 2 MB as fast as the pty takes them: at one gathering wait per few
    // kilobytes this would take tens of seconds.
    const std::string burst = Bytes(2 << 20);
    t0 = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread modem([&] {
        const std::string all = burst + DLE + ETX + "VCON\r\n";
        size_t off = 0;
        while (off < all.size() && !stop) {
            pollfd pfd{pty.master, POLLOUT, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            ssize_t w =
                write(pty.master, all.data() + off, std::min<size_t>(4096, all.size() - off));
            if (w > 0) off += static_cast<size_t>(w);
        }
    });
    uint32_t code = WaitEvent(EV_DCERESP, &data, &length, 20000);
    if (code != 0) std::free(data);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    stop = true;
    modem.join();
    ASSERT_EQ(code, EV_DCERESP);
    struct stat st {};
    fstat(fd, &st);
    EXPECT_EQ(static_cast<size_t>(st.st_size), 6 * 24 + burst.size());
    hfRecord = -1;
    close(fd);
}
