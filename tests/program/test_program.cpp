// The kesto program as a user runs it, on a modemsim process: a temporary
// working directory with its own KESTO.INI and RING.CMD, the simulated modem
// behind a link named in the profile, kesto ended with SIGTERM (as the
// window's close button). What is checked is what a run leaves behind: the
// exit code, the profile's LastFileID, the message files.
//
// The program's own waits are the design's real ones (1 s after ATZ and
// ATE0), so each run takes a few seconds.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A child process with standard output and error in files; killed and
// reaped by the destructor if still running.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::string& dir, const std::string& out,
          const std::string& err) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    void Signal(int sig) const {
        if (pid_ > 0 && !done_) kill(pid_, sig);
    }
    // Waits up to `ms` for the end; returns true with the exit code (or 128 +
    // signal) in *code.
    bool Wait(int ms, int* code) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!done_) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                done_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *code = status_;
        return true;
    }

  private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

// A client of modemsim's control socket: one reply line per scenario line.
class SimControl {
  public:
    explicit SimControl(const std::string& path) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~SimControl() {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }
    // Sends `line` and returns its reply, or "" after `ms`.
    std::string Do(const std::string& line, int ms = 30000) {
        std::string l = line + "\n";
        if (write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return reply;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            if (left <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[256];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return "";
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string pending_;
};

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
