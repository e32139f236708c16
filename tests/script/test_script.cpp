// Call scripts through the simulated modem with the real Regina, the real
// window (offscreen) and the real control and reading threads: recording and
// code waiting, the sixteen script functions, lending the port, starting
// programs, and the example RING.CMD of examples/.
//
// Each script writes what its calls gave into out.txt through the Try routine
// of kPrelude: "value [x] T", "novalue T" or "error N T" with the seconds the
// call took. The debug lines are read through the viewer's name, in a runtime
// directory of the viewer's own.
#include <cmath>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <csignal>
#include <random>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/diag.h"
#include "core/winmsg.h"
#include "harness.h"
#include "platform/named.h"
#include "platform/ptime.h"
#include "script/runscript.h"
#include "sim/simmodem.h"
#include "tests/support/runtime_dir.h"
#include "ui/mainwindow.h"
#include "voice/msgcallerid.h"

namespace fs = std::filesystem;

namespace {

// The script's helpers: Try 'expr' runs `call expr` with syntax errors
// trapped and writes one line into out.txt.
const char* kPrelude = R"(out = 'out.txt'
signal Main
Try: procedure expose out
  parse arg expr_
  signal on syntax name TryFailed
  call time 'R'
  interpret 'call' expr_
  if symbol('RESULT') = 'VAR' then call lineout out, 'value ['result']' format(time('E'),,2)
  else call lineout out, 'novalue' format(time('E'),,2)
  return
TryFailed:
  call lineout out, 'error' rc format(time('E'),,2)
  return
Main:
)";

std::string Script(const std::string& body) {
    return std::string(kPrelude) + body + "call lineout out\nexit 0\n";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// "value [x] 1.20" -> "value [x]"; the time goes to *seconds.
std::string Outcome(const std::string& line, double* seconds = nullptr) {
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos) return line;
    if (seconds) *seconds = std::atof(line.c_str() + sp + 1);
    return line.substr(0, sp);
}

// Collects every debug line sent to the viewer's name, on its own thread, so
// that the sender never blocks on a full queue.
class DebugLines {
  public:
    DebugLines() {
        if (PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &fd_) != NamedOutcome::Done) return;
        timeval tv{0, 50000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            while (!stop_) {
                char buf[256];
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard lock(lock_);
                lines_.emplace_back(buf, strnlen(buf, static_cast<size_t>(n)));
            }
        });
    }
    ~DebugLines() {
        DebugMode = 0;
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Debug mode on, sending to this viewer.
    void On() {
        DebugMode = 1;
        OpenDebugViewer();
    }
    bool Has(const std::string& text) {
        std::lock_guard lock(lock_);
        return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    }
    std::string All() {
        std::lock_guard lock(lock_);
        std::string s;
        for (auto& l : lines_)
            s += l;
        return s;
    }

  private:
    RuntimeDir runtime_; // first: the viewer's name lies in it
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Starts the engine, waits until it waits for calls, lets a call ring with the
// simulator's silence detection off, runs `during` (scenario steps) and
// waits for the end of the script (UPDLIST). Returns UPDLIST's index or -1.
int RunCall(Harness& h, const std::function<void()>& during = {}, int ms = 20000) {
    h.Start();
    if (h.WaitMessage(SETSTATE, "Waiting for call") < 0) return -1;
    EXPECT_EQ(h.Sim().Do("set silence 0"), "ok");
    size_t mark = h.Mark();
    EXPECT_EQ(h.Sim().Do("ring"), "ok");
    if (during) during();
    return h.WaitMessage(UPDLIST, nullptr, mark, ms);
}

std::string Out(Harness& h) {
    return ReadFile(h.Dir() + "/out.txt");
}

std::string Header(uint16_t method) {
    std::string hd("ZyXEL\x02\0\0\0\0\0\0\0\0\0\0", 16);
    hd[10] = static_cast<char>((method - 1) & 0xFF);
    hd[11] = static_cast<char>((method - 1) >> 8);
    return hd;
}

// Checks that `body` is `fill`* `data` `fill`* with the total length given
// (the simulator sends its silence pattern around the caller's sound).
void ExpectSilenceAround(const std::string& body, const std::string& data, char fill,
                         uint64_t total) {
    EXPECT_EQ(body.size(), total);
    size_t start = body.find_first_not_of(fill);
    ASSERT_NE(start, std::string::npos);
    ASSERT_LE(start + data.size(), body.size());
    EXPECT_TRUE(body.compare(start, data.size(), data) == 0) << "data differ";
    EXPECT_EQ(body.find_first_not_of(fill, start + data.size()), std::string::npos);
}

// Voice data of `n` bytes, neither starting nor ending with the 4-bit
// silence byte 0x08, with many 0x10 (DLE) bytes, DLE ETX and DLE-code pairs
// inside, which the modem shields.
std::string VoiceData(size_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = rng();
        d[i] = static_cast<char>(r % 7 == 0 ? 0x10 : (r >> 8) & 0xFF);
    }
    if (n >= 4) {
        d[n / 2] = 0x10; // a DLE ETX and a DLE '5' in the data
        d[n / 2 + 1] = 0x03;
        d[n / 3] = 0x10;
        d[n / 3 + 1] = '5';
    }
    d[0] = 0x10;
    if (d[n - 1] == 0x08) d[n - 1] = 0x10;
    return d;
}

QLabel* Label(int dlgId) {
    for (QLabel* l : hwndMain->findChildren<QLabel*>())
        if (l->property("dlgId").toInt() == dlgId) return l;
    return nullptr;
}

QPushButton* Button(int dlgId) {
    for (QPushButton* b : hwndMain->findChildren<QPushButton*>())
        if (b->property("dlgId").toInt() == dlgId) return b;
    return nullptr;
}

bool Contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// ------------------------------------------------------------- recording

// Starts the engine and runs a call in which, once the reception has
// started, the caller says `data` and presses `key`. The data come as fast as
// the host takes them, so that 1 MB takes no longer than a moment; the
// simulator never drops bytes then. (Flooding stays on to the end: back in
// paced mode the simulator would count the flood's backlog as a host holding
// it up.) Returns UPDLIST's index or -1.
int SayAndKey(Harness& h, const std::string& data, char key) {
    WriteFile(h.Dir() + "/data.raw", data);
    return RunCall(h, [&] {
        EXPECT_EQ(h.Sim().Do("await AT+VRX"), "ok");
        EXPECT_EQ(h.Sim().Do("set flood on"), "ok");
        EXPECT_EQ(h.Sim().Do("say " + h.Dir() + "/data.raw"), "ok");
        EXPECT_EQ(h.Sim().Do(std::string("key ") + key), "ok");
    });
}

