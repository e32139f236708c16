// Lending the serial port: kestocmd, the request listener, and kesto's
// release and take-back of its port.
//
// Two kinds of tests. The whole-program ones run the kesto program (offscreen,
// in debug mode, with this test as its debug viewer) on a modemsim process,
// with kestocmd, trcmon and cu as the other programs; their waits are the
// design's real ones, so only one of them sits out the 30 s pause. The others
// run the engine in this process (tests/harness) with the request listener on
// a thread of its own and the design's waits scaled down; where kestocmd takes
// part the engine has the real name of the port mutex. Every case has a
// runtime directory of its own for the private names (the request queue, the
// viewer); only the port mutex is shared with the rest of the machine.
#include <gtest/gtest.h>

#include <QApplication>
#include <cerrno>
#include <cstdio>
#include <sched.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/diag.h"
#include "engine/listener.h"
#include "core/winmsg.h"
#include "engine/control.h"
#include "harness.h"
#include "modem/modem_state.h"
#include "platform/named.h"
#include "platform/ptime.h"
#include "tests/support/procs.h"
#include "tests/support/runtime_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* BANNER = "KESTOCMD v0.1a (17 May 1993)\n\n";
constexpr const char* SENDING = "Sending message to KESTO to release COM port\n";
constexpr const char* TIMEOUT_TEXT = "Timeout waiting for KESTO to release COM port\n";
constexpr uint32_t NOBODY = 65534;

// The debug line of the call loop when it takes a release request
// (EV_RELEASECOM = 0x80000100).
constexpr const char* TOOK_RELEASE = "Something happened. ulMsg=2147483904\n";

long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// Waits up to `ms` until `path` contains `text` (at least `times` times).
bool FileGets(const std::string& path, const std::string& text, int ms = 10000, size_t times = 1) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Count(ReadFile(path), text) < times) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A copy of `bin` in a fresh directory that every user may enter (the build
// tree may lie below a directory that only root may enter); removed with the
// object.
class ToolCopy {
  public:
    explicit ToolCopy(const std::string& bin) {
        char tmpl[] = "/tmp/kesto-tool-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        path_ = dir_ + "/" + fs::path(bin).filename().string();
        fs::copy_file(bin, path_);
        chmod(dir_.c_str(), 0755);
        chmod(path_.c_str(), 0755);
    }
    ~ToolCopy() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& Path() const { return path_; }

  private:
    std::string dir_, path_;
};

// The UUCP lock of a device, as cu and kesto name it.
std::string LockOf(const std::string& slave) {
    return "/var/lock/LCK.." + slave.substr(slave.find_last_of('/') + 1);
}

// ------------------------------------------------------------ kestocmd alone

TEST(Kestocmd, TextsAndExitCodesWithoutKesto) {
    RuntimeDir runtime; // no kesto of this user elsewhere on the machine is asked
    const std::string usage = "Usage: KESTOCMD cmd\n\tcmd r\trelease COM port for 30 s\n";
    const std::string notRunning = std::string(SENDING) + "KESTO not running\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text; // after the banner
    } cases[] = {
        {{}, 1, usage},
        {{"x"}, 1, "Unkown command 'x'\n"},
        {{"X"}, 1, "Unkown command 'x'\n"},
        {{"xr", "r"}, 1, "Unkown command 'x'\n"}, // only the first character counts
        {{"?"}, 1, "Unkown command '?'\n"},
        {{"r"}, 2, notRunning},
        {{"R"}, 2, notRunning},
        {{"release"}, 2, notRunning},
        {{"Rubbish", "x"}, 2, notRunning},
    };
    for (const Case& c : cases) {
        ToolRun run = RunTool(KESTOCMD_BIN, c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_EQ(run.out, BANNER + c.text) << what;
        EXPECT_LT(Ms(run.took), 2000) << what;
    }
}

// ------------------------------------------------------------ whole program

// kesto in a fresh directory on a fresh modemsim, in debug mode with this
// test as its viewer, waiting for calls.
class KestoProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(WaitNamesFree()) << "another kesto keeps the port mutex";
        ASSERT_TRUE(viewer_.ok()) << "the debug viewer's name cannot be made";
        ASSERT_TRUE(sim_.Start(dir_.Path(), "KESTO-REL 1496"));
    }
    void TearDown() override {
        if (kesto_.Pid() > 0) {
            EXPECT_EQ(kesto_.Stop(SIGTERM, 15000), 0) << "kesto did not end cleanly";
        }
        if (HasFailure()) {
            std::cerr << "---- debug lines\n"
                      << viewer_.All() << "---- kesto.log\n"
                      << Log() << "---- kesto.err\n"
                      << ReadFile(dir_.Path() + "/kesto.err");
        }
    }
    // Starts kesto with RING.CMD `script` (none when empty) and waits until it
    // waits for calls.
    void StartKesto(const std::string& script = "") {
        PrepareKestoDir(dir_.Path(), sim_.Link());
        if (!script.empty()) WriteFile(dir_.Path() + "/RING.CMD", script);
        ASSERT_TRUE(kesto_.Start(KESTO_BIN, {"-d"}, dir_.Path(), "kesto"));
        viewer_.OnlyFrom(kesto_.Pid()); // not a kesto of another build tree
        ASSERT_GE(viewer_.Wait("Waiting for call\n", 0, 20000), 0) << viewer_.All();
        ASSERT_EQ(sim_.Do("await ATS0"), "ok");
    }
    std::string Log() { return ReadFile(dir_.Path() + "/kesto.log"); }

    RuntimeDir runtime_; // first: the viewer's name lies in it
    TempDir dir_;
    Viewer viewer_;
    SimProcess sim_;
    Child kesto_;
};

