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
// design's real ones, so no row sits out a 30, 60 or 120 s wait. Rows that
// need such a wait (a port tried again after a replug, a mute modem's
// time-outs) run kesto_scaled, the same program with the design's waits
// shortened. Rows marked pending check behaviour that is being mended
// elsewhere; they are skipped, naming it, until the mend lands.
//
// Each row's kesto has a network namespace of its own (see Run::StartKesto),
// so rows can run side by side (the suite runs in shards).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "modem/wire.h"
#include "tests/support/progrun.h"
#include "tests/support/orphans.h"
#include "tests/support/played.h"
#include "tests/support/procs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using progrun::SimControl;

constexpr double SPEED = 10; // modem time runs 10 times as fast

// The call script of every row: a greeting, then a 4-bit recording until a
// key, the caller's end or two minutes without a code (">"); the file name
// goes to names.txt.
const char* kScript = "key = KSPlayFile('GREET.ZVD')\n"
                      "name = KSOpenRecFile()\n"
                      "call lineout 'names.txt', name\n"
                      "call stream 'names.txt', 'c', 'close'\n"
                      "call KSStartRec 4\n"
                      "do forever\n"
                      "  code = KSWaitDLECode()\n"
                      "  if pos(code, '#bdsq>') > 0 then leave\n"
                      "end\n"
                      "call KSEndRec\n"
                      "call KSCloseRecFile\n"
                      "exit 0\n";

using progrun::CallerWords;
using progrun::kHeader4;

// The message the user plays through the modem's speaker in the rows at
// the stage of local playback: 50 s of 4-bit sound (5 s at the modem's speed).
constexpr const char* kLocal = "MLOCAL.ZVD";
std::string LocalSound() {
    return CallerWords(240000, 7);
}
// The greeting of every call: half a second of 4-bit sound.
const std::string kGreeting(2400, '\x77');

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
        // Nothing beyond the first figures (which may hold a file that was
        // only passing through, a state file being written, say).
        if (std::includes(base.fds.begin(), base.fds.end(), now.fds.begin(), now.fds.end()) &&
            now.threads <= base.threads && now.children.empty())
            return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Which sockets they are: the process's lines of ss.
    std::string sockets;
    ToolRun ss = RunTool("/usr/bin/ss", {"-xanp"}, "/tmp", 10000);
    std::istringstream lines(ss.out);
    for (std::string l; std::getline(lines, l);)
        if (l.find("pid=" + std::to_string(pid) + ",") != std::string::npos) sockets += l + "\n";
    return ::testing::AssertionFailure()
           << "left over: " << Show(now) << "\nat first: " << Show(base) << "\nsockets:\n"
           << sockets;
}