const char* kRecordScript = R"(f = KSOpenRecFile()
call lineout out, 'file' f
call KSStartRec 4
do until c \= '>'
  c = KSWaitDLECode()
end
call lineout out, 'code' c
call KSEndRec
call KSCloseRecFile
)";

TEST(Recording, TheFileHoldsExactlyTheVoiceDataSent) {
    for (size_t n : {size_t(1), size_t(999), size_t(1000), size_t(1001), size_t(1) << 20}) {
        SCOPED_TRACE(n);
        HarnessOptions opt;
        opt.ringCmd = Script(kRecordScript);
        Harness h(opt);
        std::string data = VoiceData(n);
        int end = SayAndKey(h, data, '5');
        ASSERT_GE(end, 0) << h.Transcript();
        EXPECT_EQ(Out(h), "file M1.ZVD\ncode 5\n");
        std::string file = ReadFile(h.Dir() + "/M1.ZVD");
        ASSERT_GE(file.size(), 16u + n);
        EXPECT_EQ(file.substr(0, 16), Header(4));
        SimStats st = h.Sim().Stats();
        EXPECT_EQ(st.receiveLostBytes, 0u);
        ExpectSilenceAround(file.substr(16), data, 0x08, st.voiceBytesSent);
        EXPECT_EQ(h.Log(), "");
    }
}

TEST(Recording, TimeOutWhileRecordingAndASecondHeaderAtTheEnd) {
    DebugLines viewer;
    ASSERT_TRUE(viewer.ok());
    HarnessOptions opt;
    opt.ringCmd = Script(R"(f = KSOpenRecFile()
call Try 'KSStartRec 4'
call Try 'KSWaitDLECode'
call Try 'KSEndRec'
call Try 'KSStartRec 2'
call Try 'KSWaitDLECode'
call Try 'KSEndRec'
call Try 'KSCloseRecFile'
call Try 'KSCloseRecFile'
)");
    Harness h(opt);
    viewer.On();
    int end = RunCall(h, [&] {
        EXPECT_EQ(h.Sim().Do("await AT+VSM=2"), "ok");
        EXPECT_EQ(h.Sim().Do("await AT+VRX"), "ok");
        EXPECT_EQ(h.Sim().Do("key 7"), "ok");
    });
    ASSERT_GE(end, 0);
    auto lines = Lines(Out(h));
    ASSERT_EQ(lines.size(), 8u) << Out(h) << h.Log() << h.Transcript();
    double waited = 0;
    EXPECT_EQ(Outcome(lines[0]), "novalue");
    EXPECT_EQ(Outcome(lines[1], &waited), "value [>]");
    // The 120 s wait, scaled; the recording went on meanwhile.
    EXPECT_GE(waited, DesignMs(120000) / 1000.0 - 0.05);
    EXPECT_LT(waited, DesignMs(120000) / 1000.0 + 1.5);
    EXPECT_EQ(Outcome(lines[2]), "novalue");
    EXPECT_EQ(Outcome(lines[3]), "novalue");
    EXPECT_EQ(Outcome(lines[4]), "value [7]");
    EXPECT_EQ(Outcome(lines[5]), "novalue");
    EXPECT_EQ(Outcome(lines[6]), "novalue");
    EXPECT_EQ(Outcome(lines[7]), "novalue");
    EXPECT_TRUE(viewer.Has("Timeout\n"));
    EXPECT_TRUE(viewer.Has("Event 7\n"));

    // Header (method 4), 4-bit silence, second header (method 2), 2-bit
    // silence; nothing else.
    std::string file = ReadFile(h.Dir() + "/M1.ZVD");
    ASSERT_GE(file.size(), 32u);
    EXPECT_EQ(file.substr(0, 16), Header(4));
    size_t second = file.find(Header(2));
    ASSERT_NE(second, std::string::npos);
    std::string first = file.substr(16, second - 16);
    std::string rest = file.substr(second + 16);
    EXPECT_GT(first.size(), 4800u); // some seconds at 4800 B/s
    EXPECT_EQ(first.find_first_not_of('\x08'), std::string::npos);
    EXPECT_EQ(rest.find_first_not_of('\x22'), std::string::npos);
    EXPECT_EQ(first.size() + rest.size(), h.Sim().Stats().voiceBytesSent);
}

// The descriptors of this process that are open on `path`.
int OpenDescriptorsOn(const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code rec;
        if (fs::read_symlink(e.path(), rec) == fs::path(path)) ++n;
    }
    return n;
}

TEST(Recording, AScriptEndingMidRecordingKeepsItsDataToItsOwnFile) {
    // The first call's script ends while its reception runs, without KSEndRec
    // or KSCloseRecFile; the second call records normally. Each file holds its
    // own caller's bytes, the first all of them up to the end of the script,
    // and no descriptor stays open on either.
    struct Cut {
        const char* name;
        const char* rexx;
    };
    for (const Cut& cut : {Cut{"EXIT 1", "exit 1"}, Cut{"a script error", "call NoSuchFunction"},
                           Cut{"EXIT 0", "exit 0"}}) {
        SCOPED_TRACE(cut.name);
        HarnessOptions opt;
        opt.ringCmd = Script(std::string(R"(f = KSOpenRecFile()
call lineout out, 'file' f
call lineout out
first = f = 'M1.ZVD'
if first then call KSStartRec 2
else call KSStartRec 4
c = KSWaitDLECode()
if first then
)") + cut.rexx + R"(
call KSEndRec
call KSCloseRecFile
)");
        Harness h(opt);
        const std::string data1 = VoiceData(2500), data2 = VoiceData(1700);
        WriteFile(h.Dir() + "/data1.raw", data1);
        WriteFile(h.Dir() + "/data2.raw", data2);
        int end = RunCall(h, [&] {
            EXPECT_EQ(h.Sim().Do("await AT+VRX"), "ok");
            EXPECT_EQ(h.Sim().Do("say " + h.Dir() + "/data1.raw"), "ok");
            EXPECT_EQ(h.Sim().Do("key 1"), "ok");
        });
        ASSERT_GE(end, 0) << h.Transcript();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(end)), 0)
            << h.Log() << h.Transcript();
        const uint64_t sent1 = h.Sim().Stats().voiceBytesSent;
        size_t mark = h.Mark();
        EXPECT_EQ(h.Sim().Do("ring"), "ok");
        EXPECT_EQ(h.Sim().Do("await AT+VRX"), "ok");
        EXPECT_EQ(h.Sim().Do("say " + h.Dir() + "/data2.raw"), "ok");
        EXPECT_EQ(h.Sim().Do("key 2"), "ok");
        ASSERT_GE(h.WaitMessage(UPDLIST, nullptr, mark, 20000), 0) << h.Transcript();
        EXPECT_EQ(Out(h), "file M1.ZVD\nfile M2.ZVD\n");

        // The first file: its header, then 2-bit silence around the whole of
        // the caller's words, no more than was sent.
        std::string m1 = ReadFile(h.Dir() + "/M1.ZVD");
        ASSERT_GE(m1.size(), 16u + data1.size());
        EXPECT_EQ(m1.substr(0, 16), Header(2));
        std::string body1 = m1.substr(16);
        EXPECT_LE(body1.size(), sent1);
        size_t start = body1.find_first_not_of('\x22');
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(body1.compare(start, data1.size(), data1), 0) << "the first caller's data";
        EXPECT_EQ(body1.find_first_not_of('\x22', start + data1.size()), std::string::npos);
        // The second file: exactly what the second call sent.
        std::string m2 = ReadFile(h.Dir() + "/M2.ZVD");
        ASSERT_GE(m2.size(), 16u);
        EXPECT_EQ(m2.substr(0, 16), Header(4));
        ExpectSilenceAround(m2.substr(16), data2, 0x08, h.Sim().Stats().voiceBytesSent - sent1);
        EXPECT_EQ(OpenDescriptorsOn(h.Dir() + "/M1.ZVD"), 0);
        EXPECT_EQ(OpenDescriptorsOn(h.Dir() + "/M2.ZVD"), 0);
    }
}

