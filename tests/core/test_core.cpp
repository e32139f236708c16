// Core: settings and their profile, numbered reports and the log file, debug
// texts to the viewer, the private names, the command line, and whole runs of
// the kesto program.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/startup.h"
#include "core/diag.h"
#include "core/profiletext.h"
#include "core/settings.h"
#include "engine/listener.h"
#include "platform/named.h"
#include "platform/ptime.h"
#include "tests/support/files.h"
#include "tests/support/profiles.h"
#include "tests/support/runtime_dir.h"

namespace fs = std::filesystem;

namespace {

// Every test runs in a fresh temporary working directory, with a runtime
// directory of its own for the private names.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        SetMessageCatalogForTests(KESTO_TEST_MSG);
        ResetSettingsForTests();
        DebugMode = 0;
    }
    TempWorkDir work_{"kesto-core"};
    RuntimeDir runtime_;
    fs::path dir_ = work_.Path();
};

// Collects what is written to standard error while it lives.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(2);
        char tmpl[] = "/tmp/kesto-stderr-XXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        dup2(fd_, 2);
    }
    std::string Take() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        std::string text = ReadFile(path_);
        unlink(path_.c_str());
        saved_ = -1;
        return text;
    }
    ~StderrCapture() {
        if (saved_ >= 0) Take();
    }

  private:
    int saved_ = -1, fd_ = -1;
    std::string path_;
};

// ---------------------------------------------------------------- settings

struct ProfileCase {
    const char* name;
    const char* ini; // nullptr: no profile at all
    std::string com;
    uint32_t baud, rings, lastFileID;
    bool warnings;
};

const std::vector<ProfileCase> kProfiles = {
    {"no profile: defaults", nullptr, "COM1", 38400, 1, 0, false},
    {"empty file: defaults", "", "COM1", 38400, 1, 0, false},
    {"plain values", "[KESTO]\nCom=/dev/ttyUSB0\nBaud=76800\nRings=3\nLastFileID=41\nWarnings=Y\n",
     "/dev/ttyUSB0", 76800, 3, 41, true},
    {"ten digits read as their first nine", "[KESTO]\nLastFileID=1234567890\n", "COM1", 38400, 1,
     123456789, false},
    {"leading blanks, sign and trailing garbage", "[KESTO]\nBaud=\" 9600bps\"\nRings=-2\n", "COM1",
     9600, static_cast<uint32_t>(-2), 0, false},
    {"no digits give 0", "[KESTO]\nBaud=fast\nRings=\nLastFileID=x1\n", "COM1", 0, 0, 0, false},
    {"lower-case y is off", "[KESTO]\nWarnings=yes\n", "COM1", 38400, 1, 0, false},
    {"anything starting with Y is on", "[KESTO]\nWarnings=Yikes\n", "COM1", 38400, 1, 0, true},
    {"Debug is never read", "[KESTO]\nDebug=Y\n", "COM1", 38400, 1, 0, false},
    {"other sections ignored", "[OTHER]\nCom=COM4\n[KESTO]\nRings=5\n", "COM1", 38400, 5, 0, false},
    {"device name cut to 127 characters", nullptr, "", 0, 0, 0, false}, // filled below
    {"garbage lines", "\x01\x02garbage\n[KESTO\n==\n[KESTO]\nRings=7\n\xff\xfe\n", "COM1", 38400, 7,
     0, false},
};

TEST_F(InTempDir, LoadSettingsTable) {
    const std::string longName(300, 'x');
    for (ProfileCase c : kProfiles) {
        SCOPED_TRACE(c.name);
        std::string ini = c.ini ? c.ini : "";
        if (std::string(c.name).find("127") != std::string::npos) {
            ini = "[KESTO]\nCom=" + longName + "\n";
            c = {c.name, "", longName.substr(0, 127), 38400, 1, 0, false};
        }
        fs::remove("KESTO.INI");
        if (c.ini != nullptr) WriteFile("KESTO.INI", ini);
        ResetSettingsForTests();
        LoadSettings();
        EXPECT_EQ(Com, c.com);
        EXPECT_EQ(Baud, c.baud);
        EXPECT_EQ(Rings, c.rings);
        EXPECT_EQ(LastFileID, c.lastFileID);
        EXPECT_EQ(Warnings, c.warnings);
        EXPECT_FALSE(fs::exists("kesto.log")) << ReadFile("kesto.log");
    }
}

TEST_F(InTempDir, HugeAndBinaryProfileDoesNotHurt) {
    std::string ini = "[KESTO]\nCom=" + std::string(5'000'000, 'A') + "\nBaud=";
    for (int i = 0; i < 100000; ++i)
        ini += static_cast<char>(i * 7 % 256);
    ini += "\nRings=4\n";
    WriteFile("KESTO.INI", ini);
    LoadSettings();
    EXPECT_EQ(Com.size(), 127u);
}

