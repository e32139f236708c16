// User interface: the main window, its message list, buttons, keys and private
// messages, and the Settings and About dialogs, all as real Qt widgets on the
// offscreen platform. Requests the window posts are taken from the real event
// channel; debug lines are read from a viewer socket the test owns.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/support/events.h"
#include "tests/support/files.h"
#include "tests/support/modal.h"
#include "tests/support/runtime_dir.h"
#include "core/diag.h"
#include "core/settings.h"
#include "core/winmsg.h"
#include "engine/control.h"
#include "modem/event.h"
#include "platform/named.h"
#include "tests/support/profiles.h"
#include "tests/support/qtwait.h"
#include "ui/aboutdlg.h"
#include "ui/mainwindow.h"
#include "ui/msglist.h"
#include "ui/settingsdlg.h"
#include "voice/wav.h"
#include "voice/zvd.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- helpers

// A request as the window queues it: raw bytes, NUL included where the
// request carries one.
using Request = Event;

// The tests rely on this emptying the channel: a second call returns just what was posted since
// the first, which is how they show that a later click posted nothing.
std::vector<Request> TakeRequests() {
    return TakeAllEvents();
}

// Builds the expected form of a play or delete request. The terminating NUL is part of the data,
// so "M1.ZVD" becomes 7 bytes, and a comparison with the bare 6-byte name would fail.
Request NameRequest(uint32_t code, const std::string& name) {
    return {code, name + std::string(1, '\0')};
}

// The content is filler without a ZVD header. That is enough for tests that look at names, dates
// and sizes, but the displayed length of such a file comes out as "? s".
void WriteBytes(const fs::path& p, size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string block(size, 'x');
    out << block;
}

// Local time -> time_t.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second = 0) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 2025-03-01 is stored as year 125,
    // month 2.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime() decide whether daylight saving time applies on that date. A
    // fixed 0 would shift summer times by an hour in zones that have it, and the expected list
    // texts would no longer match.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Sets access and modification time alike. The ASSERT leaves just this helper when it fails: the
// test is marked as failed, but the caller runs on.
void SetMtime(const fs::path& p, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The time is set after the write, because writing the file would replace it with the current
// time.
void MakeMessage(const std::string& name, size_t size, time_t when) {
    WriteBytes(name, size);
    SetMtime(name, when);
}

// The debug viewer's queue, owned by the test for the test's lifetime, in a
// runtime directory of its own.
class ViewerQueue {
  public:
    // The socket is bound before the viewer is opened, so that there is a queue to find under the
    // name. A failed bind leaves DebugMode as it was, and Ok() then reports false. Tests make this
    // object in their body, after SetUp() has cleared DebugMode, and before Create() where they
    // check the window's debug lines.
    ViewerQueue() {
        if (PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &fd_) == NamedOutcome::Done)
            OpenDebugViewer();
    }
    // Debug output is switched off before its receiving socket is closed. The runtime directory
    // goes after this body has run, when the members are destroyed, and with it the old
    // XDG_RUNTIME_DIR comes back.
    ~ViewerQueue() {
        DebugMode = 0;
        if (fd_ >= 0) close(fd_);
    }
    // Both halves must have worked: the socket is bound, and opening the viewer has turned the
    // debug mode on. Tests assert this first, since without it an empty Texts() would say nothing
    // about the window.
    bool Ok() const { return fd_ >= 0 && DebugMode.load() == 1; }
    // The texts received so far.
    std::vector<std::string> Texts() {
        // Reads without blocking until the queue is empty, so a second call returns just newer
        // texts. Each datagram must have the fixed size DEBUG_TEXT_SIZE, whatever the length of
        // its text; strnlen() cuts the text at its first NUL and stays within the received bytes
        // if there is none.
        std::vector<std::string> out;
        char buf[512];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            EXPECT_EQ(n, static_cast<ssize_t>(DEBUG_TEXT_SIZE));
            out.emplace_back(buf, strnlen(buf, static_cast<size_t>(n)));
        }
        return out;
    }

  private:
    // As a member it is constructed before the constructor's body runs, so XDG_RUNTIME_DIR already
    // points to the fresh directory when PrivateBind() is called.
    RuntimeDir runtime_;
    int fd_ = -1;
};

// ------------------------------------------------------ message file names

TEST(MessageFileName, Pattern) {
    // The pattern is an M in either case, then anything or nothing, then ".ZVD" in any case, with
    // nothing before or after. Hence "M.ZVD" and "MX.Y.ZVD" match, while ".M1.ZVD" and "M1.ZVD~"
    // do not.
    const std::pair<const char*, bool> cases[] = {
        {"M1.ZVD", true},   {"M12345.ZVD", true}, {"m7.zvd", true},   {"M7.zVd", true},
        {"M.ZVD", true},    {"MX.Y.ZVD", true},   {"MZVD", false},    {"M1.ZV", false},
        {"N1.ZVD", false},  {"M1.ZVDX", false},   {".M1.ZVD", false}, {"", false},
        {"M1.ZVD~", false}, {"1.ZVD", false},
    };
    for (const auto& [name, match] : cases)
        EXPECT_EQ(IsMessageFileName(name), match) << name;
}

TEST(MessageFileName, V253RecordingsButNoOtherSounds) {
    // With the second argument true, a WAV name counts when the M is followed by one or more
    // digits and nothing else. This is stricter than the ZVD pattern: "M.WAV" and "M1A.WAV" are
    // refused, so that ordinary sound files such as "MYGREETING.WAV" stay out of the list.
    const std::pair<const char*, bool> cases[] = {
        {"M1.WAV", true},   {"m12.wav", true},         {"M.WAV", false},
        {"M1A.WAV", false}, {"MYGREETING.WAV", false}, {"M1.CID", false},
        {"M1.WAVE", false}, {"N1.WAV", false},         {"M1.ZVD", true},
    };
    for (const auto& [name, match] : cases) {
        EXPECT_EQ(IsMessageFileName(name, true), match) << name;
        // Without the V.253 family, as ever: M*.ZVD alone.
        EXPECT_EQ(IsMessageFileName(name), std::string_view(name) == "M1.ZVD") << name;
    }
}