// The main road: refused and unknown requests change nothing; kestocmd r
// returns once kesto has closed the port; cu then dials out on the modem; a
// second kesto finds the queue taken and runs on without a listener; kesto
// takes its port back 30 s after it let go.
TEST_F(KestoProgram, ReleaseLendsThePortAndTakesItBack) {
    StartKesto();
    size_t mark = viewer_.Mark();

    // Programs of another user, with this user's runtime directory or with
    // their own: trcmon cannot take the viewer's name, kestocmd does not reach
    // kesto. Nothing is refused or reported, and this test goes on receiving
    // the debug lines.
    bool root = getuid() == 0;
    if (root) {
        ToolCopy trcmon(TRCMON_BIN), kestocmd(KESTOCMD_SHORTWAIT_BIN);
        ToolRun squat = RunTool(trcmon.Path(), {}, "/", 10000, NOBODY);
        EXPECT_EQ(squat.status, 2) << squat.out;
        for (bool own : {false, true}) {
            if (own) unsetenv("XDG_RUNTIME_DIR"); // the tool's own /tmp/kesto-65534
            ToolRun nobody = RunTool(kestocmd.Path(), {"r"}, "/", 10000, NOBODY);
            if (own) setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
            EXPECT_EQ(nobody.status, 2) << nobody.out;
            EXPECT_EQ(nobody.out, std::string(BANNER) + SENDING + "KESTO not running\n");
        }
        fs::remove_all("/tmp/kesto-65534");
    }
    // Unknown codes: message 12 with the low 16 bits; the listener goes on.
    ASSERT_EQ(SendRequest(5), 0);
    ASSERT_EQ(SendRequest(65541), 0);
    EXPECT_TRUE(FileGets(dir_.Path() + "/kesto.log", "KST0012", 10000, 2)) << Log();
    EXPECT_TRUE(FileGets(dir_.Path() + "/kesto.err", "KST0012", 10000, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // anything more would show now
    std::string log = Log();
    EXPECT_EQ(Count(log, "KST0012: Unknown request 5 received on the request queue; ignored.\r\n"),
              2u)
        << log;
    EXPECT_EQ(Count(log, "KST0012"), 2u) << log;
    EXPECT_EQ(Count(log, "KST0013"), 0u) << log;
    // The messages also went to standard error.
    EXPECT_EQ(Count(ReadFile(dir_.Path() + "/kesto.err"), "KST0012"), 2u);
    EXPECT_LT(viewer_.Wait(TOOK_RELEASE, mark, 0), 0) << "a refused or unknown request was obeyed";
    EXPECT_NE(sim_.Do("status").find("host=open"), std::string::npos);

    // kestocmd r: exit 0 as soon as the port is closed.
    ToolRun run = RunTool(KESTOCMD_BIN, {"r"}, dir_.Path());
    auto released = Clock::now();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(BANNER) + SENDING);
    EXPECT_LT(Ms(run.took), 5000);
    int took = viewer_.Wait(TOOK_RELEASE, mark, 0);
    ASSERT_GE(took, 0) << viewer_.All();
    int releasing = viewer_.Wait("Releasing COM port\n", static_cast<size_t>(took), 0);
    EXPECT_GE(releasing, 0);
    EXPECT_EQ(sim_.Do("await close"), "ok");
    EXPECT_FALSE(fs::exists(LockOf(sim_.Slave()))) << "kesto left its UUCP lock";

    // A second kesto of the same user: message 10 with EADDRINUSE, and it
    // runs on.
    {
        TempDir second;
        PrepareKestoDir(second.Path(), second.Path() + "/no-such-modem");
        Child other;
        ASSERT_TRUE(other.Start(KESTO_BIN, {}, second.Path(), "kesto"));
        EXPECT_TRUE(
            FileGets(second.Path() + "/kesto.log", "KST0010: Error 98 creating the request queue"))
            << ReadFile(second.Path() + "/kesto.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(other.Running()) << "the second kesto ended";
        EXPECT_EQ(other.Stop(SIGTERM, 10000), 0);
    }

    // The caller has the port: cu dials out on the modem (its ATI line).
    {
        DialOut cu;
        ASSERT_TRUE(cu.Start(sim_.Slave()));
        cu.Type("ATI\r");
        EXPECT_TRUE(cu.Expect("KESTO-REL 1496")) << cu.Output();
        EXPECT_TRUE(fs::exists(LockOf(sim_.Slave()))) << "cu took no UUCP lock";
        EXPECT_EQ(cu.Quit(), 0) << cu.Output();
        EXPECT_FALSE(fs::exists(LockOf(sim_.Slave())));
    }
    EXPECT_LT(viewer_.WaitContaining("Sending ATZ", static_cast<size_t>(took), 0), 0)
        << "kesto came back too early";

    // kesto takes the port back 30 s after it let go, and waits for calls.
    int back = viewer_.Wait("Sending ATZ\n", static_cast<size_t>(took), 40000);
    ASSERT_GE(back, 0) << viewer_.All();
    long pause = Ms(viewer_.When(back) - released);
    EXPECT_GE(pause, 29500);
    EXPECT_LT(pause, 34000);
    EXPECT_GE(viewer_.Wait("Waiting for call\n", static_cast<size_t>(back), 15000), 0);
    EXPECT_EQ(sim_.Do("await ATS0"), "ok");
    EXPECT_NE(sim_.Do("status").find("host=open"), std::string::npos);
}

// A call longer than kestocmd's wait: exit 4 with the time-out text. The
// request waits in kesto until the call is over and is carried out then.
TEST_F(KestoProgram, CallLongerThanTheWaitGivesExit4) {
    StartKesto("call lineout 'call.txt', 'started'; call lineout 'call.txt'\n"
               "'sleep 3'\n"
               "exit 0\n");
    ASSERT_EQ(sim_.Do("ring"), "ok");
    ASSERT_TRUE(FileGets(dir_.Path() + "/call.txt", "started"));
    size_t mark = viewer_.Mark();
    ToolRun run = RunTool(KESTOCMD_SHORTWAIT_BIN, {"r"}, dir_.Path());
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, std::string(BANNER) + SENDING + TIMEOUT_TEXT);
    EXPECT_GE(Ms(run.took), 2000);
    EXPECT_LT(Ms(run.took), 2900) << "the call should still be running";
    EXPECT_LT(viewer_.Wait("Releasing COM port\n", mark, 0), 0) << "released during the call";
    // After the call the loop takes the request.
    int vls = viewer_.WaitContaining("Sending VLS=0", mark, 10000);
    ASSERT_GE(vls, 0) << viewer_.All();
    EXPECT_GE(viewer_.Wait("Releasing COM port\n", static_cast<size_t>(vls), 10000), 0)
        << viewer_.All();
    EXPECT_EQ(sim_.Do("await close"), "ok");
    // A close during the pause ends kesto at once (TearDown).
}

// kesto and its viewer trcmon, neither watched by this test: a trcmon stopped
// with SIGSTOP and its queue full cannot hold kesto up. kesto gives the viewer
// a second and goes on without it: it releases its port when asked and ends
// on SIGTERM.
TEST(WholeProgram, StoppedViewerCannotHoldKestoUp) {
    ASSERT_TRUE(WaitNamesFree()) << "another kesto keeps the port mutex";
    RuntimeDir runtime;
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.Start(dir.Path(), "KESTO-REL 1496"));
    Child trcmon, kesto;
    ASSERT_TRUE(trcmon.Start(TRCMON_BIN, {}, dir.Path(), "trcmon"));
    ASSERT_TRUE(FileGets(dir.Path() + "/trcmon.err", "waiting for debug lines"));
    PrepareKestoDir(dir.Path(), sim.Link());
    ASSERT_TRUE(kesto.Start(KESTO_BIN, {"-d"}, dir.Path(), "kesto"));
    ASSERT_TRUE(FileGets(dir.Path() + "/trcmon.out", "Waiting for call", 20000))
        << ReadFile(dir.Path() + "/trcmon.out");
    ASSERT_EQ(sim.Do("await ATS0"), "ok");

    kill(trcmon.Pid(), SIGSTOP);
    // Fill its queue, so that kesto's next line finds no room.
    int fill = -1;
    ASSERT_EQ(PrivateConnect(NAME_TRCMON_QUEUE, SOCK_DGRAM, &fill), NamedOutcome::Done);
    char block[DEBUG_TEXT_SIZE] = "filler\n";
    while (send(fill, block, sizeof block, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof block)) {
    }
    close(fill);

    ToolRun run = RunTool(KESTOCMD_BIN, {"r"}, dir.Path());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_LT(Ms(run.took), 15000);
    EXPECT_EQ(sim.Do("await close"), "ok");
    auto t0 = Clock::now();
    EXPECT_EQ(kesto.Stop(SIGTERM, 15000), 0) << "kesto did not end on SIGTERM";
    EXPECT_LT(Ms(Clock::now() - t0), 5000);
    kill(trcmon.Pid(), SIGCONT);
    EXPECT_EQ(trcmon.Stop(SIGTERM, 10000), 0);
}