// A full disk as the working directory: a tmpfs of `kib` KiB mounted on
// <dir>/disk, holding copies of RING.CMD and KESTO.INI, and links to out.txt
// and kesto.log in <dir>, so that the reports and the script's notes still
// land. Needs root (mount); `ok` tells.
struct SmallDisk {
    std::string dir, path;
    bool ok = false;
    SmallDisk(const std::string& d, int kib) : dir(d), path(d + "/disk") {
        fs::create_directory(path);
        std::string opts = "size=" + std::to_string(kib) + "k";
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) != 0) return;
        ok = true;
        for (const char* f : {"RING.CMD", "KESTO.INI"})
            fs::copy_file(dir + "/" + f, path + "/" + f);
        for (const char* f : {"out.txt", "kesto.log"})
            fs::create_symlink(dir + "/" + f, path + "/" + f);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~SmallDisk() {
        if (!ok) return;
        EXPECT_EQ(chdir(dir.c_str()), 0);
        umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(Recording, AFullDiskIsReportedOncePerFile) {
    // The first recording fills the disk; the second file is created but not
    // even its header fits. Each is reported once, in the log at once and as
    // the last event when the script has ended, while the script sees what it
    // always saw.
    HarnessOptions opt;
    opt.ringCmd = Script(R"(f = KSOpenRecFile()
call lineout out, 'file' f
call lineout out
call Try 'KSStartRec 4'
c = KSWaitDLECode()
call Try 'KSEndRec'
call Try 'KSCloseRecFile'
call lineout out, 'file' KSOpenRecFile()
call Try 'KSStartRec 4'
call Try 'KSEndRec'
call Try 'KSCloseRecFile'
call KSSetLastEventText 'Message recorded'
)");
    Harness h(opt);
    SmallDisk disk(h.Dir(), 64);
    if (!disk.ok) GTEST_SKIP() << "a tmpfs needs root";
    int end = SayAndKey(h, VoiceData(200000), '5');
    ASSERT_GE(end, 0) << h.Transcript();
    std::vector<std::string> lines = Lines(Out(h));
    ASSERT_EQ(lines.size(), 8u) << Out(h) << h.Log();
    EXPECT_EQ(lines[0], "file M1.ZVD");
    EXPECT_EQ(lines[4], "file M2.ZVD");
    for (size_t i : {1, 2, 3, 5, 6, 7})
        EXPECT_EQ(Outcome(lines[i]), "novalue") << i;

    const std::string m1 =
        "KST0003: Error 28 writing voice file M1.ZVD; the recording is incomplete.";
    const std::string m2 =
        "KST0003: Error 28 writing voice file M2.ZVD; the recording is incomplete.";
    std::string log = h.Log();
    EXPECT_TRUE(Contains(log, m1 + "\r\n")) << log;
    EXPECT_TRUE(Contains(log, m2 + "\r\n")) << log;
    size_t reports = 0;
    for (size_t at = log.find("KST0003"); at != std::string::npos; at = log.find("KST0003", at + 1))
        ++reports;
    EXPECT_EQ(reports, 2u) << log;
    std::vector<std::string> events;
    for (const Posted& p : h.Messages())
        if (p.msg == SETLASTEVENT) events.push_back(p.text);
    // Shown after the script, which knew nothing of them.
    EXPECT_EQ(events, (std::vector<std::string>{"Message recorded", m1, m2}));

    // What fitted of the first recording is there: its header and data.
    std::string file = ReadFile(disk.path + "/M1.ZVD");
    ASSERT_GT(file.size(), 16u);
    EXPECT_EQ(file.substr(0, 16), Header(4));
    EXPECT_LT(file.size(), 64u * 1024);
    EXPECT_TRUE(h.Close());
}

TEST(Recording, ListeningWithoutAFileSendsMethodZeroAndWritesNothing) {
    HarnessOptions opt;
    opt.ringCmd = Script(R"(f = KSOpenRecFile()
call lineout out, 'file' f
call Try 'KSStartListenDLECode'
call Try 'KSWaitDLECode'
call Try 'KSEndListenDLECode'
call Try 'KSStartRec x'
call Try 'KSWaitDLECode'
call Try 'KSEndRec'
call Try 'KSCloseRecFile'
)");
    Harness h(opt);
    int end = RunCall(h, [&] {
        EXPECT_EQ(h.Sim().Do("await AT+VRX"), "ok");
        EXPECT_EQ(h.Sim().Do("wait 2"), "ok");
        EXPECT_EQ(h.Sim().Do("key 9"), "ok");
        EXPECT_EQ(h.Sim().Do("await AT+VRX"), "ok");
        EXPECT_EQ(h.Sim().Do("key A"), "ok");
    });
    ASSERT_GE(end, 0);
    auto lines = Lines(Out(h));
    ASSERT_EQ(lines.size(), 8u) << Out(h) << h.Log() << h.Transcript();
    EXPECT_EQ(lines[0], "file M1.ZVD");
    EXPECT_EQ(Outcome(lines[1]), "novalue");
    EXPECT_EQ(Outcome(lines[2]), "value [9]");
    EXPECT_EQ(Outcome(lines[5]), "value [A]"); // KSStartRec('x') is method 0
    std::string t = h.Transcript();
    size_t first = t.find("\"AT+VSM=0\\r\"");
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_NE(t.find("\"AT+VSM=0\\r\"", first + 1), std::string::npos) << t;
    // The file opened before listening stays empty: nothing was recorded.
    EXPECT_EQ(fs::file_size(h.Dir() + "/M1.ZVD"), 0u);
    EXPECT_GT(h.Sim().Stats().voiceBytesSent, 4800u);
}

TEST(Recording, AbortFailsTheScriptAndRestarts) {
    // The Abort comes while KSWaitDLECode waits, which then fails the script,
    // or before it, while a command of the script runs: the command is
    // stopped and the script halted at its next clause.
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "before the wait" : "during the wait");
        HarnessOptions opt;
        // Early: the Abort comes during a pause before the reception starts.
        opt.ringCmd = Script(std::string(R"(f = KSOpenRecFile()
call lineout out, 'starting'
call lineout out
)") + (early ? "address CMD 'sleep 1'\n" : "") +
                             R"(call KSStartRec 4
call lineout out, 'waiting'
call lineout out
c = KSWaitDLECode()
call lineout out, 'after' c
)");
        Harness h(opt);
        std::chrono::steady_clock::time_point clicked;
        int end = RunCall(h, [&] {
            QPushButton* abort = Button(31);
            ASSERT_NE(abort, nullptr);
            const char* mark = early ? "starting\n" : "starting\nwaiting\n";
            ASSERT_TRUE(h.WaitUntil([&] { return abort->isEnabled() && Out(h) == mark; }))
                << Out(h);
            if (!early) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            clicked = std::chrono::steady_clock::now();
            abort->click();
        });
        ASSERT_GE(end, 0);
        // At once, not after the (scaled) 120 s.
        EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::milliseconds(1500));
        if (early) {
            EXPECT_EQ(Out(h), "starting\n");
            EXPECT_EQ(h.Log(), ""); // halted at the user's wish: no error
        } else {
            EXPECT_EQ(Out(h), "starting\nwaiting\n");
            EXPECT_TRUE(Contains(h.Log(), "KST0006: The REXX interpreter returned 65496 running "
                                          "script RING.CMD"))
                << h.Log();
        }
        EXPECT_GE(h.WaitMessage(SETSTATE, "Initializing", end), 0);
        EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", end), 0);
    }
}