TEST_F(InTempDir, TheModemFamilyKey) {
    struct Case {
        const char* ini; // nullptr: no profile
        ModemFamily family;
    };
    const Case cases[] = {
        {nullptr, ModemFamily::Auto}, // a new profile: found out
        {"[KESTO]\nRings=2\n", ModemFamily::ZyXEL}, // as before the key existed
        {"", ModemFamily::ZyXEL},
        {"[KESTO]\nModem=V253\n", ModemFamily::V253},
        {"[KESTO]\nModem = v.253 ; the USB one\n", ModemFamily::V253},
        {"[KESTO]\nModem=Auto\n", ModemFamily::Auto},
        {"[KESTO]\nModem=zyxel\n", ModemFamily::ZyXEL},
        {"[KESTO]\nModem=Hayes\n", ModemFamily::ZyXEL}, // not known: as without
        {"[KESTO]\nmodem=V253\n", ModemFamily::ZyXEL},  // another key
        {"[Other]\nModem=V253\n", ModemFamily::ZyXEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "(none)");
        fs::remove("KESTO.INI");
        if (c.ini != nullptr) WriteFile("KESTO.INI", c.ini);
        ResetSettingsForTests();
        LoadSettings();
        EXPECT_EQ(Modem, c.family);
    }

    // A save writes the key only where it means something: a profile without
    // it stays without it while the family is ZyXEL.
    WriteFile("KESTO.INI", "[KESTO]\nCom=COM2\n");
    ResetSettingsForTests();
    LoadSettings();
    SaveSettings();
    SaveState();
    EXPECT_EQ(ReadFile("KESTO.INI").find("Modem"), std::string::npos);
    Modem = ModemFamily::V253;
    SaveSettings();
    EXPECT_NE(ReadFile("KESTO.INI").find("Modem=V253\n"), std::string::npos);
    Modem = ModemFamily::ZyXEL; // once there, the key follows the setting
    SaveSettings();
    EXPECT_NE(ReadFile("KESTO.INI").find("Modem=ZyXEL\n"), std::string::npos);
    ResetSettingsForTests();
    LoadSettings();
    EXPECT_EQ(Modem, ModemFamily::ZyXEL);
}

TEST_F(InTempDir, SaveWritesFiveKeysAndStateWritesLastFileID) {
    LoadSettings(); // defaults
    Rings = 4;
    Warnings = true;
    DebugMode = 1; // no viewer connected: the debug line itself fails and turns it off
    SaveSettings();
    std::string ini = ReadFile("KESTO.INI");
    for (const char* line : {"Com=COM1", "Baud=38400", "Rings=4", "Warnings=Y"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << " in\n" << ini;
    EXPECT_NE(ini.find("Debug="), std::string::npos);
    EXPECT_EQ(ini.find("LastFileID"), std::string::npos);

    LastFileID = 3000000000u; // stored as a signed 32-bit number
    SaveState();
    ini = ReadFile("KESTO.INI");
    EXPECT_NE(ini.find("LastFileID=-1294967296"), std::string::npos) << ini;
    ResetSettingsForTests();
    LoadSettings();
    // Nine characters of "-1294967296" are "-12949672".
    EXPECT_EQ(LastFileID, static_cast<uint32_t>(-12949672));
    EXPECT_EQ(Rings, 4u);
}

TEST_F(InTempDir, DebugFlagWrittenAsY) {
    int viewer = -1;
    ASSERT_EQ(PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &viewer), NamedOutcome::Done);
    DebugMode = 1;
    OpenDebugViewer();
    ASSERT_EQ(DebugMode.load(), 1u);
    LoadSettings();
    SaveSettings();
    EXPECT_NE(ReadFile("KESTO.INI").find("Debug=Y"), std::string::npos);
    close(viewer);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p)
        ++n;
    return n;
}

// Files of the working directory other than KESTO.INI and kesto.log: a save
// leaves no temporary file behind.
std::vector<std::string> OtherFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("."))
        if (e.path().filename() != "KESTO.INI" && e.path().filename() != "kesto.log")
            names.push_back(e.path().filename());
    return names;
}

TEST_F(InTempDir, UnusableProfileGivesMessage26AndKeepsValues) {
    // A directory cannot be read or written, even by root; a FIFO would block
    // a plain open for ever.
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "directory");
        fs::remove("kesto.log");
        ResetSettingsForTests();
        if (fifo)
            ASSERT_EQ(mkfifo("KESTO.INI", 0600), 0);
        else
            fs::create_directory("KESTO.INI");
        StderrCapture err;
        LoadSettings();
        EXPECT_EQ(Com, ""); // the empty values stay
        EXPECT_EQ(Baud, 0u);
        Com = "COM2";
        SaveSettings();
        SaveState();
        std::string text = err.Take();
        std::string log = ReadFile("kesto.log");
        EXPECT_EQ(log, text);
        EXPECT_EQ(Count(log, "KST0026"), 3u) << log;
        EXPECT_EQ(Com, "COM2");
        EXPECT_EQ(fs::status("KESTO.INI").type(),
                  fifo ? fs::file_type::fifo : fs::file_type::directory);
        EXPECT_TRUE(OtherFiles().empty());
        fs::remove("KESTO.INI");
    }
}

