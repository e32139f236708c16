// The answering engine through the simulated modem: start-up and modem
// initialisation, a missing device, calls and what RING.CMD returns, local
// playback, delete, abort, release and close, and faults of the modem.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "core/winmsg.h"
#include "engine/control.h"
#include "harness.h"
#include "modem/com.h"
#include "modem/comsys.h"
#include "modem/event.h"
#include "modem/exchange.h"
#include "modem/modem_state.h"
#include "platform/named.h"
#include "platform/ptime.h"
#include "ui/mainwindow.h"
#include "tests/support/played.h"
#include "voice/voicefile.h"

namespace {

// Where `needle` is in `hay` after `from`, or npos.
size_t Find(const std::string& hay, const std::string& needle, size_t from = 0) {
    return hay.find(needle, from);
}

// Compares a transcript with the expected one kept beside this test;
// KESTO_REGENERATE=1 writes it anew instead (on purpose only).
void ExpectTranscript(const std::string& actual, const std::string& name) {
    std::string path = std::string(KESTO_EXPECTED_DIR) + "/" + name;
    if (std::getenv("KESTO_REGENERATE") != nullptr) {
        WriteFile(path, actual);
        return;
    }
    std::string expected = ReadFile(path);
    EXPECT_EQ(actual, expected) << "transcript differs from " << path
                                << " (KESTO_REGENERATE=1 writes it anew)";
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v)
        s += x + "|";
    return s;
}

TEST(Engine, StartInitialisesTheModemAndWaitsForCalls) {
    Harness h;
    h.Start();
    ASSERT_GE(h.WaitMessage(THREADSUP), 0);
    int init = h.WaitMessage(SETSTATE, "Initializing");
    ASSERT_GE(init, 0);
    int waiting = h.WaitMessage(SETSTATE, "Waiting for call", init);
    ASSERT_GE(waiting, 0) << h.Transcript();
    EXPECT_GE(h.WaitMessage(IDLEMODE, nullptr, waiting), 0);
    {
        std::lock_guard lock(modemIdLock);
        EXPECT_EQ(pszModemId, "KESTO-SIM 2864");
    }
    ASSERT_TRUE(h.Close());
    std::string t = h.Transcript();
    EXPECT_EQ(Join(HostCommands(t)), Join({"\\r\\r\\rATZ\\r", "ATE0\\r", "ATI\\r", "AT+FCLASS=8\\r",
                                           "ATS0=1\\r", "ATZ\\r"}))
        << t;
    ExpectTranscript(t, "start.chk");
}