TEST(Recording, AReceptionWithoutItsConnectEndsWithTheCall) {
    // A VCON with no call runs the script on hook, where the modem refuses
    // AT+VRX; the script's KSSendW('ATI') leaves the id's OK queued, so that
    // KSStartRec takes OKs for its answers and believes a reception runs. The
    // reception is ended by KSEndRec, or only by the script's end. The next,
    // real call's playback must still get its end mark's VCON: the CONNECT of
    // its AT+VTX starts no data mode.
    for (bool endRec : {true, false}) {
        SCOPED_TRACE(endRec ? "KSEndRec" : "the script ends");
        HarnessOptions opt;
        opt.ringCmd = Script(std::string(R"(if stream('stray', 'c', 'query exists') = '' then do
  call lineout 'stray', 'x'
  call lineout 'stray'
  call Try "KSSendW 'ATI'"
  call Try 'KSStartRec 4'
)") + (endRec ? "  call Try 'KSEndRec'\n" : "") +
                             R"(end
else call Try "KSPlayFile 'BEEP.ZVD'"
)");
        Harness h(opt);
        WriteFile(h.Dir() + "/BEEP.ZVD", Header(4) + std::string(480, '\x77'));
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
        size_t mark = h.Mark();
        EXPECT_EQ(h.Sim().Do("send \\r\\nVCON\\r\\n"), "ok");
        int stray = h.WaitMessage(UPDLIST, nullptr, mark, 20000);
        ASSERT_GE(stray, 0) << h.Transcript();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", stray), 0) << h.Transcript();
        ASSERT_EQ(Outcome(Lines(Out(h)).at(1)), "novalue") << Out(h) << h.Transcript();
        EXPECT_TRUE(Contains(h.Transcript(), "AT+VRX")) << h.Transcript();
        EXPECT_EQ(h.Sim().Do("set silence 0"), "ok");
        mark = h.Mark();
        EXPECT_EQ(h.Sim().Do("ring"), "ok");
        ASSERT_GE(h.WaitMessage(UPDLIST, nullptr, mark, 20000), 0) << h.Transcript();
        auto lines = Lines(Out(h));
        ASSERT_EQ(lines.size(), endRec ? 4u : 3u) << Out(h) << h.Transcript();
        EXPECT_EQ(Outcome(lines.back()), "value [ ]") << h.Transcript();
    }
}

// ------------------------------------------------------------- playback

TEST(Playback, TheModemsXonIsNoResponseLine) {
    // A file long enough that the modem holds the transfer with XOFF; its XON
    // comes among the lines after the end mark, and the next command still
    // gets its own answer.
    HarnessOptions opt;
    opt.ringCmd = Script(R"(call Try "KSPlayFile 'LONG.ZVD'"
call Try "KSSendW 'AT'"
call Try "KSSendW 'ATI'"
)");
    Harness h(opt);
    WriteFile(h.Dir() + "/LONG.ZVD", Header(4) + std::string(24000, '\x77'));
    ASSERT_GE(RunCall(h), 0) << h.Transcript();
    auto lines = Lines(Out(h));
    ASSERT_EQ(lines.size(), 3u) << Out(h) << h.Transcript();
    EXPECT_EQ(Outcome(lines[1]), "value [OK]") << h.Transcript();
    EXPECT_NE(Outcome(lines[2]), "value [OK]") << h.Transcript();
    EXPECT_GT(h.Sim().Stats().xoffSent, 0u);
}

// ------------------------------------------------------------- functions

struct CountCase {
    const char* call; // a call with the wrong number of arguments
    const char* name; // the name in the debug line
};