TEST(MessageFileName, EntryText) {
    struct Case {
        time_t when;
        uint64_t size;
        const char* text;
    };
    // The number after the time is the size divided by 960 and rounded down, right-aligned to four
    // places: 959 bytes give 0, 960 give 1, and 960 * 1234 + 959 still give 1234. Larger numbers
    // widen the text instead of being cut. The last two sizes need the ull suffix only to be
    // computed in 64 bits; the last, 9.6e12, does not fit in 32 bits.
    const Case cases[] = {
        {LocalTime(2024, 2, 29, 23, 59, 59), 0, "2024-02-29 23:59    0"},
        {LocalTime(2024, 2, 29, 23, 59, 59), 959, "2024-02-29 23:59    0"},
        {LocalTime(1993, 5, 29, 7, 5), 960, "1993-05-29 07:05    1"},
        {LocalTime(2001, 12, 1, 0, 0), 960 * 1234 + 959, "2001-12-01 00:00 1234"},
        {LocalTime(2030, 1, 2, 3, 4), 960ull * 123456, "2030-01-02 03:04 123456"},
        {LocalTime(2030, 1, 2, 3, 4), 960ull * 10000000000ull, "2030-01-02 03:04 10000000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatMessageEntry(c.when, c.size), c.text);
}

// ------------------------------------------------------------ main window

// Each test runs in a fresh working directory with an empty event channel;
// the window, when a test made one, goes at the end.
class MainWindowTest : public ::testing::Test {
  protected:
    // These are globals shared by the tests of this program, so what an earlier test left in them
    // is cleared here. The working directory is already the fresh one, because work_ is
    // constructed with the fixture, before SetUp().
    void SetUp() override {
        EventChannelResetForTests();
        abortRequested = 0;
        DebugMode = 0;
    }
    // The window goes before the channel is emptied, so a request queued up to its end does not
    // reach the next test. A test that has already destroyed its window may still come through
    // here.
    void TearDown() override {
        DestroyMainWindow();
        EventChannelResetForTests();
        DebugMode = 0;
    }

    // The helpers below find their widgets through hwndMain, so it must be the window just made.
    // Pump() delivers the events of showing it before a test looks at or clicks something.
    QDialog* Create() {
        QDialog* w = CreateMainWindow();
        EXPECT_EQ(w, hwndMain);
        Pump();
        return w;
    }
    // The lookups go through hwndMain afresh on each call and keep no pointer, because some tests
    // destroy the window and make another. They need a window, so they may be used only after
    // Create().
    static QListWidget* List() { return hwndMain->findChild<QListWidget*>("messageList"); }
    static QPushButton* Button(const char* name) { return hwndMain->findChild<QPushButton*>(name); }
    static QLabel* Label(const char* name) { return hwndMain->findChild<QLabel*>(name); }
    static std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (int i = 0; i < List()->count(); ++i)
            out.push_back(List()->item(i)->text().toStdString());
        return out;
    }
    // The file name is kept as bytes under Qt::UserRole, apart from the visible text. Two entries
    // with equal texts can therefore still be told apart.
    static std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (int i = 0; i < List()->count(); ++i)
            out.push_back(List()->item(i)->data(Qt::UserRole).toByteArray().toStdString());
        return out;
    }
    // Enabled state of Abort, Release, Play, Delete.
    static std::vector<bool> Buttons() {
        return {Button("abortButton")->isEnabled(), Button("releaseButton")->isEnabled(),
                Button("playButton")->isEnabled(), Button("deleteButton")->isEnabled()};
    }
    // Replaces the whole selection. The rows may come in any order, which the play and delete
    // tests use to show that requests follow the list and not the order of selecting.
    static void Select(const std::vector<int>& rows) {
        List()->clearSelection();
        for (int r : rows)
            List()->item(r)->setSelected(true);
    }

    // Must stay declared before dir_, which is initialised from it.
    TempWorkDir work_{"kesto-ui"};
    fs::path dir_ = work_.Path();
};

TEST_F(MainWindowTest, LayoutFromTemplate) {
    QDialog* w = Create();
    EXPECT_EQ(w->windowTitle(), "Kesto");
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
    // Equal minimum and maximum sizes are how Qt expresses a window of fixed size.
    EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "the window must not be sizeable";
    EXPECT_FALSE(w->windowIcon().isNull());

    // Dialog units at 2 px, y turned from the lower-left of the 316 x 99 client.
    struct Ctl {
        const char* name;
        int id;
        int x, y, cx, cy; // dialog units, as in the template
        const char* text;
    };
    // An id of -1 marks a caption whose id is not checked. The text is compared for labels and
    // buttons; the list has none, hence its null pointer.
    const Ctl controls[] = {
        {"stateLine", 3, 14, 18, 141, 8, ""},
        {"stateCaption", -1, 14, 28, 101, 8, "State"},
        {"lastEventCaption", -1, 161, 28, 101, 8, "Last event"},
        {"lastEventLine", 5, 161, 18, 137, 8, "Started"},
        {"messageList", 8, 7, 41, 291, 47, nullptr},
        {"playButton", 7, 6, 4, 40, 12, "&Play"},
        {"deleteButton", 9, 55, 4, 40, 12, "&Delete"},
        {"abortButton", 31, 105, 4, 40, 12, "&Abort"},
        {"releaseButton", 308, 155, 4, 40, 12, "&Release"},
    };
    QWidget* client = w->findChild<QWidget*>("client");
    ASSERT_NE(client, nullptr);
    // The client of 316 x 99 dialog units at 2 pixels each: 632 x 198.
    EXPECT_EQ(client->size(), QSize(632, 198));
    for (const Ctl& c : controls) {
        auto* widget = w->findChild<QWidget*>(c.name);
        ASSERT_NE(widget, nullptr) << c.name;
        // The template counts y upwards from the bottom, Qt downwards from the top, so the top
        // edge is 99 - y - cy units down. For the play button (6, 4, 40, 12) that is 99 - 4 - 12 =
        // 83, giving the rectangle at (12, 166) with size 80 x 24.
        EXPECT_EQ(widget->geometry(), QRect(2 * c.x, 2 * (99 - c.y - c.cy), 2 * c.cx, 2 * c.cy))
            << c.name;
        if (c.id >= 0) {
            EXPECT_EQ(widget->property("dlgId").toInt(), c.id) << c.name;
        }
        EXPECT_TRUE(widget->isEnabled()) << c.name;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), c.text) << c.name;
            // Plain text keeps Qt from taking a state text with angle brackets for markup;
            // TextMessagesFromOtherThreads shows one in such a label.
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << c.name;
        }
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), c.text) << c.name;
            // focusPolicy() is a set of flags, so the Tab bit is masked out and compared; a policy
            // that also accepts clicks passes.
            EXPECT_EQ(button->focusPolicy() & Qt::TabFocus, Qt::TabFocus) << c.name;
        }
    }
    EXPECT_TRUE(Button("playButton")->isDefault());
    EXPECT_EQ(List()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(List()->isSortingEnabled());

    // Menu 40: File with Settings..., a separator, Product information.
    auto* bar = w->findChild<QMenuBar*>("menuBar");
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->actions().size(), 1);
    QMenu* file = bar->actions()[0]->menu();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->title(), "&File");
    QList<QAction*> items = file->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "&Settings...");
    EXPECT_EQ(items[0]->property("dlgId").toInt(), 102);
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), "&Product information");
    EXPECT_EQ(items[2]->property("dlgId").toInt(), 101);
}

TEST_F(MainWindowTest, ListShowsMessageFilesSortedWithTheirNames) {
    // Written out of order, one in lower case, two in the same minute.
    MakeMessage("M3.ZVD", 960 * 12 + 5, LocalTime(2025, 3, 1, 9, 30, 10));
    MakeMessage("M1.ZVD", 100, LocalTime(2024, 12, 31, 23, 59));
    MakeMessage("m2.zvd", 960 * 4, LocalTime(2025, 3, 1, 9, 30, 50));
    MakeMessage("M10.ZVD", 960 * 9999, LocalTime(2026, 1, 1, 0, 0));
    MakeMessage("M4.ZVD", 960 * 4, LocalTime(2025, 3, 1, 9, 30, 20));
    // Not message files, or not regular files.
    MakeMessage("MX.WAV", 960, LocalTime(2025, 1, 1, 0, 0)); // a recording has digits
    MakeMessage("X6.ZVD", 960, LocalTime(2025, 1, 1, 0, 0));
    // These three names match the pattern, so they are kept out by the kind of file alone. The
    // link points nowhere, and the FIFO has no writer: a plain blocking open for reading would
    // hang on it.
    fs::create_directory("M7.ZVD");
    fs::create_symlink("nowhere", "M8.ZVD");
    ASSERT_EQ(mkfifo("M9.ZVD", 0600), 0);

    Create();
    const std::vector<std::string> texts = {
        "2024-12-31 23:59    0", "2025-03-01 09:30    4", "2025-03-01 09:30    4",
        "2025-03-01 09:30   12", "2026-01-01 00:00 9999",
    };
    EXPECT_EQ(Texts(), texts);
    // Equal texts keep a stable order by name; each entry has its own name.
    const std::vector<std::string> names = {"M1.ZVD", "M4.ZVD", "m2.zvd", "M3.ZVD", "M10.ZVD"};
    EXPECT_EQ(Names(), names);
}

