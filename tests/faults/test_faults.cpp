// The standing fault suite: the kesto program on a modemsim process, one row
// of the table per fault and stage. Every row starts a fresh kesto in its own
// directory (with its own XDG_RUNTIME_DIR), brings the call to the row's
// stage, does the fault, and then checks what a user relies on:
//   - the program answers the next call, whose message holds exactly the
//     bytes the caller said (or, where the fault asks it to end, it ends as a
//     close does: exit 0, the modem reset, LastFileID kept, no lock left);
//   - nothing recorded before the fault is mixed with anything else;
//   - no descriptor, thread or child is left over (/proc/<pid>/fd, task,
//     children against the figures taken when it first waited for a call).
//
// The modem runs 10 times as fast as real time; kesto's own waits are the
// design's real ones, so no row sits out a 30, 60 or 120 s wait: stages that
// would need one (a missing port tried again) are taken only with faults that
// end the program. Rows marked pending check behaviour that is being mended
// elsewhere; they are skipped, naming it, until the mend lands.
//
// Rows run one after another: kesto takes the machine-wide port mutex.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

#include "tests/support/progrun.h"
#include "tests/support/procs.h"

namespace {

namespace fs = std::filesystem;
using progrun::SimControl;

constexpr double SPEED = 10; // modem time runs 10 times as fast

// The call script of every row: a greeting, then a 4-bit recording until a
// key or the caller's end; the file name goes to names.txt.
const char* kScript = "key = KSPlayFile('GREET.ZVD')\n"
                      "name = KSOpenRecFile()\n"
                      "call lineout 'names.txt', name\n"
                      "call stream 'names.txt', 'c', 'close'\n"
                      "call KSStartRec 4\n"
                      "do forever\n"
                      "  code = KSWaitDLECode()\n"
                      "  if pos(code, '#bdsq') > 0 then leave\n"
                      "end\n"
                      "call KSEndRec\n"
                      "call KSCloseRecFile\n"
                      "exit 0\n";

using progrun::CallerWords;
using progrun::kHeader4;

// A message recorded from a caller who said `said`: the header, silence,
// exactly `said`, silence. With `cut`, a prefix of that is enough (a call
// cut short).
::testing::AssertionResult MessageHolds(const std::string& file, const std::string& said,
                                        bool cut = false) {
    if (file.size() < 16 || file.compare(0, 16, kHeader4) != 0)
        return ::testing::AssertionFailure() << "no 4-bit header (" << file.size() << " bytes)";
    std::string body = file.substr(16);
    size_t start = body.find_first_not_of('\x08');
    if (start == std::string::npos) {
        if (cut) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "only silence, " << body.size() << " bytes";
    }
    size_t n = std::min(said.size(), body.size() - start);
    if (body.compare(start, n, said, 0, n) != 0)
        return ::testing::AssertionFailure() << "caller's bytes differ from offset " << start;
    if (n < said.size()) {
        if (cut) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "only " << n << " of " << said.size() << " bytes";
    }
    if (body.find_first_not_of('\x08', start + n) != std::string::npos)
        return ::testing::AssertionFailure() << "other bytes after the caller's";
    return ::testing::AssertionSuccess();
}

// Open descriptors, threads and children of a process.
struct Resources {
    std::multiset<std::string> fds; // what each descriptor points at
    size_t threads = 0;
    std::set<pid_t> children;
};

std::vector<std::string> DirNames(const std::string& path) {
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

Resources Take(pid_t pid) {
    Resources r;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const std::string& fd : DirNames(proc + "/fd")) {
        char target[4096];
        ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
        // A descriptor closed between the listing and readlink was only
        // passing through (a directory scan, a status file written).
        if (n <= 0) continue;
        std::string t(target, n);
        // Sockets, pipes and event descriptors are told apart by kind only:
        // their inode numbers change when one is made anew.
        size_t colon = t.find(":[");
        if (colon != std::string::npos) t = t.substr(0, colon);
        if (t.rfind("/dev/pts/", 0) == 0) t = "/dev/pts"; // the port, renewed by a replug
        r.fds.insert(t);
    }
    const std::vector<std::string> tasks = DirNames(proc + "/task");
    r.threads = tasks.size();
    for (const std::string& t : tasks) {
        std::istringstream in(ReadFile(proc + "/task/" + t + "/children"));
        for (pid_t c; in >> c;)
            r.children.insert(c);
    }
    return r;
}

std::string Show(const Resources& r) {
    std::ostringstream o;
    o << r.threads << " threads, " << r.children.size() << " children, fds:";
    for (const std::string& f : r.fds)
        o << ' ' << f;
    return o.str();
}

// Waits up to `ms` until `pid` has no more than `base` (threads and
// descriptors settle after a call: a script thread ends, a file closes).
::testing::AssertionResult SettlesTo(pid_t pid, const Resources& base, int ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Resources now;
    for (;;) {
        now = Take(pid);
        if (now.fds == base.fds && now.threads <= base.threads && now.children.empty())
            return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure()
           << "left over: " << Show(now) << "\nat first: " << Show(base);
}

// True while a process exists (a zombie counts as gone).
bool Alive(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// ------------------------------------------------------------------ one row

enum class Stage { Idle, Ringing, Greeting, Recording, ReleasePause, PortMissing };
const char* StageName(Stage s) {
    switch (s) {
    case Stage::Idle:
        return "idle";
    case Stage::Ringing:
        return "ringing";
    case Stage::Greeting:
        return "greeting";
    case Stage::Recording:
        return "recording";
    case Stage::ReleasePause:
        return "release pause";
    case Stage::PortMissing:
        return "port missing";
    }
    return "?";
}

// What a row's fault leaves: the program runs on, or ends as a close does.
enum class Outcome { RunsOn, Ends };

class Run;
struct Row {
    const char* fault;
    Stage stage;
    Outcome outcome;
    std::function<void(Run&)> act;               // the fault, done at the stage
    const char* pending = nullptr;               // the behaviour being mended; skipped until then
    std::function<void(Run&)> prepare = nullptr; // before kesto starts
    std::function<void(Run&)> check = nullptr;   // more checks at the end
};

// One kesto with its modemsim in a fresh directory. The working directory
// may be a small tmpfs of its own (full disk, read-only directory).
class Run {
  public:
    explicit Run(bool ownMount) {
        dir_ = tmp_.Path();
        work_ = dir_ + "/work";
        fs::create_directory(work_);
        if (ownMount) mounted_ = mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=1m") == 0;
        fs::create_directory(dir_ + "/run");
        chmod((dir_ + "/run").c_str(), 0700);
        // kesto, kestocmd, trcmon and this test's viewer and request senders
        // find their private names under this run's own runtime directory.
        setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        said_ = CallerWords(4800, 1); // one second of 4-bit sound
        WriteFile(dir_ + "/caller.raw", said_);
        WriteFile(dir_ + "/caller2.raw", CallerWords(4800, 2));
        // Half a second of greeting.
        WriteFile(work_ + "/GREET.ZVD", kHeader4 + std::string(2400, '\x77'));
        WriteFile(work_ + "/RING.CMD", kScript);
        WriteFile(work_ + "/KESTO.MSG", ReadFile(KESTO_TEST_MSG));
        ini_ = "[KESTO]\nCom=" + dir_ + "/modem\nBaud=38400\nRings=1\n";
        sim_ = std::make_unique<progrun::Child>(
            std::vector<std::string>{MODEMSIM_BIN, "--link", dir_ + "/modem", "--control",
                                     dir_ + "/sim.ctl", "--speed", std::to_string(SPEED),
                                     "--transcript", dir_ + "/modem.log"},
            dir_, dir_ + "/sim.out", dir_ + "/sim.err");
        ctl_ = std::make_unique<SimControl>(dir_ + "/sim.ctl");
    }
    ~Run() {
        if (kesto_.Pid() > 0) kesto_.Stop(SIGKILL, 5000);
        for (pid_t p : extra_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        ctl_.reset();
        sim_.reset();
        if (mounted_) umount2(work_.c_str(), MNT_DETACH);
    }

    std::string Sim(const std::string& line, int ms = 30000) { return ctl_->Do(line, ms); }
    bool SimUp() const { return ctl_->Connected(); }
    const std::string& Dir() const { return dir_; }
    const std::string& Work() const { return work_; }
    const std::string& Said() const { return said_; }
    std::string& Ini() { return ini_; }
    bool Mounted() const { return mounted_; }
    Child& Kesto() { return kesto_; }
    bool& Debug() { return debug_; }
    // The program to run: a copy in a directory of its own does not find
    // the build tree's KESTO.MSG beside it.
    void CopyProgram() {
        fs::create_directory(dir_ + "/bin");
        fs::copy_file(KESTO_BIN, dir_ + "/bin/kesto");
        bin_ = dir_ + "/bin/kesto";
    }
    std::unique_ptr<Viewer>& DebugViewer() { return viewer_; }
    pid_t Adopted(size_t i) const { return i < extra_.size() ? extra_[i] : -1; }
    bool PortFromStart() {
        return ReadFile(work_ + "/KESTO.INI").find("Com=" + dir_ + "/modem\n") != std::string::npos;
    }
    pid_t Pid() const { return pid_; }
    void Adopt(pid_t p) { extra_.push_back(p); }

    bool StartKesto(const std::vector<std::string>& args = {}) {
        if (!fs::exists(work_ + "/KESTO.INI")) WriteFile(work_ + "/KESTO.INI", ini_);
        bool ok = kesto_.Start(bin_, args, work_, "../kesto");
        pid_ = kesto_.Pid();
        return ok;
    }
    // Waits until kesto has set up the modem and waits for a call; takes the
    // figures the end is compared with.
    bool Ready() {
        if (Sim("await ATS0") != "ok" || Sim("await idle") != "ok") return false;
        base_ = Take(pid_);
        return true;
    }
    const Resources& Base() const { return base_; }

    // A whole call: the caller says `file`'s bytes and presses #; kesto hangs
    // up. Returns the message's name (from names.txt) or "".
    std::string Call(const std::string& file) {
        size_t before = Names().size();
        // A client of its own: its awaits see only what the host sends from
        // now on, not the commands of a call the fault cut short.
        SimControl c(dir_ + "/sim.ctl");
        if (c.Do("ring") != "ok") return "";
        if (c.Do("await AT+VRX") != "ok") return "";
        if (c.Do("say " + dir_ + "/" + file) != "ok") return "";
        if (c.Do("key #") != "ok") return "";
        if (c.Do("await AT+VLS=0") != "ok" || c.Do("await idle") != "ok") return "";
        std::vector<std::string> names = Names();
        return names.size() > before ? names.back() : "";
    }
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(work_ + "/names.txt"));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    std::string Message(const std::string& name) { return ReadFile(work_ + "/" + name); }

    std::string Diagnosis() {
        std::string t = ReadFile(dir_ + "/modem.log");
        if (t.size() > 6000) t = "...\n" + t.substr(t.size() - 6000);
        return "kesto.log:\n" + ReadFile(work_ + "/kesto.log") + "kesto.err:\n" +
               ReadFile(dir_ + "/kesto.err") + "modem transcript (end):\n" + t;
    }

  private:
    TempDir tmp_;
    std::string dir_, work_, said_, ini_, bin_ = KESTO_BIN;
    std::unique_ptr<Viewer> viewer_;
    bool mounted_ = false, debug_ = false;
    std::unique_ptr<progrun::Child> sim_;
    std::unique_ptr<SimControl> ctl_;
    Child kesto_;
    pid_t pid_ = -1;
    Resources base_;
    std::vector<pid_t> extra_;
};

// Brings the run to `stage`; false (with a failure added) when it cannot.
bool Reach(Run& r, Stage stage) {
    switch (stage) {
    case Stage::Idle:
        return true;
    case Stage::Ringing:
        // Rings=3 (set before the start): kesto waits for the third ring.
        return r.Sim("ring") == "ok";
    case Stage::Greeting:
        return r.Sim("ring") == "ok" && r.Sim("await AT+VTX") == "ok";
    case Stage::Recording:
        return r.Sim("ring") == "ok" && r.Sim("await AT+VRX") == "ok" &&
               r.Sim("say " + r.Dir() + "/caller.raw") == "ok";
    case Stage::ReleasePause: {
        ToolRun t = RunTool(KESTOCMD_BIN, {"r"}, r.Work(), 20000);
        return t.status == 0 && r.Sim("await close") == "ok";
    }
    case Stage::PortMissing:
        return true; // set up before the start
    }
    return false;
}

std::string LastFileId(const std::string& ini) {
    std::istringstream in(ini);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("LastFileID=", 0) == 0) return line.substr(11);
    return "";
}

// The end checks of a row whose fault ends the program (or of the close that
// ends every other row): exit 0, the modem reset when the port was held, the
// profile's LastFileID at the last message, no lock file of the port left.
void ExpectCleanEnd(Run& r, int code, bool portHeld, size_t logAt) {
    EXPECT_EQ(code, 0) << r.Diagnosis();
    if (portHeld) {
        std::string after = ReadFile(r.Dir() + "/modem.log").substr(logAt);
        // ATZ ends what the host sent; a close during a call sends a lone
        // CR before it, in the same write.
        EXPECT_NE(after.find("ATZ\\r\""), std::string::npos) << "no modem reset at the end\n"
                                                             << r.Diagnosis();
    }
    std::vector<std::string> names = r.Names();
    std::string want = names.empty() ? "" : names.back().substr(1, names.back().find('.') - 1);
    std::string have = LastFileId(ReadFile(r.Work() + "/KESTO.INI"));
    if (!want.empty()) {
        EXPECT_EQ(have, want) << "LastFileID not kept";
    }
    for (const char* d : {"/run/lock", "/var/lock"})
        for (const std::string& f : DirNames(d))
            if (f.rfind("LCK..", 0) == 0) {
                std::string pid = ReadFile(std::string(d) + "/" + f);
                EXPECT_NE(std::atoi(pid.c_str()), r.Pid()) << "lock " << f << " left";
            }
}

void RunRow(const Row& row, bool ownMount) {
    if (!WaitNamesFree(60000))
        GTEST_SKIP() << "another kesto on this machine keeps the port mutex \\SEM32\\KESTO\\COM";
    Run r(ownMount);
    ASSERT_TRUE(r.SimUp());
    if (ownMount && !r.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (not root?)";
    if (row.stage == Stage::Ringing) r.Ini().replace(r.Ini().find("Rings=1"), 7, "Rings=3");
    // The port missing from the start: kesto tries it again every 30 s.
    if (row.stage == Stage::PortMissing) r.Ini().replace(r.Ini().find("/modem\n"), 7, "/none\n");
    if (row.prepare) row.prepare(r);
    ASSERT_TRUE(
        r.StartKesto(r.Debug() ? std::vector<std::string>{"-d"} : std::vector<std::string>{}));
    if (r.PortFromStart()) {
        ASSERT_TRUE(r.Ready()) << r.Diagnosis();
        ASSERT_TRUE(Reach(r, row.stage)) << r.Diagnosis();
    } else {
        // A profile without our port: kesto looks for its default one. Give
        // it time to get there; the row checks the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    size_t logAt = ReadFile(r.Dir() + "/modem.log").size();
    row.act(r);
    if (::testing::Test::HasFatalFailure()) return;

    if (row.outcome == Outcome::Ends) {
        int code = r.Kesto().Wait(15000);
        ASSERT_NE(code, -1) << "kesto did not end\n" << r.Diagnosis();
        bool held = row.stage != Stage::ReleasePause && row.stage != Stage::PortMissing &&
                    std::string(row.fault) != "unplugged";
        ExpectCleanEnd(r, code, held, logAt);
        // A message cut short by the end keeps what was said up to the cut.
        if (row.stage == Stage::Recording && !r.Names().empty()) {
            EXPECT_TRUE(MessageHolds(r.Message(r.Names().back()), r.Said(), true));
        }
    } else {
        ASSERT_TRUE(Alive(r.Pid())) << "kesto ended\n" << r.Diagnosis();
        // What was recorded before or during the fault is not mixed with
        // anything else (garbage during a recording is the caller's sound as
        // far as anyone can tell; it is the next message that must be clean).
        std::vector<std::string> before = r.Names();
        std::string name = r.Call("caller2.raw");
        ASSERT_FALSE(name.empty()) << "the next call was not recorded\n" << r.Diagnosis();
        EXPECT_TRUE(MessageHolds(r.Message(name), CallerWords(4800, 2))) << name << "\n"
                                                                         << r.Diagnosis();
        for (const std::string& n : before)
            EXPECT_NE(n, name) << "the next call wrote into an earlier message";
        EXPECT_TRUE(SettlesTo(r.Pid(), r.Base())) << r.Diagnosis();
        if (row.check) row.check(r);
        size_t at = ReadFile(r.Dir() + "/modem.log").size();
        ExpectCleanEnd(r, r.Kesto().Stop(SIGTERM, 15000), true, at);
    }
    if (row.check && row.outcome == Outcome::Ends) row.check(r);
}

// ------------------------------------------------------------------ the table

void Signal(Run& r, int sig) {
    kill(r.Pid(), sig);
}

std::function<void(Run&)> Say(const std::string& line) {
    return [line](Run& r) { EXPECT_EQ(r.Sim(line), "ok") << line; };
}

// Ends the call of the row's stage the way a caller would, so that the next
// call can come: after a fault during greeting or recording the caller hangs
// up (busy tone); the script ends on it.
void CallerLeaves(Run& r) {
    EXPECT_EQ(r.Sim("hangup"), "ok");
    EXPECT_EQ(r.Sim("busy"), "ok");
    EXPECT_EQ(r.Sim("await onhook"), "ok") << r.Diagnosis();
    EXPECT_EQ(r.Sim("await idle"), "ok");
}

std::function<void(Run&)> Then(std::function<void(Run&)> a, std::function<void(Run&)> b) {
    return [a, b](Run& r) {
        a(r);
        b(r);
    };
}

std::vector<Row> Table() {
    std::vector<Row> t;
    // The four signals at every stage: each ends the program as a close does.
    const std::pair<int, const char*> sigs[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (Stage s : {Stage::Idle, Stage::Ringing, Stage::Greeting, Stage::Recording,
                    Stage::ReleasePause, Stage::PortMissing})
        for (auto [sig, name] : sigs)
            t.push_back({name, s, Outcome::Ends, [sig](Run& r) { Signal(r, sig); }});

    // The modem unplugged: kesto looks for a hung-up port every 30 s (as often
    // as it tries a missing one again), so a replug is not waited for here;
    // the program must give up the dead port and a close must end it.
    const char* gonePending = "a hung-up port is given up and a close meanwhile ends the program";
    auto unplugThenClose = [](Run& r) {
        EXPECT_EQ(r.Sim("unplug"), "ok");
        EXPECT_EQ(r.Sim("wait 10"), "ok"); // 1 s
        kill(r.Pid(), SIGTERM);
    };
    t.push_back({"unplugged", Stage::Idle, Outcome::Ends, unplugThenClose, gonePending});
    t.push_back({"unplugged", Stage::Greeting, Outcome::Ends, unplugThenClose, gonePending});
    t.push_back({"unplugged", Stage::Recording, Outcome::Ends, unplugThenClose,
                 "a recording cut short keeps its bytes; a hung-up port is given up"});
    // Bytes a modem should not send.
    const std::pair<const char*, std::string> noise[] = {
        {"garbage", "garbage 20000"}, {"1 MiB line", "longline 1048576"},
        {"NUL bytes", "NUL"},         {"lone DLEs", "DLE"},
        {"RING flood", "RING"},       {"VCON at odd times", "VCON"},
    };
    for (Stage s : {Stage::Idle, Stage::Recording})
        for (const auto& [name, what] : noise) {
            std::function<void(Run&)> act;
            if (what == "NUL")
                act = [](Run& r) {
                    WriteFile(r.Dir() + "/nul.bin", std::string(65536, '\0'));
                    EXPECT_EQ(r.Sim("sendfile " + r.Dir() + "/nul.bin"), "ok");
                };
            else if (what == "DLE")
                act = [](Run& r) {
                    std::string b;
                    for (int i = 0; i < 500; ++i)
                        b += std::string("\x10", 1) + static_cast<char>('e' + i % 10);
                    WriteFile(r.Dir() + "/dle.bin", b + "\x10");
                    EXPECT_EQ(r.Sim("sendfile " + r.Dir() + "/dle.bin"), "ok");
                };
            else if (what == "RING")
                act = [s](Run& r) {
                    // While receiving, a modem reports a ring as DLE R.
                    for (int i = 0; i < 200; ++i)
                        r.Sim(s == Stage::Recording ? "key R" : "line RING");
                };
            else if (what == "VCON")
                act = [](Run& r) {
                    for (int i = 0; i < 3; ++i)
                        EXPECT_EQ(r.Sim("line VCON"), "ok");
                };
            else
                act = Say(what);
            if (s == Stage::Recording)
                act = Then(act, CallerLeaves);
            else
                act = Then(act, [](Run& r) { EXPECT_EQ(r.Sim("wait 5"), "ok"); });
            // A VCON with no call makes kesto run RING.CMD on hook: the
            // modem answers AT+VTX and AT+VRX with ERROR, yet the greeting's
            // bytes go out in command mode and the script then waits for
            // codes that cannot come, so the next call is not answered.
            const char* vconIdle = "a refused AT+VTX or AT+VRX fails KSPlayFile and KSStartRec, "
                                   "so a VCON without a call ends the script at once";
            t.push_back({name, s, Outcome::RunsOn, act,
                         what == "VCON" && s == Stage::Idle ? vconIdle : nullptr});
        }
    // A modem's XON after DLE ETX: every reply must still go to its own
    // command (kesto's debug lines name each reply).
    t.push_back({"XON after DLE ETX", Stage::Greeting, Outcome::RunsOn,
                 [](Run& r) {
                     EXPECT_EQ(r.Sim("await etx"), "ok");
                     EXPECT_EQ(r.Sim("send \\x11"), "ok");
                     CallerLeaves(r);
                     Viewer& v = *r.DebugViewer();
                     EXPECT_GE(v.Wait("DLE+ETX is 'VCON'\n"), 0) << v.All();
                     EXPECT_GE(v.Wait("VSM is 'OK'\n"), 0) << v.All();
                     EXPECT_GE(v.Wait("VRX is 'CONNECT'\n"), 0) << v.All();
                 },
                 "no socket descriptor is left over after the call in the sanitizer build",
                 [](Run& r) {
                     r.DebugViewer() = std::make_unique<Viewer>();
                     r.Debug() = true;
                 }});

    // 150 events while the script is in one step (a shell command), and 150
    // requests at once.
    t.push_back({"150 events during a script step", Stage::Idle, Outcome::RunsOn,
                 [](Run& r) {
                     WriteFile(r.Work() + "/RING.CMD",
                               std::string("address system 'sleep 2'\n") + kScript);
                     EXPECT_EQ(r.Sim("ring"), "ok");
                     EXPECT_EQ(r.Sim("await answer"), "ok");
                     for (int i = 0; i < 150; ++i)
                         r.Sim("key 5");
                     EXPECT_EQ(r.Sim("await AT+VRX"), "ok") << r.Diagnosis();
                     CallerLeaves(r);
                     WriteFile(r.Work() + "/RING.CMD", kScript);
                 },
                 "no socket descriptor is left over after the call in the sanitizer build"});
    // 150 release requests during a call: the listener never blocks, what
    // the queue cannot hold is refused with a report, and a close still ends
    // the program.
    t.push_back({"150 requests", Stage::Recording, Outcome::Ends,
                 [](Run& r) {
                     // A child sends them, so that a listener that blocks
                     // cannot hold this test: it gets 10 s.
                     pid_t sender = fork();
                     if (sender == 0) {
                         int sent = 0;
                         for (int i = 0; i < 150; ++i)
                             sent += SendRequest(0) == 0; // release the port
                         _exit(sent > 0 ? 0 : 1);
                     }
                     int status = -1;
                     auto deadline = Clock::now() + std::chrono::seconds(10);
                     while (waitpid(sender, &status, WNOHANG) == 0 && Clock::now() < deadline)
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     if (waitpid(sender, &status, WNOHANG) == 0) {
                         ADD_FAILURE() << "the request listener blocked the senders";
                         kill(sender, SIGKILL);
                         waitpid(sender, &status, 0);
                     } else {
                         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                     }
                     kill(r.Pid(), SIGTERM);
                 },
                 nullptr, nullptr,
                 [](Run& r) {
                     EXPECT_NE(ReadFile(r.Work() + "/kesto.log").find("KST0016"), std::string::npos)
                         << "no report of refused requests";
                 }});

    // The debug viewer stopped: kesto runs in debug mode with trcmon, which
    // then stops reading.
    t.push_back({"viewer stopped", Stage::Recording, Outcome::RunsOn,
                 [](Run& r) {
                     kill(r.Adopted(0), SIGSTOP);
                     CallerLeaves(r);
                 },
                 nullptr,
                 [](Run& r) {
                     pid_t v = fork();
                     if (v == 0) {
                         int o = open((r.Dir() + "/trcmon.out").c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
                         dup2(o, 1);
                         execl(TRCMON_BIN, TRCMON_BIN, nullptr);
                         _exit(127);
                     }
                     r.Adopt(v);
                     r.Debug() = true;
                 }});

    // Scripts that never end: Abort and close must halt them.
    t.push_back({
        "endless script",
        Stage::Idle,
        Outcome::Ends,
        [](Run& r) {
            WriteFile(r.Work() + "/RING.CMD", "do forever; nop; end\n");
            EXPECT_EQ(r.Sim("ring"), "ok");
            EXPECT_EQ(r.Sim("await answer"), "ok");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(r.Pid(), SIGTERM);
        },
    });
    t.push_back({"endless started program", Stage::Idle, Outcome::Ends,
                 [](Run& r) {
                     WriteFile(r.Work() + "/RING.CMD",
                               "call KSStartProg 'sleep 1000.25'\n" + std::string(kScript));
                     EXPECT_EQ(r.Sim("ring"), "ok");
                     EXPECT_EQ(r.Sim("await answer"), "ok");
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     kill(r.Pid(), SIGTERM);
                 },
                 "a close ends a started program (SIGTERM, then SIGKILL after 5 s)", nullptr,
                 [](Run&) {
                     for (const std::string& p : DirNames("/proc")) {
                         std::string cmd = ReadFile("/proc/" + p + "/cmdline");
                         EXPECT_EQ(cmd.find(std::string("1000.25")), std::string::npos)
                             << "the started program outlived kesto (pid " << p << ")";
                     }
                 }});

    // The working directory read-only, then writable again.
    t.push_back({"read-only directory", Stage::Idle, Outcome::RunsOn, [](Run& r) {
                     EXPECT_EQ(
                         mount(nullptr, r.Work().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                         0);
                     EXPECT_EQ(r.Sim("ring"), "ok");
                     EXPECT_EQ(r.Sim("await answer"), "ok");
                     EXPECT_EQ(r.Sim("await onhook"), "ok") << r.Diagnosis();
                     EXPECT_EQ(r.Sim("await idle"), "ok");
                     EXPECT_EQ(mount(nullptr, r.Work().c_str(), nullptr, MS_REMOUNT, nullptr), 0);
                 }});
    // A full disk during a recording: what fits is kept, the loss is
    // reported, the next call (with room again) is whole.
    t.push_back({"full disk", Stage::Recording, Outcome::RunsOn,
                 [](Run& r) {
                     std::string fill = r.Work() + "/filler";
                     FILE* f = std::fopen(fill.c_str(), "w");
                     std::string block(4096, 'x');
                     while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
                            std::fflush(f) == 0) {
                     }
                     if (f) std::fclose(f);
                     EXPECT_EQ(r.Sim("say " + r.Dir() + "/caller.raw"), "ok");
                     CallerLeaves(r);
                     fs::remove(fill);
                     EXPECT_NE(ReadFile(r.Work() + "/kesto.log").find("KST0003"), std::string::npos)
                         << "the failed write was not reported";
                 },
                 "a recording whose write fails is reported (message 3)"});

    // Bad profiles and a missing message file.
    t.push_back({"huge KESTO.INI", Stage::Idle, Outcome::RunsOn, [](Run&) {}, nullptr,
                 [](Run& r) {
                     std::string big = r.Ini();
                     for (int i = 0; i < 200000; ++i)
                         big += "; padding line " + std::to_string(i) + "\n";
                     WriteFile(r.Work() + "/KESTO.INI", big);
                 }});
    t.push_back(
        {"binary KESTO.INI", Stage::PortMissing, Outcome::Ends,
         [](Run& r) { kill(r.Pid(), SIGTERM); },
         "a profile that is not INI text is left untouched (message 27)",
         [](Run& r) {
             std::string bin = CallerWords(20000, 3);
             WriteFile(r.Work() + "/KESTO.INI", bin);
         },
         [](Run& r) { EXPECT_EQ(ReadFile(r.Work() + "/KESTO.INI"), CallerWords(20000, 3)); }});
    t.push_back({"KESTO.MSG missing", Stage::Idle, Outcome::RunsOn, [](Run&) {}, nullptr,
                 [](Run& r) {
                     fs::remove(r.Work() + "/KESTO.MSG");
                     r.CopyProgram();
                 }});
    t.push_back({"KESTO.MSG missing, a report", Stage::Idle, Outcome::RunsOn,
                 [](Run& r) {
                     WriteFile(r.Work() + "/RING.CMD",
                               "call KSPlayFile 'NOSUCH.ZVD'\n" + std::string(kScript));
                     r.Call("caller.raw");
                     WriteFile(r.Work() + "/RING.CMD", kScript);
                     std::string log = ReadFile(r.Work() + "/kesto.log");
                     EXPECT_NE(log.find("NOSUCH.ZVD"), std::string::npos)
                         << "the report lost its inserts:\n"
                         << log;
                 },
                 "without KESTO.MSG a report keeps its number and inserts",
                 [](Run& r) {
                     fs::remove(r.Work() + "/KESTO.MSG");
                     r.CopyProgram();
                 }});
    return t;
}

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = Table();
    return rows;
}

class Faults : public ::testing::TestWithParam<size_t> {};

TEST_P(Faults, Row) {
    const Row& row = Rows()[GetParam()];
    // KESTO_FAULTS_PENDING=1 runs the pending rows too (to try a mend).
    if (row.pending && std::getenv("KESTO_FAULTS_PENDING") == nullptr)
        GTEST_SKIP() << "pending: " << row.pending;
    const std::string f = row.fault;
    RunRow(row, f == "read-only directory" || f == "full disk");
}

std::string RowName(const ::testing::TestParamInfo<size_t>& info) {
    const Row& row = Rows()[info.param];
    std::string n = std::string(row.fault) + "_at_" + StageName(row.stage);
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::Range(size_t{0}, Rows().size()), RowName);

} // namespace