const CountCase kCounts[] = {
    {"KSGetHotComm 'x'", "KSGETHOTCOMM"},
    {"KSReleaseHotComm 'x'", "KSRELEASEHOTCOMM"},
    {"KSDPrint", "KSDPRINT"},
    {"KSDPrint 'a', 'b'", "KSDPRINT"},
    {"KSOpenRecFile 'x'", "KSOPENRECFILE"},
    {"KSCloseRecFile 'x'", "KSCLOSERECFILE"},
    {"KSPlayFile", "KSPLAYFILE"},
    {"KSPlayFile 'a', 'b'", "KSPLAYFILE"},
    {"KSStartRec", "KSSTARTREC"},
    {"KSEndRec 1", "KSENDREC"},
    {"KSStartListenDLECode 1", "KSSTARTLISTENDLECODE"},
    {"KSEndListenDLECode 1", "KSENDLISTENDLECODE"},
    {"KSWaitDLECode 1", "KSWAITDLECODE"},
    {"KSSendW", "KSSENDW"},
    {"KSSendW 'AT', 'AT'", "KSSENDW"},
    {"KSGetMoreDCEResp 1", "KSGETMOREDCERESP"},
    {"KSStartProg", "KSSTARTPROG"},
    {"KSSetStateText", "KSSETSTATETEXT"},
    {"KSSetLastEventText 'a', 'b'", "KSSETLASTEVENTTEXT"},
};

TEST(Functions, WrongArgumentCountsFailAndDoNothing) {
    DebugLines viewer;
    ASSERT_TRUE(viewer.ok());
    std::string body;
    for (const CountCase& c : kCounts)
        body += std::string("call Try \"") + c.call + "\"\n";
    HarnessOptions opt;
    opt.ringCmd = Script(body);
    Harness h(opt);
    viewer.On();
    ASSERT_GE(RunCall(h), 0);
    auto lines = Lines(Out(h));
    ASSERT_EQ(lines.size(), std::size(kCounts)) << Out(h);
    for (size_t i = 0; i < std::size(kCounts); ++i) {
        SCOPED_TRACE(kCounts[i].call);
        EXPECT_EQ(Outcome(lines[i]), "error 40");
        EXPECT_TRUE(
            viewer.Has(std::string("Bad number of arguments in '") + kCounts[i].name + "'\n"))
            << viewer.All();
    }
    // Nothing was done: no file, no command after the set-up, no text.
    for (auto& e : fs::directory_iterator(h.Dir()))
        EXPECT_NE(e.path().extension(), ".ZVD") << e.path();
    EXPECT_FALSE(Contains(viewer.All(), "DPRINT '"));
    EXPECT_FALSE(Contains(h.Transcript(), "AT+VSM"));
    EXPECT_FALSE(Contains(h.Transcript(), "AT+VTX"));
    for (const Posted& p : h.Messages())
        EXPECT_NE(p.text, "a");
}

TEST(Functions, ResultsAndStatuses) {
    DebugLines viewer;
    ASSERT_TRUE(viewer.ok());
    const std::string longCommand = "AT" + std::string(261, 'Z');    // 263 characters
    const std::string longestCommand = "AT" + std::string(260, 'Y'); // 262
    HarnessOptions opt;
    opt.ringCmd = Script(R"(call Try "ksdprint 'hello there'"
call Try 'KSReleaseHotComm'
call Try "kSsEnDw 'ATI'"
call Try 'KSGetMoreDCEResp'
call Try 'ksgetmoredceresp'
call Try "KSSendW 'AT'"
call Try "KSSendW ')" + longCommand +
                         R"('"
call Try "KSSendW ')" + longestCommand +
                         R"('"
call Try "KSSetStateText 'State from the script'"
call Try "kssetlasteventtext 'Event from the script'"
call Try "KSPlayFile 'NOFILE.ZVD'"
call Try "KSPlayFile 'FIFO.ZVD'"
call Try "KSPlayFile 'DIR.ZVD'"
call Try "KSPlayFile 'BEEP.ZVD'"
call Try 'KSOpenRecFile'
call Try 'KSCloseRecFile'
call Try 'KSCloseRecFile'
home = directory()
address CMD 'mkdir gone'
call directory 'gone'
address CMD 'rmdir ../gone'
call Try 'KSOpenRecFile'
call directory home
call Try 'KSCloseRecFile'
signal on syntax name NoData
x = KSSetStateText('a')
call lineout out, 'x was set'
exit 0
NoData:
call lineout out, 'error' rc 0
call lineout out
x = KSSetStateText('a')
)");
    Harness h(opt);
    // A short voice file to play: a header for method 4 and a tenth of a second.
    WriteFile(h.Dir() + "/BEEP.ZVD", Header(4) + std::string(480, '\x77'));
    ASSERT_EQ(mkfifo((h.Dir() + "/FIFO.ZVD").c_str(), 0600), 0);
    fs::create_directory(h.Dir() + "/DIR.ZVD");
    viewer.On();
    int end = RunCall(h);
    ASSERT_GE(end, 0);
    auto lines = Lines(Out(h));
    std::vector<std::string> expected = {
        "novalue",                // KSDPrint
        "novalue",                // KSReleaseHotComm without KSGetHotComm
        "value [KESTO-SIM 2864]", // KSSendW('ATI')
        "value [OK]",             // the next line
        "error 40",               // nothing more: after 60 s (scaled)
        "value [OK]",             // the reader still delivers lines
        "error 40",               // 263 characters refused
        "value [ERROR]",          // 262 go out; the modem refuses so long a line
        "novalue",                // KSSetStateText
        "novalue",                // KSSetLastEventText
        "error 40",               // no such file
        "error 40",               // a FIFO is not waited on
        "error 40",               // a directory is no voice file
        "value [ ]",              // played to the end
        "value [M1.ZVD]",         // KSOpenRecFile
        "novalue",                // KSCloseRecFile
        "novalue",                // again: harmless
        "value [M2.ZVD]",         // creation failed: the name all the same
        "novalue",                // nothing to close
        "error 44",               // x = KSSetStateText('a'): no data
    };
    ASSERT_EQ(lines.size(), expected.size()) << Out(h);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(Outcome(lines[i]), expected[i]) << i;
    double waited = 0;
    Outcome(lines[4], &waited);
    EXPECT_GE(waited, DesignMs(60000) / 1000.0 - 0.05);

    EXPECT_TRUE(viewer.Has("DPRINT 'hello there'\n")) << viewer.All();
    EXPECT_TRUE(viewer.Has("DCE returned 'KESTO-SIM 2864'\n"));
    EXPECT_TRUE(Contains(viewer.All(), "Command of 263 characters refused"));
    std::string t = h.Transcript();
    EXPECT_FALSE(Contains(t, "ZZZZ")) << "the long command was sent";
    EXPECT_TRUE(Contains(t, "YYYY"));
    EXPECT_TRUE(fs::exists(h.Dir() + "/M1.ZVD"));
    EXPECT_FALSE(fs::exists(h.Dir() + "/M2.ZVD"));
    EXPECT_FALSE(fs::exists(h.Dir() + "/gone"));
    std::string log = h.Log();
    EXPECT_TRUE(Contains(log, "KST0002: Error 2 opening voice file NOFILE.ZVD")) << log;
    EXPECT_TRUE(Contains(log, "KST0002: Error 22 opening voice file FIFO.ZVD")) << log;
    EXPECT_TRUE(Contains(log, "KST0002: Error 21 opening voice file DIR.ZVD")) << log;
    // x = KSSetStateText('a'): error 44, the script failed: message 6 and a
    // restart.
    EXPECT_TRUE(Contains(log, "returned 65492 running script RING.CMD")) << log;
    EXPECT_GE(h.WaitMessage(SETSTATE, "Initializing", end), 0);

    // The window's own lines show the texts (the 'a' came later).
    ASSERT_TRUE(h.WaitUntil([] {
        QLabel* ev = Label(5);
        return ev && ev->text() == "Event from the script";
    }));
    int state = h.WaitMessage(SETSTATE, "State from the script");
    ASSERT_GE(state, 0);
    EXPECT_GE(h.WaitMessage(SETSTATE, "a", state), 0);
    QLabel* stateLine = Label(3);
    ASSERT_NE(stateLine, nullptr);
    ASSERT_TRUE(h.WaitUntil([&] {
        auto msgs = h.Messages();
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
            if (it->msg == SETSTATE) return stateLine->text().toStdString() == it->text;
        return false;
    }));
}