TEST_F(MainWindowTest, AV253ModemsRecordingsAreListedBesideTheOthers) {
    {
        std::lock_guard<std::mutex> lock(settingsLock);
        // Set in a block of its own, so that the lock is free again before Create(): std::mutex is
        // not recursive, and window code that takes the lock on this thread could not get it.
        Modem = ModemFamily::V253;
    }
    MakeMessage("M1.ZVD", 100, LocalTime(2024, 12, 31, 23, 59));
    MakeMessage("M2.WAV", 960 * 3, LocalTime(2025, 1, 1, 0, 0));
    MakeMessage("MUSIC.WAV", 960, LocalTime(2025, 1, 1, 0, 0));
    Create();
    // "MUSIC.WAV" has no digits after its M and is left out; the ZVD message stays listed under
    // this modem family too.
    EXPECT_EQ(Names(), (std::vector<std::string>{"M1.ZVD", "M2.WAV"}));
    std::lock_guard<std::mutex> lock(settingsLock);
    // Modem is a global that this fixture's SetUp() does not set, so the test puts back the family
    // that the other tests expect.
    Modem = ModemFamily::ZyXEL;
}

// Each entry shows a mark while unplayed, the date and time, the length in
// seconds from the file's header and the caller when the message has one;
// the entry's own text stays the list text.
TEST_F(MainWindowTest, EntriesShowLengthCallerAndUnplayedMark) {
    {
        std::lock_guard<std::mutex> lock(settingsLock);
        Modem = ModemFamily::V253; // its recordings, M<n>.WAV, are listed too
    }
    std::array<uint8_t, ZVD_HEADER_SIZE> header{};
    ASSERT_EQ(ZvdBuildHeader(4, header), ZVD_OK);
    {
        std::ofstream out("M1.ZVD", std::ios::binary);
        out.write(reinterpret_cast<const char*>(header.data()), header.size());
        // 4800 * 12 + 2000 = 59600 bytes of codes at 4800 bytes a second are 12.4 s, displayed as
        // 12. The list text instead divides the file size by 960, which gives 62, so the two
        // numbers of this entry differ on purpose.
        out << std::string(4800 * 12 + 2000, '\x11'); // 12.4 s of 4-bit codes
    }
    SetMtime("M1.ZVD", LocalTime(2025, 3, 1, 9, 30));
    std::ofstream("M1.CID") << "NUMBER=0301234567\nNAME=Hans Meier\nDATE=03-01\n";
    // Three seconds of 16-bit samples at 8000 a second are 48000 bytes. The list text shows 48000
    // / 960 = 50, while the displayed length is 3 s, from the sample rate.
    ASSERT_EQ(WavWriteFile("M2.WAV", std::vector<int16_t>(8000 * 3, 100), 8000), WAV_OK);
    SetMtime("M2.WAV", LocalTime(2025, 3, 2, 18, 5));
    // The message has a caller ID file, but with reasons in place of number and name; the P is
    // displayed as "private". M3 below has no such file, and its line ends after the length.
    std::ofstream("M2.CID") << "NUMBER-REASON=P\nNAME-REASON=P\n";
    MakeMessage("M3.ZVD", 960 * 2, LocalTime(2025, 3, 3, 7, 0)); // no header: length unknown
    Create();
    const std::vector<std::string> texts = {"2025-03-01 09:30   62", "2025-03-02 18:05   50",
                                            "2025-03-03 07:00    2"};
    EXPECT_EQ(Texts(), texts);
    auto lines = [] {
        std::vector<std::string> out;
        // The full line with mark, length and caller is read through the accessible text, while
        // item->text() still returns the shorter list text checked above.
        for (int i = 0; i < List()->count(); ++i)
            out.push_back(List()->item(i)->data(Qt::AccessibleTextRole).toString().toStdString());
        return out;
    };
    const std::vector<std::string> unplayed = {
        "\u25CF 2025-03-01 09:30    12 s  0301234567 Hans Meier",
        "\u25CF 2025-03-02 18:05     3 s  private",
        "\u25CF 2025-03-03 07:00     ? s",
    };
    EXPECT_EQ(lines(), unplayed);
    // Pressing Play is enough to remove the marks of the selected rows; no message from the engine
    // and no refill is needed. Row 1 was not selected, so M2 keeps its mark and the count of
    // unplayed messages drops from 3 to 1.
    Select({0, 2});
    Button("playButton")->click();
    const std::vector<std::string> played = {
        "  2025-03-01 09:30    12 s  0301234567 Hans Meier",
        "\u25CF 2025-03-02 18:05     3 s  private",
        "  2025-03-03 07:00     ? s",
    };
    EXPECT_EQ(lines(), played);
    EXPECT_EQ(hwndMain->property("unplayedCount").toULongLong(), 1u);
    std::lock_guard<std::mutex> lock(settingsLock);
    Modem = ModemFamily::ZyXEL;
}

TEST_F(MainWindowTest, EmptyOrUnreadableDirectoryGivesEmptyList) {
    Create();
    EXPECT_EQ(List()->count(), 0);
    MakeMessage("M1.ZVD", 10, LocalTime(2025, 1, 1, 0, 0));
    // A working directory that has been removed under the running program
    // (root reads any directory, so take it away altogether).
    fs::remove_all(dir_);
    WinPostMsg(UPDLIST);
    Pump();
    EXPECT_EQ(List()->count(), 0);
}

TEST_F(MainWindowTest, PlayPostsOnePerSelectedEntryTopDown) {
    // One message a day, so that message i sits in row i - 1 and the expected names can be read
    // off the row numbers.
    for (int i = 1; i <= 5; ++i)
        MakeMessage("M" + std::to_string(i) + ".ZVD", 960 * i, LocalTime(2025, 1, i, 8, 0));
    Create();
    struct Case {
        std::vector<int> rows;
        std::vector<std::string> posted;
    };
    // The third case selects the rows 4, 0, 2 in that order and still expects M1, M3, M5: the
    // requests go out in the order of the list. An empty selection posts nothing.
    const Case cases[] = {
        {{}, {}},
        {{2}, {"M3.ZVD"}},
        {{4, 0, 2}, {"M1.ZVD", "M3.ZVD", "M5.ZVD"}},
        {{0, 1, 2, 3, 4}, {"M1.ZVD", "M2.ZVD", "M3.ZVD", "M4.ZVD", "M5.ZVD"}},
    };
    for (const Case& c : cases) {
        Select(c.rows);
        QTest::mouseClick(Button("playButton"), Qt::LeftButton);
        std::vector<Request> expected;
        for (const std::string& n : c.posted)
            expected.push_back(NameRequest(EV_PLAY, n));
        EXPECT_EQ(TakeRequests(), expected);
        // Entries stay, and stay selected.
        EXPECT_EQ(List()->count(), 5);
        EXPECT_EQ(List()->selectedItems().size(), static_cast<qsizetype>(c.rows.size()));
    }
}