TEST(Engine, MissingDeviceRetriesAndClosesPromptly) {
    HarnessOptions opt;
    opt.deviceMissing = true;
    Harness h(opt);
    h.Start();
    int first = h.WaitMessage(SETSTATE, "Can not open COM");
    ASSERT_GE(first, 0);
    int again = h.WaitMessage(SETSTATE, "Initializing", first + 1);
    ASSERT_GE(again, 0);
    int second = h.WaitMessage(SETSTATE, "Can not open COM", again);
    ASSERT_GE(second, 0);
    auto msgs = h.Messages();
    // The retry comes after the 30 s pause (scaled).
    EXPECT_GE(msgs[again].when - msgs[first].when,
              std::chrono::milliseconds(DesignMs(OPEN_RETRY_MS) - 5));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.Close(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

struct ScriptCase {
    const char* name;
    const char* script; // RING.CMD; nullptr: none
    int16_t outcome;    // 0 waits again, 1 restarts, 2 ends
    const char* logged; // text expected in kesto.log, or nullptr for none
};

const ScriptCase kScripts[] = {
    {"exit 0", "exit 0\n", 0, nullptr},
    {"plain return", "return\n", 0, nullptr},
    {"exit 1 restarts", "exit 1\n", 1, nullptr},
    {"exit 2 ends", "exit 2\n", 2, nullptr},
    {"exit 7 is unknown", "exit 7\n", 1, nullptr},
    {"a word gives 0", "exit 'done'\n", 0, nullptr},
    {"out of range gives 0", "exit 40000\n", 0, nullptr},
    {"missing script", nullptr, 1,
     "KST0006: The REXX interpreter returned 65533 running script RING.CMD"},
    {"syntax error", "say 'x' (\nexit 0\n", 1, "returned 65500 running script RING.CMD"},
    {"a failing command is no error", "'exit 3'\nexit rc - 3\n", 0, nullptr},
};

TEST(Engine, CallRunsRingCmdAndObeysItsResult) {
    for (const ScriptCase& c : kScripts) {
        SCOPED_TRACE(c.name);
        HarnessOptions opt;
        if (c.script != nullptr)
            opt.ringCmd = std::string("call lineout 'args.txt', arg() '['arg(1)']'\n") + c.script;
        Harness h(opt);
        h.Start();
        int waiting = h.WaitMessage(SETSTATE, "Waiting for call");
        ASSERT_GE(waiting, 0);
        size_t mark = h.Mark();
        EXPECT_EQ(h.Sim().Do("ring"), "ok");
        int busy = h.WaitMessage(BUSYMODE, nullptr, mark);
        ASSERT_GE(busy, 0);
        int upd = h.WaitMessage(UPDLIST, nullptr, busy);
        ASSERT_GE(upd, 0);
        switch (c.outcome) {
        case 0:
            EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", upd), 0);
            EXPECT_LT(h.WaitMessage(SETSTATE, "Initializing", upd, 200), 0);
            break;
        case 1:
            EXPECT_GE(h.WaitMessage(SETSTATE, "Initializing", upd), 0);
            EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", upd), 0);
            break;
        case 2:
            EXPECT_TRUE(h.WaitUntil([&] { return h.Down(); }));
            break;
        }
        ASSERT_TRUE(h.Close());
        std::string log = h.Log();
        if (c.logged != nullptr)
            EXPECT_NE(Find(log, c.logged), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
        if (c.script != nullptr && c.logged == nullptr) {
            EXPECT_EQ(ReadFile(h.Dir() + "/args.txt"), "1 []\n");
        }
        std::vector<std::string> sent = HostCommands(h.Transcript());
        bool vls0 = std::find(sent.begin(), sent.end(), "AT+VLS=0\\r") != sent.end();
        EXPECT_EQ(vls0, c.outcome == 0) << Join(sent);
    }
}

TEST(Engine, RestartPausesBetweenCloseAndReopen) {
    HarnessOptions opt;
    opt.ringCmd = "exit 1\n";
    Harness h(opt);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = h.Mark();
    h.Sim().Do("ring");
    int upd = h.WaitMessage(UPDLIST, nullptr, mark);
    ASSERT_GE(upd, 0);
    int init = h.WaitMessage(SETSTATE, "Initializing", upd);
    ASSERT_GE(init, 0);
    auto msgs = h.Messages();
    EXPECT_GE(msgs[init].when - msgs[upd].when,
              std::chrono::milliseconds(DesignMs(RESTART_PAUSE_MS)));
}

TEST(Engine, OpenRecordFileNumbering) {
    struct Case {
        const char* name;
        uint32_t last;
        std::vector<std::string> present; // files (or directories, ending in '/')
        std::string expected;
        uint32_t lastAfter;
    } cases[] = {
        {"first file", 0, {}, "M1.ZVD", 1},
        {"existing file skipped", 4, {"M5.ZVD"}, "M6.ZVD", 6},
        {"a directory counts as taken", 0, {"M1.ZVD/", "M2.ZVD"}, "M3.ZVD", 3},
        {"past six digits", 999999, {}, "M1000000.ZVD", 1000000},
    };
    char tmpl[] = "/tmp/kesto-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string old = std::filesystem::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tmpl);
        std::filesystem::create_directory(tmpl);
        std::filesystem::current_path(tmpl);
        for (const std::string& f : c.present) {
            if (f.back() == '/')
                std::filesystem::create_directory(f.substr(0, f.size() - 1));
            else
                WriteFile(f, "x");
        }
        LastFileID = c.last;
        int fd = OpenRecordFile();
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_STREQ(szRecordFileName, c.expected.c_str());
        EXPECT_EQ(LastFileID, c.lastAfter);
        std::filesystem::current_path(old);
    }
    // A failed creation keeps its number: the next attempt goes on after it.
    std::filesystem::current_path(tmpl);
    std::filesystem::remove_all("sub");
    LastFileID = 7;
    ASSERT_EQ(chmod(".", 0500), 0);
    bool root = geteuid() == 0;
    int fd = OpenRecordFile();
    if (!root) {
        EXPECT_LT(fd, 0);
        EXPECT_STREQ(szRecordFileName, "M8.ZVD");
    } else if (fd >= 0) {
        close(fd);
    }
    chmod(".", 0700);
    fd = OpenRecordFile();
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_STREQ(szRecordFileName, "M9.ZVD");
    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
}

// ---- helpers for the window's buttons and message files ---------------------

constexpr char DLE = 0x10;

QPushButton* Button(const char* name) {
    return hwndMain->findChild<QPushButton*>(name);
}
QListWidget* MessageList() {
    return hwndMain->findChild<QListWidget*>("messageList");
}

// Voice data of `n` bytes in which every 7th byte is a DLE.
std::string VoiceData(size_t n, unsigned seed = 1) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i)
        d[i] = i % 7 == 3 ? DLE : static_cast<char>((i * 37 + seed * 11) & 0xff);
    return d;
}

// A voice file with the 16-byte header for compression method `method`;
// bytes 6-9 and 12-15 are not zero, as they need not be.
std::string ZvdFile(unsigned method, const std::string& data) {
    std::string h = "ZyXEL\x02";
    h += "\x01\x02\x03\x04";
    h += static_cast<char>((method - 1) & 0xff);
    h += static_cast<char>(((method - 1) >> 8) & 0xff);
    h += "\x05\x06\x07\x08";
    return h + data;
}

// Has the window fill its list again from the directory and waits until it
// shows `count` entries.
bool RefillList(Harness& h, int count) {
    WinPostMsg(UPDLIST);
    return h.WaitUntil([&] { return MessageList()->count() == count; });
}

// Selects exactly the entries of the named files.
void Select(const std::vector<std::string>& names) {
    QListWidget* list = MessageList();
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        std::string name = item->data(Qt::UserRole).toByteArray().toStdString();
        item->setSelected(std::find(names.begin(), names.end(), name) != names.end());
    }
}

// The row of the entry of `name`, or -1.
int ListedAt(const std::string& name) {
    QListWidget* list = MessageList();
    for (int row = 0; row < list->count(); ++row)
        if (list->item(row)->data(Qt::UserRole).toByteArray().toStdString() == name) return row;
    return -1;
}

bool Listed(const std::string& name) {
    QListWidget* list = MessageList();
    for (int row = 0; row < list->count(); ++row)
        if (list->item(row)->data(Qt::UserRole).toByteArray().toStdString() == name) return true;
    return false;
}

size_t Count(const std::vector<std::string>& v, const std::string& x) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), x));
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The part of a transcript around the first line holding `anchor`: from the
// last line before it holding `from` up to the end of the first line after
// it that completes `to` (which may span lines).
std::string Slice(const std::string& t, const std::string& anchor, const std::string& from,
                  const std::string& to) {
    size_t x = t.find(anchor);
    if (x == std::string::npos) return "";
    size_t a = t.rfind(from, x);
    if (a == std::string::npos) return "";
    a = t.rfind('\n', a);
    a = a == std::string::npos ? 0 : a + 1;
    size_t b = t.find(to, x);
    if (b == std::string::npos) return t.substr(a);
    b = t.find('\n', b + to.size());
    return t.substr(a, b == std::string::npos ? std::string::npos : b + 1 - a);
}

