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
#include "tests/support/progrun.h"
#include "tests/support/runtime_dir.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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
    explicit ProgramRun(const std::string& ringCmd, const std::string& extraFile = "",
                        const std::string& extraText = "", bool portMissing = false) {
        char tmpl[] = "/tmp/kesto-program-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        sim_ = std::make_unique<Child>(
            std::vector<std::string>{MODEMSIM_BIN, "--link", dir_ + "/modem", "--control",
                                     dir_ + "/sim.ctl", "--speed", "10", "--transcript",
                                     dir_ + "/modem.log", "--stats", dir_ + "/stats.txt"},
            dir_, dir_ + "/sim.out", dir_ + "/sim.err");
        control_ = std::make_unique<SimControl>(dir_ + "/sim.ctl");
        const std::string com = portMissing ? dir_ + "/no-modem" : dir_ + "/modem";
        WriteFile(dir_ + "/KESTO.INI",
                  "[KESTO]\nCom=" + com + "\nBaud=38400\nRings=1\nLastFileID=0\n");
        if (!ringCmd.empty()) WriteFile(dir_ + "/RING.CMD", ringCmd);
        if (!extraFile.empty()) {
            WriteFile(dir_ + "/" + extraFile, extraText);
            chmod((dir_ + "/" + extraFile).c_str(), 0755);
        }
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
        return "kesto stderr: " + ReadFile(dir_ + "/kesto.err") + "\nmodem transcript:\n" +
               ReadFile(dir_ + "/modem.log");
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
    EXPECT_EQ(ReadFile(run.Dir() + "/result.txt"), "M1.ZVD #\n");
    EXPECT_EQ(LastFileIdLine(ReadFile(run.Dir() + "/KESTO.INI")), "LastFileID=1");
    std::string m1 = ReadFile(run.Dir() + "/M1.ZVD");
    ASSERT_GE(m1.size(), 16u);
    EXPECT_EQ(m1.substr(0, 6), std::string("ZyXEL\x02", 6));
    EXPECT_EQ(m1[10], 1); // method 2, stored as 1
    // Two seconds of 2-bit ADPCM at 2400 bytes a second, give or take the
    // time the host took to end the reception.
    EXPECT_GE(m1.size() - 16, 4000u);
    // The window's close resets the modem.
    std::string transcript = ReadFile(run.Dir() + "/modem.log");
    EXPECT_NE(transcript.rfind("\"ATZ\\r\""), std::string::npos) << transcript;
    EXPECT_EQ(Reports(ReadFile(run.Dir() + "/kesto.log")), "");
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
    EXPECT_EQ(LastFileIdLine(ReadFile(run.Dir() + "/KESTO.INI")), "LastFileID=1");
    EXPECT_TRUE(std::filesystem::exists(run.Dir() + "/M1.ZVD"));
    EXPECT_EQ(run.Sim().Do("await close"), "ok"); // the port was given up
}

// Each of the four termination signals, at some stage of a call or of idling,
// ends kesto as the window's close does: the call is cut short, a program the
// script started is stopped, the modem reset, the port and its lock given
// up, LastFileID saved, exit code 0.
struct SignalCase {
    const char* name;
    int signal;
    const char* ringCmd;     // "" for none: the signal comes while idle
    const char* awaitBefore; // modemsim's await before the signal
    const char* lastFileId;
};

const char* kStubborn = "#!/bin/sh\ntrap '' TERM\necho $$ > stubborn.pid\n"
                        "while :; do sleep 0.05; done\n";