TEST_F(MainWindowTest, DeleteRemovesEntriesAtOnceAndPostsTopDown) {
    for (int i = 1; i <= 5; ++i)
        MakeMessage("M" + std::to_string(i) + ".ZVD", 960 * i, LocalTime(2025, 1, i, 8, 0));
    Create();
    Select({3, 0, 2});
    QTest::mouseClick(Button("deleteButton"), Qt::LeftButton);
    // The rows 0, 2 and 3 as they were before the click. Removing row 0 moves the later ones up,
    // so names looked up by the old row numbers during the removal would be the wrong ones.
    EXPECT_EQ(TakeRequests(), (std::vector<Request>{NameRequest(EV_DELETE, "M1.ZVD"),
                                                    NameRequest(EV_DELETE, "M3.ZVD"),
                                                    NameRequest(EV_DELETE, "M4.ZVD")}));
    EXPECT_EQ(Names(), (std::vector<std::string>{"M2.ZVD", "M5.ZVD"}));
    // A list whose updates stayed switched off after the removal would no longer repaint, although
    // its contents were right.
    EXPECT_TRUE(List()->updatesEnabled());
    // The files are the engine's to delete.
    EXPECT_TRUE(fs::exists("M1.ZVD"));
    // Nothing selected: nothing happens.
    List()->clearSelection();
    QTest::mouseClick(Button("deleteButton"), Qt::LeftButton);
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_EQ(List()->count(), 2);
}

TEST_F(MainWindowTest, AbortSetsFlagDisablesItselfAndPosts) {
    ViewerQueue viewer;
    ASSERT_TRUE(viewer.Ok());
    Create();
    QTest::mouseClick(Button("abortButton"), Qt::LeftButton);
    // The request is signalled in two ways, by this flag and by an event in the channel. Both are
    // checked, since code that watches one of them would not notice the loss of the other.
    EXPECT_EQ(abortRequested.load(), 1u);
    EXPECT_EQ(Buttons(), (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(TakeRequests(), (std::vector<Request>{{EV_ABORT, ""}}));
    EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"Abort pressed\n"}));
    // Disabled until the engine reports BUSYMODE.
    QTest::mouseClick(Button("abortButton"), Qt::LeftButton);
    EXPECT_TRUE(TakeRequests().empty());
    // IDLEMODE must not bring the button back; BUSYMODE does. Both messages go through the event
    // queue, hence the Pump() before each check.
    WinPostMsg(IDLEMODE);
    Pump();
    EXPECT_FALSE(Button("abortButton")->isEnabled());
    WinPostMsg(BUSYMODE);
    Pump();
    EXPECT_TRUE(Button("abortButton")->isEnabled());
}

TEST_F(MainWindowTest, ReleasePostsAndLeavesTheButtons) {
    Create();
    QTest::mouseClick(Button("releaseButton"), Qt::LeftButton);
    EXPECT_EQ(TakeRequests(), (std::vector<Request>{{EV_RELEASECOM, ""}}));
    // Release does not change the buttons itself. They change when the engine answers with
    // RELEASEDMODE; see ButtonStatesFollowTheEngine.
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true, true}));
}

TEST_F(MainWindowTest, EnterPlaysTheSelection) {
    MakeMessage("M1.ZVD", 960, LocalTime(2025, 1, 1, 8, 0));
    MakeMessage("M2.ZVD", 960, LocalTime(2025, 1, 2, 8, 0));
    Create();
    Select({1});
    List()->setFocus();
    // The key goes to the list, which has the focus, and still has to reach the default button,
    // Play. The requests are gathered while events are served, so the test does not depend on the
    // post happening within keyClick().
    QTest::keyClick(List(), Qt::Key_Return);
    std::vector<Request> got;
    ASSERT_TRUE(WaitFor([&] {
        auto r = TakeRequests();
        got.insert(got.end(), r.begin(), r.end());
        return !got.empty();
    }));
    EXPECT_EQ(got, (std::vector<Request>{NameRequest(EV_PLAY, "M2.ZVD")}));
}

TEST_F(MainWindowTest, MnemonicsPressTheButtons) {
    MakeMessage("M1.ZVD", 960, LocalTime(2025, 1, 1, 8, 0));
    QDialog* w = Create();
    // Qt delivers shortcuts, and so the Alt mnemonics, to the active window. Without this the key
    // presses below would reach no button.
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    struct Case {
        Qt::Key key;
        Request request;
    };
    // The order matters, because the window is the same for all four. Delete comes last since it
    // takes the only entry out of the list, and Play needs that entry. Abort disables itself when
    // pressed, so it may occur once.
    const Case cases[] = {
        {Qt::Key_P, NameRequest(EV_PLAY, "M1.ZVD")},
        {Qt::Key_R, {EV_RELEASECOM, ""}},
        {Qt::Key_A, {EV_ABORT, ""}},
        {Qt::Key_D, NameRequest(EV_DELETE, "M1.ZVD")},
    };
    for (const Case& c : cases) {
        Select({0});
        QTest::keyClick(w, c.key, Qt::AltModifier);
        std::vector<Request> got;
        // Qt presses a button by its mnemonic with a short animation, and the click follows from a
        // timer. The events must therefore be served until the request turns up.
        ASSERT_TRUE(WaitFor([&] {
            auto r = TakeRequests();
            got.insert(got.end(), r.begin(), r.end());
            return !got.empty();
        })) << c.key;
        EXPECT_EQ(got, std::vector<Request>{c.request});
    }
}

TEST_F(MainWindowTest, EscapeAndCloseDoNotRemoveTheWindow) {
    ViewerQueue viewer;
    ASSERT_TRUE(viewer.Ok());
    QDialog* w = Create();
    // Escape makes a QDialog reject and hide itself by default. It is sent both to the list, from
    // which it travels up to the window, and to the window directly.
    QTest::keyClick(List(), Qt::Key_Escape);
    QTest::keyClick(w, Qt::Key_Escape);
    Pump();
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(TakeRequests().empty());

    // The close button: a quit request for the engine; the window stays.
    EXPECT_FALSE(w->close());
    Pump();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(hwndMain, w);
    EXPECT_EQ(TakeRequests(), (std::vector<Request>{{EV_CLOSE, ""}}));
    EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"Close pressed\n"}));
    // It keeps working after the close.
    WinPostText(SETSTATE, "still here");
    Pump();
    EXPECT_EQ(Label("stateLine")->text(), "still here");
}

TEST_F(MainWindowTest, ButtonStatesFollowTheEngine) {
    struct Case {
        std::vector<uint32_t> messages;
        std::vector<bool> abortReleasePlayDelete;
    };
    // IDLEMODE disables Abort and enables the other three. BUSYMODE enables Abort and disables
    // Release but leaves Play and Delete alone. RELEASEDMODE disables Release, Play and Delete and
    // leaves Abort alone. So RELEASEDMODE then BUSYMODE gives Abort only, and it takes an IDLEMODE
    // to bring Play and Delete back.
    const Case cases[] = {
        {{}, {true, true, true, true}},
        {{IDLEMODE}, {false, true, true, true}},
        {{BUSYMODE}, {true, false, true, true}},
        {{RELEASEDMODE}, {true, false, false, false}},
        {{IDLEMODE, RELEASEDMODE}, {false, false, false, false}},
        {{RELEASEDMODE, BUSYMODE}, {true, false, false, false}},
        {{RELEASEDMODE, IDLEMODE}, {false, true, true, true}},
        {{IDLEMODE, BUSYMODE, IDLEMODE}, {false, true, true, true}},
    };
    for (const Case& c : cases) {
        // A new window for each case, because the states depend on the messages before and would
        // otherwise carry over. The messages of a case are queued together and delivered by one
        // Pump(), so their order is tested too.
        Create();
        for (uint32_t m : c.messages)
            WinPostMsg(m);
        Pump();
        EXPECT_EQ(Buttons(), c.abortReleasePlayDelete) << "after " << c.messages.size();
        DestroyMainWindow();
    }
}