TEST(ProfileText, ValuesReadAsWritten) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> com;
    };
    const Case cases[] = {
        {"blanks around key and value", "[KESTO]\n  Com  =  x y  \n", "x y"},
        {"quotes keep blanks and ';'", "[KESTO]\nCom = \" a;b \" ; comment\n", " a;b "},
        {"';' starts a comment", "[KESTO]\nCom=a;b\n", "a"},
        {"escapes", "[KESTO]\nCom=a\\tb\\\\c\\x41\\101\\q\\\"\\; x\n", "a\tb\\cAA\\q\"; x"},
        {"'#' inside a value", "[KESTO]\nCom=a#b\n", "a#b"},
        {"empty value is there", "[KESTO]\nCom=\n", ""},
        {"unterminated quote runs to the line end", "[KESTO]\nCom=\"abc ; d\n", "abc ; d"},
        {"CR LF lines", "[KESTO]\r\nCom=1\r\nBaud=2\r\n", "1"},
        {"lone CR lines", "[KESTO]\rCom=1\rBaud=2\r", "1"},
        {"the last line counts, over repeated sections",
         "[KESTO]\nCom=1\n[O]\nCom=9\n[KESTO]\nCom=2\nCom=3\n", "3"},
        {"comments and lines without '='", "[KESTO]\n;Com=1\n#Com=2\nCom\n", std::nullopt},
        {"keys before any section", "Com=top\n[KESTO]\n", std::nullopt},
        {"section names keep their case", "[kesto]\nCom=1\n", std::nullopt},
        {"keys keep their case", "[KESTO]\ncom=1\n", std::nullopt},
        {"blanks and text around a section name", "[ KESTO ] old\nCom=x\n", "x"},
        {"a section without its ']'", "[KESTO\nCom=x\n", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IniFindValue(c.text, "KESTO", "Com"), c.com) << c.name;

    EXPECT_TRUE(IniIsBinary(std::string("[KESTO]\nCom=a\0b\n", 15)));
    EXPECT_TRUE(IniIsBinary(std::string("\xff\xfe[\0K\0", 6))); // UTF-16
    EXPECT_FALSE(IniIsBinary("\x01\x02garbage\n\xff\xfe\n"));
}

TEST(ProfileText, AnyValueWrittenReadsBackAndTheLineKeepsItsComment) {
    const std::string values[] = {
        "",
        "plain",
        " leading",
        "trailing\t",
        "a;b",
        "q\"uote\"",
        "b\\sl",
        "#hash",
        "x=y",
        "[x]",
        "ctl\x01\x1f\x7f",
        "\x01"
        "9",
        "\xc3\xa4",
        "\"both\"",
        "; comment",
    };
    for (const std::string& v : values) {
        const IniSetting set[] = {{"Com", v}, {"Baud", v}};
        std::string text = IniSetValues("[KESTO]\nCom = old ; keep\n", "KESTO", set);
        EXPECT_EQ(IniFindValue(text, "KESTO", "Com"), v) << text;
        EXPECT_EQ(IniFindValue(text, "KESTO", "Baud"), v) << text;
        EXPECT_EQ(text.rfind("[KESTO]\nCom = ", 0), 0u) << text;
        EXPECT_NE(text.find(" ; keep\nBaud="), std::string::npos) << text;
        EXPECT_EQ(IniSetValues(text, "KESTO", set), text) << "set again: nothing changes";
    }
}

