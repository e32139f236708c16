// Tests of the Debian package: CPack builds it from the build directory's
// binaries, its control data and file list are checked, dpkg installs it into
// a scratch root (never into the system), and the installed programs are
// tried there: kesto starts from the desktop entry's command, finds its
// message catalogue relative to itself, ends on SIGTERM with status 0, and
// every manual page renders.
//
// Skipped when dpkg-deb, dpkg-shlibdeps, cpack or man are missing; a user
// other than root gets the package unpacked (dpkg-deb -x) instead. All state
// belongs to the test thread; the package is built once for the whole
// program (PackageTest::SetUpTestSuite).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/named.h"
#include "tests/support/progrun.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Result {
    int status = -1; // exit status, or -1 when the command did not end normally
    std::string out; // standard output and error together
};

// Runs `cmd` with /bin/sh and gathers its output.
Result Shell(const std::string& cmd) {
    Result r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool Have(const char* tool) {
    return Shell(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

// The build directory whose binaries go into the package.
std::string BuildDir() {
    const char* env = std::getenv("KESTO_PACKAGE_BUILD_DIR");
    return env != nullptr && *env != '\0' ? env : KESTO_BUILD_DIR;
}

class PackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"cpack", "dpkg-deb", "dpkg", "dpkg-shlibdeps", "man"}) {
            if (!Have(tool)) {
                skipWhy_ = std::string(tool) + " is missing";
                return;
            }
        }
        char tmpl[] = "/tmp/kesto-package-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            buildWhy_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        dir_ = tmpl;
        // CPack installs the build directory's targets into its own staging
        // tree under -B and packs them from there.
        Result r = Shell("cpack -G DEB --config " + Quote(BuildDir() + "/CPackConfig.cmake") +
                         " -B " + Quote(dir_ + "/out"));
        for (auto& e : fs::directory_iterator(dir_ + "/out")) {
            if (e.path().extension() == ".deb") deb_ = e.path();
        }
        if (r.status != 0 || deb_.empty()) {
            buildWhy_ = "cpack failed:\n" + r.out;
            return;
        }
        // A scratch dpkg database; --force-depends because the scratch root
        // has none of the libraries (they are checked against this machine
        // below), --force-script-chrootless since the package has no scripts
        // and the root has no shell.
        root_ = dir_ + "/root";
        for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
            fs::create_directories(root_ + "/" + d);
        std::ofstream(root_ + "/var/lib/dpkg/status").close();
        // Only root can give the files their owner: others unpack them.
        Result inst = getuid() == 0
                          ? Shell("dpkg --root=" + Quote(root_) +
                                  " --force-depends --force-script-chrootless --log=/dev/null -i " +
                                  Quote(deb_.string()))
                          : Shell("dpkg-deb -x " + Quote(deb_.string()) + " " + Quote(root_));
        if (inst.status != 0) buildWhy_ = "installing into the scratch root failed:\n" + inst.out;
        installOut_ = inst.out;
    }
    static void TearDownTestSuite() {
        if (!dir_.empty() && std::getenv("KESTO_KEEP_PACKAGE_TEST") == nullptr) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    void SetUp() override {
        if (!skipWhy_.empty()) GTEST_SKIP() << skipWhy_;
        ASSERT_TRUE(buildWhy_.empty()) << buildWhy_;
    }

    static std::string Field(const std::string& name) {
        Result r = Shell("dpkg-deb -f " + Quote(deb_.string()) + " " + name);
        std::string v = r.out;
        while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
            v.pop_back();
        return v;
    }

    static inline std::string skipWhy_, buildWhy_, dir_, root_, installOut_;
    static inline fs::path deb_;
};

TEST_F(PackageTest, ControlData) {
    EXPECT_EQ(Field("Package"), "kesto");
    EXPECT_EQ(Field("Version"), KESTO_VERSION_TEXT);
    std::string arch = Shell("dpkg --print-architecture").out;
    arch.erase(arch.find_last_not_of("\n ") + 1);
    EXPECT_EQ(Field("Architecture"), arch);
    EXPECT_FALSE(Field("Maintainer").empty());
    EXPECT_NE(Field("Description").find("answering machine"), std::string::npos);
    // The shared libraries the programs link, found by dpkg-shlibdeps.
    std::string deps = Field("Depends");
    for (const char* lib : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6",
                            "libregina3", "regina-rexx"})
        EXPECT_NE(deps.find(lib), std::string::npos) << lib << " not in: " << deps;
    Result info = Shell("dpkg-deb -I " + Quote(deb_.string()));
    EXPECT_EQ(info.status, 0) << info.out;
    // No maintainer scripts: dpkg's triggers refresh the manual, icon and menu
    // caches.
    for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
        EXPECT_EQ(info.out.find(std::string(" ") + script + " "), std::string::npos) << info.out;
}