TEST_F(MainWindowTest, TextMessagesFromOtherThreads) {
    Create();
    struct Case {
        uint32_t msg;
        const char* text; // null: no text
        const char* label;
        const char* shown;
    };
    // The UTF-8 text is split into two literals because a hexadecimal escape takes as many digits
    // as follow: "\x9f" directly before "e" would be read as one escape, \x9fe. A null text and an
    // empty one both clear the label.
    const Case cases[] = {
        {SETSTATE, "Waiting for call", "stateLine", "Waiting for call"},
        {SETLASTEVENT, "Aborted", "lastEventLine", "Aborted"},
        {SETSTATE, "<b>not bold</b>", "stateLine", "<b>not bold</b>"},
        {SETLASTEVENT,
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         "lastEventLine",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},
        {SETSTATE, nullptr, "stateLine", ""},
        {SETLASTEVENT, "", "lastEventLine", ""},
    };
    for (const Case& c : cases) {
        // The text is a heap copy that is handed over with the message; nothing here frees it. The
        // posting thread is joined before Pump(), so the message is certainly queued when the main
        // thread, which alone touches the widgets, comes to deliver it.
        std::thread poster(
            [&] { WinPostMsg(c.msg, c.text != nullptr ? strdup(c.text) : nullptr); });
        poster.join();
        Pump();
        EXPECT_EQ(Label(c.label)->text(), QString::fromUtf8(c.shown));
    }
    // Many texts from several threads: the last one of the last thread wins
    // and none leaks (the sanitizer build checks).
    std::vector<std::thread> posters;
    // 2000 posts from four threads that overlap. "done" is posted after the last join, so it is
    // behind them all in the queue and must be the text that remains.
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([] {
            for (int i = 0; i < 500; ++i)
                WinPostText(SETSTATE, "busy");
        });
    for (auto& p : posters)
        p.join();
    WinPostText(SETSTATE, "done");
    Pump();
    EXPECT_EQ(Label("stateLine")->text(), "done");
}

TEST_F(MainWindowTest, UpdListRefillsAndThreadsUpOnlyWrites) {
    ViewerQueue viewer;
    ASSERT_TRUE(viewer.Ok());
    MakeMessage("M1.ZVD", 960, LocalTime(2025, 1, 1, 8, 0));
    MakeMessage("M2.ZVD", 960, LocalTime(2025, 1, 2, 8, 0));
    Create();
    // The selection is there to notice a refill: if THREADSUP rebuilt the list, the selected entry
    // would be lost and the count below would no longer be 1.
    Select({0});
    WinPostMsg(THREADSUP);
    Pump();
    EXPECT_EQ(Names(), (std::vector<std::string>{"M1.ZVD", "M2.ZVD"}));
    EXPECT_EQ(List()->selectedItems().size(), 1);
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true, true}));

    // Changes on the disk do not reach the list by themselves. UPDLIST reads the directory again,
    // which drops M1 and adds M3 in one step.
    fs::remove("M1.ZVD");
    MakeMessage("M3.ZVD", 960 * 2, LocalTime(2025, 1, 3, 8, 0));
    WinPostMsg(UPDLIST);
    Pump();
    EXPECT_EQ(Names(), (std::vector<std::string>{"M2.ZVD", "M3.ZVD"}));
    EXPECT_EQ(Texts()[1], "2025-01-03 08:00    2");
    EXPECT_TRUE(List()->updatesEnabled());
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"Got THREADSUP\n", "Got UPDLIST\n"}));
}

TEST_F(MainWindowTest, ThreadsDownEndsTheMessageLoop) {
    ViewerQueue viewer;
    ASSERT_TRUE(viewer.Ok());
    QDialog* w = Create();
    // As the control thread does: its very last act, from its own thread.
    std::thread control([] { WinPostMsg(THREADSDOWN); });
    // Joined before exec() starts, so the message is already waiting and the loop must end from a
    // message queued before it ran.
    control.join();
    QTimer guard;
    guard.setSingleShot(true);
    // If THREADSDOWN failed to end the loop, exec() would block for good. The guard ends it after
    // 5 seconds with 99, which the comparison with 0 reports as a failure.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(hwndMain, w); // the start-up destroys it after the loop
    EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"Got THREADSDOWN\n"}));
}

TEST_F(MainWindowTest, MessagesAfterOrDuringDestroyAreDroppedAndFreed) {
    Create();
    // No Pump() follows, so the 50 texts are still undelivered when the window is destroyed.
    for (int i = 0; i < 50; ++i)
        WinPostText(SETSTATE, "queued, never shown");
    DestroyMainWindow(); // discards the queued events with their texts
    EXPECT_EQ(hwndMain, nullptr);
    WinPostText(SETLASTEVENT, "after the window");
    WinPostMsg(THREADSDOWN);
    // With no window, the message number 1000 and its text must both be dropped. The same number
    // is posted again below with a window present, where it must be ignored without disturbing the
    // label update behind it.
    WinPostMsg(1000, strdup("not a private message"));
    Pump();
    // A window made again works as before.
    Create();
    WinPostMsg(1000, strdup("ignored"));
    WinPostText(SETLASTEVENT, "again");
    Pump();
    EXPECT_EQ(Label("lastEventLine")->text(), "again");
}

TEST_F(MainWindowTest, ManyFilesOddEntriesAndUnreadableFiles) {
    const int count = 3000;
    for (int i = 1; i <= count; ++i) {
        // Mixes the case of the names: multiples of 3 start with "m", multiples of 5 end in
        // ".zvd". That gives "m3.ZVD", "M5.zvd" and "m15.zvd", of which the first two are looked
        // up below.
        std::string name =
            (i % 3 == 0 ? "m" : "M") + std::to_string(i) + (i % 5 == 0 ? ".zvd" : ".ZVD");
        WriteBytes(name, static_cast<size_t>(i));
    }
    fs::create_directory("M1.ZVD.d");
    fs::rename("M1.ZVD.d", "M0.ZVD"); // a directory with a message file name
    fs::create_directory("M9999.ZVD");
    WriteBytes("M-locked.ZVD", 960 * 3);
    // Without read permission the file's date and size can still be had from the directory entry's
    // stat(), so it belongs in the list. It is the one entry beyond `count`; the two directories
    // and the .bak file do not count.
    chmod("M-locked.ZVD", 0);
    WriteBytes("M1.ZVD.bak", 10);
    Create();
    EXPECT_EQ(List()->count(), count + 1);
    std::set<std::string> names;
    for (const std::string& n : Names())
        names.insert(n);
    // The names are put into a set, so a file listed twice, or two entries carrying the same name,
    // would make it smaller than the list.
    EXPECT_EQ(names.size(), static_cast<size_t>(count + 1));
    EXPECT_TRUE(names.count("M-locked.ZVD"));
    EXPECT_TRUE(names.count("m3.ZVD"));
    EXPECT_TRUE(names.count("M5.zvd"));
    EXPECT_FALSE(names.count("M0.ZVD"));
    EXPECT_FALSE(names.count("M9999.ZVD"));
    // Sorted ascending by text.
    std::vector<std::string> texts = Texts();
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    // Refilling twice gives the same list; deleting a large selection
    // removes it all (fewer than the channel's 100 so nothing blocks).
    WinPostMsg(UPDLIST);
    Pump();
    EXPECT_EQ(Texts(), texts);
    List()->clearSelection();
    // Rows 0, 30, 60 up to 2670, spread over the 3001 entries. The click posts 90 requests from
    // this thread, and the same thread takes them out afterwards, so a channel that filled up
    // during the click would have nobody to empty it.
    for (int r = 0; r < 90; ++r)
        List()->item(r * 30)->setSelected(true);
    QTest::mouseClick(Button("deleteButton"), Qt::LeftButton);
    EXPECT_EQ(TakeRequests().size(), 90u);
    EXPECT_EQ(List()->count(), count + 1 - 90);
}