// ------------------------------------------------------------- programs

// Puts the test program into `dir` as `name`.
void Install(const std::string& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::copy_file(KESTO_PORTTOOL, dir + "/" + name, fs::copy_options::overwrite_existing);
}

TEST(Functions, TheCallerIdReachesTheScriptAndTheMessage) {
    HarnessOptions opt;
    opt.ringCmd = Script(R"(call Try 'KSGetCallerID'
call Try "KSGetCallerID 'number'"
call Try "KSGetCallerID 'DATE'"
call Try "KSGetCallerID 'Time'"
call Try "KSGetCallerID 'NAME'"
call Try "KSGetCallerID 'NUMBER-REASON'"
call Try "KSGetCallerID 'COLOUR'"
call Try "KSGetCallerID 'NAME', 'NUMBER'"
call Try 'KSOpenRecFile'
call Try 'KSCloseRecFile'
)");
    Harness h(opt);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    // The modem reports the caller after the second ring, then answers.
    ASSERT_EQ(h.Sim().Do("answer after 2"), "ok");
    size_t mark = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring from 0401234567 at 12-24 18:30"), "ok");
    int end = h.WaitMessage(UPDLIST, nullptr, mark, 20000);
    ASSERT_GE(end, 0) << h.Transcript();
    std::vector<std::string> got;
    for (const std::string& line : Lines(Out(h)))
        got.push_back(Outcome(line));
    EXPECT_EQ(got,
              (std::vector<std::string>{"value [0401234567]", "value [0401234567]", "value [12-24]",
                                        "value [18:30]", "value []", "value []", "error 40",
                                        "error 40", "value [M1.ZVD]", "novalue"}))
        << Out(h);
    CallerId stored;
    ASSERT_TRUE(ReadMessageCallerId(h.Dir(), "M1.ZVD", stored));
    EXPECT_EQ(stored, CallerId::Of("0401234567", "", "12-24", "18:30"));

    // The next call comes without caller ID: nothing of the last one remains.
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(end)), 0);
    ASSERT_EQ(h.Sim().Do("await onhook"), "ok");
    fs::remove(h.Dir() + "/out.txt");
    mark = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring"), "ok");
    ASSERT_GE(h.WaitMessage(UPDLIST, nullptr, mark, 20000), 0);
    auto lines = Lines(Out(h));
    ASSERT_GE(lines.size(), 9u) << Out(h);
    EXPECT_EQ(Outcome(lines[0]), "value []");
    EXPECT_EQ(Outcome(lines[8]), "value [M2.ZVD]");
    EXPECT_FALSE(fs::exists(h.Dir() + "/M2.CID"));
}

