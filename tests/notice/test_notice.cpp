// New-message notices: the user's command (a real shell script recording its
// arguments) run once per new message, its failures reported, desktop
// notifications counted on a private session bus, and the played state and
// status file of the real main window on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/diag.h"
#include "core/settings.h"
#include "core/winmsg.h"
#include "modem/event.h"
#include "tests/support/files.h"
#include "tests/support/qtwait.h"
#include "tests/support/runtime_dir.h"
#include "tests/support/session_bus.h"
#include "ui/mainwindow.h"
#include "ui/notice.h"
#include "ui/statefiles.h"

namespace fs = std::filesystem;

namespace {

void WriteScript(const fs::path& p, const std::string& body) {
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
}

// The command's child and the session bus are other processes: a loaded
// machine may take a while.
bool WaitFor20(const std::function<bool()>& done) {
    return WaitFor(done, std::chrono::seconds(20));
}

void MakeMessage(const std::string& name, time_t when) {
    std::ofstream(name, std::ios::binary) << std::string(1920, 'x');
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

// A fresh working directory, an empty event channel and no window.
class NoticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EventChannelResetForTests();
        ResetSettingsForTests();
        SetMessageCatalogForTests(KESTO_TEST_MSG);
        // A script that appends "<count>|<arg>|<arg>|" to args.txt.
        WriteScript(dir_ / "record.sh", "{ printf '%s|' \"$#\" \"$@\"; echo; } >> '" +
                                            (dir_ / "args.txt").string() + "'\n");
    }
    void TearDown() override {
        DestroyMainWindow();
        EventChannelResetForTests();
        ResetSettingsForTests();
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    static QListWidget* List() { return hwndMain->findChild<QListWidget*>("messageList"); }
    // "name*" for an unplayed entry shown in bold, "name" for a played one.
    static std::vector<std::string> Entries() {
        std::vector<std::string> out;
        for (int i = 0; i < List()->count(); ++i) {
            QListWidgetItem* item = List()->item(i);
            std::string name = item->data(Qt::UserRole).toByteArray().toStdString();
            out.push_back(item->font().bold() ? name + "*" : name);
        }
        return out;
    }
    static unsigned UnplayedCount() { return hwndMain->property("unplayedCount").toUInt(); }
    // What the recording script wrote; a line is complete once it ends.
    std::string Args() const { return ReadFile(dir_ / "args.txt"); }
    std::string Log() const { return ReadFile(dir_ / "kesto.log"); }

    TempWorkDir work_{"kesto-notice"};
    fs::path dir_ = work_.Path();
};

TEST(PlayedFile, TextReadAndWritten) {
    struct Case {
        const char* text;
        PlayedSet set;
    } cases[] = {
        {"", {}},
        {"1797432592 M1.ZVD\n-5 m2.zvd\n", {{"M1.ZVD", 1797432592}, {"m2.zvd", -5}}},
        // A name with blanks keeps them; lines without a number, a blank or a
        // name count for nothing; the last line may lack its end.
        {"12 M 3.ZVD\nM4.ZVD\n12\n12 \nx12 M5.ZVD\n7 M6.ZVD", {{"M 3.ZVD", 12}, {"M6.ZVD", 7}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParsePlayed(c.text), c.set) << c.text;
        EXPECT_EQ(ParsePlayed(FormatPlayed(c.set)), c.set) << c.text;
    }
    EXPECT_EQ(SplitCommandWords(" \t/bin/x  a\tb "),
              (std::vector<std::string>{"/bin/x", "a", "b"}));
}

// Every way the command can fail gives one report naming it, the message and
// how it ended; a command that works gets the file and an empty caller.
TEST_F(NoticeTest, CommandArgumentsAndFailures) {
    WriteScript(dir_ / "exit3.sh", "exit 3\n");
    WriteScript(dir_ / "killed.sh", "kill -KILL $$\n");
    fs::path plain = dir_ / "plain.txt";
    std::ofstream(plain) << "not a program\n";
    struct Case {
        std::string command;
        std::string how; // "" when it works
    } cases[] = {
        {(dir_ / "record.sh").string() + " --to someone", ""},
        {(dir_ / "missing.sh").string(), "(error 2)"},
        {"kesto-no-such-program-anywhere", "(error 2)"},
        {plain.string(), "(error 13)"},
        {(dir_ / "exit3.sh").string(), "(exit code 3)"},
        {(dir_ / "killed.sh").string(), "(ended by signal 9)"},
    };
    int reports = 0;
    for (const Case& c : cases) {
        RunNewMessageCommand(c.command, "M7.ZVD", "");
        if (c.how.empty()) {
            ASSERT_TRUE(WaitFor20([&] { return Args().ends_with("\n"); }));
            EXPECT_EQ(Args(), "4|--to|someone|M7.ZVD||\n");
            continue;
        }
        ++reports;
        std::string want = "KST0028: The new-message command '" + c.command +
                           "' failed for M7.ZVD " + c.how + "; calls are still answered.";
        EXPECT_TRUE(WaitFor20([&] { return Log().find(want) != std::string::npos; }))
            << c.command << "\n"
            << Log();
    }
    // One report each, no more.
    std::string log = Log();
    int found = 0;
    for (size_t at = log.find("KST0028"); at != std::string::npos; at = log.find("KST0028", at + 1))
        ++found;
    EXPECT_EQ(found, reports);
    RunNewMessageCommand("", "M8.ZVD", ""); // none configured: nothing happens
    EXPECT_EQ(Args(), "4|--to|someone|M7.ZVD||\n");
}

// A message that appears between two fills of the list gets exactly one run
// of the command and one notification; messages there at start-up and ones
// seen before get none. Played entries are remembered across a restart.
TEST_F(NoticeTest, NewMessagesNoticedOncePlayedStateKept) {
    SessionBus bus;
    if (!bus.Ready()) GTEST_SKIP() << "no dbus-daemon to run a session bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
    NewMessageCommand = (dir_ / "record.sh").string();
    MakeMessage("M1.ZVD", 1797400000);
    CreateMainWindow();
    Pump();
    EXPECT_EQ(Entries(), (std::vector<std::string>{"M1.ZVD*"}));
    EXPECT_EQ(UnplayedCount(), 1u);

    MakeMessage("M2.ZVD", 1797400060);
    WinPostMsg(UPDLIST);
    ASSERT_TRUE(WaitFor20([&] { return Args().ends_with("\n"); }));
    WinPostMsg(UPDLIST); // nothing new this time
    MakeMessage("M3.ZVD", 1797400120);
    WinPostMsg(UPDLIST);
    ASSERT_TRUE(WaitFor20([&] { return Args().ends_with("M3.ZVD||\n"); })) << Args();
    ASSERT_TRUE(WaitFor20([&] { return bus.NotifyCalls().size() >= 2; })) << bus.Seen();
    EXPECT_EQ(Args(), "2|M2.ZVD||\n2|M3.ZVD||\n");
    std::vector<std::string> calls = bus.NotifyCalls();
    ASSERT_EQ(calls.size(), 2u) << bus.Seen();
    EXPECT_NE(calls[0].find("string \"New message\""), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("M2.ZVD"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("M3.ZVD"), std::string::npos) << calls[1];
    EXPECT_EQ(Entries(), (std::vector<std::string>{"M1.ZVD*", "M2.ZVD*", "M3.ZVD*"}));
    EXPECT_EQ(UnplayedCount(), 3u);

    // Play M1 and M3.
    List()->clearSelection();
    List()->item(0)->setSelected(true);
    List()->item(2)->setSelected(true);
    QTest::mouseClick(hwndMain->findChild<QPushButton*>("playButton"), Qt::LeftButton);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"M1.ZVD", "M2.ZVD*", "M3.ZVD"}));
    EXPECT_EQ(UnplayedCount(), 1u);
    EXPECT_EQ(ReadFile("kesto.played"), "1797400000 M1.ZVD\n1797400120 M3.ZVD\n");
    WinPostText(SETSTATE, "Waiting for call");
    Pump();
    std::string status = ReadFile("kesto.status");
    EXPECT_TRUE(status.starts_with("State: Waiting for call\nLast event: \nMessages: 3\n"
                                   "Unplayed: 1\nUpdated: "))
        << status;