// ------------------------------------------------------------- dialogs

// Replaces the text of an entry field as typing would (limits apply).
void Type(QLineEdit* edit, const QString& text) {
    // The old text is selected and deleted first, so that an empty `text` leaves an empty field;
    // keyClicks() alone would send no key and change nothing.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// Types into a spin button as the user would: clear it, then the digits.
void TypeSpin(QSpinBox* spin, const char* text) {
    // The digits pass through the spin box's own checks one by one. With a maximum of 99, typing
    // "150" stops at 15 because the 0 would make the value too large.
    spin->setFocus();
    spin->selectAll();
    QTest::keyClick(spin, Qt::Key_Backspace);
    QTest::keyClicks(spin, QString::fromLatin1(text));
}

class DialogTest : public MainWindowTest {
  protected:
    void SetUp() override {
        // The base class goes first, then the settings are reset before they are loaded, so that
        // nothing from an earlier test shows through the defaults. The window is made last, when
        // settings and modem identification are in place.
        MainWindowTest::SetUp();
        SetMessageCatalogForTests(KESTO_TEST_MSG);
        ResetSettingsForTests();
        LoadSettings(); // no profile: the defaults
        {
            std::lock_guard<std::mutex> lock(modemIdLock);
            pszModemId.clear();
        }
        Create();
    }
    void TearDown() override {
        // The settings are globals too, so they are reset here for the tests that do not use this
        // fixture and would not do it themselves.
        ResetSettingsForTests();
        MainWindowTest::TearDown();
    }

    // Reads the file anew on each call, so two results can be compared as before and after. Keys
    // carry their section, as in "KESTO/Com". Looking up an absent key with [] gives an empty
    // string, which then fails the comparison.
    static std::map<std::string, std::string> Profile() {
        std::map<std::string, std::string> keys;
        QSettings ini(QString::fromLatin1(PROFILE_NAME), QSettings::IniFormat);
        for (const QString& k : ini.allKeys())
            keys[k.toStdString()] = ini.value(k).toString().toStdString();
        return keys;
    }

    static void SetValues(const std::string& com, uint32_t baud, uint32_t rings) {
        // The three values change together under the lock, and Values() copies them out under the
        // same lock, so a reader holding it does not see a mixture of old and new ones.
        std::lock_guard<std::mutex> lock(settingsLock);
        Com = com;
        Baud = baud;
        Rings = rings;
    }
    static std::tuple<std::string, uint32_t, uint32_t> Values() {
        std::lock_guard<std::mutex> lock(settingsLock);
        return {Com, Baud, Rings};
    }
};

template <class T> T* Child(QDialog* d, const char* name) {
    // Matches type and object name together. A miss is recorded with the name of the widget, and
    // null is returned.
    T* w = d->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

TEST_F(DialogTest, SettingsOpensWithCurrentValuesFromTheMenu) {
    SetValues("ttyUSB0", 57600, 4);
    auto* action = hwndMain->findChild<QAction*>("actionSettings");
    ASSERT_NE(action, nullptr);
    // RunModal() is given a function that opens the dialog and blocks until it closes, and one
    // that acts on the dialog meanwhile. trigger() has no result to pass on, so the opening
    // function returns 0 itself.
    int result = RunModal(
        [&] {
            action->trigger();
            return 0;
        },
        [](QDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Settings");
            EXPECT_EQ(d->parentWidget(), hwndMain);
            EXPECT_TRUE(d->isModal());
            auto* com = Child<QComboBox>(d, "comCombo");
            auto* baud = Child<QComboBox>(d, "baudCombo");
            auto* rings = Child<QSpinBox>(d, "ringsSpin");
            // This device is not among the four entries of the box, and the later check shows that
            // it is not added to them. It can be shown because the box is editable.
            EXPECT_EQ(com->currentText(), "ttyUSB0");
            EXPECT_EQ(baud->currentText(), "57600");
            EXPECT_EQ(rings->value(), 4);
            EXPECT_EQ(rings->minimum(), 1);
            EXPECT_EQ(rings->maximum(), 99);
            EXPECT_TRUE(com->isEditable());
            EXPECT_TRUE(baud->isEditable());
            EXPECT_EQ(com->lineEdit()->maxLength(), 12);
            EXPECT_EQ(baud->lineEdit()->maxLength(), 8);
            QStringList comItems, baudItems;
            for (int i = 0; i < com->count(); ++i)
                comItems << com->itemText(i);
            for (int i = 0; i < baud->count(); ++i)
                baudItems << baud->itemText(i);
            EXPECT_EQ(comItems, QStringList({"COM1", "COM2", "COM3", "COM4"}));
            EXPECT_EQ(baudItems, QStringList({"9600", "19200", "38400", "57600", "76800"}));
            // Labels, mnemonics and their buddies; the buttons.
            EXPECT_EQ(Child<QLabel>(d, "ringsLabel")->text(), "&Rings");
            EXPECT_EQ(Child<QLabel>(d, "ringsLabel")->buddy(), rings);
            EXPECT_EQ(Child<QLabel>(d, "baudLabel")->text(), "&Baud rate");
            EXPECT_EQ(Child<QLabel>(d, "baudLabel")->buddy(), baud);
            EXPECT_EQ(Child<QLabel>(d, "comLabel")->text(), "&Com device");
            EXPECT_EQ(Child<QLabel>(d, "comLabel")->buddy(), com);
            EXPECT_EQ(Child<QPushButton>(d, "okButton")->text(), "OK");
            EXPECT_TRUE(Child<QPushButton>(d, "okButton")->isDefault());
            EXPECT_EQ(Child<QPushButton>(d, "saveButton")->text(), "&Save");
            EXPECT_EQ(Child<QPushButton>(d, "cancelButton")->text(), "Cancel");
            EXPECT_EQ(d->size(), QSize(568, 168));
            // The dialog has to be closed from within the callback; until then the call that
            // opened it does not return.
            d->done(0);
        });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Values(), std::make_tuple(std::string("ttyUSB0"), 57600u, 4u));
}

TEST_F(DialogTest, SettingsOkStoresTheFieldsAsTyped) {
    struct Case {
        const char* typedCom;
        const char* typedBaud;
        const char* typedRings; // null: leave the spin button alone
        std::string com;
        uint32_t baud;
        uint32_t rings;
    };
    // The entry field and the storing each have a limit. Of 16 letters typed as a device, 12 stay
    // in the field and 9 are stored. The speed field holds 8 characters, so "1234567890" becomes
    // 12345678. A speed ends at its first non-digit: "12ab" is 12 and "fast" is 0. Ring counts
    // outside 1 to 99 cannot be stored: "150" ends as 15, and "0" leaves the 2 from before.
    const Case cases[] = {
        {"COM2", "19200", "3", "COM2", 19200, 3},
        {"ttyUSB0", "115200", "12", "ttyUSB0", 115200, 12},
        {"ABCDEFGHIJ", "300", nullptr, "ABCDEFGHI", 300, 2},       // 10 characters: first 9
        {"ABCDEFGHIJKLMNOP", "12ab", nullptr, "ABCDEFGHI", 12, 2}, // entry stops at 12
        {"", "", nullptr, "", 0, 2}, // empty device kept; no digits: 0
        {"/dev/pts/7", "fast", nullptr, "/dev/pts/", 0, 2},
        {"COM1", "1234567890", nullptr, "COM1", 12345678, 2}, // entry stops at 8
        {"COM1", "  4800", nullptr, "COM1", 4800, 2},
        {"COM1", "9600", "150", "COM1", 9600, 15}, // a third digit cannot be typed
        {"COM1", "9600", "0", "COM1", 9600, 2},    // 0 is not taken over
        {"COM1", "9600", "99", "COM1", 9600, 99},
    };
    for (const Case& c : cases) {
        // Sets known values before each case. The ring count 2 is the one to be found again where
        // the spin button is left alone or the typed number is not taken over.
        SetValues("COM1", 38400, 2);
        int result = RunModal(
            [] { return RunSettingsDialog(hwndMain); },
            [&](QDialog* d) {
                Type(Child<QComboBox>(d, "comCombo")->lineEdit(), QString::fromUtf8(c.typedCom));
                Type(Child<QComboBox>(d, "baudCombo")->lineEdit(), QString::fromUtf8(c.typedBaud));
                if (c.typedRings != nullptr)
                    TypeSpin(Child<QSpinBox>(d, "ringsSpin"), c.typedRings);
                QTest::mouseClick(Child<QPushButton>(d, "okButton"), Qt::LeftButton);
            });
        EXPECT_EQ(result, 1) << c.typedCom;
        EXPECT_EQ(Values(), std::make_tuple(c.com, c.baud, c.rings))
            << c.typedCom << " / " << c.typedBaud;
    }
    EXPECT_FALSE(fs::exists(PROFILE_NAME)) << "OK must not write the profile";
}

TEST_F(DialogTest, SettingsChoosesTheModemFamily) {
    {
        std::lock_guard<std::mutex> lock(settingsLock);
        Modem = ModemFamily::V253;
    }
    int result =
        RunModal([] { return RunSettingsDialog(hwndMain); },
                 [](QDialog* d) {
                     auto* modem = Child<QComboBox>(d, "modemCombo");
                     // Unlike the device and speed boxes, this one offers a fixed choice, so
                     // nothing outside the three families can be entered.
                     EXPECT_FALSE(modem->isEditable());
                     EXPECT_EQ(modem->currentText(), "V.253");
                     EXPECT_EQ(Child<QLabel>(d, "modemLabel")->buddy(), modem);
                     QStringList items;
                     for (int i = 0; i < modem->count(); ++i)
                         items << modem->itemText(i);
                     EXPECT_EQ(items, QStringList({"ZyXEL", "V.253", "Auto"}));
                     // Index 2 is "Auto" in the list checked just above. Save must both change the
                     // running setting and write the family by its name, and the two checks below
                     // look at one each.
                     modem->setCurrentIndex(2);
                     QTest::mouseClick(Child<QPushButton>(d, "saveButton"), Qt::LeftButton);
                 });
    EXPECT_EQ(result, 1);
    {
        std::lock_guard<std::mutex> lock(settingsLock);
        EXPECT_EQ(Modem, ModemFamily::Auto);
    }
    EXPECT_EQ(Profile()["KESTO/Modem"], "Auto");
}

TEST_F(DialogTest, OkKeepsTheProfileSaveWritesItCancelChangesNothing) {
    // A profile as a previous Save and normal end left it.
    SetValues("COM3", 19200, 5);
    LastFileID = 41;
    SaveSettings();
    SaveState();
    const auto before = Profile();
    ASSERT_EQ(before.size(), 7u); // with Modem=Auto: the profile is new

    // OK: the running program changes, the profile does not; a normal end
    // then changes only LastFileID.
    int result = RunModal([] { return RunSettingsDialog(hwndMain); },
                          [](QDialog* d) {
                              Type(Child<QComboBox>(d, "comCombo")->lineEdit(), "COM4");
                              // The fifth entry of the speed list, 76800, chosen from the list
                              // rather than typed.
                              Child<QComboBox>(d, "baudCombo")->setCurrentIndex(4);
                              TypeSpin(Child<QSpinBox>(d, "ringsSpin"), "7");
                              QTest::mouseClick(Child<QPushButton>(d, "okButton"), Qt::LeftButton);
                          });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Values(), std::make_tuple(std::string("COM4"), 76800u, 7u));
    EXPECT_EQ(Profile(), before);
    LastFileID = 42;
    SaveState();
    auto after = Profile();
    EXPECT_EQ(after["KESTO/LastFileID"], "42");
    // Puts the one value that is expected to differ back to its old state, so that a single
    // comparison covers the rest of the profile, including keys that might have been added or
    // lost.
    after["KESTO/LastFileID"] = before.at("KESTO/LastFileID");
    EXPECT_EQ(after, before);

    // Cancel, Escape and Close after editing: nothing changes.
    const std::function<void(QDialog*)> leaves[] = {
        [](QDialog* d) {
            QTest::mouseClick(Child<QPushButton>(d, "cancelButton"), Qt::LeftButton);
        },
        [](QDialog* d) {
            // A real key press goes to the widget with the focus, so Escape is sent there and must
            // find its way to the dialog from inside an entry field.
            QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Escape);
        },
        [](QDialog* d) { d->close(); },
    };
    for (const auto& leave : leaves) {
        result = RunModal([] { return RunSettingsDialog(hwndMain); },
                          [&](QDialog* d) {
                              // The three fields are edited before leaving, with values that
                              // differ from the current ones, so that a stored field would show in
                              // Values().
                              Type(Child<QComboBox>(d, "comCombo")->lineEdit(), "COM1");
                              Type(Child<QComboBox>(d, "baudCombo")->lineEdit(), "1200");
                              TypeSpin(Child<QSpinBox>(d, "ringsSpin"), "9");
                              leave(d);
                          });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Values(), std::make_tuple(std::string("COM4"), 76800u, 7u));
    }
    after = Profile();
    after["KESTO/LastFileID"] = before.at("KESTO/LastFileID");
    EXPECT_EQ(after, before);

    // Save: all five keys at once, with the debug flag as it is now.
    DebugMode = 0;
    result =
        RunModal([] { return RunSettingsDialog(hwndMain); },
                 [](QDialog* d) {
                     Type(Child<QComboBox>(d, "comCombo")->lineEdit(), "ttyACM0");
                     Type(Child<QComboBox>(d, "baudCombo")->lineEdit(), "230400");
                     TypeSpin(Child<QSpinBox>(d, "ringsSpin"), "3");
                     QTest::keyClick(d, Qt::Key_S, Qt::AltModifier); // the mnemonic
                     // The mnemonic may press the button with a delay, in which case the dialog is
                     // still open and a click saves it at once. Either way the dialog closes by
                     // way of Save.
                     if (d->isVisible())
                         QTest::mouseClick(Child<QPushButton>(d, "saveButton"), Qt::LeftButton);
                 });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Values(), std::make_tuple(std::string("ttyACM0"), 230400u, 3u));
    after = Profile();
    EXPECT_EQ(after["KESTO/Com"], "ttyACM0");
    EXPECT_EQ(after["KESTO/Baud"], "230400");
    EXPECT_EQ(after["KESTO/Rings"], "3");
    EXPECT_EQ(after["KESTO/Debug"], "N");
    // The dialog has no fields for these two, and saving must leave them as they were: LastFileID
    // is still the 42 that SaveState() wrote above.
    EXPECT_EQ(after["KESTO/Warnings"], before.at("KESTO/Warnings"));
    EXPECT_EQ(after["KESTO/LastFileID"], "42");
}

