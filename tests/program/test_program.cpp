// The kesto program as a user runs it, on a modemsim process: a temporary
// working directory with its own KESTO.INI and RING.CMD, the simulated modem
// behind a link named in the profile, kesto ended with SIGTERM (as the
// window's close button). What is checked is what a run leaves behind: the
// exit code, the profile's LastFileID, the message files.
//
// The program's own waits are the design's real ones (1 s after ATZ and
// ATE0), so each run takes a few seconds.
#include <gtest/gtest.h>

#include "platform/named.h"
#include "tests/program/progrun.h"
#include "tests/support/runtime_dir.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace progrun;

// True when the system-wide port mutex is free, waiting up to `ms` for it:
// another kesto on this machine (a demonstration, another build's tests)
// holds it for as long as it has its port open, and a kesto started now
// would wait for it.
bool PortMutexFree(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int fd = NamedBind("\\SEM32\\KESTO\\COM", SOCK_STREAM);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

#define REQUIRE_PORT_MUTEX()                                                                       \
    if (!PortMutexFree(30000))                                                                     \
    GTEST_SKIP() << "another kesto on this machine holds the port mutex \\SEM32\\KESTO\\COM"

// One run: a temporary directory, modemsim with its control socket, and kesto.
class ProgramRun {
  public:
    explicit ProgramRun(const std::string& ringCmd) {
        char tmpl[] = "/tmp/kesto-program-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        sim_ = std::make_unique<Child>(
            std::vector<std::string>{MODEMSIM_BIN, "--link", dir_ + "/modem", "--control",
                                     dir_ + "/sim.ctl", "--speed", "10", "--transcript",
                                     dir_ + "/modem.log", "--stats", dir_ + "/stats.txt"},
            dir_, dir_ + "/sim.out", dir_ + "/sim.err");
        control_ = std::make_unique<SimControl>(dir_ + "/sim.ctl");
        WriteAll(dir_ + "/KESTO.INI",
                 "[KESTO]\nCom=" + dir_ + "/modem\nBaud=38400\nRings=1\nLastFileID=0\n");
        if (!ringCmd.empty()) WriteAll(dir_ + "/RING.CMD", ringCmd);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        kesto_ = std::make_unique<Child>(std::vector<std::string>{KESTO_BIN}, dir_,
                                         dir_ + "/kesto.out", dir_ + "/kesto.err");
    }
    ~ProgramRun() {
        kesto_.reset();
        control_.reset();
        if (sim_) sim_->Signal(SIGTERM);
        int code;
        if (sim_) sim_->Wait(5000, &code);
        sim_.reset();
        if (std::getenv("KESTO_KEEP_TEST_DIRS") == nullptr) std::filesystem::remove_all(dir_);
    }
    SimControl& Sim() { return *control_; }
    Child& Kesto() { return *kesto_; }
    const std::string& Dir() const { return dir_; }
    std::string Diagnosis() {
        return "kesto stderr: " + ReadAll(dir_ + "/kesto.err") + "\nmodem transcript:\n" +
               ReadAll(dir_ + "/modem.log");
    }

  private:
    RuntimeDir runtime_; // the private names of this run's kesto
    std::string dir_;
    std::unique_ptr<Child> sim_, kesto_;
    std::unique_ptr<SimControl> control_;
};

// The LastFileID line of the profile, or "" when there is none.
std::string LastFileIdLine(const std::string& ini) {
    std::istringstream in(ini);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("LastFileID=", 0) == 0) return line;
    return "";
}

// The numbered reports of a log, one a line, without the one that another
// kesto running on this machine at the same time causes (the request queue's
// name taken).
std::string Reports(const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("KST", 0) == 0 && line.rfind("KST0010:", 0) != 0) out += line + "\n";
    return out;
}

const char* kRecordingScript = "name = KSOpenRecFile()\n"
                               "call KSStartRec 2\n"
                               "code = KSWaitDLECode()\n"
                               "call KSEndRec\n"
                               "call KSCloseRecFile\n"
                               "call lineout 'result.txt', name code\n"
                               "exit 0\n";

TEST(Program, RecordsAMessageAndEndsOnSigterm) {
    REQUIRE_PORT_MUTEX();
    ProgramRun run(kRecordingScript);
    ASSERT_TRUE(run.Sim().Connected());
    ASSERT_EQ(run.Sim().Do("await ATS0"), "ok") << run.Diagnosis();
    ASSERT_EQ(run.Sim().Do("ring"), "ok");
    ASSERT_EQ(run.Sim().Do("await AT+VRX"), "ok") << run.Diagnosis();
    ASSERT_EQ(run.Sim().Do("silence 2"), "ok");
    ASSERT_EQ(run.Sim().Do("key #"), "ok");
    ASSERT_EQ(run.Sim().Do("await AT+VLS=0"), "ok") << run.Diagnosis();
    ASSERT_EQ(run.Sim().Do("await idle"), "ok");

    run.Kesto().Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(run.Kesto().Wait(20000, &code)) << run.Diagnosis();
    EXPECT_EQ(code, 0) << run.Diagnosis();
    EXPECT_EQ(ReadAll(run.Dir() + "/result.txt"), "M1.ZVD #\n");
    EXPECT_EQ(LastFileIdLine(ReadAll(run.Dir() + "/KESTO.INI")), "LastFileID=1");
    std::string m1 = ReadAll(run.Dir() + "/M1.ZVD");
    ASSERT_GE(m1.size(), 16u);
    EXPECT_EQ(m1.substr(0, 6), std::string("ZyXEL\x02", 6));
    EXPECT_EQ(m1[10], 1); // method 2, stored as 1
    // Two seconds of 2-bit ADPCM at 2400 bytes a second, give or take the
    // time the host took to end the reception.
    EXPECT_GE(m1.size() - 16, 4000u);
    // The window's close resets the modem.
    std::string transcript = ReadAll(run.Dir() + "/modem.log");
    EXPECT_NE(transcript.rfind("\"ATZ\\r\""), std::string::npos) << transcript;
    EXPECT_EQ(Reports(ReadAll(run.Dir() + "/kesto.log")), "");
}

TEST(Program, RingCmdReturning2EndsTheProgram) {
    REQUIRE_PORT_MUTEX();
    ProgramRun run("call KSOpenRecFile\ncall KSCloseRecFile\nexit 2\n");
    ASSERT_TRUE(run.Sim().Connected());
    ASSERT_EQ(run.Sim().Do("await ATS0"), "ok") << run.Diagnosis();
    ASSERT_EQ(run.Sim().Do("ring"), "ok");
    int code = -1;
    ASSERT_TRUE(run.Kesto().Wait(20000, &code)) << run.Diagnosis();
    EXPECT_EQ(code, 0) << run.Diagnosis();
    EXPECT_EQ(LastFileIdLine(ReadAll(run.Dir() + "/KESTO.INI")), "LastFileID=1");
    EXPECT_TRUE(std::filesystem::exists(run.Dir() + "/M1.ZVD"));
    EXPECT_EQ(run.Sim().Do("await close"), "ok"); // the port was given up
}

} // namespace