// Every dependency is installed on this Debian machine at a version that
// satisfies it, so `dpkg -i` needs nothing from outside here.
TEST_F(PackageTest, DependsAreSatisfiedHere) {
    std::string deps = Field("Depends");
    std::stringstream ss(deps);
    std::string item;
    while (std::getline(ss, item, ',')) {
        size_t b = item.find_first_not_of(' ');
        item = item.substr(b);
        std::string name = item.substr(0, item.find(' '));
        Result have = Shell("dpkg-query -W -f='${Version}' " + Quote(name));
        ASSERT_EQ(have.status, 0) << name << " is not installed: " << have.out;
        size_t open = item.find('(');
        if (open == std::string::npos) continue;
        std::string rel = item.substr(open + 1, item.find(')') - open - 1); // ">= 6.4.0"
        std::string op = rel.substr(0, rel.find(' '));
        std::string ver = rel.substr(rel.find(' ') + 1);
        std::string dop = op == ">="   ? "ge"
                          : op == "<=" ? "le"
                          : op == "="  ? "eq"
                          : op == ">>" ? "gt"
                                       : "lt";
        EXPECT_EQ(Shell("dpkg --compare-versions " + Quote(have.out) + " " + dop + " " + Quote(ver))
                      .status,
                  0)
            << name << " " << have.out << " does not satisfy " << rel;
    }
}

TEST_F(PackageTest, Contents) {
    Result list = Shell("dpkg-deb -c " + Quote(deb_.string()));
    ASSERT_EQ(list.status, 0) << list.out;
    const char* expected[] = {
        "./usr/bin/kesto",
        "./usr/bin/kestocmd",
        "./usr/bin/trcmon",
        "./usr/bin/modemsim",
        "./usr/bin/kestovoice",
        "./usr/libexec/kesto/kestoplay",
        "./usr/share/kesto/KESTO.MSG",
        "./usr/share/applications/kesto.desktop",
        "./usr/share/icons/hicolor/scalable/apps/kesto.svg",
        "./usr/share/icons/hicolor/32x32/apps/kesto.png",
        "./usr/share/man/man1/kesto.1.gz",
        "./usr/share/man/man1/kestocmd.1.gz",
        "./usr/share/man/man1/trcmon.1.gz",
        "./usr/share/man/man1/modemsim.1.gz",
        "./usr/share/man/man1/kestovoice.1.gz",
        "./usr/share/doc/kesto/examples/60-kesto-voice-modem.rules",
        "./usr/lib/systemd/user/kesto.service",
        "./usr/lib/systemd/system/kesto@.service",
    };
    for (const char* path : expected)
        EXPECT_NE(list.out.find(std::string(path) + "\n"), std::string::npos)
            << path << " missing from:\n"
            << list.out;
    // Whatever examples/ holds (the call script, the greeting) is in the package.
    fs::path examples = fs::path(KESTO_SOURCE_DIR) / "examples";
    if (fs::is_directory(examples)) {
        EXPECT_NE(list.out.find("./usr/share/kesto/examples/\n"), std::string::npos);
        for (auto& e : fs::directory_iterator(examples)) {
            std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name == "CMakeLists.txt" || name[0] == '.') continue;
            EXPECT_NE(list.out.find("./usr/share/kesto/examples/" + name + "\n"), std::string::npos)
                << name;
        }
    }
    // Nothing outside /usr, nothing owned by the builder.
    std::stringstream ss(list.out);
    std::string line;
    while (std::getline(ss, line)) {
        EXPECT_NE(line.find("root/root"), std::string::npos) << line;
        EXPECT_NE(line.find(" ./usr/"), std::string::npos) << line;
    }
    // The programs are stripped.
    Result file = Shell("file -L " + Quote(root_ + "/usr/bin/kesto") + " 2>/dev/null || true");
    if (file.out.find("ELF") != std::string::npos) {
        EXPECT_EQ(file.out.find("not stripped"), std::string::npos) << file.out;
    }
}