// True while a process exists (a zombie counts as gone).
bool Alive(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// ------------------------------------------------------------------ one row

enum class Stage { Idle, Ringing, Greeting, Recording, LocalPlayback, ReleasePause, PortMissing };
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
    case Stage::LocalPlayback:
        return "local playback";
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
    int timePercent = 0; // >0: kesto_scaled, design waits at this percentage
    // Lines of garbage that come during a local playback are answers like
    // any other to kesto: the end mark's or AT+VLS=0's answer may be one, the
    // modem's true answers then come one late, and the next call's greeting
    // may go to a modem still in command mode. The call is answered and
    // recorded all the same.
    bool greetingMayGo = false;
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
        WriteFile(work_ + "/GREET.ZVD", kHeader4 + kGreeting);
        WriteFile(work_ + "/RING.CMD", kScript);
        WriteFile(work_ + "/KESTO.MSG", ReadFile(KESTO_TEST_MSG));
        ini_ = "[KESTO]\nCom=" + dir_ + "/modem\nBaud=38400\nRings=1\n";
        sim_ = std::make_unique<progrun::Child>(
            std::vector<std::string>{MODEMSIM_BIN, "--link", dir_ + "/modem", "--control",
                                     dir_ + "/sim.ctl", "--speed", std::to_string(SPEED),
                                     "--transcript", dir_ + "/modem.log", "--play-out",
                                     dir_ + "/played.raw"},
            dir_, dir_ + "/sim.out", dir_ + "/sim.err");
        ctl_ = std::make_unique<SimControl>(dir_ + "/sim.ctl");
        // The simulator's awaits give up after 60 modem seconds, 6 s here:
        // too short for a kesto on a loaded machine (a sanitizer build, a
        // script taking 200 codes one by one). A minute of real time.
        Sim("set timeout 600");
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

    std::string Sim(const std::string& line, int ms = 90000) { return ctl_->Do(line, ms); }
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
    pid_t SimPid() const { return sim_->Pid(); }
    void Adopt(pid_t p) { extra_.push_back(p); }

    // kesto runs in a network namespace of its own, where the machine-wide
    // port mutex (an abstract socket name) is this row's alone: rows run side
    // by side, and no kesto of other work on this machine holds this one up.
    // Its private names are files under this run's runtime directory and
    // reach across. With DefaultPort() it also gets a mount namespace in
    // which the default port /dev/ttyS0 is this run's modem.
    bool StartKesto(const std::vector<std::string>& args = {}) {
        if (!fs::exists(work_ + "/KESTO.INI")) WriteFile(work_ + "/KESTO.INI", ini_);
        std::vector<std::string> line{"--net"};
        if (defaultPort_) {
            line.insert(line.end(), {"--mount", "--", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /dev/ttyS0 && exec \"$@\"",
                                     fs::canonical(dir_ + "/modem").string()});
        } else {
            line.push_back("--");
        }
        line.push_back(bin_);
        line.insert(line.end(), args.begin(), args.end());
        bool ok = kesto_.Start("/usr/bin/unshare", line, work_, "../kesto");
        pid_ = kesto_.Pid();
        return ok;
    }
    // Runs kestocmd with `args` beside this run's kesto (in its network
    // namespace, where its port mutex is).
    ToolRun Kestocmd(const std::vector<std::string>& args) {
        std::vector<std::string> line{"--net=/proc/" + std::to_string(pid_) + "/ns/net", "--",
                                      KESTOCMD_BIN};
        line.insert(line.end(), args.begin(), args.end());
        return RunTool("/usr/bin/nsenter", line, work_, 20000);
    }
    bool& DefaultPort() { return defaultPort_; }
    // kesto_scaled with design waits at `percent` of their time.
    void Scaled(int percent) {
        setenv("KESTO_TIME_PERCENT", std::to_string(percent).c_str(), 1);
        bin_ = KESTO_SCALED_BIN;
    }
    Clock::time_point& Mark() { return mark_; }
    // When kesto was seen to end (rows that end it), by the wall clock that
    // dates files.
    std::chrono::system_clock::time_point& EndedAt() { return endedAt_; }
    // Presses a button of kesto_scaled's window through its test hook
    // ("play NAME", "abort"); returns the hook's answer, "pressed" when the
    // press was made, "" when none came within a minute.
    std::string Press(const std::string& request) {
        fs::remove(work_ + "/kesto.pressed");
        WriteFile(dir_ + "/kesto.press", request + "\n");
        fs::rename(dir_ + "/kesto.press", work_ + "/kesto.press");
        auto until = Clock::now() + std::chrono::seconds(60);
        while (!fs::exists(work_ + "/kesto.pressed") && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string answer = ReadFile(work_ + "/kesto.pressed");
        fs::remove(work_ + "/kesto.pressed");
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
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
        auto Do = [&c](const std::string& line) { return c.Do(line, 90000); };
        if (Do("ring") != "ok") return "";
        if (Do("await AT+VRX") != "ok") return "";
        if (Do("say " + dir_ + "/" + file) != "ok") return "";
        if (Do("key #") != "ok") return "";
        if (Do("await AT+VLS=0") != "ok" || Do("await idle") != "ok") return "";
        std::vector<std::string> names = Names();
        return names.size() > before ? names.back() : "";
    }
    // Waits up to a minute until the window's State line (kesto.status)
    // shows `state`.
    bool AwaitState(const std::string& state) {
        auto until = Clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (ReadFile(work_ + "/kesto.status").find("State: " + state + "\n") !=
                std::string::npos)
                return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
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
    bool mounted_ = false, debug_ = false, defaultPort_ = false;
    std::unique_ptr<progrun::Child> sim_;
    std::unique_ptr<SimControl> ctl_;
    Child kesto_;
    pid_t pid_ = -1;
    Resources base_;
    std::vector<pid_t> extra_;
    Clock::time_point mark_;
    std::chrono::system_clock::time_point endedAt_;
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
    case Stage::LocalPlayback: {
        // The user plays a message through the modem's speaker: Play with
        // its entry selected. It lasts 5 s here; the fault comes during it.
        std::string answer = r.Press("play " + std::string(kLocal));
        EXPECT_EQ(answer, "pressed");
        return answer == "pressed" && r.Sim("await AT+VLS=16") == "ok" &&
               r.Sim("await AT+VTX") == "ok";
    }
    case Stage::ReleasePause: {
        ToolRun t = r.Kestocmd({"r"});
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

// What the modem played in a row at the stage of local playback: a part of
// the local message from its start (all of it when the fault did not end the
// playback), then the greeting of each of the `calls` later calls, whole.
// With `greetingMayGo`, a later greeting may be missing (see the bad bytes).
::testing::AssertionResult PlayedInOrder(Run& r, size_t calls, bool greetingMayGo) {
    const std::string played = ReadFile(r.Dir() + "/played.raw");
    size_t greetings = 0;
    while (greetings < calls && played.size() >= (greetings + 1) * kGreeting.size() &&
           played.compare(played.size() - (greetings + 1) * kGreeting.size(), kGreeting.size(),
                          kGreeting) == 0)
        ++greetings;
    if (greetings < calls && !greetingMayGo)
        return ::testing::AssertionFailure()
               << "the modem played " << played.size() << " bytes, not ending with " << calls
               << " whole greeting(s)";
    const size_t local = played.size() - greetings * kGreeting.size();
    if (!PlayedStartOf(std::string_view(played).substr(0, local), LocalSound()))
        return ::testing::AssertionFailure()
               << "the first " << local << " bytes played are not the local message's start";
    return ::testing::AssertionSuccess();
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
    // A profile that is not INI text is never written (the row checks it).
    if (!want.empty() && !r.DefaultPort()) {
        EXPECT_EQ(have, want) << "LastFileID not kept";
    }
    for (const char* d : {"/run/lock", "/var/lock"})
        for (const std::string& f : DirNames(d))
            if (f.rfind("LCK..", 0) == 0) {
                std::string pid = ReadFile(std::string(d) + "/" + f);
                EXPECT_NE(std::atoi(pid.c_str()), r.Pid()) << "lock " << f << " left";
            }
}

// Runs trcmon for the row's kesto, its output in trcmon.out (its first
// adopted process), and has kesto start in debug mode.
void StartTrcmon(Run& r) {
    const pid_t self = getpid();
    pid_t v = fork();
    if (v == 0) {
        DieWithParent(self);
        int o = open((r.Dir() + "/trcmon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        setvbuf(stdout, nullptr, _IONBF, 0);
        execlp("stdbuf", "stdbuf", "-oL", TRCMON_BIN, nullptr); // lines kept if it is killed
        execl(TRCMON_BIN, TRCMON_BIN, nullptr);
        _exit(127);
    }
    r.Adopt(v);
    r.Debug() = true;
}

void RunRow(const Row& row, bool ownMount) {
    Run r(ownMount);
    ASSERT_TRUE(r.SimUp());
    if (ownMount && !r.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (not root?)";
    if (row.timePercent > 0) r.Scaled(row.timePercent);
    // The window's Play is pressed through kesto_scaled's test hook, at full
    // time unless the row scales it.
    if (row.stage == Stage::LocalPlayback) {
        WriteFile(r.Work() + "/" + kLocal, kHeader4 + LocalSound());
        if (row.timePercent == 0) r.Scaled(100);
    }
    if (row.stage == Stage::Ringing) r.Ini().replace(r.Ini().find("Rings=1"), 7, "Rings=3");
    // The port missing from the start: kesto tries it again every 30 s.
    if (row.stage == Stage::PortMissing) r.Ini().replace(r.Ini().find("/modem\n"), 7, "/none\n");
    if (row.prepare) row.prepare(r);
    if (r.DefaultPort() && !fs::exists("/dev/ttyS0"))
        GTEST_SKIP() << "no /dev/ttyS0 here to stand for the default port";
    // KESTO_FAULTS_TRACE=1 keeps kesto's debug lines in trcmon.out (with
    // KESTO_KEEP_TEST_DIRS, to look into a failing row).
    if (std::getenv("KESTO_FAULTS_TRACE") != nullptr && !r.Debug()) StartTrcmon(r);
    ASSERT_TRUE(
        r.StartKesto(r.Debug() ? std::vector<std::string>{"-d"} : std::vector<std::string>{}));
    if (r.PortFromStart() || r.DefaultPort()) {
        ASSERT_TRUE(r.Ready()) << r.Diagnosis();
        ASSERT_TRUE(Reach(r, row.stage)) << r.Diagnosis();
    } else {
        // The port missing: kesto is up once it shows that it cannot open it.
        ASSERT_TRUE(r.AwaitState("Can not open COM")) << r.Diagnosis();
    }
    // KESTO_FAULTS_STOP_MID_ROW=FILE (see KilledMidRowLeavesNoProgram): the
    // row's directory and programs go to FILE, and the row waits to be killed.
    if (const char* mark = std::getenv("KESTO_FAULTS_STOP_MID_ROW")) {
        std::ostringstream o;
        o << r.Dir() << ' ' << r.Pid() << ' ' << r.SimPid();
        for (size_t i = 0; r.Adopted(i) > 0; ++i)
            o << ' ' << r.Adopted(i);
        WriteFile(std::string(mark) + ".new", o.str() + "\n");
        fs::rename(std::string(mark) + ".new", mark);
        for (;;)
            pause();
    }
    size_t logAt = ReadFile(r.Dir() + "/modem.log").size();
    row.act(r);
    if (::testing::Test::HasFatalFailure()) return;

    if (row.outcome == Outcome::Ends) {
        int code = r.Kesto().Wait(30000);
        ASSERT_NE(code, -1) << "kesto did not end\n" << r.Diagnosis();
        r.EndedAt() = std::chrono::system_clock::now();
        // A modem that did not answer AT+VLS=0 after a local playback gets no
        // ATZ: the engine ends at once.
        const std::string fault = row.fault;
        bool held = row.stage != Stage::ReleasePause && row.stage != Stage::PortMissing &&
                    fault != "unplugged" &&
                    !(fault == "modem mute" && row.stage == Stage::LocalPlayback);
        ExpectCleanEnd(r, code, held, logAt);
        if (row.stage == Stage::LocalPlayback) {
            EXPECT_TRUE(PlayedInOrder(r, 0, false));
        }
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
        if (row.stage == Stage::LocalPlayback) {
            EXPECT_TRUE(PlayedInOrder(r, 1, row.greetingMayGo));
        }
        EXPECT_TRUE(SettlesTo(r.Pid(), r.Base())) << r.Diagnosis();
        if (row.check) row.check(r);
        size_t at = ReadFile(r.Dir() + "/modem.log").size();
        ExpectCleanEnd(r, r.Kesto().Stop(SIGTERM, 30000), true, at);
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

// The child of `parent` whose name (comm) is `name`, or -1.
pid_t FindChild(pid_t parent, const std::string& name) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        std::string comm = ReadFile(dir + "/comm");
        if (comm != name + "\n") continue;
        // "pid (name) state ppid ...": the name ends at the last ')'.
        const std::string stat = ReadFile(dir + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos &&
            std::atoi(stat.c_str() + close + 4) == static_cast<int>(parent)) {
            found = std::atoi(e->d_name);
            break;
        }
    }
    closedir(proc);
    return found;
}

// The child of `parent` named `name`, once there (kesto starts kestoplay a
// moment after the modem has seen AT+VTX); -1 when none comes within 20 s.
pid_t ChildNamed(pid_t parent, const std::string& name) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    pid_t found;
    while ((found = FindChild(parent, name)) < 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return found;
}

// Ends a local playback the fault left running, as a key on the modem does,
// and waits until kesto has given the line back.
void EndLocalPlayback(Run& r) {
    EXPECT_EQ(r.Sim("key 5"), "ok");
    EXPECT_EQ(r.Sim("await AT+VLS=0"), "ok") << r.Diagnosis();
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
                    Stage::LocalPlayback, Stage::ReleasePause, Stage::PortMissing})
        for (auto [sig, name] : sigs)
            t.push_back({name, s, Outcome::Ends, [sig](Run& r) { Signal(r, sig); }});

    // The modem unplugged: kesto looks for a hung-up port every 30 s (as often
    // as it tries a missing one again), so a replug is not waited for here;
    // the program must give up the dead port and a close must end it.
    auto unplugThenClose = [](Run& r) {
        EXPECT_EQ(r.Sim("unplug"), "ok");
        EXPECT_EQ(r.Sim("wait 10"), "ok"); // 1 s
        kill(r.Pid(), SIGTERM);
    };
    for (Stage s : {Stage::Idle, Stage::Greeting, Stage::Recording, Stage::LocalPlayback})
        t.push_back({"unplugged", s, Outcome::Ends, unplugThenClose});
    // Unplugged and plugged in again: kesto gives up the dead port at once,
    // tries the port again every 30 s (3 s here) and answers the next call;
    // a recording cut short keeps what came before the cut.
    for (Stage s : {Stage::Idle, Stage::Greeting, Stage::Recording, Stage::LocalPlayback})
        t.push_back({"replug then answer", s, Outcome::RunsOn,
                     [s](Run& r) {
                         EXPECT_EQ(r.Sim("unplug"), "ok");
                         // Plugged in again once kesto has given up the dead
                         // port and found none to open.
                         EXPECT_EQ(r.Sim("await close"), "ok") << r.Diagnosis();
                         EXPECT_TRUE(r.AwaitState("Can not open COM"));
                         EXPECT_EQ(r.Sim("replug").rfind("ok", 0), 0u); // "ok <device>"
                         EXPECT_EQ(r.Sim("await ATS0"), "ok") << r.Diagnosis();
                         EXPECT_EQ(r.Sim("await idle"), "ok");
                         if (s == Stage::Recording) {
                             EXPECT_EQ(r.Names().size(), 1u);
                             EXPECT_TRUE(
                                 MessageHolds(r.Message(r.Names().front()), r.Said(), true));
                         }
                     },
                     nullptr, nullptr, nullptr, 10});
    // A modem that is there but answers nothing (its firmware hung; its
    // sound still goes on): every command waits its full 60 s. At idle and
    // at the greeting (a long one here) the next AT+VSM fails the script,
    // during a recording (which the caller's silence ends) the hang-up does;
    // the modem is then initialised anew (ATZ, ATE0, ATI and its second line,
    // AT+FCLASS=8 unanswered) and the program ends. After a local playback
    // the unanswered AT+VLS=0 ends the program at once. Design waits at 2 %.
    for (Stage s : {Stage::Idle, Stage::Greeting, Stage::Recording, Stage::LocalPlayback})
        t.push_back(
            {"modem mute", s, Outcome::Ends,
             [s](Run& r) {
                 const size_t from = ReadFile(r.Dir() + "/modem.log").size();
                 EXPECT_EQ(r.Sim("respond AT never"), "ok");
                 if (s == Stage::Idle) {
                     EXPECT_EQ(r.Sim("ring"), "ok");
                 } else if (s == Stage::LocalPlayback) {
                     EXPECT_EQ(r.Sim("key 5"), "ok"); // ends the playback
                 }
                 auto start = Clock::now();
                 int code = r.Kesto().Wait(120000);
                 auto took =
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                         .count();
                 EXPECT_NE(code, -1) << "kesto did not end";
                 const bool playback = s == Stage::LocalPlayback;
                 // The waits of 60 s (and the pauses of 1 s after
                 // ATZ and ATE0 and before the new start).
                 const long waits = playback ? 60000 : 4 * 60000 + 3 * 1000;
                 EXPECT_GE(took, waits * 2 / 100) << r.Diagnosis();
                 // The first command that went unanswered, then the
                 // initialisation, and no ATS0 (it never got that far).
                 std::string log = ReadFile(r.Dir() + "/modem.log").substr(from);
                 const bool atVsm = s == Stage::Idle || s == Stage::Greeting;
                 size_t at = log.find(atVsm ? "AT+VSM=" : "AT+VLS=0\\r\"");
                 ASSERT_NE(at, std::string::npos) << r.Diagnosis();
                 std::vector<const char*> init{"ATZ", "ATE0", "ATI", "AT+FCLASS=8"};
                 if (playback) init.clear();
                 for (const char* c : init) {
                     at = log.find(std::string(c) + "\\r\"", at);
                     ASSERT_NE(at, std::string::npos) << c << " not sent\n" << r.Diagnosis();
                 }
                 EXPECT_EQ(log.find("ATS0", at), std::string::npos);
                 if (playback) {
                     EXPECT_EQ(log.find("ATZ", at), std::string::npos)
                         << "a command after the unanswered AT+VLS=0";
                 }
                 // The caller said all before the silence.
                 if (s == Stage::Recording) {
                     EXPECT_TRUE(MessageHolds(r.Message(r.Names().back()), r.Said()));
                 }
             },
             nullptr,
             [s](Run& r) {
                 if (s == Stage::Greeting)
                     WriteFile(r.Work() + "/GREET.ZVD", kHeader4 + std::string(48000, '\x77'));
             },
             nullptr, s == Stage::Idle ? 5 : 2});
    // Bytes a modem should not send.
    const std::pair<const char*, std::string> noise[] = {
        {"garbage", "garbage 20000"}, {"1 MiB line", "longline 1048576"},
        {"NUL bytes", "NUL"},         {"lone DLEs", "DLE"},
        {"RING flood", "RING"},       {"VCON at odd times", "VCON"},
    };
    for (Stage s : {Stage::Idle, Stage::Recording, Stage::LocalPlayback})
        for (const auto& [name, what] : noise) {
            std::function<void(Run&)> act;
            if (what.rfind("garbage", 0) == 0 && s == Stage::LocalPlayback)
                // While kesto plays, the port obeys XON and XOFF, and every
                // DLE makes a code: garbage without them here (a flood of
                // codes has a row of its own).
                act = [](Run& r) {
                    std::string g = CallerWords(20000, 9);
                    std::erase_if(g,
                                  [](char c) { return c == '\x10' || c == '\x11' || c == '\x13'; });
                    WriteFile(r.Dir() + "/garbage.bin", g);
                    EXPECT_EQ(r.Sim("sendfile " + r.Dir() + "/garbage.bin"), "ok");
                };
            else if (what == "NUL")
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
                // Three in one burst, all there before kesto's first command.
                // (One by one they may fall between the script's commands,
                // where any line is the answer to the command before it.)
                act = [](Run& r) {
                    EXPECT_EQ(r.Sim("send \\r\\nVCON\\r\\n\\r\\nVCON\\r\\n\\r\\nVCON\\r\\n"), "ok");
                };
            else
                act = Say(what);
            if (s == Stage::Recording)
                act = Then(act, CallerLeaves);
            else if (s == Stage::LocalPlayback)
                act = Then(act, EndLocalPlayback);
            else
                act = Then(act, [](Run& r) { EXPECT_EQ(r.Sim("wait 5"), "ok"); });
            // A VCON with no call makes kesto run RING.CMD on hook: the
            // modem answers AT+VTX and AT+VRX with ERROR, which fails
            // KSPlayFile and KSStartRec, so that the script ends at once
            // rather than wait for codes that cannot come. But the VCONs
            // after the first are lines like any other: those that come
            // after the script's first command are taken for the answers
            // of its commands, and the modem's true answers then come one
            // late. The script may so believe that a reception runs (whose
            // CONNECT never comes) and wait for codes the design's 120 s
            // (12 s here); the next call's playback must not take its
            // CONNECT for that reception's. The next call comes once kesto
            // has gone back to wait for calls and stayed there (a VCON
            // still queued starts the script once more).
            if (what == "VCON" && s == Stage::Idle) {
                t.push_back(
                    {name, s, Outcome::RunsOn,
                     [](Run& r) {
                         Viewer& v = *r.DebugViewer();
                         const size_t from = v.Mark();
                         EXPECT_EQ(r.Sim("send \\r\\nVCON\\r\\n\\r\\nVCON\\r\\n\\r\\nVCON\\r\\n"),
                                   "ok");
                         int started = v.Wait("Calling REXX 'RING.CMD()'\n", from, 60000);
                         ASSERT_GE(started, 0) << v.All();
                         for (;;) {
                             int idle = v.Wait("Waiting for call\n", started + 1, 60000);
                             ASSERT_GE(idle, 0) << v.All();
                             started = v.Wait("Calling REXX 'RING.CMD()'\n", idle + 1, 2000);
                             if (started < 0) break;
                         }
                     },
                     nullptr,
                     [](Run& r) {
                         r.DebugViewer() = std::make_unique<Viewer>();
                         r.Debug() = true;
                     },
                     nullptr, 10});
                continue;
            }
            t.push_back({name, s, Outcome::RunsOn, act});
            t.back().greetingMayGo = true;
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
                 nullptr,
                 [](Run& r) {
                     r.DebugViewer() = std::make_unique<Viewer>();
                     r.Debug() = true;
                 }});

    // Thousands of codes during a local playback, while the modem holds
    // kesto with XOFF: the codes fill the event channel and the modem's XON
    // lies unread behind them, more than the port's buffers take in. The
    // first code ends the playback, the rest are taken while the end mark
    // waits for the XON. The codes are touch tones rather than garbage: a
    // stray XON byte in garbage would let kesto go on early.
    t.push_back({"DLE code flood", Stage::LocalPlayback, Outcome::RunsOn, [](Run& r) {
                     std::string codes;
                     for (int i = 0; i < 30000; ++i) {
                         codes += wire::DLE;
                         codes += "0123456789*#"[i % 12];
                     }
                     WriteFile(r.Dir() + "/codes.bin", codes);
                     EXPECT_EQ(r.Sim("send \\x13"), "ok");
                     EXPECT_EQ(r.Sim("sendfile " + r.Dir() + "/codes.bin"), "ok");
                     EXPECT_EQ(r.Sim("send \\x11"), "ok");
                     EndLocalPlayback(r);
                 }});
    // kestoplay, the program that sends the sound, killed during a local
    // playback: kesto ends the playback with the end mark as after a failed
    // write and runs on.
    t.push_back({"kestoplay killed", Stage::LocalPlayback, Outcome::RunsOn, [](Run& r) {
                     const pid_t player = ChildNamed(r.Pid(), "kestoplay");
                     ASSERT_GT(player, 0) << "no kestoplay sends the sound";
                     EXPECT_EQ(kill(player, SIGKILL), 0);
                     EXPECT_EQ(r.Sim("await etx"), "ok") << r.Diagnosis();
                     EXPECT_EQ(r.Sim("await AT+VLS=0"), "ok") << r.Diagnosis();
                     EXPECT_EQ(r.Sim("await idle"), "ok");
                     EXPECT_TRUE(r.AwaitState("Waiting for call"));
                 }});
    // kestoplay frozen (SIGSTOP) when a key ends the playback: kesto ends it
    // after an answer's time (6 s here), then the playback as after a key.
    t.push_back({"kestoplay frozen", Stage::LocalPlayback, Outcome::RunsOn,
                 [](Run& r) {
                     const pid_t player = ChildNamed(r.Pid(), "kestoplay");
                     ASSERT_GT(player, 0) << "no kestoplay sends the sound";
                     EXPECT_EQ(kill(player, SIGSTOP), 0);
                     EndLocalPlayback(r);
                     EXPECT_TRUE(r.AwaitState("Waiting for call"));
                 },
                 nullptr, nullptr, nullptr, 10});
    // The user's Abort and a release request during a local playback: the
    // abort ends the playback and belongs to it alone (the next call's
    // greeting plays whole); the release waits for the playback's end, then
    // the port goes to the other program for the release pause (3 s here).
    t.push_back({"Abort", Stage::LocalPlayback, Outcome::RunsOn, [](Run& r) {
                     // Abort is there once the window shows the engine busy.
                     std::string answer;
                     auto until = Clock::now() + std::chrono::seconds(20);
                     while ((answer = r.Press("abort")) == "disabled" && Clock::now() < until)
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     EXPECT_EQ(answer, "pressed");
                     EXPECT_EQ(r.Sim("await etx"), "ok") << r.Diagnosis();
                     EXPECT_EQ(r.Sim("await AT+VLS=0"), "ok") << r.Diagnosis();
                     EXPECT_EQ(r.Sim("await idle"), "ok");
                     EXPECT_TRUE(r.AwaitState("Waiting for call"));
                 }});
    t.push_back({"release", Stage::LocalPlayback, Outcome::RunsOn,
                 [](Run& r) {
                     ToolRun t = r.Kestocmd({"r"});
                     EXPECT_EQ(t.status, 0) << t.out;
                     EXPECT_EQ(r.Sim("await close"), "ok") << r.Diagnosis();
                     EXPECT_EQ(r.Sim("await ATS0"), "ok") << r.Diagnosis();
                     EXPECT_EQ(r.Sim("await idle"), "ok");
                 },
                 nullptr, nullptr, nullptr, 10});

    // 150 events while the script is in one step (a shell command), and 150
    // requests at once.
    t.push_back({"150 events during a script step", Stage::Idle, Outcome::RunsOn, [](Run& r) {
                     WriteFile(r.Work() + "/RING.CMD",
                               std::string("address system 'sleep 2'\n") + kScript);
                     EXPECT_EQ(r.Sim("ring"), "ok");
                     EXPECT_EQ(r.Sim("await answer"), "ok");
                     for (int i = 0; i < 150; ++i)
                         r.Sim("key 5");
                     EXPECT_EQ(r.Sim("await AT+VRX"), "ok") << r.Diagnosis();
                     CallerLeaves(r);
                     WriteFile(r.Work() + "/RING.CMD", kScript);
                 }});
    // 150 release requests during a call: the listener never blocks, what
    // the queue cannot hold is refused with a report, and a close still ends
    // the program.
    for (Stage s : {Stage::Recording, Stage::LocalPlayback})
        t.push_back(
            {"150 requests", s, Outcome::Ends,
             [](Run& r) {
                 // A child sends them, so that a listener that blocks
                 // cannot hold this test: it gets 10 s.
                 const pid_t self = getpid();
                 pid_t sender = fork();
                 if (sender == 0) {
                     DieWithParent(self);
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
                 nullptr, StartTrcmon});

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
    // A started program that never ends: a close stops its process group
    // with SIGTERM, and with SIGKILL 5 s later when SIGTERM is ignored (its
    // sleep inherits the ignoring). KSStartProg looks for NAME.EXE.
    for (bool ignores : {false, true}) {
        // The sleep's length marks this row's program among all processes of
        // the machine (other shards and other test runs run alongside).
        const std::string length = "1000." + std::to_string(getpid()) + (ignores ? "1" : "2");
        t.push_back(
            {ignores ? "endless started program ignoring SIGTERM" : "endless started program",
             Stage::Idle, Outcome::Ends,
             [ignores, length](Run& r) {
                 WriteFile(r.Work() + "/ENDLESS.EXE",
                           ignores
                               ? "#!/bin/sh\ntrap '' TERM\necho > STARTED\nsleep " + length + "\n"
                               : "#!/bin/sh\ntrap 'echo > TERM.GOT; exit 0' TERM\nsleep " + length +
                                     " &\necho > STARTED\nwait\n");
                 chmod((r.Work() + "/ENDLESS.EXE").c_str(), 0755);
                 WriteFile(r.Work() + "/RING.CMD",
                           "call KSStartProg 'ENDLESS'\n" + std::string(kScript));
                 EXPECT_EQ(r.Sim("ring"), "ok");
                 EXPECT_EQ(r.Sim("await answer"), "ok");
                 // The program runs, its trap set, before the close.
                 auto until = Clock::now() + std::chrono::seconds(20);
                 while (!fs::exists(r.Work() + "/STARTED") && Clock::now() < until)
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 EXPECT_TRUE(fs::exists(r.Work() + "/STARTED")) << "ENDLESS.EXE did not start";
                 r.Mark() = Clock::now();
                 kill(r.Pid(), SIGTERM);
             },
             nullptr, nullptr,
             [ignores, length](Run& r) {
                 // SIGKILL comes only after the grace of 5 s; a program that
                 // ends on SIGTERM does not hold the close that long. The
                 // latter is timed from the program's end (its trap's file),
                 // so that a slow close on a busy machine does not count.
                 if (ignores) {
                     auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                         Clock::now() - r.Mark());
                     EXPECT_GE(took.count(), 5000);
                 } else {
                     struct stat st {};
                     ASSERT_EQ(stat((r.Work() + "/TERM.GOT").c_str(), &st), 0) << "no SIGTERM came";
                     const auto got = std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
                     EXPECT_LT(
                         std::chrono::duration_cast<std::chrono::milliseconds>(r.EndedAt() - got)
                             .count(),
                         4000)
                         << "kesto waited for a program that had ended";
                 }
                 for (const std::string& p : DirNames("/proc")) {
                     std::string cmd = ReadFile("/proc/" + p + "/cmdline");
                     EXPECT_EQ(cmd.find(length), std::string::npos)
                         << "the started program outlived kesto (pid " << p << ")";
                 }
             }});
    }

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
    // reported once for the file, on standard error and in the window's last
    // event, and in kesto.log as far as it has room (the log's last block
    // here, a log that already holds a report); the next call (with room
    // again) is whole.
    t.push_back(
        {"full disk", Stage::Recording, Outcome::RunsOn,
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
         },
         nullptr, [](Run& r) { WriteFile(r.Work() + "/kesto.log", "\n** an earlier report **\n"); },
         [](Run& r) {
             const std::string name = r.Names().front();
             auto count = [&](const std::string& text) {
                 size_t n = 0;
                 for (size_t at = text.find("KST0003"); at != std::string::npos;
                      at = text.find("KST0003", at + 1))
                     ++n;
                 return n;
             };
             std::string err = ReadFile(r.Dir() + "/kesto.err");
             EXPECT_EQ(count(err), 1u) << err;
             EXPECT_NE(err.find("voice file " + name), std::string::npos) << err;
             EXPECT_EQ(count(ReadFile(r.Work() + "/kesto.log")), 1u)
                 << ReadFile(r.Work() + "/kesto.log");
             // The window shows it, in its state file once there is
             // room for it again (the next call's list update).
             auto until = Clock::now() + std::chrono::seconds(60);
             while (ReadFile(r.Work() + "/kesto.status").find("KST0003") == std::string::npos &&
                    Clock::now() < until)
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             std::string status = ReadFile(r.Work() + "/kesto.status");
             EXPECT_NE(status.find("KST0003"), std::string::npos) << status;
             // What was written before the disk was full is the
             // caller's: the header, silence, the first words (the
             // second ones may follow, as far as they fitted).
             std::string m = r.Message(name);
             ASSERT_GE(m.size(), 16u);
             EXPECT_EQ(m.substr(0, 16), kHeader4);
             size_t start = m.find_first_not_of('\x08', 16);
             if (start != std::string::npos) {
                 size_t n = std::min(r.Said().size(), m.size() - start);
                 EXPECT_EQ(m.compare(start, n, r.Said(), 0, n), 0);
             }
         }});

    // Bad profiles and a missing message file.
    t.push_back({"huge KESTO.INI", Stage::Idle, Outcome::RunsOn, [](Run&) {}, nullptr,
                 [](Run& r) {
                     std::string big = r.Ini();
                     for (int i = 0; i < 200000; ++i)
                         big += "; padding line " + std::to_string(i) + "\n";
                     WriteFile(r.Work() + "/KESTO.INI", big);
                 }});
    // A profile of binary data is left untouched (message 27) and the
    // defaults hold: the port COM1, /dev/ttyS0, here this run's modem.
    t.push_back({"binary KESTO.INI", Stage::Idle, Outcome::RunsOn, [](Run&) {}, nullptr,
                 [](Run& r) {
                     WriteFile(r.Work() + "/KESTO.INI", CallerWords(20000, 3));
                     r.DefaultPort() = true;
                 },
                 [](Run& r) {
                     EXPECT_EQ(ReadFile(r.Work() + "/KESTO.INI"), CallerWords(20000, 3));
                     EXPECT_NE(ReadFile(r.Work() + "/kesto.log").find("KST0027"),
                               std::string::npos);
                 }});
    t.push_back({"KESTO.MSG missing", Stage::Idle, Outcome::RunsOn, [](Run&) {}, nullptr,
                 [](Run& r) {
                     fs::remove(r.Work() + "/KESTO.MSG");
                     r.CopyProgram();
                 }});
    t.push_back({"KESTO.MSG missing, a report", Stage::Idle, Outcome::RunsOn,
                 [](Run& r) {
                     WriteFile(r.Work() + "/RING.CMD",
                               "call KSPlayFile 'NOSUCH.ZVD'\n" + std::string(kScript));
                     // The failed playback fails the script (REXX error 40),
                     // and the modem is set up anew.
                     EXPECT_EQ(r.Sim("ring"), "ok");
                     EXPECT_EQ(r.Sim("await onhook"), "ok");
                     EXPECT_EQ(r.Sim("await ATS0"), "ok") << r.Diagnosis();
                     EXPECT_EQ(r.Sim("await idle"), "ok");
                     WriteFile(r.Work() + "/RING.CMD", kScript);
                     // Message 2 with its inserts: ENOENT and the file.
                     std::string log = ReadFile(r.Work() + "/kesto.log");
                     EXPECT_NE(log.find("Message 2 "), std::string::npos) << log;
                     EXPECT_NE(log.find("'2' 'NOSUCH.ZVD'"), std::string::npos)
                         << "the report lost its inserts:\n"
                         << log;
                 },
                 nullptr,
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

// A test program killed in the middle of a row (by a signal, or by ctest at
// its time limit) leaves none of the row's programs behind: kesto, modemsim
// and trcmon die with it. The row is run by a second test_faults, which is
// killed once the row's call is recording.
TEST(FaultSuite, KilledMidRowLeavesNoProgram) {
    TempDir d("kesto-killed");
    const std::string mark = d / "programs";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "GTEST_", 6) != 0) env.emplace_back(*e);
    env.push_back("KESTO_FAULTS_STOP_MID_ROW=" + mark);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=Table/Faults.Row/viewer_stopped_at_recording";
    char* argv[] = {const_cast<char*>("test_faults"), filter.data(), nullptr};
    const pid_t self = getpid();
    pid_t test = fork();
    if (test == 0) {
        DieWithParent(self);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    ASSERT_GT(test, 0);
    auto until = Clock::now() + std::chrono::seconds(120);
    while (!fs::exists(mark) && Clock::now() < until && waitpid(test, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream in(ReadFile(mark));
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    std::string dir;
    in >> dir;
    std::vector<pid_t> programs;
    for (pid_t p; in >> p;)
        programs.push_back(p);
    ASSERT_EQ(programs.size(), 3u) << "the row did not reach its stage";
    for (pid_t p : programs) {
        auto gone = Clock::now() + std::chrono::seconds(10);
        while (Alive(p) && Clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(Alive(p)) << "process " << p << " outlived the killed test: "
                               << ReadFile("/proc/" + std::to_string(p) + "/cmdline");
    }
    if (dir.rfind("/tmp/", 0) == 0) fs::remove_all(dir);
}

} // namespace