// ---- initialisation faults ------------------------------------------------

struct InitCase {
    const char* name;
    std::vector<std::string> sim; // scenario lines before the engine starts
    bool waits;                   // reaches "Waiting for call"; else the engine ends
    const char* modemId;          // pszModemId afterwards
    bool slowAti;                 // the second wait after ATI runs out
};

const InitCase kInit[] = {
    {"AT+FCLASS=8 never answered", {"respond AT+FCLASS=8 never"}, false, "KESTO-SIM 2864", false},
    {"ATS0 never answered", {"respond ATS0 never"}, false, "KESTO-SIM 2864", false},
    {"ERROR answers do not stop it",
     {"respond ATZ error", "respond AT+FCLASS error", "respond ATS0 error"},
     true,
     "KESTO-SIM 2864",
     false},
    {"ATI answered by one line", {"respond ATI line ONLY-LINE"}, true, "ONLY-LINE", true},
};

TEST(Engine, InitialisationFaults) {
    for (const InitCase& c : kInit) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (const std::string& line : c.sim)
            ASSERT_EQ(h.Sim().Do(line), "ok") << line;
        h.Start();
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(h.Sim().Do("await ATI"), "ok");
        auto ati = std::chrono::steady_clock::now();
        ASSERT_EQ(h.Sim().Do("await AT+FCLASS=8"), "ok");
        auto fclass = std::chrono::steady_clock::now();
        const auto wait60 = std::chrono::milliseconds(DesignMs(DCE_RESPONSE_TIMEOUT));
        if (c.slowAti)
            EXPECT_GE(fclass - ati, wait60 - std::chrono::milliseconds(20));
        else
            EXPECT_LT(fclass - ati, wait60 - std::chrono::milliseconds(20)); // no time-out
        if (c.waits) {
            EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
            EXPECT_FALSE(h.Down());
        } else {
            ASSERT_TRUE(h.WaitUntil([&] { return h.Down(); }, 10000));
            // The engine ended after one response time-out, without a word.
            EXPECT_GE(std::chrono::steady_clock::now() - t0, wait60);
            EXPECT_LT(h.WaitMessage(SETSTATE, "Waiting for call", 0, 0), 0);
            EXPECT_EQ(h.Log(), "");
        }
        {
            std::lock_guard lock(modemIdLock);
            EXPECT_EQ(pszModemId, c.modemId);
        }
        ASSERT_TRUE(h.Close());
        std::vector<std::string> sent = HostCommands(h.Transcript());
        bool fclassHangs = c.sim.front() == "respond AT+FCLASS=8 never";
        EXPECT_EQ(Count(sent, "ATS0=1\\r"), fclassHangs ? 0u : 1u) << Join(sent);
        // Close resets the modem only from the call loop.
        EXPECT_EQ(Count(sent, "ATZ\\r"), c.waits ? 1u : 0u) << Join(sent);
    }
}

// ---- local playback --------------------------------------------------------

TEST(Engine, PlaysTwoSelectedMessages) {
    Harness h;
    // A buffer of a third of a second at 10 times real speed: no underrun
    // even when this machine is busy.
    ASSERT_EQ(h.Sim().Do("set buffer 16384"), "ok");
    const std::string data1 = VoiceData(3000, 1);
    const std::string raw2 = VoiceData(1234, 2); // no header: played whole, method 1
    WriteFile("M1.ZVD", ZvdFile(4, data1));
    WriteFile("M2.ZVD", raw2);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    ASSERT_TRUE(RefillList(h, 2));
    Select({"M1.ZVD", "M2.ZVD"});
    // Played top down, in the order the list shows.
    bool m1First = ListedAt("M1.ZVD") < ListedAt("M2.ZVD");
    size_t mark = h.Mark();
    Button("playButton")->click();
    ASSERT_EQ(h.Sim().Do("await AT+VLS=0"), "ok");
    ASSERT_EQ(h.Sim().Do("await AT+VLS=0"), "ok");
    int playing = h.WaitMessage(SETSTATE, "Playing message", mark);
    ASSERT_GE(playing, 0);
    EXPECT_GE(h.WaitMessage(SETSTATE, "Playing message", playing + 1), 0);
    int busy = h.WaitMessage(BUSYMODE, nullptr, mark);
    EXPECT_GE(busy, 0);
    EXPECT_LT(busy, playing);
    ASSERT_TRUE(h.Close());

    std::string t = h.Transcript();
    std::vector<std::string> sent = HostCommands(t);
    // The CR after DLE ETX stays with the command line that follows it.
    std::vector<std::string> one = {"AT+VLS=16\\r", "AT+VSM=4\\r", "AT+VTX\\r", "\\rAT+VLS=0\\r"};
    std::vector<std::string> two = {"AT+VLS=16\\r", "AT+VSM=1\\r", "AT+VTX\\r", "\\rAT+VLS=0\\r"};
    std::vector<std::string> expected = m1First ? one : two;
    expected.insert(expected.end(), (m1First ? two : one).begin(), (m1First ? two : one).end());
    auto at = std::find(sent.begin(), sent.end(), "AT+VLS=16\\r");
    ASSERT_NE(at, sent.end()) << Join(sent);
    std::vector<std::string> play(at, std::min(sent.end(), at + 8));
    EXPECT_EQ(Join(play), Join(expected)) << t;
    EXPECT_NE(Find(t, "DLE ETX"), std::string::npos);
    // What the modem played is the files' data: the data contain DLEs, which
    // arrive single only when the host doubled them.
    std::string played = ReadFile(h.Dir() + "/played.raw");
    std::string want = m1First ? data1 + raw2 : raw2 + data1;
    EXPECT_EQ(played.size(), want.size());
    EXPECT_TRUE(played == want);
    SimStats s = h.Sim().Stats();
    EXPECT_EQ(s.voiceBytesReceived, want.size());
    EXPECT_EQ(s.underruns, 0u);
    // The playback of M1.ZVD, from the speaker's selection to its release.
    ExpectTranscript(Slice(t, "AT+VSM=4", "AT+VLS=16", "AT+VLS=0\\r\"\n<"), "play.chk");
}