TEST(Program, TerminationSignalsEndTheProgramAsACloseDoes) {
    const SignalCase cases[] = {
        {"SIGHUP during a recording", SIGHUP, kRecordingScript, "await AT+VRX", "LastFileID=1"},
        {"SIGQUIT while idle", SIGQUIT, "", "await idle", "LastFileID=0"},
        {"SIGINT while a started program runs", SIGINT,
         "call KSOpenRecFile\ncall KSCloseRecFile\ncall KSStartProg 'STUBBORN'\nexit 0\n",
         "await idle", "LastFileID=1"},
        {"SIGTERM during an endless script", SIGTERM,
         "call KSOpenRecFile\ncall KSCloseRecFile\ncall lineout 'busy.txt', 'yes'\n"
         "call lineout 'busy.txt'\ndo forever; nop; end\n",
         "await idle", "LastFileID=1"},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        REQUIRE_PORT_MUTEX();
        ProgramRun run(c.ringCmd, "STUBBORN.EXE", kStubborn);
        ASSERT_TRUE(run.Sim().Connected());
        ASSERT_EQ(run.Sim().Do("await ATS0"), "ok") << run.Diagnosis();
        if (*c.ringCmd != '\0') {
            ASSERT_EQ(run.Sim().Do("ring"), "ok");
        }
        ASSERT_EQ(run.Sim().Do(c.awaitBefore), "ok") << run.Diagnosis();
        // The script has got where the case wants it.
        auto deadline = Clock::now() + std::chrono::seconds(20);
        const bool stubborn = std::strstr(c.ringCmd, "STUBBORN") != nullptr;
        const bool endless = std::strstr(c.ringCmd, "forever") != nullptr;
        while ((stubborn && !std::filesystem::exists(run.Dir() + "/stubborn.pid")) ||
               (endless && ReadFile(run.Dir() + "/busy.txt") != "yes\n")) {
            ASSERT_LT(Clock::now(), deadline) << run.Diagnosis();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto t0 = Clock::now();
        run.Kesto().Signal(c.signal);
        int code = -1;
        ASSERT_TRUE(run.Kesto().Wait(20000, &code)) << run.Diagnosis();
        EXPECT_EQ(code, 0) << run.Diagnosis();
        // A stubborn program is given its 5 s after SIGTERM.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(stubborn ? 12 : 6));
        EXPECT_EQ(LastFileIdLine(ReadFile(run.Dir() + "/KESTO.INI")), c.lastFileId);
        EXPECT_EQ(run.Sim().Do("await close", 5000), "ok") << run.Diagnosis();
        // The last the modem heard from kesto: the reset.
        std::string transcript = ReadFile(run.Dir() + "/modem.log");
        std::string last;
        std::istringstream lines(transcript);
        for (std::string line; std::getline(lines, line);)
            if (line.find(">  \"") != std::string::npos) last = line;
        EXPECT_NE(last.find("ATZ\\r\""), std::string::npos) << transcript;
        if (stubborn) {
            pid_t pid =
                static_cast<pid_t>(std::atoi(ReadFile(run.Dir() + "/stubborn.pid").c_str()));
            ASSERT_GT(pid, 0);
            std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
            kill(pid, SIGKILL); // a failure's leftover
        }
    }
}

// 150 requests from other programs while the port is missing: those beyond
// what the queue takes are refused with one report, the listener serves
// every one of them without waiting, and a close still ends kesto at once.
TEST(Program, RequestFloodIsRefusedAndACloseStillEnds) {
    REQUIRE_PORT_MUTEX();
    ProgramRun run("", "", "", true);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (ReadFile(run.Dir() + "/kesto.log").find("KST0016") == std::string::npos &&
           Clock::now() < deadline) {
        // Requests until the first refusal, then a good many more.
        for (int i = 0; i < 10; ++i) {
            Child cmd({KESTOCMD_BIN, "r"}, run.Dir(), run.Dir() + "/cmd.out",
                      run.Dir() + "/cmd.err");
            int code = -1;
            ASSERT_TRUE(cmd.Wait(10000, &code)) << "kestocmd hangs: the listener waits";
        }
    }
    for (int i = 0; i < 50; ++i) {
        Child cmd({KESTOCMD_BIN, "r"}, run.Dir(), run.Dir() + "/cmd.out", run.Dir() + "/cmd.err");
        int code = -1;
        ASSERT_TRUE(cmd.Wait(10000, &code)) << "kestocmd hangs: the listener waits";
    }
    auto t0 = Clock::now();
    run.Kesto().Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(run.Kesto().Wait(20000, &code)) << run.Diagnosis();
    EXPECT_EQ(code, 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << "the close waited";
    std::string reports = Reports(ReadFile(run.Dir() + "/kesto.log"));
    size_t at = reports.find("KST0016: The event queue is full");
    EXPECT_NE(at, std::string::npos) << reports;
    EXPECT_EQ(reports.find("KST0016", at + 1), std::string::npos) << reports;
}

} // namespace