TEST_F(PackageTest, InstalledIntoScratchRoot) {
    if (getuid() == 0) {
        EXPECT_NE(installOut_.find("Setting up kesto"), std::string::npos) << installOut_;
        Result st = Shell("dpkg --root=" + Quote(root_) + " -s kesto");
        EXPECT_EQ(st.status, 0) << st.out;
        EXPECT_NE(st.out.find("Status: install ok installed"), std::string::npos) << st.out;
    }
    for (const char* prog : {"kesto", "kestocmd", "trcmon", "modemsim", "kestovoice"}) {
        fs::path p = fs::path(root_) / "usr/bin" / prog;
        EXPECT_EQ(access(p.c_str(), X_OK), 0) << p;
    }
    // The small programs answer their usage texts.
    Result kv = Shell(Quote(root_ + "/usr/bin/kestovoice") + " --help");
    EXPECT_EQ(kv.status, 0) << kv.out;
    EXPECT_NE(kv.out.find("fromwav"), std::string::npos);
    Result ms = Shell(Quote(root_ + "/usr/bin/modemsim") + " --help");
    EXPECT_EQ(ms.status, 0) << ms.out;
    Result kc = Shell(Quote(root_ + "/usr/bin/kestocmd"));
    EXPECT_EQ(kc.status, 1) << kc.out;
    EXPECT_NE(kc.out.find("Usage: KESTOCMD cmd"), std::string::npos) << kc.out;
}