// A key from the modem during a local playback ends it after the block in
// progress; so does Abort, which also drops the second selected message.
TEST(Engine, KeyOrAbortEndsPlayback) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "key");
        // A pseudo-terminal takes up to 64 KiB before the modem's first XOFF
        // holds the host: at 40 times real speed (96000 bytes a second for
        // method 2) that drains in well under a second, and a message of
        // 240000 bytes (100 s, 2.5 s here) is far longer.
        HarnessOptions opt;
        opt.simSpeed = 40;
        Harness h(opt);
        ASSERT_EQ(h.Sim().Do("set timeout 2400"), "ok"); // modem seconds: 60 s real
        const std::string data = VoiceData(240000);
        const std::string shortData = VoiceData(500, 3);
        WriteFile("M1.ZVD", "");
        WriteFile("M2.ZVD", "");
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
        ASSERT_TRUE(RefillList(h, 2));
        // The first entry (played first) gets the long message.
        std::string first = ListedAt("M1.ZVD") == 0 ? "M1.ZVD" : "M2.ZVD";
        WriteFile(first, ZvdFile(2, data));
        WriteFile(first == "M1.ZVD" ? "M2.ZVD" : "M1.ZVD", ZvdFile(2, shortData));
        Select({"M1.ZVD", "M2.ZVD"});
        size_t mark = h.Mark();
        Button("playButton")->click();
        ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok");
        ASSERT_EQ(h.Sim().Do("wait 4"), "ok");
        auto t0 = std::chrono::steady_clock::now();
        if (abort) {
            ASSERT_TRUE(h.WaitUntil([] { return Button("abortButton")->isEnabled(); }));
            Button("abortButton")->click();
        } else {
            ASSERT_EQ(h.Sim().Do("key 5"), "ok");
        }
        ASSERT_EQ(h.Sim().Do("await etx"), "ok");
        auto etx = std::chrono::steady_clock::now();
        // Bounded by what the pseudo-terminal and the modem's line hold
        // ahead of the end mark, far less than the rest of the message.
        EXPECT_LT(etx - t0, std::chrono::milliseconds(1500));
        int waiting = h.WaitMessage(SETSTATE, "Waiting for call", mark);
        ASSERT_GE(waiting, 0);
        if (abort) {
            EXPECT_GE(h.WaitMessage(SETLASTEVENT, "Aborted", mark), 0);
        } else {
            // The second message follows.
            ASSERT_EQ(h.Sim().Do("await AT+VLS=16"), "ok");
            ASSERT_EQ(h.Sim().Do("await etx"), "ok");
            SimStats s = h.Sim().Stats();
            EXPECT_EQ(s.keyLatencyCount, 1u);
        }
        ASSERT_EQ(h.Sim().Do("await AT+VLS=0"), "ok");
        h.WaitMessage(IDLEMODE, nullptr, static_cast<size_t>(waiting));
        ASSERT_TRUE(h.Close());
        std::string played = ReadFile(h.Dir() + "/played.raw");
        EXPECT_GT(played.size(), 0u);
        EXPECT_LT(played.size(), data.size() / 2);
        // A part of the first message, then (after a key) all of the second.
        size_t part = abort ? played.size() : played.size() - shortData.size();
        ASSERT_LE(part, played.size());
        EXPECT_TRUE(PlayedStartOf(std::string_view(played).substr(0, part), data));
        if (!abort) {
            EXPECT_TRUE(played.compare(part, std::string::npos, shortData) == 0);
        }
        std::vector<std::string> sent = HostCommands(h.Transcript());
        EXPECT_EQ(Count(sent, "AT+VLS=16\\r"), abort ? 1u : 2u) << Join(sent);
        EXPECT_EQ(Count(sent, "\\rAT+VLS=0\\r"), abort ? 1u : 2u) << Join(sent);
        EXPECT_EQ(h.Log(), "");
        if (!abort) {
            EXPECT_NE(Find(h.Transcript(), "code \"5\"\n>  DLE ETX"), std::string::npos)
                << h.Transcript();
        }
    }
}

// KSPlayFile gives the script the code that ended the playback.
TEST(Engine, ScriptPlaybackEndsWithTheKey) {
    HarnessOptions opt;
    opt.ringCmd = "r = KSPlayFile('long.zvd')\ncall lineout 'r.txt', '['r']'\n"
                  "r = KSPlayFile('short.zvd')\ncall lineout 'r.txt', '['r']'\nexit 0\n";
    Harness h(opt);
    WriteFile("long.zvd", ZvdFile(3, VoiceData(72000)));
    WriteFile("short.zvd", VoiceData(100));
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring"), "ok");
    ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok");
    ASSERT_EQ(h.Sim().Do("wait 0.2"), "ok");
    ASSERT_EQ(h.Sim().Do("key 7"), "ok");
    ASSERT_GE(h.WaitMessage(UPDLIST, nullptr, mark), 0);
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", mark), 0);
    EXPECT_EQ(ReadFile(h.Dir() + "/r.txt"), "[7]\n[ ]\n");
}