TEST_F(InTempDir, SaveKeepsTheModeAndOwnerAndANewProfileFollowsTheUmask) {
    const mode_t oldMask = umask(027);
    SaveState();
    umask(oldMask);
    struct stat st {};
    ASSERT_EQ(stat("KESTO.INI", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_EQ(chmod("KESTO.INI", 0604), 0);
    const bool root = geteuid() == 0;
    if (root) { // nobody's file
        ASSERT_EQ(chown("KESTO.INI", 65534, 65534), 0);
    }
    LastFileID = 5;
    SaveState();
    ASSERT_EQ(stat("KESTO.INI", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
    }
    EXPECT_EQ(ReadFile("KESTO.INI"), "[KESTO]\nLastFileID=5\n");

    // A profile kept elsewhere through a link: the file it names changes.
    fs::create_directory("elsewhere");
    fs::rename("KESTO.INI", "elsewhere/kesto.ini");
    fs::create_symlink("elsewhere/kesto.ini", "KESTO.INI");
    LastFileID = 6;
    SaveState();
    EXPECT_TRUE(fs::is_symlink("KESTO.INI"));
    EXPECT_EQ(ReadFile("elsewhere/kesto.ini"), "[KESTO]\nLastFileID=6\n");
    ASSERT_EQ(stat("elsewhere/kesto.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(OtherFiles(), std::vector<std::string>{"elsewhere"});
    EXPECT_EQ(std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists("kesto.log")) << ReadFile("kesto.log");
}

TEST_F(InTempDir, BinaryProfileIsReportedAndNeverRewritten) {
    const char head[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\n[KESTO]\nRings=4\n";
    std::string binary(head, sizeof head - 1);
    for (int i = 0; i < 300; ++i)
        binary += static_cast<char>(i * 37 % 256);
    WriteFile("KESTO.INI", binary);
    ASSERT_EQ(chmod("KESTO.INI", 0640), 0);
    StderrCapture err;
    LoadSettings();
    EXPECT_EQ(Rings, 4u); // its text lines are read all the same
    Rings = 6;
    SaveSettings();
    SaveState();
    std::string text = err.Take();
    EXPECT_EQ(Count(text, "KST0027"), 3u) << text;
    EXPECT_EQ(Count(text, "KST0026"), 0u) << text;
    EXPECT_EQ(ReadFile("KESTO.INI"), binary);
    struct stat st {};
    ASSERT_EQ(stat("KESTO.INI", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(OtherFiles().empty());
}

// A save killed once the new profile is written under its temporary name
// leaves the old profile whole; the next save goes through.
TEST_F(InTempDir, SaveKilledBeforeTheRenameLeavesTheOldProfile) {
    const std::string old = "; mine\n[KESTO]\nCom=COM3\nLastFileID=8\n";
    WriteFile("KESTO.INI", old);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    if (writer == 0) {
        static int readyFd = ready[1];
        SetProfileWriteHookForTests([] {
            (void)!write(readyFd, "w", 1);
            for (;;)
                pause();
        });
        LoadSettings();
        LastFileID = 9;
        SaveState();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The new text is complete beside the old profile, which is untouched.
    std::vector<std::string> temps = OtherFiles();
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(ReadFile(temps[0]), "; mine\n[KESTO]\nCom=COM3\nLastFileID=9\n");
    EXPECT_EQ(ReadFile("KESTO.INI"), old);
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFile("KESTO.INI"), old);

    LoadSettings();
    LastFileID = 10;
    SaveState();
    EXPECT_EQ(ReadFile("KESTO.INI"), "; mine\n[KESTO]\nCom=COM3\nLastFileID=10\n");
    EXPECT_FALSE(fs::exists("kesto.log")) << ReadFile("kesto.log");
}

// ---------------------------------------------------------------- reports

TEST_F(InTempDir, TimeStampLineAndAppending) {
    WriteFile("kesto.log", "earlier run\r\n");
    StderrCapture err;
    LogMessage(26);
    LogMessage(1);
    std::string text = err.Take();
    std::string log = ReadFile("kesto.log");
    ASSERT_EQ(log.rfind("earlier run\r\n", 0), 0u);
    EXPECT_EQ(log.substr(13), text);
    std::regex stamp(R"(\r\n\*\* (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 1-3][0-9] )"
                     R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4} \*\*\r\n)");
    std::smatch m;
    std::string rest = text;
    int stamps = 0;
    while (std::regex_search(rest, m, stamp)) {
        EXPECT_EQ(m.length(0), 34);
        ++stamps;
        rest = m.suffix();
    }
    EXPECT_EQ(stamps, 2);
    EXPECT_NE(text.find("KST0026"), std::string::npos);
    EXPECT_NE(text.find("KST0001"), std::string::npos);
}

TEST_F(InTempDir, InsertionsCodesAndSystemErrors) {
    StderrCapture err;
    LogMessageCode(2, static_cast<uint16_t>(-3), {"M7.ZVD"});
    std::string one = err.Take();
    EXPECT_NE(one.find("65533"), std::string::npos) << one;
    EXPECT_NE(one.find("M7.ZVD"), std::string::npos) << one;

    fs::remove("kesto.log");
    StderrCapture err2;
    LogSystemError(ENOENT, 50, {"2", "read mode"});
    std::string three = err2.Take();
    EXPECT_EQ(three.size() - 34, three.substr(34).size());
    size_t a = three.find("KST0050"), b = three.find("KST0000"),
           c = three.find("No such file or directory");
    ASSERT_NE(a, std::string::npos) << three;
    ASSERT_NE(b, std::string::npos) << three;
    ASSERT_NE(c, std::string::npos) << three;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(three.find("read mode"), std::string::npos);
    EXPECT_EQ(three.find("** ", 40), std::string::npos) << "one time stamp only";
}

TEST_F(InTempDir, EveryMessageFitsAndMissingOnesAreNamed) {
    const std::string longText(150, 'n');
    for (uint16_t n : {0, 1, 2, 5, 6, 8, 9, 10, 11, 12, 26, 50}) {
        std::string text = GetMessageText(n, {"65535", longText.c_str(), longText.c_str()});
        EXPECT_LE(text.size(), MESSAGE_BUFFER_SIZE) << n;
        EXPECT_EQ(text.find("KST0317"), std::string::npos) << n << ": " << text;
        EXPECT_EQ(GetMessageText(n, {}).find("%"), std::string::npos) << n;
    }
    // A number missing from the file, or the file itself: the line names the
    // message and the file and keeps every insertion text, within the buffer.
    std::string missing = GetMessageText(4711, {"first", nullptr, "third"});
    EXPECT_NE(missing.find("4711"), std::string::npos);
    EXPECT_NE(missing.find("KESTO.MSG"), std::string::npos);
    EXPECT_NE(missing.find("'first' '' 'third'"), std::string::npos) << missing;

    SetMessageCatalogForTests("./nothing/KESTO.MSG");
    StderrCapture err;
    LogMessage(26);
    LogMessageCode(2, 5, {"M7.ZVD"});
    std::string text = err.Take();
    EXPECT_NE(text.find("** "), std::string::npos);
    EXPECT_NE(text.find("Message 26 cannot be shown"), std::string::npos) << text;
    EXPECT_NE(text.find("KESTO.MSG"), std::string::npos) << text;
    EXPECT_NE(text.find("Message 2 cannot be shown: the message file KESTO.MSG was not found. "
                        "Inserts: '5' 'M7.ZVD'\r\n"),
              std::string::npos)
        << text;
    std::string cut = GetMessageText(2, {"65535", longText.c_str(), longText.c_str()});
    EXPECT_EQ(cut.size(), MESSAGE_BUFFER_SIZE) << cut;
    EXPECT_TRUE(cut.ends_with("nnn\r\n")) << cut;
}

TEST_F(InTempDir, UnopenableLogFileStillReachesStderr) {
    fs::create_directory("kesto.log"); // cannot be opened for writing, even by root
    StderrCapture err;
    LogMessage(26);
    std::string text = err.Take();
    EXPECT_NE(text.find("KST0026"), std::string::npos);
    EXPECT_NE(text.find("Error opening logfile!!\r\n"), std::string::npos);
}

// ---------------------------------------------------------------- debug texts

class Viewer {
  public:
    Viewer() { PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &fd_); }
    ~Viewer() { Close(); }
    bool ok() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // The next element, or "" after `ms`.
    std::string Next(int ms = 2000, ssize_t* size = nullptr) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (size) *size = n;
        if (n <= 0) return "";
        EXPECT_EQ(n, 200);
        EXPECT_NE(std::memchr(buf, 0, static_cast<size_t>(n)), nullptr);
        return std::string(buf, strnlen(buf, static_cast<size_t>(n)));
    }

  private:
    int fd_ = -1;
};

TEST_F(InTempDir, DebugTextsAreWhole200ByteElements) {
    Viewer viewer;
    ASSERT_TRUE(viewer.ok());
    DebugMode = 1;
    OpenDebugViewer();
    ASSERT_EQ(DebugMode.load(), 1u);
    DebugPrint("Debugmode=ON\n");
    ssize_t size = 0;
    EXPECT_EQ(viewer.Next(2000, &size), "Debugmode=ON\n");
    EXPECT_EQ(size, 200);
    DebugPrint("%s", std::string(500, 'z').c_str());
    EXPECT_EQ(viewer.Next(), std::string(199, 'z'));

    // A burst larger than the kernel's queue loses nothing: sends block.
    std::thread burst([] {
        for (int i = 0; i < 200; ++i)
            DebugPrint("line %d\n", i);
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(viewer.Next(), "line " + std::to_string(i) + "\n");
    burst.join();

    DebugListHandles();
    for (int fd = 0; fd <= 4; ++fd) {
        std::string line = viewer.Next();
        std::regex form("HFILE " + std::to_string(fd) +
                        "l (State [0-2]l Attr [0-9]+l|Error [0-9]+l)\n");
        EXPECT_TRUE(std::regex_match(line, form)) << line;
    }

    viewer.Close(); // the viewer ends mid-run
    DebugPrint("lost\n");
    EXPECT_EQ(DebugMode.load(), 0u);
}

TEST_F(InTempDir, NoViewerMeansDebugOffSilently) {
    DebugMode = 1;
    StderrCapture err;
    OpenDebugViewer();
    DebugPrint("nobody listens\n");
    EXPECT_EQ(DebugMode.load(), 0u);
    EXPECT_EQ(err.Take(), "");
    EXPECT_FALSE(fs::exists("kesto.log"));
}

// A viewer that stalls is waited for up to a second in all, and then counts
// as gone: debug mode goes off and the sender is free. One that pauses for
// less loses nothing.
TEST_F(InTempDir, StalledViewerTurnsDebugOffWithinASecond) {
    {
        Viewer viewer;
        ASSERT_TRUE(viewer.ok());
        DebugMode = 1;
        OpenDebugViewer();
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (int i = 0; i < 40; ++i)
                EXPECT_EQ(viewer.Next(), "pause " + std::to_string(i) + "\n");
        });
        for (int i = 0; i < 40; ++i)
            DebugPrint("pause %d\n", i);
        late.join();
        EXPECT_EQ(DebugMode.load(), 1u) << "a viewer that paused for half a second was dropped";
    }
    Viewer viewer; // takes nothing
    ASSERT_TRUE(viewer.ok());
    DebugMode = 1;
    OpenDebugViewer();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i)
        DebugPrint("stall %d\n", i);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(DebugMode.load(), 0u);
    EXPECT_GE(took, std::chrono::milliseconds(900)) << "gave up before the viewer had its second";
    EXPECT_LT(took, std::chrono::seconds(10));
    // What the queue took is whole and in order.
    int queued = 0;
    for (std::string text; !(text = viewer.Next(100)).empty(); ++queued)
        EXPECT_EQ(text, "stall " + std::to_string(queued) + "\n");
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, 40);
}

// ---------------------------------------------------------------- private names

constexpr uid_t NOBODY = 65534;

// Runs `body` in a child process as user nobody; its exit code, or -1.
int AsNobody(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(126);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects to `path` directly, as a program that ignores the directory check
// would; -1 when refused.
int RawConnect(const std::string& path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

// The private directory is made closed to others whatever the umask; one
// that is not this user's own or that others may enter is refused: message
// 14 naming it, and nothing is bound there.
TEST_F(InTempDir, PrivateDirectoryIsMadeClosedAndABadOneIsRefused) {
    const std::string priv = runtime_.Private(), good = runtime_.Path() + "/good";
    mode_t mask = umask(0);
    int fd = -1;
    EXPECT_EQ(PrivateBind(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &fd), NamedOutcome::Done);
    umask(mask);
    close(fd);
    struct stat st {};
    ASSERT_EQ(lstat(priv.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    struct Case {
        const char* what;
        std::function<bool()> make; // false: cannot be made by this user
    } cases[] = {
        {"open to others",
         [&] { return fs::create_directory(priv) && chmod(priv.c_str(), 0705) == 0; }},
        {"open to the group",
         [&] { return fs::create_directory(priv) && chmod(priv.c_str(), 0750) == 0; }},
        {"another user's",
         [&] {
             fs::create_directory(priv);
             return chmod(priv.c_str(), 0700) == 0 && chown(priv.c_str(), NOBODY, NOBODY) == 0;
         }},
        {"a link to a good one",
         [&] {
             fs::create_directory(good);
             fs::create_directory_symlink(good, priv);
             return chmod(good.c_str(), 0700) == 0;
         }},
        {"a file",
         [&] {
             WriteFile(priv, "");
             return true;
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(priv);
        fs::remove_all(good);
        if (!c.make()) {
            EXPECT_NE(geteuid(), 0u) << c.what;
            continue; // another user's directory needs root to make
        }
        int q = -1;
        EXPECT_EQ(PrivateBind(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &q), NamedOutcome::DirRefused)
            << c.what;
        EXPECT_EQ(q, -1);
        fs::remove("kesto.log");
        RequestListenerThread(); // refuses and returns at once
        std::string log = ReadFile("kesto.log");
        EXPECT_NE(log.find("KST0014: " + priv +
                           " is refused: not a directory of this user closed to others."),
                  std::string::npos)
            << c.what << ": " << log;
        EXPECT_EQ(log.find("KST0010"), std::string::npos) << log;
        for (const std::string& d : {priv, good}) {
            std::error_code ec;
            if (fs::is_directory(d, ec)) {
                EXPECT_TRUE(fs::is_empty(d)) << c.what << ": something was bound in " << d;
            }
        }
    }
}

// A name whose owner has gone is taken over; a live owner keeps it, and so
// does a file that is no socket.
TEST_F(InTempDir, StaleNameIsTakenOverLiveOneKept) {
    const std::string name = runtime_.Private() + "/trcmon";
    int first = -1, second = -1;
    ASSERT_EQ(PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &first), NamedOutcome::Done);
    EXPECT_EQ(PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &second), NamedOutcome::Failed);
    EXPECT_EQ(errno, EADDRINUSE);
    close(first); // its file stays behind
    ASSERT_TRUE(fs::exists(name));
    ASSERT_EQ(PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &second), NamedOutcome::Done);
    int sender = -1;
    ASSERT_EQ(PrivateConnect(NAME_TRCMON_QUEUE, SOCK_DGRAM, &sender), NamedOutcome::Done);
    EXPECT_EQ(send(sender, "x", 1, 0), 1);
    char c = 0;
    EXPECT_EQ(recv(second, &c, 1, MSG_DONTWAIT), 1) << "the new owner does not get what is sent";
    close(sender);
    close(second);

    fs::remove(name);
    WriteFile(name, "mine");
    EXPECT_EQ(PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &second), NamedOutcome::Failed);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(ReadFile(name), "mine");
}

// Another user cannot take the names, nor reach them; should a hole let its
// requests through, they are refused, never obeyed, and reported at most once
// a (scaled) minute with their count, however many come.
TEST_F(InTempDir, OtherUsersCannotTakeOrFloodTheQueue) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string queue = runtime_.Private() + "/QUEUES.KESTO";
    SetDesignTimeScaleForTests(10000); // a minute lasts 6 s
    std::thread listener(RequestListenerThread);
    int probe = -1;
    for (int i = 0;
         i < 500 && PrivateConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &probe) != NamedOutcome::Done;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(probe, 0);
    close(probe);

    // With kesto's own runtime directory, or with none (then its own
    // /tmp/kesto-65534), nobody neither takes nor reaches kesto's names.
    for (bool sameEnv : {true, false}) {
        int rc = AsNobody([&] {
            if (!sameEnv) unsetenv("XDG_RUNTIME_DIR");
            int fd = -1;
            if (sameEnv &&
                (PrivateBind(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &fd) == NamedOutcome::Done ||
                 PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &fd) == NamedOutcome::Done))
                return 1;
            if (PrivateConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &fd) == NamedOutcome::Done)
                return 2;
            return RawConnect(queue, SOCK_SEQPACKET) >= 0 ? 3 : 0;
        });
        EXPECT_EQ(rc, 0) << (sameEnv ? "with kesto's runtime directory" : "with its own");
    }
    fs::remove_all("/tmp/kesto-65534");
    EXPECT_FALSE(fs::exists("kesto.log"));

    // The hole: others may now enter and write to the queue.
    chmod(runtime_.Path().c_str(), 0711);
    chmod(runtime_.Private().c_str(), 0711);
    chmod(queue.c_str(), 0777);
    auto start = std::chrono::steady_clock::now();
    int sent = AsNobody([&] {
        for (int i = 0; i < 2000; ++i) {
            int fd = RawConnect(queue, SOCK_SEQPACKET);
            if (fd < 0) return 1;
            uint32_t code = REQUEST_RELEASECOM;
            send(fd, &code, sizeof code, MSG_NOSIGNAL); // may find it hung up already
            close(fd);
        }
        return 0;
    });
    EXPECT_EQ(sent, 0);
    // All 2000 counted, in reports at least a minute apart.
    std::regex report(R"(KST0013: ([0-9]+) request\(s\) from other users refused, the last )"
                      R"(from user 65534 \(process [0-9]+\): only the user running KESTO and )"
                      R"(root may send requests\.\r\n)");
    unsigned total = 0, reports = 0;
    std::string log;
    for (int i = 0; i < 300 && total < 2000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = ReadFile("kesto.log");
        total = reports = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), report), end; it != end; ++it) {
            total += static_cast<unsigned>(std::stoul((*it)[1]));
            ++reports;
        }
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(total, 2000u) << log;
    EXPECT_GE(reports, 2u) << log;
    EXPECT_LE(reports, 2 + took / std::chrono::milliseconds(DesignMs(60000))) << log;
    EXPECT_LE(log.size(), reports * (34 + MESSAGE_BUFFER_SIZE)) << log;
    EXPECT_EQ(log.find("KST0013: 1 request(s) from other users refused"), log.find("KST0013"))
        << "the first refusal is reported at once: " << log;

    chmod(runtime_.Private().c_str(), 0700);
    RequestListenerStopForTests();
    listener.join();
    SetDesignTimeScaleForTests(100000);
}