TEST(Programs, LendingThePort) {
    HarnessOptions opt;
    opt.ringCmd = Script(R"(h = KSGetHotComm()
call lineout out, 'handle' h
call Try "KSStartProg 'PORTTOOL port" h"'"
call Try 'KSReleaseHotComm'
call Try "KSSendW 'ATI'"
call Try 'KSGetMoreDCEResp'
)");
    Harness h(opt);
    Install(h.Dir(), "PORTTOOL.EXE");
    ASSERT_GE(RunCall(h), 0);
    auto lines = Lines(Out(h));
    ASSERT_EQ(lines.size(), 5u) << Out(h);
    std::string handle = lines[0].substr(7);
    EXPECT_EQ(lines[0].substr(0, 7), "handle ");
    ASSERT_FALSE(handle.empty());
    EXPECT_EQ(handle.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(Outcome(lines[1]), "value [0]");
    EXPECT_EQ(Outcome(lines[2]), "novalue");
    EXPECT_EQ(Outcome(lines[3]), "value [KESTO-SIM 2864]");
    EXPECT_EQ(Outcome(lines[4]), "value [OK]");
    EXPECT_EQ(ReadFile(h.Dir() + "/tool.out"),
              "argv0=./PORTTOOL.EXE\n[port]\n[" + handle +
                  "]\nanswer=\\r\\nKESTO-SIM 2864\\r\\n\\r\\nOK\\r\\n\nend\n");
}

struct ProgCase {
    const char* line;    // KSStartProg's argument (as REXX text)
    const char* outcome; // what Try wrote
    const char* tool;    // what the program wrote, nullptr: it did not run
};

const std::string kLongName = "K" + std::string(38, 'L'); // 39 characters

TEST(Programs, StartProg) {
    const std::string longLine = kLongName + "!abcde"; // 45 characters
    const std::string longTool = "argv0=./" + kLongName + ".EXE\n[abcde]\nend\n";
    const ProgCase cases[] = {
        {"KTOOL exit 3", "value [3]", "argv0=./KTOOL.EXE\n[exit]\n[3]\nend\n"},
        {"KTOOL signal", "value [138]", "argv0=./KTOOL.EXE\n[signal]\nend\n"},
        {"PTOOL a", "value [0]", "argv0=@/bin/PTOOL.EXE\n[a]\nend\n"},
        {"KTOOL.EXE", "error 40", nullptr},
        {" KTOOL", "error 40", nullptr},
        {"KTOOL  two", "value [0]", "argv0=./KTOOL.EXE\n[two]\nend\n"},
        {longLine.c_str(), "value [0]", longTool.c_str()},
        {"KTOOL a;b $(touch pwned) `touch pwned2` \"two words\" 'q' >x", "value [0]",
         "argv0=./KTOOL.EXE\n[a;b]\n[$(touch]\n[pwned)]\n[`touch]\n[pwned2`]\n[two words]\n"
         "['q']\n[>x]\nend\n"},
        {"KTOOL\ta", "error 40", nullptr},
    };
    std::string body;
    for (const ProgCase& c : cases) {
        std::string rexx; // the line as a REXX string in single quotes
        for (const char* p = c.line; *p; ++p) {
            if (*p == '\'') rexx += '\''; // inside '...'
            if (*p == '"') rexx += '"';   // inside the "..." of Try's argument
            if (*p == '\t') {
                rexx += "'||'09'x||'";
                continue;
            }
            rexx += *p;
        }
        body += "address CMD 'rm -f tool.out'\n";
        body += "call Try \"KSStartProg '" + rexx + "'\"\n";
        body += "call lineout out, '--'||charin('tool.out', 1, 10000)||'--'\n";
        body += "call stream 'tool.out', 'c', 'close'\n";
    }
    HarnessOptions opt;
    opt.ringCmd = Script(body);
    Harness h(opt);
    Install(h.Dir(), "KTOOL.EXE");
    Install(h.Dir(), kLongName + ".EXE");
    Install(h.Dir() + "/bin", "KTOOL.EXE"); // the working directory comes first
    Install(h.Dir() + "/bin", "PTOOL.EXE");
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (h.Dir() + "/bin:" + oldPath).c_str(), 1);
    int end = RunCall(h);
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_GE(end, 0);
    std::string out = Out(h);
    // Each case wrote its outcome, then the program's record between "--".
    std::vector<std::string> outcomes;
    std::vector<std::string> tools;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        outcomes.push_back(Outcome(out.substr(pos, nl - pos)));
        size_t a = out.find("--", nl);
        size_t b = out.find("--\n", a + 2);
        if (a == std::string::npos || b == std::string::npos) break;
        tools.push_back(out.substr(a + 2, b - a - 2));
        pos = b + 3;
    }
    ASSERT_EQ(outcomes.size(), std::size(cases)) << out;
    ASSERT_EQ(tools.size(), std::size(cases)) << out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(outcomes[i], cases[i].outcome);
        std::string expected = cases[i].tool ? cases[i].tool : "";
        size_t at = expected.find('@');
        if (at != std::string::npos) expected.replace(at, 1, h.Dir());
        EXPECT_EQ(tools[i], expected);
    }
    EXPECT_FALSE(fs::exists(h.Dir() + "/pwned"));
    EXPECT_FALSE(fs::exists(h.Dir() + "/pwned2"));
    EXPECT_FALSE(fs::exists(h.Dir() + "/x"));
    std::string log = h.Log();
    EXPECT_TRUE(Contains(log, "KST0009: Error 2 starting the program 'KTOOL.EXE'")) << log;
    EXPECT_TRUE(Contains(log, "KST0009: Error 2 starting the program ' KTOOL'")) << log;
}

// ------------------------------------------------------------- halting

// A program that ignores SIGTERM and never ends; it leaves its pid behind.
const char* kStubbornProgram = "#!/bin/sh\ntrap '' TERM\necho $$ > stubborn.pid\n"
                               "while :; do sleep 0.05; done\n";

// True once no process `pid` exists any more (a zombie counts as gone: the
// engine reaps its children).
bool ProcessGone(const std::string& pidFile) {
    pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
    if (pid <= 0) return false;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || Contains(stat, ") Z ");
}

struct HaltCase {
    const char* name;
    const char* body; // the script after kPrelude
    bool close;       // the window's close, else Abort
    const char* out;  // out.txt afterwards
    bool restart;     // the modem is initialised again afterwards
};

// Abort and the window's close halt a script however busy it is; a program
// or command it waits for is stopped, by SIGKILL when SIGTERM does not end
// it. A halt at the user's wish is no error, and a script may catch it.
TEST(Halting, AbortOrCloseHaltsABusyScript) {
    const HaltCase cases[] = {
        {"endless loop, Abort", "call lineout out, 'looping'\ndo forever; nop; end\n", false,
         "looping\n", true},
        {"endless loop on KSSetStateText, close",
         "call lineout out, 'looping'\ndo forever; call KSSetStateText 'busy'; end\n", true,
         "looping\n", false},
        {"a started program that ignores SIGTERM, Abort",
         "call lineout out, 'looping'\ncall KSStartProg 'STUBBORN'\ncall lineout out, 'after'\n",
         false, "looping\n", true},
        {"a shell command that ignores SIGTERM, close",
         "call lineout out, 'looping'\naddress CMD './STUBBORN.EXE'\ncall lineout out, 'after'\n",
         true, "looping\n", false},
        {"the script catches the halt",
         "signal on halt\ncall lineout out, 'looping'\ndo forever; nop; end\n"
         "halt: call lineout out, 'halted at' sigl\nexit 0\n",
         false, "looping\nhalted at 17\n", false},
    };
    for (const HaltCase& c : cases) {
        SCOPED_TRACE(c.name);
        HarnessOptions opt;
        opt.ringCmd = std::string(kPrelude) + c.body;
        Harness h(opt);
        WriteFile(h.Dir() + "/STUBBORN.EXE", kStubbornProgram);
        fs::permissions(h.Dir() + "/STUBBORN.EXE", fs::perms::owner_all);
        std::chrono::steady_clock::time_point asked;
        int end = RunCall(h, [&] {
            ASSERT_TRUE(h.WaitUntil([&] { return Out(h) == "looping\n"; })) << Out(h);
            if (Contains(c.body, "STUBBORN")) {
                ASSERT_TRUE(h.WaitUntil([&] { return fs::exists(h.Dir() + "/stubborn.pid"); }));
            }
            QPushButton* abort = Button(31);
            ASSERT_TRUE(h.WaitUntil([&] { return abort->isEnabled(); }));
            asked = std::chrono::steady_clock::now();
            if (c.close)
                hwndMain->close();
            else
                abort->click();
        });
        ASSERT_GE(end, 0) << "the script was not halted";
        // At once; a stubborn program after the (scaled) 5 s of grace.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
        EXPECT_EQ(Out(h), c.out);
        if (Contains(c.body, "STUBBORN")) {
            const std::string pidFile = h.Dir() + "/stubborn.pid";
            EXPECT_TRUE(h.WaitUntil([&] { return ProcessGone(pidFile); }));
            kill(static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str())), SIGKILL); // a failure's
        }
        if (c.close) {
            EXPECT_TRUE(h.WaitUntil([&] { return h.Down(); }, 3000));
            // The last the modem heard: the reset.
            std::string last;
            for (const std::string& line : Lines(h.Transcript()))
                if (line.rfind(">  ", 0) == 0) last = line;
            EXPECT_TRUE(Contains(last, "ATZ\\r\"")) << h.Transcript();
        } else if (c.restart) {
            EXPECT_GE(h.WaitMessage(SETSTATE, "Initializing", static_cast<size_t>(end)), 0);
            EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(end)), 0);
        } else {
            EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(end)), 0);
            EXPECT_LT(h.WaitMessage(SETSTATE, "Initializing", static_cast<size_t>(end), 200), 0);
        }
        EXPECT_EQ(h.Log(), "");
    }
}