// A key while the host is a block ahead of a small modem buffer: what the
// port had not sent is discarded, so the sound after the key is at most what
// the modem's own buffer held, counted by the modem in played bytes.
TEST(Engine, KeyStopsTheSoundAfterTheModemsBuffer) {
    HarnessOptions opt;
    opt.ringCmd = "r = KSPlayFile('long.zvd')\ncall lineout 'r.txt', '['r']'\nexit 0\n";
    Harness h(opt);
    ASSERT_EQ(h.Sim().Do("set buffer 1024"), "ok"); // XOFF at 768, XON at 256
    WriteFile("long.zvd", ZvdFile(2, VoiceData(72000)));
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring"), "ok");
    ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok");
    ASSERT_EQ(h.Sim().Do("wait 5"), "ok"); // modem seconds: half a second here
    ASSERT_EQ(h.Sim().Do("key 7"), "ok");
    ASSERT_EQ(h.Sim().Do("await etx"), "ok");
    ASSERT_TRUE(h.WaitUntil([&] { return !ReadFile(h.Dir() + "/r.txt").empty(); }));
    EXPECT_EQ(ReadFile(h.Dir() + "/r.txt"), "[7]\n");
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", mark), 0);
    SimStats s = h.Sim().Stats();  // the sound has ended: the script went on
    EXPECT_GT(s.flushedBytes, 0u); // the host was ahead of the modem
    EXPECT_GT(s.keyToEndMaxBytes, 0u);
    EXPECT_LE(s.keyToEndMaxBytes, 1024u);
    EXPECT_LT(s.voiceBytesPlayed, 72000u / 2);
}

// A call whose script plays long.zvd (72000 bytes of 2-bit sound) while the
// serial layer writes through `write` (restored when the test ends). Starts
// the program and rings; Mark() before the ring.
class WrappedWritesPlayback {
  public:
    explicit WrappedWritesPlayback(ssize_t (*write)(int, const void*, size_t)) : h_(Options()) {
        WriteFile("long.zvd", ZvdFile(2, VoiceData(72000)));
        comSys.write = write;
    }
    ~WrappedWritesPlayback() { ComSyscallsReset(); }
    Harness& H() { return h_; }
    size_t Mark() const { return mark_; }
    bool StartAndRing() {
        h_.Start();
        if (h_.WaitMessage(SETSTATE, "Waiting for call") < 0) return false;
        mark_ = h_.Mark();
        return h_.Sim().Do("ring") == "ok";
    }
    // What KSPlayFile returned, once the script has written it.
    std::string Result() {
        h_.WaitUntil([&] { return !ReadFile(h_.Dir() + "/r.txt").empty(); });
        return ReadFile(h_.Dir() + "/r.txt");
    }

  private:
    static HarnessOptions Options() {
        HarnessOptions opt;
        opt.ringCmd = "r = KSPlayFile('long.zvd')\ncall lineout 'r.txt', '['r']'\nexit 0\n";
        return opt;
    }
    Harness h_;
    size_t mark_ = 0;
};

// Once the modem has had several blocks, the port takes one only in part, up
// to the first DLE of a doubled one, and then nothing more; a key comes. The
// end mark must end the sound (not pass as a shielded DLE and sound), and
// what the port had not sent must not play: after the key at most the
// modem's own buffer.
std::atomic<bool> pairCut{false};
std::atomic<size_t> writtenBeforeCut{0};
ssize_t CutAfterFirstDleOfAPair(int fd, const void* buf, size_t count) {
    const auto* b = static_cast<const uint8_t*>(buf);
    if (fd == hfComRead.load()) {
        if (pairCut.load()) {
            errno = EAGAIN; // the port holds the transfer from now on
            return -1;
        }
        for (size_t i = 0; writtenBeforeCut.load() >= 8192 && i + 1 < count; ++i) {
            if (b[i] == 0x10 && b[i + 1] == 0x10 && (i == 0 || b[i - 1] != 0x10)) {
                pairCut = true;
                return write(fd, buf, i + 1);
            }
        }
        const ssize_t n = write(fd, buf, count);
        if (n > 0) writtenBeforeCut += static_cast<size_t>(n);
        return n;
    }
    return write(fd, buf, count);
}

TEST(Engine, AKeyAfterAWriteCutInsideADoubledDleEndsTheSound) {
    pairCut = false;
    writtenBeforeCut = 0;
    WrappedWritesPlayback p(CutAfterFirstDleOfAPair);
    Harness& h = p.H();
    ASSERT_EQ(h.Sim().Do("set buffer 1024"), "ok"); // XOFF at 768, XON at 256
    ASSERT_TRUE(p.StartAndRing());
    ASSERT_TRUE(h.WaitUntil([] { return pairCut.load(); }));
    ASSERT_EQ(h.Sim().Do("key 7"), "ok");
    ASSERT_EQ(h.Sim().Do("await etx"), "ok");
    EXPECT_EQ(p.Result(), "[7]\n");
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", p.Mark()), 0);
    SimStats s = h.Sim().Stats(); // the sound has ended: the script went on
    EXPECT_GT(s.keyToEndMaxBytes, 0u);
    EXPECT_LE(s.keyToEndMaxBytes, 1024u);
    ASSERT_TRUE(h.Close());
}

// The port shows room, but its writes take nothing from some point on (as
// when another writer holds the terminal): the transfer ends after the
// answer time, as for a port that holds it, instead of going round for ever.
std::atomic<size_t> writtenBeforeStall{0};
ssize_t StallAfterTwoBlocks(int fd, const void* buf, size_t count) {
    if (fd == hfComRead.load()) {
        if (writtenBeforeStall.load() >= 8192) {
            errno = EAGAIN;
            return -1;
        }
        const ssize_t n = write(fd, buf, count);
        if (n > 0) writtenBeforeStall += static_cast<size_t>(n);
        return n;
    }
    return write(fd, buf, count);
}

TEST(Engine, APortThatTakesNothingEndsThePlayback) {
    writtenBeforeStall = 0;
    WrappedWritesPlayback p(StallAfterTwoBlocks);
    Harness& h = p.H();
    ASSERT_TRUE(p.StartAndRing());
    ASSERT_EQ(h.Sim().Do("await etx"), "ok");
    EXPECT_EQ(p.Result(), "[ ]\n"); // ended, by neither key nor abort
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", p.Mark()), 0);
    EXPECT_LT(h.Sim().Stats().voiceBytesPlayed, 72000u / 2);
    ASSERT_TRUE(h.Close());
}

// ---- delete, abort, release ----------------------------------------------