// ---------------------------------------------------------------- command line

TEST(CommandLineTest, Switches) {
    struct Case {
        std::vector<std::string> args;
        bool debug;
        std::string unknown;
    } cases[] = {
        {{}, false, ""},           {{"-d"}, true, ""},
        {{"/d"}, true, ""},        {{"-dx"}, true, ""},
        {{"-D"}, false, ""},       {{"-x", "-d"}, true, ""},
        {{"-d", "-x"}, true, "x"}, {{"/d", "-x", "file", "/Q", "-", "-dd"}, true, "xQ"},
        {{"d", "x"}, false, ""},
    };
    for (const Case& c : cases) {
        CommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.debug, c.debug) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cl.unknownLetters, c.unknown) << ::testing::PrintToString(c.args);
    }
}

// ---------------------------------------------------------------- whole program

// Runs kesto in the working directory with `args`, waits for its window to be
// up (the debug line "Got THREADSUP"), sends SIGTERM (which closes the
// window) and returns the exit status and the debug lines seen.
struct KestoRun {
    int status = -1;
    std::vector<std::string> lines;
};

KestoRun RunKesto(const std::vector<std::string>& args, Viewer* viewer) {
    KestoRun run;
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(KESTO_BIN)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KESTO_BIN, argv.data());
        _exit(127);
    }
    bool up = false;
    if (viewer != nullptr) {
        for (std::string line; !(line = viewer->Next(10000)).empty();) {
            run.lines.push_back(line);
            if (line == "Got THREADSUP\n") {
                up = true;
                break;
            }
        }
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        up = true;
    }
    EXPECT_TRUE(up);
    kill(pid, SIGTERM);
    if (viewer == nullptr) {
        waitpid(pid, &run.status, 0);
        return run;
    }
    // The lines go on being read while the program ends (a full viewer queue
    // holds its sends), and those it left behind once it has ended.
    bool ended = false;
    for (std::string line; !(line = viewer->Next(100)).empty() || !ended;) {
        if (!line.empty()) run.lines.push_back(line);
        if (!ended) ended = waitpid(pid, &run.status, WNOHANG) == pid;
    }
    return run;
}