// kesto run by another user (nobody) is released by root acting as that user,
// either with the user's runtime directory or through runuser; its request
// queue lies in that user's private directory.
TEST(WholeProgram, KestoOfAnotherUserReleasedByRootAsThatUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run kesto as another user";
    ASSERT_TRUE(WaitNamesFree()) << "another kesto keeps the port mutex";
    RuntimeDir runtime; // the user's: XDG_RUNTIME_DIR for every program started below
    ASSERT_EQ(chown(runtime.Path().c_str(), NOBODY, NOBODY), 0);
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.Start(dir.Path(), "KESTO-REL 1496"));
    chmod(sim.Slave().c_str(), 0666);
    PrepareKestoDir(dir.Path(), sim.Link());
    for (const char* f : {"", "/KESTO.INI", "/KESTO.MSG"})
        ASSERT_EQ(chown((dir.Path() + f).c_str(), NOBODY, NOBODY), 0);
    // Copies the user can run: the build tree may lie in a home closed to others.
    ToolCopy kestocmd(KESTOCMD_BIN), kestoCopy(KESTO_BIN);

    struct Way {
        const char* what;
        std::string bin;
        std::vector<std::string> args;
    } ways[] = {
        {"root with the user's runtime directory", kestocmd.Path(), {"r"}},
        {"runuser", "/usr/sbin/runuser", {"-u", "nobody", "--", kestocmd.Path(), "r"}},
    };
    for (const Way& way : ways) {
        Child kesto;
        ASSERT_TRUE(kesto.Start(kestoCopy.Path(), {}, dir.Path(), "kesto", NOBODY));
        ASSERT_EQ(sim.Do("await ATS0"), "ok") << way.what << ReadFile(dir.Path() + "/kesto.err");
        struct stat st {};
        ASSERT_EQ(lstat((runtime.Private() + "/QUEUES.KESTO").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY);
        ToolRun run = RunTool(way.bin, way.args, "/");
        EXPECT_EQ(run.status, 0) << way.what << ": " << run.out;
        EXPECT_EQ(run.out, std::string(BANNER) + SENDING) << way.what;
        EXPECT_EQ(sim.Do("await close"), "ok") << way.what;
        EXPECT_EQ(kesto.Stop(SIGTERM, 15000), 0) << way.what;
    }
    EXPECT_EQ(ReadFile(dir.Path() + "/kesto.log").find("KST"), std::string::npos)
        << ReadFile(dir.Path() + "/kesto.log");
}