TEST(Engine, DeleteRemovesTheFile) {
    Harness h;
    WriteFile("M1.ZVD", ZvdFile(2, VoiceData(100)));
    WriteFile("M2.ZVD", ZvdFile(2, VoiceData(100)));
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    ASSERT_TRUE(RefillList(h, 2));
    Select({"M2.ZVD"});
    size_t mark = h.Mark();
    Button("deleteButton")->click();
    EXPECT_EQ(MessageList()->count(), 1); // the entry leaves the list at once
    ASSERT_TRUE(h.WaitUntil([&] { return !Exists(h.Dir() + "/M2.ZVD"); }));
    EXPECT_TRUE(Exists(h.Dir() + "/M1.ZVD"));
    int busy = h.WaitMessage(BUSYMODE, nullptr, mark);
    EXPECT_GE(busy, 0);
    EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", busy), 0);
}

// The caller ID kept beside a message goes with it; another message's stays.
TEST(Engine, DeleteTakesTheCallerIdWithTheMessage) {
    Harness h;
    WriteFile("M1.ZVD", ZvdFile(2, VoiceData(100)));
    WriteFile("M1.CID", "NUMBER=111\n");
    WriteFile("M2.ZVD", ZvdFile(2, VoiceData(100)));
    WriteFile("M2.CID", "NUMBER=222\n");
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    ASSERT_TRUE(RefillList(h, 2));
    Select({"M2.ZVD"});
    Button("deleteButton")->click();
    ASSERT_TRUE(h.WaitUntil([&] { return !Exists(h.Dir() + "/M2.CID"); }));
    EXPECT_FALSE(Exists(h.Dir() + "/M2.ZVD"));
    EXPECT_TRUE(Exists(h.Dir() + "/M1.ZVD"));
    EXPECT_EQ(ReadFile(h.Dir() + "/M1.CID"), "NUMBER=111\n");
}

// Delete while a playback runs, then Abort: the queue is emptied, the file
// stays and comes back into the list, "Aborted" shows.
TEST(Engine, AbortDropsAPendingDelete) {
    Harness h;
    WriteFile("M1.ZVD", ZvdFile(2, VoiceData(48000)));
    WriteFile("M2.ZVD", ZvdFile(2, VoiceData(100)));
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    ASSERT_TRUE(RefillList(h, 2));
    Select({"M1.ZVD"});
    Button("playButton")->click();
    ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok");
    size_t mark = h.Mark();
    Select({"M2.ZVD"});
    Button("deleteButton")->click();
    EXPECT_FALSE(Listed("M2.ZVD"));
    ASSERT_TRUE(h.WaitUntil([] { return Button("abortButton")->isEnabled(); }));
    Button("abortButton")->click();
    int aborted = h.WaitMessage(SETLASTEVENT, "Aborted", mark);
    ASSERT_GE(aborted, 0);
    int upd = h.WaitMessage(UPDLIST, nullptr, mark);
    EXPECT_GE(upd, 0);
    EXPECT_LT(upd, aborted);
    EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(aborted)), 0);
    EXPECT_TRUE(h.WaitUntil([] { return Listed("M2.ZVD"); }));
    EXPECT_TRUE(Exists(h.Dir() + "/M2.ZVD"));
    EXPECT_EQ(abortRequested.load(), 0u);
}

// Release: ATZ, the port closed and the mutex free for another program, which
// can then open the device; the port is taken back after the pause, once the
// other program lets go.
TEST(Engine, ReleaseLendsThePort) {
    Harness h;
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = h.Mark();
    Button("releaseButton")->click();
    int released = h.WaitMessage(RELEASEDMODE, nullptr, mark);
    ASSERT_GE(released, 0);
    int shown = h.WaitMessage(SETSTATE, "COM port released", released);
    ASSERT_GE(shown, 0);
    ASSERT_EQ(h.Sim().Do("await close"), "ok");
    EXPECT_FALSE(Button("releaseButton")->isEnabled());
    EXPECT_FALSE(Button("playButton")->isEnabled());
    EXPECT_FALSE(Button("deleteButton")->isEnabled());

    // Another program takes the mutex and the device.
    int mutex = NamedBind(comMutexName, SOCK_STREAM);
    ASSERT_GE(mutex, 0) << "the port mutex is still held";
    int fd = -1;
    std::string lockPath;
    ASSERT_EQ(ComOpenExclusive(h.Sim().SlavePath(), &fd, &lockPath), 0);
    int again = h.WaitMessage(SETSTATE, "Initializing", static_cast<size_t>(shown), 5000);
    ASSERT_GE(again, 0);
    auto msgs = h.Messages();
    EXPECT_GE(msgs[again].when - msgs[shown].when,
              std::chrono::milliseconds(DesignMs(RELEASE_PAUSE_MS) - 5));
    // While the other program holds the mutex, the engine waits for it.
    EXPECT_LT(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(again), 300), 0);
    EXPECT_LT(h.WaitMessage(SETSTATE, "Can not open COM", static_cast<size_t>(again), 0), 0);
    ComCloseExclusive(fd, lockPath);
    close(mutex);
    EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(again)), 0);
    ASSERT_TRUE(h.Close());
    std::vector<std::string> sent = HostCommands(h.Transcript());
    // ATZ on release, a full initialisation after it, ATZ on close.
    EXPECT_EQ(Count(sent, "ATZ\\r"), 2u) << Join(sent);
    EXPECT_EQ(Count(sent, "\\r\\r\\rATZ\\r"), 2u) << Join(sent);
    // The engine twice; the other program's open may fall between the
    // simulator's looks at the device.
    EXPECT_GE(h.Sim().Stats().hostOpens, 2u);
}

// ---- faults ------------------------------------------------------------------

