// The modem link against the simulated voice modem (kesto_sim, in-process):
// command exchanges with echo, a call answered with "VCON", a recording
// through AT+VRX with a touch tone in it, and the modem unplugged and
// plugged in again behind its link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "modem/com.h"
#include "modem/comsys.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/reader.h"
#include "modem_test_util.h"
#include "sim/simmodem.h"

namespace {

class SimLink : public ::testing::Test {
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

// Sends `command` and returns the first answer that is not the echo of it.
std::string Ask(const std::string& command) {
    char* line = nullptr;
    if (ComExchange(command.c_str(), true, &line) != EXCHANGE_ANSWERED) return "<none>";
    std::string answer = line;
    std::free(line);
    if (answer + "\r" == command) { // the modem's echo
        if (!AwaitDceResponse(&line)) return "<none>";
        answer = line;
        std::free(line);
    }
    return answer;
}

std::string NextLine() {
    char* line = nullptr;
    if (!AwaitDceResponse(&line)) return "<none>";
    std::string answer = line;
    std::free(line);
    return answer;
}

} // namespace

TEST_F(SimLink, CallRecordingAndReplug) {
    SimOptions options;
    options.speed = 20; // rings every 0.3 s, voice data at 20 times their rate
    options.link = TestDir() + "/modem";
    SimModem sim(options);
    std::string why;
    ASSERT_EQ(sim.Open(&why), 0) << why;
    sim.Start();

    SetPort(options.link, 38400);
    ASSERT_EQ(ComOpen(), 0);
    ComSetup();
    StartReaderIn(READER_LINE);
    ASSERT_EQ(sim.Do("await open", 5000), "ok");

    EXPECT_EQ(Ask("ATZ\r"), "OK");
    EXPECT_EQ(Ask("ATE0\r"), "OK");
    EXPECT_EQ(Ask("ATI\r"), "2864");
    EXPECT_EQ(NextLine(), "OK");
    EXPECT_EQ(Ask("AT+FCLASS=8\r"), "OK");
    EXPECT_EQ(Ask("ATS0=2\r"), "OK");

    // A call: two rings, then the modem answers by itself.
    sim.Post("ring");
    EXPECT_EQ(NextLine(), "RING");
    EXPECT_EQ(NextLine(), "RING");
    EXPECT_EQ(NextLine(), "VCON");

    // A recording, as the voice side runs it.
    std::string path = TestDir() + "/M1.ZVD";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    hfRecord = fd;
    EXPECT_EQ(Ask("AT+VSM=2\r"), "OK");
    ComSetXonXoff(false, true);
    SetReaderTimeCritical();
    usReaderMode = READER_AWAITCONNECT;
    EXPECT_EQ(Ask("AT+VRX\r"), "CONNECT");
    EXPECT_EQ(usReaderMode.load(), READER_DATA);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.Post("key 7");
    char* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(WaitEvent(EV_DLECODE, &data, &length, 3000), EV_DLECODE);
    EXPECT_EQ(std::string(data, length), "7");
    std::free(data);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Ask("\r"), "VCON"); // the modem ends with DLE ETX, then VCON
    EXPECT_EQ(usReaderMode.load(), READER_LINE);
    hfRecord = -1;
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    SimStats stats = sim.Stats();
    EXPECT_GT(stats.voiceBytesSent, 2000u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), stats.voiceBytesSent);
    EXPECT_EQ(stats.receiveLostBytes, 0u);
    EXPECT_EQ(Ask("AT+VLS=0\r"), "OK");

    // Unplugged: the reader waits without spinning.
    ASSERT_EQ(sim.Do("unplug", 5000), "ok");
    auto cpu0 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(ProcessCpu() - cpu0, std::chrono::milliseconds(100)); // the simulator included
    // Only the reader's word that the port has gone, once.
    std::vector<TakenEvent> events = TakeAllEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EV_PORTGONE);

    // Plugged in again behind the same link: halt, close, re-open.
    std::string reply = sim.Do("replug", 5000);
    ASSERT_EQ(reply.rfind("ok /dev/", 0), 0u) << reply;
    EXPECT_TRUE(HaltReader());
    ComClose();
    ASSERT_EQ(ComOpen(), 0);
    ComSetup();
    usReaderMode = READER_LINE;
    ResumeReader();
    ASSERT_EQ(sim.Do("await open", 5000), "ok");
    EXPECT_EQ(Ask("ATZ\r"), "OK");
    EXPECT_EQ(sim.Stats().hostOpens, 2u);
}