TEST_F(InTempDir, KestoStartsShowsSwitchesAndEndsCleanly) {
    Viewer viewer;
    ASSERT_TRUE(viewer.ok());
    // A device that does not exist: the engine waits to retry the open.
    WriteFile("KESTO.INI", "[KESTO]\nCom=/nonexistent/tty\nLastFileID=12\nWarnings=Y\n");
    KestoRun run = RunKesto({"-x", "-d", "-q", "/z"}, &viewer);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    std::string all;
    for (auto& l : run.lines)
        all += l;
    EXPECT_NE(all.find("\nKesto\nVer v0.5c (29 May 1993)\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Debugmode=ON\n"), std::string::npos);
    EXPECT_NE(all.find("HFILE 2l"), std::string::npos);
    EXPECT_EQ(all.find("Unkown switch 'x'"), std::string::npos);
    size_t q = all.find("Unkown switch 'q'\n"), z = all.find("Unkown switch 'z'\n"),
           w = all.find("Warnings=ON\n");
    ASSERT_NE(q, std::string::npos) << all;
    ASSERT_NE(z, std::string::npos);
    EXPECT_LT(q, z);
    EXPECT_LT(z, w);
    EXPECT_NE(all.find("Got THREADSDOWN\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Writing state to ini file\n"), std::string::npos);
    // LastFileID is written at every normal end, whatever changed.
    EXPECT_NE(ReadFile("KESTO.INI").find("LastFileID=12"), std::string::npos);
}

