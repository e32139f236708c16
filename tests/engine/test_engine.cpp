// The answering engine through the simulated modem: start-up and modem
// initialisation, a missing device, calls and what RING.CMD returns, local
// playback, delete, abort, release and close, and faults of the modem.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "core/winmsg.h"
#include "engine/control.h"
#include "harness.h"
#include "modem/event.h"
#include "modem/modem_state.h"
#include "platform/ptime.h"
#include "voice/voicefile.h"

namespace {

// Where `needle` is in `hay` after `from`, or npos.
size_t Find(const std::string& hay, const std::string& needle, size_t from = 0) {
    return hay.find(needle, from);
}

// The commands the host sent, in order, from a compare transcript: the
// records of direction ">" up to a CR.
std::vector<std::string> HostCommands(const std::string& transcript) {
    std::vector<std::string> out;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '>') continue;
        size_t q = line.find('"');
        if (q == std::string::npos) continue;
        std::string text = line.substr(q + 1);
        if (!text.empty() && text.back() == '"') text.pop_back();
        out.push_back(text);
    }
    return out;
}

// Compares a transcript with the expected one kept beside this test;
// KESTO_REGENERATE=1 writes it anew instead (on purpose only).
void ExpectTranscript(const std::string& actual, const std::string& name) {
    std::string path = std::string(KESTO_EXPECTED_DIR) + "/" + name;
    if (std::getenv("KESTO_REGENERATE") != nullptr) {
        WriteAll(path, actual);
        return;
    }
    std::string expected = ReadAll(path);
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
            EXPECT_EQ(ReadAll(h.Dir() + "/args.txt"), "1 []\n");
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
                WriteAll(f, "x");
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

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