// ------------------------------------------------------------ in process

// The engine in this process (scaled waits: 10 %, so the 30 s pause lasts
// 3 s) with the request listener on its own thread. The port mutex keeps the harness's own name
// unless a test needs the real one (UseRealMutexName): then a kesto of another build tree running
// at the same time could hold up the engine.
class InProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(WaitNamesFree()) << "another kesto keeps the port mutex";
        h_ = std::make_unique<Harness>();
        comLockDirs = {"/var/lock"}; // where cu puts its lock
        SetDesignTimeScaleForTests(10000);
        listener_ = std::thread(RequestListenerThread);
        // The listener owns the queue once a connection goes through.
        for (int i = 0; i < 200; ++i) {
            int fd = -1;
            if (PrivateConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &fd) == NamedOutcome::Done) {
                close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void TearDown() override {
        if (h_) {
            EXPECT_TRUE(h_->Close());
        }
        RequestListenerStopForTests();
        if (listener_.joinable()) listener_.join();
        if (HasFailure() && h_) {
            for (const Posted& p : h_->Messages())
                std::cerr << p.msg << " " << p.text << "\n";
            std::cerr << "---- kesto.log\n" << h_->Log();
            // What stood in the way of the port.
            std::cerr << "---- modem: " << h_->Sim().Do("status") << "\n";
            std::error_code ec;
            for (const auto& e : fs::directory_iterator("/var/lock", ec))
                std::cerr << e.path() << ": " << ReadFile(e.path()) << "\n";
            int fd = open((h_->Dir() + "/modem").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            std::cerr << "open: " << (fd >= 0 ? "ok" : std::strerror(errno)) << "\n";
            if (fd >= 0) close(fd);
        }
        h_.reset();
    }
    Harness& H() { return *h_; }
    // Before Start(): the name that kestocmd waits for.
    static void UseRealMutexName() { comMutexName = std::string(NAME_COM_MUTEX); }
    long Gap(int from, int to) {
        auto msgs = h_->Messages();
        return Ms(msgs[static_cast<size_t>(to)].when - msgs[static_cast<size_t>(from)].when);
    }

    RuntimeDir runtime_;
    std::unique_ptr<Harness> h_;
    std::thread listener_;
};

// Two requests in quick succession: two releases, each with its own pause.
TEST_F(InProcess, TwoRequestsGiveTwoReleases) {
    H().Start();
    ASSERT_GE(H().WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = H().Mark();
    ASSERT_EQ(SendRequest(0), 0);
    ASSERT_EQ(SendRequest(0), 0);
    int first = H().WaitMessage(SETSTATE, "COM port released", mark);
    ASSERT_GE(first, 0);
    int again = H().WaitMessage(SETSTATE, "Initializing", static_cast<size_t>(first));
    ASSERT_GE(again, 0);
    int second = H().WaitMessage(SETSTATE, "COM port released", static_cast<size_t>(again));
    ASSERT_GE(second, 0) << "the second request was lost";
    int back = H().WaitMessage(SETSTATE, "Initializing", static_cast<size_t>(second));
    ASSERT_GE(back, 0);
    ASSERT_GE(H().WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(back)), 0);
    EXPECT_GE(Gap(first, again), static_cast<long>(DesignMs(RELEASE_PAUSE_MS)) - 5);
    EXPECT_GE(Gap(second, back), static_cast<long>(DesignMs(RELEASE_PAUSE_MS)) - 5);
    // Nothing more: exactly two.
    EXPECT_LT(H().WaitMessage(SETSTATE, "COM port released", static_cast<size_t>(back), 300), 0);
    int released = H().WaitMessage(RELEASEDMODE, nullptr, mark, 0);
    EXPECT_GE(released, 0);
    EXPECT_LT(released, first);
    EXPECT_EQ(H().Log(), "");
}

// kesto cannot open its port: the mutex is free, so kestocmd returns at once;
// the request waits and is carried out once the call loop runs.
TEST_F(InProcess, PortNotOpenYetRequestCarriedOutLater) {
    ASSERT_EQ(H().Sim().Do("unplug"), "ok"); // the device is gone
    UseRealMutexName();
    H().Start();
    int failed = H().WaitMessage(SETSTATE, "Can not open COM");
    ASSERT_GE(failed, 0);
    ToolRun run = RunTool(KESTOCMD_BIN, {"r"}, H().Dir());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(BANNER) + SENDING);
    EXPECT_LT(Ms(run.took), 1000);
    ASSERT_EQ(H().Sim().Do("replug").rfind("ok /dev/", 0), 0u); // the device is back
    int waiting = H().WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(failed));
    ASSERT_GE(waiting, 0);
    int released = H().WaitMessage(SETSTATE, "COM port released", static_cast<size_t>(waiting));
    EXPECT_GE(released, 0) << "the pending request was not carried out";
    EXPECT_EQ(H().Sim().Do("await close"), "ok");
}