// The desktop entry's command, run as the menu would (with the package's
// bin directory first on PATH): kesto comes up with a missing device, answers
// a request through its queue with a numbered report taken from the installed
// catalogue, and ends with status 0 on SIGTERM.
TEST_F(PackageTest, KestoStartsFromDesktopEntry) {
    std::string desktop = ReadFile(root_ + "/usr/share/applications/kesto.desktop");
    ASSERT_NE(desktop.find("[Desktop Entry]"), std::string::npos);
    size_t at = desktop.find("\nExec=");
    ASSERT_NE(at, std::string::npos) << desktop;
    std::string exec = desktop.substr(at + 6, desktop.find('\n', at + 6) - at - 6);
    // Field codes (%f %U ...) stand for files the menu hands over: none here.
    std::vector<std::string> argv;
    std::stringstream ws(exec);
    for (std::string w; ws >> w;)
        if (w.size() != 2 || w[0] != '%') argv.push_back(w);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "kesto");
    size_t icon = desktop.find("\nIcon=");
    ASSERT_NE(icon, std::string::npos);
    std::string iconName = desktop.substr(icon + 6, desktop.find('\n', icon + 6) - icon - 6);
    EXPECT_TRUE(fs::exists(root_ + "/usr/share/icons/hicolor/scalable/apps/" + iconName + ".svg"));
    if (Have("desktop-file-validate")) {
        Result v = Shell("desktop-file-validate " +
                         Quote(root_ + "/usr/share/applications/kesto.desktop"));
        EXPECT_EQ(v.status, 0) << v.out;
    }

    // The port mutex is a name shared by the whole machine: a kesto that
    // somebody else runs here (a demonstration, another build's tests) keeps
    // ours waiting for the port, and then it cannot end at once. Wait a while
    // for such a kesto to go.
    auto namesFree = [] {
        int m = NamedBind(NAME_COM_MUTEX, SOCK_STREAM);
        if (m < 0) return false;
        close(m);
        return true;
    };
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!namesFree() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(200ms);
    if (!namesFree()) GTEST_SKIP() << "another kesto holds the port mutex";

    std::string work = dir_ + "/work";
    fs::create_directories(work + "/run");
    fs::permissions(work + "/run", fs::perms::owner_all);
    std::ofstream(work + "/KESTO.INI") << "[KESTO]\nCom=" << work << "/no-such-modem\nRings=2\n";
    std::string path =
        root_ + "/usr/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(work.c_str()) != 0) _exit(126);
        int out = open("kesto.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        setenv("PATH", path.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", (work + "/run").c_str(), 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The request queue appears once kesto is up. Should another kesto have
    // come up meanwhile and own it, ours reports that it could not create
    // it, also a numbered report: either way a report from the catalogue
    // lands in our kesto.log. The request goes only to our own kesto (the
    // queue owner's pid, SO_PEERCRED), never to somebody else's.
    int fd = -1;
    std::string log;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    bool sent = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            ADD_FAILURE() << "kesto ended early, status " << st << ":\n"
                          << ReadFile(work + "/kesto.out");
            break;
        }
        if (!sent) {
            // kesto's private names lie below its XDG_RUNTIME_DIR.
            const char* had = std::getenv("XDG_RUNTIME_DIR");
            std::string old = had != nullptr ? had : "";
            setenv("XDG_RUNTIME_DIR", (work + "/run").c_str(), 1);
            NamedOutcome reached = PrivateConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &fd);
            if (had != nullptr)
                setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
            else
                unsetenv("XDG_RUNTIME_DIR");
            if (reached == NamedOutcome::Done) {
                ucred peer{};
                socklen_t len = sizeof peer;
                if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == pid) {
                    uint32_t code = 4711; // no such request
                    sent = send(fd, &code, sizeof code, 0) == static_cast<ssize_t>(sizeof code);
                }
                close(fd);
            }
        }
        log = ReadFile(work + "/kesto.log");
        if (log.find("KST0012") != std::string::npos || log.find("KST0010") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(log.find("KST0012: Unknown request 4711") != std::string::npos ||
                log.find("KST0010") != std::string::npos)
        << "kesto.log:\n"
        << log << "\noutput:\n"
        << ReadFile(work + "/kesto.out");
    EXPECT_EQ(log.find("was not found"), std::string::npos) << log;
    EXPECT_EQ(log.find("KST0318"), std::string::npos) << log;
    if (pid > 0) {
        kill(pid, SIGTERM);
        int st = 0;
        auto end = std::chrono::steady_clock::now() + 10s;
        pid_t w = 0;
        while ((w = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        if (w == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ADD_FAILURE() << "kesto did not end on SIGTERM";
        } else {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << ":\n"
                                                               << ReadFile(work + "/kesto.out");
        }
    }
    // It kept its settings in the working directory, and made nothing else
    // but its log there.
    EXPECT_NE(ReadFile(work + "/KESTO.INI").find("[KESTO]"), std::string::npos);
    EXPECT_FALSE(fs::exists(work + "/KESTO.MSG"));
}

// The value of every `key`= line of a unit file, in order.
std::vector<std::string> UnitValues(const std::string& unit, const std::string& key) {
    std::vector<std::string> out;
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    return out;
}

// The installed systemd units: the user service's command line, run exactly
// as systemd would (its Environment= lines, a clean environment without a
// display, the scratch root standing for /), keeps kesto answering through
// an unplug and replug of the simulated modem, shows its state in
// kesto.status, sends its reports to standard error (the journal) and ends
// with status 0 on SIGTERM, the profile's LastFileID written. The system
// template runs the same command as a dedicated account in dialout.
TEST_F(PackageTest, SystemdUnitsRunKestoWithoutADisplay) {
    std::string user = ReadFile(root_ + "/usr/lib/systemd/user/kesto.service");
    std::string system = ReadFile(root_ + "/usr/lib/systemd/system/kesto@.service");
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(system.empty());
    for (const std::string* unit : {&user, &system}) {
        EXPECT_EQ(UnitValues(*unit, "ExecStart"), std::vector<std::string>{"/usr/bin/kesto"});
        EXPECT_EQ(UnitValues(*unit, "Environment"),
                  std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
        EXPECT_EQ(UnitValues(*unit, "Restart"), std::vector<std::string>{"on-failure"});
    }
    EXPECT_EQ(UnitValues(system, "User"), std::vector<std::string>{"%i"});
    EXPECT_EQ(UnitValues(system, "SupplementaryGroups"), std::vector<std::string>{"dialout"});
    EXPECT_EQ(UnitValues(user, "WantedBy"), std::vector<std::string>{"default.target"});
    if (Have("systemd-analyze")) {
        // Checked as a system unit against the scratch root (a user manager
        // needs a session this machine may not have).
        // Its complaints about a unit name the file and line; the scratch
        // root's missing targets are no fault of the units.
        Result v = Shell("systemd-analyze verify --man=no --root=" + Quote(root_) + " " +
                         Quote(root_ + "/usr/lib/systemd/system/kesto@.service") + " " +
                         Quote(root_ + "/usr/lib/systemd/user/kesto.service") + " 2>&1");
        EXPECT_EQ(v.out.find("kesto@.service:"), std::string::npos) << v.out;
        EXPECT_EQ(v.out.find("/kesto.service:"), std::string::npos) << v.out;
    }

    std::string work = dir_ + "/unit";
    fs::create_directories(work + "/run");
    fs::permissions(work + "/run", fs::perms::owner_all);
    // No LastFileID line yet: the one written at the end shows the save.
    std::ofstream(work + "/KESTO.INI") << "[KESTO]\nCom=" << work << "/modem\nRings=1\n";
    progrun::Child sim({root_ + "/usr/bin/modemsim", "--link", work + "/modem", "--control",
                        work + "/sim.ctl", "--speed", "10"},
                       work, work + "/sim.out", work + "/sim.err");
    progrun::SimControl control(work + "/sim.ctl");
    ASSERT_TRUE(control.Connected());

    // ExecStart's words after a clean environment, as systemd starts them.
    std::vector<std::string> args = {"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "HOME=" + work, "XDG_RUNTIME_DIR=" + work + "/run"};
    for (const std::string& e : UnitValues(user, "Environment"))
        args.push_back(e);
    std::istringstream exec(UnitValues(user, "ExecStart").at(0));
    for (std::string w; exec >> w;)
        args.push_back(w.rfind("/usr/", 0) == 0 ? root_ + w : w);
    progrun::Child kesto(args, work, work + "/kesto.out", work + "/kesto.err");
    auto state = [&] {
        std::string st = ReadFile(work + "/kesto.status");
        size_t end = st.find('\n');
        return st.rfind("State: ", 0) == 0 ? st.substr(7, end - 7) : std::string();
    };
    auto waitState = [&](const std::string& want, std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (state() != want && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return state() == want;
    };
    ASSERT_EQ(control.Do("await ATS0"), "ok"); // the first initialisation
    ASSERT_TRUE(waitState("Waiting for call")) << ReadFile(work + "/kesto.err");
    // The modem pulled and put back a while later: kesto notices the
    // hang-up at once, finds the device missing, and opens it again as soon
    // as it is back, long before the design's 30 s retry (the time limits
    // below are far under it). The status file is written anew on the way.
    ASSERT_EQ(control.Do("set timeout 200"), "ok"); // 20 s at the simulator's speed 10
    ASSERT_EQ(control.Do("unplug"), "ok");
    ASSERT_TRUE(waitState("Can not open COM", 20s)) << state();
    fs::remove(work + "/kesto.status");
    const auto replugged = std::chrono::steady_clock::now();
    ASSERT_EQ(control.Do("replug").rfind("ok /dev/", 0), 0u);
    ASSERT_EQ(control.Do("await ATS0", 25000), "ok") << ReadFile(work + "/kesto.err");
    ASSERT_TRUE(waitState("Waiting for call")) << state();
    EXPECT_LT(std::chrono::steady_clock::now() - replugged, 20s);
    // A call with no RING.CMD in the working directory gives a numbered
    // report: it must reach standard error (the journal) as well.
    ASSERT_EQ(control.Do("ring"), "ok");
    auto end = std::chrono::steady_clock::now() + 30s;
    while (ReadFile(work + "/kesto.log").find("KST") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);

    kesto.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(kesto.Wait(30000, &code));
    EXPECT_EQ(code, 0) << ReadFile(work + "/kesto.err");
    EXPECT_NE(ReadFile(work + "/KESTO.INI").find("\nLastFileID=0"), std::string::npos)
        << ReadFile(work + "/KESTO.INI");
    // Every numbered report of kesto.log went to standard error as well.
    std::string log = ReadFile(work + "/kesto.log");
    std::string err = ReadFile(work + "/kesto.err");
    EXPECT_NE(log.find("KST"), std::string::npos) << log;
    for (size_t at = log.find("KST"); at != std::string::npos; at = log.find("KST", at + 1)) {
        std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(err.find(line), std::string::npos) << line;
    }
    control.Do("quit");
}

// Debian's package checker finds no errors (copyright, changelog,
// description, file places).
TEST_F(PackageTest, LintianFindsNoErrors) {
    if (!Have("lintian")) GTEST_SKIP() << "lintian is missing";
    Result r = Shell("lintian --fail-on error " + Quote(deb_.string()));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("\nE: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.rfind("E: ", 0), 0u) << r.out;
}

TEST_F(PackageTest, ManualPagesRender) {
    for (const char* prog : {"kesto", "kestocmd", "trcmon", "modemsim", "kestovoice"}) {
        std::string page = root_ + "/usr/share/man/man1/" + prog + ".1.gz";
        ASSERT_TRUE(fs::exists(page)) << page;
        Result r = Shell("MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -P cat -l " +
                         Quote(page) + " 2>&1");
        EXPECT_EQ(r.status, 0) << prog << ":\n" << r.out;
        EXPECT_NE(r.out.find("NAME"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string(prog) + " -"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("SEE ALSO"), std::string::npos) << prog;
        // groff complains on standard error; nothing may come but the page.
        EXPECT_EQ(r.out.find("warning:"), std::string::npos) << prog << ":\n" << r.out;
    }
}

} // namespace