// A halt asked while no script runs is forgotten: the next call's script
// runs whole.
TEST(Halting, AHaltBetweenCallsDoesNotReachTheNextScript) {
    HarnessOptions opt;
    opt.ringCmd = Script("do i = 1 to 3\n  call lineout out, i\nend\n");
    Harness h(opt);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    HaltScript();
    size_t mark = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring"), "ok");
    int upd = h.WaitMessage(UPDLIST, nullptr, mark);
    ASSERT_GE(upd, 0);
    EXPECT_EQ(Out(h), "1\n2\n3\n");
    EXPECT_EQ(h.Log(), "");
}

// ------------------------------------------------------------- the example

// Copies the example script and its voice files into the working directory.
void InstallExample(const std::string& dir) {
    for (const char* f : {"RING.CMD", "GREETING.ZVD", "BEEP.ZVD"})
        fs::copy_file(std::string(KESTO_EXAMPLES_DIR) + "/" + f, dir + "/" + f,
                      fs::copy_options::overwrite_existing);
}

TEST(Example, ACallerLeavesAMessageAndTheOwnerHearsTheMessages) {
    Harness h;
    InstallExample(h.Dir());
    // A message of an earlier call, and what the next caller says: eight
    // seconds of sound of method 4 (long enough for a key during the play).
    std::string old = VoiceData(38400);
    WriteFile(h.Dir() + "/M5.ZVD", Header(4) + old);
    std::string said = VoiceData(38401);
    WriteFile(h.Dir() + "/said.raw", said);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);

    // A caller speaks after the beep and hangs up.
    size_t mark = h.Mark();
    EXPECT_EQ(h.Sim().Do("ring"), "ok");
    EXPECT_EQ(h.Sim().Do("await AT+VRX"), "ok");
    EXPECT_EQ(h.Sim().Do("say " + h.Dir() + "/said.raw"), "ok");
    EXPECT_EQ(h.Sim().Do("hangup"), "ok");
    EXPECT_EQ(h.Sim().Do("busy"), "ok");
    int end = h.WaitMessage(UPDLIST, nullptr, mark, 20000);
    ASSERT_GE(end, 0) << h.Log();
    std::string file = ReadFile(h.Dir() + "/M1.ZVD");
    // Eight seconds said, and the silence until the busy tone: longer the
    // busier this machine is. The script tells the file's own length.
    ASSERT_GE(file.size(), 16 + said.size());
    const long secs = std::lround(static_cast<double>(file.size() - 16) / 4800);
    EXPECT_EQ(LastEvent(h), "Message M1.ZVD: " + std::to_string(secs) + " s, ended by busy tone")
        << h.Log();
    EXPECT_EQ(file.substr(0, 16), Header(4));
    EXPECT_NE(file.find(said), std::string::npos);
    std::string t = h.Transcript();
    size_t greeting = t.find("\"AT+VTX\\r\"");
    ASSERT_NE(greeting, std::string::npos) << t;
    EXPECT_NE(t.find("\"AT+VTX\\r\"", greeting + 1), std::string::npos) << "no beep";

    // The owner presses * during the greeting and the PIN, skips the first
    // message with # and deletes the second with 7.
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", end), 0);
    mark = h.Mark();
    EXPECT_EQ(h.Sim().Do("await onhook"), "ok");
    EXPECT_EQ(h.Sim().Do("ring"), "ok");
    EXPECT_EQ(h.Sim().Do("await AT+VTX"), "ok"); // the greeting
    EXPECT_EQ(h.Sim().Do("key *"), "ok");
    EXPECT_EQ(h.Sim().Do("await AT+VRX"), "ok"); // listening for the PIN
    EXPECT_EQ(h.Sim().Do("key 1234"), "ok");
    EXPECT_EQ(h.Sim().Do("await AT+VTX"), "ok"); // M1
    EXPECT_EQ(h.Sim().Do("wait 1"), "ok");       // a second of it is heard
    EXPECT_EQ(h.Sim().Do("key #"), "ok");
    EXPECT_EQ(h.Sim().Do("await AT+VTX"), "ok"); // M5
    EXPECT_EQ(h.Sim().Do("wait 1"), "ok");
    EXPECT_EQ(h.Sim().Do("key 7"), "ok");
    end = h.WaitMessage(UPDLIST, nullptr, mark, 20000);
    ASSERT_GE(end, 0) << h.Log();
    EXPECT_EQ(LastEvent(h), "Messages heard: 2, deleted: 1") << h.Log();
    EXPECT_TRUE(fs::exists(h.Dir() + "/M1.ZVD"));
    EXPECT_FALSE(fs::exists(h.Dir() + "/M5.ZVD"));
    EXPECT_FALSE(fs::exists(h.Dir() + "/M2.ZVD")); // no recording in this call
    EXPECT_FALSE(fs::exists(h.Dir() + "/MSGLIST.TMP"));
    // What was played: the greeting's beginning, then the messages' beginnings.
    std::string played = ReadFile(h.Dir() + "/played.raw");
    EXPECT_NE(played.find(said.substr(0, 64)), std::string::npos);
    EXPECT_NE(played.find(old.substr(0, 64)), std::string::npos);
    EXPECT_EQ(h.Log(), "");
}

} // namespace