// CPU seconds of this process so far.
double ProcessCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(Engine, UnpluggedModemCostsNothingAndComesBack) {
    HarnessOptions opt;
    opt.ringCmd = "call lineout 'called.txt', 'yes'\nexit 0\n";
    Harness h(opt);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = h.Mark();
    ASSERT_EQ(h.Sim().Do("unplug"), "ok");
    // The engine notices the hang-up and waits for the device.
    int missing = h.WaitMessage(SETSTATE, "Can not open COM", mark, 5000);
    ASSERT_GE(missing, 0);
    // No thread spins meanwhile: the main thread sleeps too.
    double cpu0 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double cpu = ProcessCpu() - cpu0;
    EXPECT_LT(cpu, 0.05) << "CPU seconds in 1 s with the modem unplugged";

    ASSERT_EQ(h.Sim().Do("replug").rfind("ok /dev/", 0), 0u);
    int back = h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(missing), 5000);
    ASSERT_GE(back, 0) << h.Transcript();
    size_t mark2 = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring"), "ok");
    int upd = h.WaitMessage(UPDLIST, nullptr, mark2);
    ASSERT_GE(upd, 0);
    EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(upd)), 0);
    EXPECT_EQ(ReadFile(h.Dir() + "/called.txt"), "yes\n");
}

// The modem unplugged while a script runs and the engine does not look at the
// port: the reader alone must not spin; the engine notices when the script
// is over (no answer to AT+VLS=0: restart) and comes back after a replug.
TEST(Engine, UnpluggedModemDuringACallCostsNothing) {
    HarnessOptions opt;
    opt.ringCmd = "'sleep 1.5'\nexit 0\n";
    Harness h(opt);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring"), "ok");
    ASSERT_GE(h.WaitMessage(BUSYMODE, nullptr, mark), 0);
    ASSERT_EQ(h.Sim().Do("unplug"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpu0 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(ProcessCpu() - cpu0, 0.05) << "CPU seconds in 1 s with the modem unplugged";
    int missing = h.WaitMessage(SETSTATE, "Can not open COM", mark, 10000);
    ASSERT_GE(missing, 0);
    ASSERT_EQ(h.Sim().Do("replug").rfind("ok /dev/", 0), 0u);
    EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(missing), 5000), 0)
        << h.Transcript();
}

// A local playback whose modem is unplugged ends at once, and the engine
// waits for the modem as after an unplug while idle, instead of waiting out
// two response time-outs and ending.
TEST(Engine, UnpluggedModemDuringAPlaybackComesBack) {
    Harness h;
    WriteFile("M1.ZVD", ZvdFile(2, VoiceData(240000)));
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    ASSERT_TRUE(RefillList(h, 1));
    Select({"M1.ZVD"});
    size_t mark = h.Mark();
    Button("playButton")->click();
    ASSERT_EQ(h.Sim().Do("await AT+VTX"), "ok");
    ASSERT_EQ(h.Sim().Do("wait 2"), "ok");
    ASSERT_EQ(h.Sim().Do("unplug"), "ok");
    int missing = h.WaitMessage(SETSTATE, "Can not open COM", mark, 10000);
    ASSERT_GE(missing, 0) << h.Transcript();
    EXPECT_FALSE(h.Down());
    ASSERT_EQ(h.Sim().Do("replug").rfind("ok /dev/", 0), 0u);
    EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(missing), 5000), 0)
        << h.Transcript();
    EXPECT_FALSE(h.Down());
}

// An Abort that lands as a call ends (after the script, before the window
// has taken the idle state) belongs to that call: a playback of the owner's
// that follows plays whole, and the next call's playback and code wait run
// as if it had never been pressed; nothing says "Aborted".
TEST(Engine, AbortPressedAsACallEndsSparesWhatFollows) {
    for (bool call : {false, true}) {
        SCOPED_TRACE(call ? "the next call" : "a playback");
        HarnessOptions opt;
        opt.ringCmd = "r = KSPlayFile('short.zvd')\nc = KSWaitDLECode()\n"
                      "call lineout 'r.txt', '['r']['c']'\nexit 0\n";
        Harness h(opt);
        const std::string data = VoiceData(2400);
        WriteFile("short.zvd", ZvdFile(2, data));
        WriteFile("M1.ZVD", ZvdFile(2, data));
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
        ASSERT_TRUE(RefillList(h, 1));
        // The press itself, with the button still enabled from the call.
        Button("abortButton")->setEnabled(true);
        Button("abortButton")->click();
        ASSERT_EQ(abortRequested.load(), 1u);
        size_t mark = h.Mark();
        if (call) {
            ASSERT_EQ(h.Sim().Do("ring"), "ok");
            ASSERT_EQ(h.Sim().Do("await etx"), "ok");
            ASSERT_EQ(h.Sim().Do("wait 1"), "ok");
            ASSERT_EQ(h.Sim().Do("key 7"), "ok");
            ASSERT_GE(h.WaitMessage(UPDLIST, nullptr, mark), 0);
            EXPECT_EQ(ReadFile(h.Dir() + "/r.txt"), "[ ][7]\n");
        } else {
            Select({"M1.ZVD"});
            Button("playButton")->click();
            ASSERT_EQ(h.Sim().Do("await AT+VLS=0"), "ok");
            ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call", mark), 0);
            ASSERT_TRUE(h.Close());
            EXPECT_EQ(ReadFile(h.Dir() + "/played.raw"), data);
        }
        EXPECT_LT(h.WaitMessage(SETLASTEVENT, "Aborted", mark, 200), 0);
    }
}