    // After a restart M1 and M3 are still played; a new file under the name
    // M3.ZVD is a new message again; the played file forgets what is gone.
    DestroyMainWindow();
    fs::remove("M1.ZVD");
    fs::remove("M3.ZVD");
    MakeMessage("M3.ZVD", 1797400300);
    CreateMainWindow();
    Pump();
    EXPECT_EQ(Entries(), (std::vector<std::string>{"M2.ZVD*", "M3.ZVD*"}));
    List()->clearSelection();
    List()->item(0)->setSelected(true);
    QTest::mouseClick(hwndMain->findChild<QPushButton*>("playButton"), Qt::LeftButton);
    EXPECT_EQ(ReadFile("kesto.played"), "1797400060 M2.ZVD\n");
    EXPECT_EQ(bus.NotifyCalls().size(), 2u);
    EXPECT_EQ(Log(), "");
}

// Without any session bus the notices need none: the command still runs.
TEST_F(NoticeTest, NoBusNoNotificationCommandStillRuns) {
    RuntimeDir runtime; // no "bus" socket in it
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    NewMessageCommand = (dir_ / "record.sh").string();
    CreateMainWindow();
    Pump();
    MakeMessage("M9.ZVD", 1797400000);
    WinPostMsg(UPDLIST);
    ASSERT_TRUE(WaitFor20([&] { return Args().ends_with("\n"); }));
    EXPECT_EQ(Args(), "2|M9.ZVD||\n");
}

} // namespace