TEST_F(InTempDir, KestoWithoutViewerRunsAndSavesState) {
    WriteFile("KESTO.INI", "[KESTO]\nCom=/nonexistent/tty\n");
    KestoRun run = RunKesto({"-d"}, nullptr); // -d with no viewer: runs without debug output
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    std::string ini = ReadFile("KESTO.INI");
    EXPECT_NE(ini.find("LastFileID=0"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("Baud="), std::string::npos); // only Save writes the settings
}

// A hand-written profile comes out of the state save with only LastFileID's
// value changed: in this process for every profile, and through a normal end
// of the program for those that name a device that does not exist.
TEST_F(InTempDir, NormalEndKeepsAHandWrittenProfile) {
    for (const KeptProfile& c : kKeptProfiles) {
        SCOPED_TRACE(c.name);
        fs::remove("KESTO.INI");
        if (c.before != nullptr) WriteFile("KESTO.INI", c.before);
        ResetSettingsForTests();
        LoadSettings();
        SaveState();
        EXPECT_EQ(ReadFile("KESTO.INI"), c.afterEnd != nullptr ? c.afterEnd : c.before);
    }
    Viewer viewer;
    ASSERT_TRUE(viewer.ok());
    int runs = 0;
    for (const KeptProfile& c : kKeptProfiles) {
        if (!NamesAMissingDevice(c.before)) continue;
        SCOPED_TRACE(c.name);
        ++runs;
        WriteFile("KESTO.INI", c.before);
        KestoRun run = RunKesto({"-d"}, &viewer);
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
        EXPECT_EQ(ReadFile("KESTO.INI"), c.afterEnd != nullptr ? c.afterEnd : c.before);
    }
    EXPECT_EQ(runs, 5);
}

// Started where XDG_RUNTIME_DIR is not set (a root shell, su, a service),
// kesto passes on no remark of Qt's about it; Qt's other messages (here its
// debug lines, switched on) still reach standard error. Its names then live
// in /tmp/kesto-<uid>, shared with anything else this user runs there.
TEST_F(InTempDir, KestoWithoutRuntimeDirSaysNothingAboutIt) {
    unsetenv("XDG_RUNTIME_DIR"); // runtime_ puts it back
    Viewer viewer;
    if (!viewer.ok()) GTEST_SKIP() << "another viewer holds the name in " << PrivateDirPath();
    WriteFile("KESTO.INI", "[KESTO]\nCom=/nonexistent/tty\n");
    setenv("QT_LOGGING_RULES", "qt.*.debug=true", 1);
    StderrCapture err;
    KestoRun run = RunKesto({"-d"}, &viewer);
    const std::string text = err.Take();
    unsetenv("QT_LOGGING_RULES");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(text.find("XDG_RUNTIME_DIR"), std::string::npos) << text;
    EXPECT_NE(text.find("qt."), std::string::npos) << text;
}

// The debug viewer program: shows each text behind a time stamp; a second
// one finds the name taken; Ctrl-C ends it.
TEST_F(InTempDir, TrcmonShowsTextsAndOwnsItsName) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t viewer = fork();
    if (viewer == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(TRCMON_BIN, TRCMON_BIN, nullptr);
        _exit(127);
    }
    close(out[1]);
    // Wait until the name is taken, then talk to it as kesto does.
    for (int i = 0; i < 200 && DebugMode.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        DebugMode = 1;
        OpenDebugViewer();
    }
    ASSERT_EQ(DebugMode.load(), 1u);
    DebugPrint("Got THREADSUP\n");

    int status = 0;
    pid_t second = fork();
    if (second == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(TRCMON_BIN, TRCMON_BIN, nullptr);
        _exit(127);
    }
    waitpid(second, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(WEXITSTATUS(status), 127);

    kill(viewer, SIGINT);
    waitpid(viewer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string shown;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        shown.append(buf, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_TRUE(std::regex_match(
        shown, std::regex(R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3} Got THREADSUP\n)")))
        << shown;
}

} // namespace
