// A device that vanishes under the reading thread: the modem side of the
// pseudo-terminal closes (an unplugged USB modem looks the same: hang-up,
// end of file or EIO at once, for ever). The reader must not spin, must not
// crash, and must deliver lines again once a device is back and re-opened.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <thread>

#include "modem/com.h"
#include "modem/comsys.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/reader.h"
#include "modem_test_util.h"

namespace {

class DeviceGone : public ::testing::Test {
  protected:
    void SetUp() override {
        ComSyscallsReset();
        EventChannelResetForTests();
    }
    void TearDown() override {
        StopReaderAndClose();
        ComSyscallsReset();
    }
};

void ExpectLine(const char* text) {
    char* line = nullptr;
    ASSERT_TRUE(AwaitDceResponse(&line));
    EXPECT_STREQ(line, text);
    std::free(line);
}

} // namespace

TEST_F(DeviceGone, ReaderIdlesAndRecoversAfterReopen) {
    auto pty = std::make_unique<Pty>();
    OpenPort(*pty);
    StartReaderIn(READER_LINE);
    pty->Send("OK\r\n");
    ExpectLine("OK");

    // The modem side goes away in the middle of a line.
    pty->Send("half a li");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty->CloseMaster();
    uint32_t polls = ComCallCount(COMSYS_POLL);
    uint32_t reads = ComCallCount(COMSYS_READ);
    auto cpu0 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto cpu = ProcessCpu() - cpu0;
    EXPECT_LT(cpu, std::chrono::milliseconds(50)) << cpu.count() << " us of CPU in 5 s";
    // One look at the device per read time-out (5.01 s), plus the first.
    EXPECT_LE(ComCallCount(COMSYS_POLL) - polls, 4u);
    EXPECT_LE(ComCallCount(COMSYS_READ) - reads, 4u);
    // The half line is not a line; the reader tells once that the port has
    // gone, however many times it looks.
    std::vector<TakenEvent> told = TakeAllEvents();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].code, EV_PORTGONE);

    // What the engine does after its time-outs: halt, close, re-open.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(HaltReader());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    ComClose();
    pty = std::make_unique<Pty>(); // the device is back (under a new name)
    OpenPort(*pty);
    usReaderMode = READER_LINE;
    ResumeReader();
    pty->Send("RING\r\n");
    ExpectLine("RING");
    EXPECT_EQ(ComSendString("ATA\r"), 0);
    EXPECT_EQ(pty->Receive(200), "ATA\r");
}

TEST_F(DeviceGone, HangUpWhileHaltedAndInDataMode) {
    // The modem side closes while the reader is halted, and while voice data
    // flow: the reader neither crashes nor spins; a halt still comes through.
    Pty pty;
    OpenPort(pty);
    StartReaderIn(READER_DATA);
    pty.Send("\x01\x02\x03");
    ASSERT_TRUE(WaitUntil([] { return ulReaderBytes.load() > 0; }));
    ASSERT_TRUE(HaltReader());
    pty.CloseMaster();
    ResumeReader();
    auto cpu0 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(ProcessCpu() - cpu0, std::chrono::milliseconds(20));
    EXPECT_TRUE(HaltReader());
    EXPECT_EQ(usReaderMode.load(), READER_DATA);
}

TEST_F(DeviceGone, AnswersAreNotAwaitedFromAGonePort) {
    // A command sent just as the modem went: no answer can come, so neither
    // form of the wait for one sits out its 60 s, whether the port-gone event
    // is still queued or an earlier wait has taken it.
    Pty pty;
    OpenPort(pty);
    StartReaderIn(READER_LINE);
    pty.Send("OK\r\n");
    ExpectLine("OK");
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([] { return ComHungUp(); }));
    using Clock = std::chrono::steady_clock;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "event queued" : "event taken");
        auto t0 = Clock::now();
        EXPECT_FALSE(AwaitDceLine().has_value());
        char* line = nullptr;
        EXPECT_FALSE(AwaitDceResponse(&line));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    }
}