// The modem's codes fill the event queue while the script waits for a shell
// command and takes none; the reader then waits for space. The script's
// "exit 1" restarts the cycle: the halt reaches the waiting reader, which
// drops its code, and the resume after the new open is not lost, so the
// next call is answered.
TEST(Engine, ModemEventsFillingTheQueueDuringACommand) {
    HarnessOptions opt;
    opt.ringCmd = "call lineout 'called.txt', 'yes'\n'sleep 1'\nexit 1\n";
    Harness h(opt);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    size_t mark = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring"), "ok");
    ASSERT_GE(h.WaitMessage(BUSYMODE, nullptr, mark), 0);
    ASSERT_TRUE(h.WaitUntil([&] { return ReadFile(h.Dir() + "/called.txt") == "yes\n"; }));
    ASSERT_EQ(h.Sim().Do("key " + std::string(150, '5')), "ok");
    int upd = h.WaitMessage(UPDLIST, nullptr, mark);
    ASSERT_GE(upd, 0);
    int again = h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(upd), 10000);
    ASSERT_GE(again, 0) << h.Transcript();
    EXPECT_FALSE(h.Down());
    size_t mark2 = h.Mark();
    ASSERT_EQ(h.Sim().Do("ring"), "ok");
    EXPECT_GE(h.WaitMessage(BUSYMODE, nullptr, mark2), 0) << h.Transcript();
    EXPECT_TRUE(h.WaitUntil([&] { return ReadFile(h.Dir() + "/called.txt") == "yes\nyes\n"; }));
    ASSERT_TRUE(h.Close());
}

struct NoiseCase {
    const char* name;
    std::string line; // scenario line sent while the engine waits
};

TEST(Engine, NoiseWhileIdleDoesNotDisturbTheNextCall) {
    std::string nuls = "send ";
    for (int i = 0; i < 300; ++i)
        nuls += "\\x00";
    const NoiseCase cases[] = {
        {"garbage", "garbage 3000"},
        {"an endless line", "longline 20000"},
        {"NUL bytes", nuls},
        {"a half line with a DLE", "send VC\\x10"},
    };
    for (const NoiseCase& c : cases) {
        SCOPED_TRACE(c.name);
        HarnessOptions opt;
        opt.ringCmd = "call lineout 'called.txt', 'yes'\nexit 0\n";
        Harness h(opt);
        h.Start();
        ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
        ASSERT_EQ(h.Sim().Do(c.line), "ok");
        ASSERT_EQ(h.Sim().Do("wait 1"), "ok");
        size_t mark = h.Mark();
        ASSERT_EQ(h.Sim().Do("ring"), "ok");
        int upd = h.WaitMessage(UPDLIST, nullptr, mark);
        ASSERT_GE(upd, 0);
        EXPECT_GE(h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(upd)), 0);
        EXPECT_EQ(ReadFile(h.Dir() + "/called.txt"), "yes\n");
        ASSERT_TRUE(h.Close());
        // No restart: one initialisation only.
        std::vector<std::string> sent = HostCommands(h.Transcript());
        EXPECT_EQ(Count(sent, "\\r\\r\\rATZ\\r"), 1u) << Join(sent);
        EXPECT_EQ(Count(sent, "AT+VLS=0\\r"), 1u) << Join(sent);
        EXPECT_EQ(h.Log(), "");
    }
}

TEST(Engine, MessageDeletedBehindTheWindowsBack) {
    Harness h;
    WriteFile("M1.ZVD", ZvdFile(2, VoiceData(100)));
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    ASSERT_TRUE(RefillList(h, 1));
    ASSERT_EQ(unlink("M1.ZVD"), 0);
    Select({"M1.ZVD"});
    size_t mark = h.Mark();
    Button("playButton")->click();
    ASSERT_EQ(h.Sim().Do("await AT+VLS=0"), "ok");
    int waiting = h.WaitMessage(SETSTATE, "Waiting for call", mark);
    ASSERT_GE(waiting, 0);
    EXPECT_GE(h.WaitMessage(IDLEMODE, nullptr, static_cast<size_t>(waiting)), 0);
    EXPECT_FALSE(h.Down());
    ASSERT_TRUE(h.Close());
    EXPECT_NE(Find(h.Log(), "KST0002: Error 2 opening voice file M1.ZVD."), std::string::npos)
        << h.Log();
    std::vector<std::string> sent = HostCommands(h.Transcript());
    EXPECT_EQ(Count(sent, "AT+VLS=16\\r"), 1u) << Join(sent);
    EXPECT_EQ(Count(sent, "AT+VTX\\r"), 0u) << Join(sent);
    EXPECT_EQ(Count(sent, "AT+VLS=0\\r"), 1u) << Join(sent);
}

// A listed message that has become a FIFO or a directory is refused at once
// (a FIFO without a writer would hold the open for ever), as a missing one.
TEST(Engine, MessageThatIsNoLongerAFileIsRefused) {
    Harness h;
    WriteFile("M1.ZVD", ZvdFile(2, VoiceData(100)));
    WriteFile("M2.ZVD", ZvdFile(2, VoiceData(100)));
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    ASSERT_TRUE(RefillList(h, 2));
    ASSERT_EQ(unlink("M1.ZVD"), 0);
    ASSERT_EQ(mkfifo("M1.ZVD", 0600), 0);
    ASSERT_EQ(unlink("M2.ZVD"), 0);
    ASSERT_EQ(mkdir("M2.ZVD", 0700), 0);
    for (const char* name : {"M1.ZVD", "M2.ZVD"}) {
        SCOPED_TRACE(name);
        Select({name});
        size_t mark = h.Mark();
        Button("playButton")->click();
        int waiting = h.WaitMessage(SETSTATE, "Waiting for call", mark);
        ASSERT_GE(waiting, 0);
        EXPECT_GE(h.WaitMessage(IDLEMODE, nullptr, static_cast<size_t>(waiting)), 0);
    }
    EXPECT_FALSE(h.Down());
    ASSERT_TRUE(h.Close());
    EXPECT_NE(Find(h.Log(), "KST0002: Error 22 opening voice file M1.ZVD."), std::string::npos)
        << h.Log();
    EXPECT_NE(Find(h.Log(), "KST0002: Error 21 opening voice file M2.ZVD."), std::string::npos)
        << h.Log();
    std::vector<std::string> sent = HostCommands(h.Transcript());
    EXPECT_EQ(Count(sent, "AT+VTX\\r"), 0u) << Join(sent);
}

} // namespace