// cu holds the port across kesto's attempt to take it back: the open fails
// ("Can not open COM") and kesto tries again; once cu has quit, kesto has its
// port again.
TEST_F(InProcess, DialOutHoldsThePortUntilItQuits) {
    H().Start();
    ASSERT_GE(H().WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = H().Mark();
    ASSERT_EQ(SendRequest(0), 0);
    int released = H().WaitMessage(SETSTATE, "COM port released", mark);
    ASSERT_GE(released, 0);
    EXPECT_EQ(H().Sim().Do("await close"), "ok");

    DialOut cu;
    ASSERT_TRUE(cu.Start(H().Sim().SlavePath()));
    cu.Type("ATI\r");
    ASSERT_TRUE(cu.Expect("KESTO-SIM 2864")) << cu.Output();
    int refused = H().WaitMessage(SETSTATE, "Can not open COM", static_cast<size_t>(released));
    ASSERT_GE(refused, 0);
    int tried = H().WaitMessage(SETSTATE, "Initializing", static_cast<size_t>(released));
    EXPECT_GE(Gap(released, tried), static_cast<long>(DesignMs(RELEASE_PAUSE_MS)) - 5);
    // cu still talks to the modem: kesto sent it nothing meanwhile.
    cu.Type("ATI\r");
    EXPECT_TRUE(cu.Expect("OK\r\nATI\r\r\nKESTO-SIM 2864")) << cu.Output();
    // A second attempt fails as well while cu stays.
    int refusedAgain =
        H().WaitMessage(SETSTATE, "Can not open COM", static_cast<size_t>(refused) + 1);
    ASSERT_GE(refusedAgain, 0);
    EXPECT_EQ(cu.Quit(), 0) << cu.Output();
    int back = H().WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(refusedAgain));
    ASSERT_GE(back, 0);
    EXPECT_EQ(H().Sim().Do("await ATS0"), "ok");
    EXPECT_EQ(H().Log(), "");
}

