// New-message notices of the kesto program as a user runs it: modemsim calls
// leave messages, the profile's NewMessageCommand is a real script that
// records its arguments and then fails, and a private session bus counts the
// desktop notifications. Each message gets exactly one run and one
// notification; the failures are reported and kesto answers on.
#include <gtest/gtest.h>

#include "tests/support/procs.h"
#include "tests/support/progrun.h"
#include "tests/support/runtime_dir.h"
#include "tests/support/session_bus.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace progrun;

bool WaitUntil(const std::function<bool()>& done, int ms = 30000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(NoticeProgram, EachMessageOneRunOneNotificationFailuresReported) {
    if (!WaitNamesFree()) GTEST_SKIP() << "another kesto holds the port mutex";
    SessionBus bus;
    if (!bus.Ready()) GTEST_SKIP() << "no dbus-daemon to run a session bus";
    RuntimeDir runtime;
    char tmpl[] = "/tmp/kesto-notice-program-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;

    progrun::Child sim({MODEMSIM_BIN, "--link", dir + "/modem", "--control", dir + "/sim.ctl",
                        "--speed", "10", "--transcript", dir + "/modem.log"},
                       dir, dir + "/sim.out", dir + "/sim.err");
    SimControl control(dir + "/sim.ctl");
    ASSERT_TRUE(control.Connected());
    // A limit for the awaits (in the simulator's time, ten times faster)
    // that a loaded machine cannot reach.
    ASSERT_EQ(control.Do("set timeout 900"), "ok");
    // The command records "<count>|<args>|" and fails: exit code 3 for the
    // first message, killed by a signal for the second.
    WriteFile(dir + "/notice.sh", "#!/bin/sh\n{ printf '%s|' \"$#\" \"$@\"; echo; } >> args.txt\n"
                                  "[ \"$3\" = M1.ZVD ] && exit 3\nkill -KILL $$\n");
    chmod((dir + "/notice.sh").c_str(), 0755);
    WriteFile(dir + "/KESTO.INI", "[KESTO]\nCom=" + dir + "/modem\nRings=1\nLastFileID=0\n" +
                                      "NewMessageCommand=" + dir + "/notice.sh --from kesto\n");
    WriteFile(dir + "/RING.CMD", "call KSOpenRecFile\ncall KSStartRec 2\ncall KSWaitDLECode\n"
                                 "call KSEndRec\ncall KSCloseRecFile\nexit 0\n");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
    progrun::Child kesto({KESTO_BIN}, dir, dir + "/kesto.out", dir + "/kesto.err");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto diagnosis = [&] {
        return "kesto stderr: " + ReadFile(dir + "/kesto.err") +
               "\nargs: " + ReadFile(dir + "/args.txt") + "\nmodem:\n" +
               ReadFile(dir + "/modem.log");
    };

    ASSERT_EQ(control.Do("await ATS0", 100000), "ok") << diagnosis();
    for (const char* name : {"M1.ZVD", "M2.ZVD"}) {
        ASSERT_EQ(control.Do("ring"), "ok");
        ASSERT_EQ(control.Do("await AT+VRX"), "ok") << diagnosis();
        ASSERT_EQ(control.Do("silence 1"), "ok");
        ASSERT_EQ(control.Do("key #"), "ok");
        ASSERT_EQ(control.Do("await AT+VLS=0"), "ok") << diagnosis();
        ASSERT_EQ(control.Do("await idle"), "ok");
        EXPECT_TRUE(WaitUntil([&] {
            return Count(ReadFile(dir + "/kesto.log"), std::string("failed for ") + name) == 1;
        })) << name
            << "\n"
            << diagnosis();
    }
    ASSERT_TRUE(WaitUntil([&] { return bus.NotifyCalls().size() >= 2; })) << bus.Seen();

    kesto.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(kesto.Wait(30000, &code)) << diagnosis();
    EXPECT_EQ(code, 0) << diagnosis();
    EXPECT_EQ(ReadFile(dir + "/args.txt"), "4|--from|kesto|M1.ZVD||\n4|--from|kesto|M2.ZVD||\n");
    std::vector<std::string> calls = bus.NotifyCalls();
    ASSERT_EQ(calls.size(), 2u) << bus.Seen();
    EXPECT_NE(calls[0].find("M1.ZVD"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("M2.ZVD"), std::string::npos) << calls[1];
    std::string log = ReadFile(dir + "/kesto.log");
    EXPECT_EQ(Count(log, "KST0028"), 2u) << log;
    EXPECT_NE(log.find("failed for M1.ZVD (exit code 3)"), std::string::npos) << log;
    EXPECT_NE(log.find("failed for M2.ZVD (ended by signal 9)"), std::string::npos) << log;
    EXPECT_NE(ReadFile(dir + "/KESTO.INI").find("\nLastFileID=2"), std::string::npos);
    // Both messages are unplayed.
    EXPECT_NE(ReadFile(dir + "/kesto.status").find("\nMessages: 2\nUnplayed: 2\n"),
              std::string::npos);
    control.Do("quit");
    sim.Wait(10000, &code);
    std::error_code ec;
    if (std::getenv("KESTO_KEEP_TEST_DIRS") == nullptr) std::filesystem::remove_all(dir, ec);
}

// The documented example command mails a message as WAV: run as kesto runs
// it, with a stand-in sendmail first on PATH that keeps what it is given.
TEST(NoticeProgram, MailExampleSendsTheMessageAsWav) {
    char tmpl[] = "/tmp/kesto-mail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::filesystem::copy_file(std::string(KESTO_SOURCE_DIR) + "/examples/BEEP.ZVD",
                               dir + "/M12.ZVD");
    std::filesystem::create_directories(dir + "/bin");
    WriteFile(dir + "/bin/sendmail", "#!/bin/sh\necho \"$@\" > sendmail.args\ncat > mail.txt\n");
    chmod((dir + "/bin/sendmail").c_str(), 0755);
    std::filesystem::create_symlink(KESTOVOICE_BIN, dir + "/bin/kestovoice");
    std::string path = "PATH=" + dir + "/bin:/usr/bin:/bin";
    progrun::Child mail({"/usr/bin/env", "-i", path, KESTO_SOURCE_DIR "/examples/mail-message.sh",
                         "me@example.org", "M12.ZVD", ""},
                        dir, dir + "/out.txt", dir + "/err.txt");
    int code = -1;
    ASSERT_TRUE(mail.Wait(30000, &code));
    EXPECT_EQ(code, 0) << ReadFile(dir + "/err.txt");
    EXPECT_EQ(ReadFile(dir + "/sendmail.args"), "-oi -t\n");
    std::string text = ReadFile(dir + "/mail.txt");
    EXPECT_TRUE(text.starts_with("To: me@example.org\nSubject: New message M12.ZVD\n")) << text;
    // The attachment decodes to the WAV file kestovoice makes of the message.
    progrun::Child wav({KESTOVOICE_BIN, "towav", "M12.ZVD", "expected.wav"}, dir, dir + "/o2",
                       dir + "/e2");
    ASSERT_TRUE(wav.Wait(30000, &code));
    size_t start = text.find("\n\n", text.find("Content-Transfer-Encoding: base64"));
    size_t end = text.find("\n--", start);
    ASSERT_NE(start, std::string::npos) << text;
    WriteFile(dir + "/attached.b64", text.substr(start + 2, end - start - 1));
    progrun::Child decode({"/usr/bin/base64", "-d", "attached.b64"}, dir, dir + "/attached.wav",
                          dir + "/e3");
    ASSERT_TRUE(decode.Wait(30000, &code));
    EXPECT_EQ(code, 0);
    std::string expected = ReadFile(dir + "/expected.wav");
    EXPECT_GT(expected.size(), 44u);
    EXPECT_TRUE(ReadFile(dir + "/attached.wav") == expected);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