TEST_F(DialogTest, SaveWithAnUnwritableProfileReportsAndKeepsTheValues) {
    // A directory with the profile's name makes the write fail whatever the user's rights are;
    // taking away file permissions would not stop root.
    fs::create_directory(PROFILE_NAME); // neither readable nor writable as a profile
    int result =
        RunModal([] { return RunSettingsDialog(hwndMain); },
                 [](QDialog* d) {
                     Type(Child<QComboBox>(d, "comCombo")->lineEdit(), "COM2");
                     QTest::mouseClick(Child<QPushButton>(d, "saveButton"), Qt::LeftButton);
                 });
    // The failed write does not count as a cancel: the dialog still returns 1, and the new device
    // is in use by the running program. The failure is reported through message 26 in kesto.log.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::get<0>(Values()), "COM2");
    std::ifstream log("kesto.log", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::string message26 = GetMessageText(26, {});
    // Searching for an empty string succeeds in every text, so without this check a missing
    // message 26 would let the test pass.
    ASSERT_FALSE(message26.empty());
    EXPECT_NE(text.find(message26), std::string::npos) << text;
}

// Save from the dialog changes only the values it writes in a hand-written
// profile: every other byte stays.
TEST_F(DialogTest, SaveKeepsAHandWrittenProfile) {
    for (const KeptProfile& c : kKeptProfiles) {
        SCOPED_TRACE(c.name);
        // A null `before` stands for no profile at all, so the file of the previous round has to
        // go first. Resetting and loading again then makes the settings match the new file before
        // the dialog opens.
        fs::remove(PROFILE_NAME);
        if (c.before != nullptr) std::ofstream(PROFILE_NAME, std::ios::binary) << c.before;
        ResetSettingsForTests();
        LoadSettings();
        int result =
            RunModal([] { return RunSettingsDialog(hwndMain); },
                     [](QDialog* d) {
                         Type(Child<QComboBox>(d, "comCombo")->lineEdit(), "ttyS1");
                         Type(Child<QComboBox>(d, "baudCombo")->lineEdit(), "19200");
                         TypeSpin(Child<QSpinBox>(d, "ringsSpin"), "3");
                         QTest::mouseClick(Child<QPushButton>(d, "saveButton"), Qt::LeftButton);
                     });
        EXPECT_EQ(result, 1);
        // Written and read in binary mode and compared as a whole, so that line ends, spacing,
        // comments and the order of keys count as well.
        std::ifstream in(PROFILE_NAME, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, c.afterSave);
    }
    // Nothing was reported to the log in the rounds above, neither on loading nor on saving.
    EXPECT_FALSE(fs::exists("kesto.log"));
}

TEST_F(DialogTest, SettingsCopiesUnderTheSettingsLock) {
    // While the control thread holds settingsLock it must see the old values,
    // however long it holds it; OK waits for it.
    SetValues("COM1", 38400, 1);
    std::string seen;
    int result = RunModal([] { return RunSettingsDialog(hwndMain); },
                          [&](QDialog* d) {
                              Type(Child<QComboBox>(d, "comCombo")->lineEdit(), "COM2");
                              std::atomic<bool> locked{false};
                              // The thread takes the lock, waits 200 ms and copies Com while still
                              // holding it. A dialog that stored its values without the lock would
                              // have put "COM2" there in that time, and `seen` would show it.
                              std::thread control([&] {
                                  std::lock_guard<std::mutex> lock(settingsLock);
                                  locked = true;
                                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                  seen = Com;
                              });
                              // The click must come after the thread has the lock. Clicking
                              // earlier could store "COM2" first, and the thread would then
                              // rightly see the new value.
                              while (!locked)
                                  std::this_thread::yield();
                              QTest::mouseClick(Child<QPushButton>(d, "okButton"), Qt::LeftButton);
                              // `seen` is written by the thread, so it may be read only after this
                              // join. The click itself has returned by now, since the thread
                              // released the lock without needing this one.
                              control.join();
                          });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(seen, "COM1");
    EXPECT_EQ(std::get<0>(Values()), "COM2");
}

TEST(SettingsValues, Conversions) {
    // At most nine characters count, so the ten digits "1234567890" give 123456789. Leading spaces
    // and a sign are accepted; "-1" wraps around to the largest 32-bit value. Text that does not
    // start with a number gives 0.
    const std::pair<const char*, uint32_t> speeds[] = {
        {"38400", 38400},
        {"", 0},
        {"abc", 0},
        {"12ab", 12},
        {" 7", 7},
        {"+5", 5},
        {"123456789", 123456789},
        {"1234567890", 123456789},
        {"-1", 0xFFFFFFFFu},
    };
    for (const auto& [text, value] : speeds)
        EXPECT_EQ(SettingsSpeedValue(QString::fromLatin1(text)), value) << text;
    // Device names are cut after nine characters without further checks, and an empty one stays
    // empty.
    const std::pair<const char*, const char*> devices[] = {
        {"COM1", "COM1"},
        {"", ""},
        {"123456789", "123456789"},
        {"1234567890AB", "123456789"},
    };
    for (const auto& [text, value] : devices)
        EXPECT_EQ(SettingsDeviceText(QString::fromLatin1(text)), value) << text;
}

TEST_F(DialogTest, AboutShowsVersionAndModemIdentification) {
    struct Case {
        const char* modemId;
    };
    // The identification is set before the dialog is opened, once empty and once filled. The empty
    // one must give an empty label and not a placeholder text.
    for (const char* id : {"", "U1496E V 6.15"}) {
        {
            std::lock_guard<std::mutex> lock(modemIdLock);
            pszModemId = id;
        }
        auto* action = hwndMain->findChild<QAction*>("actionProductInformation");
        ASSERT_NE(action, nullptr);
        RunModal(
            [&] {
                action->trigger();
                return 0;
            },
            [&](QDialog* d) {
                EXPECT_EQ(d->windowTitle(), "Kesto Product Information");
                EXPECT_EQ(d->parentWidget(), hwndMain);
                EXPECT_TRUE(d->isModal());
                EXPECT_EQ(Child<QLabel>(d, "titleText")->text(), "Kesto");
                EXPECT_EQ(Child<QLabel>(d, "versionText")->text(), "v0.5c (29 May 1993)");
                EXPECT_EQ(Child<QLabel>(d, "modemIdText")->text(), id);
                EXPECT_FALSE(Child<QLabel>(d, "iconLabel")->pixmap().isNull());
                EXPECT_EQ(Child<QPushButton>(d, "okButton")->text(), "Ok");
                EXPECT_TRUE(Child<QPushButton>(d, "okButton")->isDefault());
                EXPECT_EQ(d->size(), QSize(436, 212));
                d->done(0);
            });
    }
}

TEST_F(DialogTest, AboutClosesByOkEnterEscapeAndClose) {
    struct Case {
        const char* how;
        std::function<void(QDialog*)> act;
        int result;
    };
    // Ok and Enter return 50, since Enter presses the default button, which is Ok. Escape and
    // closing the window take the dialog's reject path and return 0, so a caller can tell the two
    // ways apart.
    const Case cases[] = {
        {"Ok button",
         [](QDialog* d) { QTest::mouseClick(Child<QPushButton>(d, "okButton"), Qt::LeftButton); },
         50},
        {"Enter", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, 50},
        {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, 0},
        {"Close", [](QDialog* d) { d->close(); }, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunModal([] { return RunAboutDialog(hwndMain); }, c.act), c.result) << c.how;
    EXPECT_TRUE(hwndMain->isVisible());
    EXPECT_TRUE(TakeRequests().empty()) << "closing a dialog is no request to the engine";
}

} // namespace