// Another user reaches neither the request queue nor the viewer's name, and
// its attempts leave kesto serving: no release, nothing refused or reported,
// and the next request of our own user is served.
TEST_F(InProcess, OtherUserReachesNothing) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    H().Start();
    ASSERT_GE(H().WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = H().Mark();
    EXPECT_EQ(SendRequest(0, NOBODY), EIO);
    EXPECT_LT(H().WaitMessage(RELEASEDMODE, nullptr, mark, 300), 0) << "obeyed";
    ASSERT_EQ(SendRequest(0), 0);
    EXPECT_GE(H().WaitMessage(SETSTATE, "COM port released", mark), 0);
    EXPECT_EQ(H().Log(), "");
}

// Runs a holder of the port mutex `name` (bound and listening, as kesto holds
// it) as user nobody until the object ends.
class ForeignHolder {
  public:
    explicit ForeignHolder(const std::string& name) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(hold_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold_[1]);
            if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
                _exit(126);
            int fd = NamedBind(name, SOCK_STREAM);
            char ok = fd >= 0 && listen(fd, 4) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            while (read(hold_[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold_[0]);
        char ok = 'n';
        ok_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~ForeignHolder() { Release(); }
    bool ok() const { return ok_; }
    pid_t Pid() const { return pid_; }
    void Release() {
        if (pid_ <= 0) return;
        close(hold_[1]);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    bool ok_ = false;
};

// A holder of the port mutex of another user is named once (message 15),
// however long kesto waits for it; once it lets go, kesto has its port.
TEST_F(InProcess, ForeignMutexHolderNamedOnce) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to hold as another user";
    ForeignHolder holder(comMutexName);
    ASSERT_TRUE(holder.ok());
    H().Start();
    ASSERT_GE(H().WaitMessage(SETSTATE, "Initializing"), 0);
    ASSERT_TRUE(H().WaitUntil([&] { return H().Log().find("KST0015") != std::string::npos; }));
    // Many slices of the wait later, still named once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string log = H().Log();
    EXPECT_EQ(Count(log, "KST0015: The serial port is held by process " +
                             std::to_string(holder.Pid()) +
                             " of user 65534; waiting until it lets go.\r\n"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "KST0015"), 1u) << log;
    EXPECT_LT(H().WaitMessage(SETSTATE, "Waiting for call", 0, 0), 0);
    holder.Release();
    EXPECT_GE(H().WaitMessage(SETSTATE, "Waiting for call"), 0);
}

// Another program of this user holds the port mutex (as kestocmd's caller
// may, for as long as it likes): kesto waits for it without a report, yet a
// close of the window still ends it.
TEST_F(InProcess, CloseWhileAnotherProgramHoldsTheMutex) {
    int held = NamedBind(comMutexName, SOCK_STREAM);
    ASSERT_GE(held, 0);
    ASSERT_EQ(listen(held, 4), 0);
    H().Start();
    ASSERT_GE(H().WaitMessage(SETSTATE, "Initializing"), 0);
    EXPECT_LT(H().WaitMessage(SETSTATE, "Waiting for call", 0, 300), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(H().Close(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    close(held);
    EXPECT_EQ(H().Log(), "");
}

} // namespace

int main(int argc, char** argv) {
    // The port mutex is an abstract socket name, which belongs to a network
    // namespace: in a namespace of its own (root only) this test and the
    // programs it starts keep off the kesto programs and tests of other build
    // trees on the same machine. Done first, while this is the only thread.
    if (unshare(CLONE_NEWNET) != 0)
        std::fprintf(stderr, "note: names shared with the rest of the machine (%s)\n",
                     std::strerror(errno));
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
