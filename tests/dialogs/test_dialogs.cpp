// The Settings and About dialogs together with the running engine and
// simulated modems: a device chosen with OK takes effect only when the port is
// next opened, and the About box shows the identification of the modem that
// answered last, or an empty line while none has.
//
// The engine runs in this process (tests/harness) with scaled design waits;
// the dialogs run modally on this thread, driven by a timer as a user would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "tests/support/modal.h"
#include "core/settings.h"
#include "core/winmsg.h"
#include "engine/control.h"
#include "harness.h"
#include "ui/mainwindow.h"

namespace {

template <class T> T* Child(QWidget* parent, const char* name) {
    T* w = parent->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Opens the About box from the File menu and returns its version and modem
// identification lines; Escape closes it.
std::pair<std::string, std::string> AboutLines() {
    std::pair<std::string, std::string> lines;
    auto* action = hwndMain->findChild<QAction*>("actionProductInformation");
    EXPECT_NE(action, nullptr);
    if (action == nullptr) return lines;
    RunModal(
        [&] {
            action->trigger();
            return 0;
        },
        [&](QDialog* d) {
            lines.first = Child<QLabel>(d, "versionText")->text().toStdString();
            lines.second = Child<QLabel>(d, "modemIdText")->text().toStdString();
            QTest::keyClick(d, Qt::Key_Escape);
        });
    return lines;
}

// The window's THREADSDOWN ends the application's event loop, and Qt then
// ends every nested loop, modal dialogs included, at once until the
// application's exec() runs again: a short exec() puts that right.
void ResumeEventLoops() {
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

std::string CurrentCom() {
    std::lock_guard lock(settingsLock);
    return Com;
}

// A device chosen with OK: the engine goes on with the old one until it next
// opens the port, which after a Release is the new one.
TEST(DialogsWithModem, NewDeviceTakesEffectWhenThePortIsNextOpened) {
    ResumeEventLoops();
    HarnessOptions opt;
    opt.simId = "KESTO-SIM 2864";
    Harness h(opt);
    {
        std::lock_guard lock(settingsLock);
        Com = "./modem"; // the harness's link, short enough for the entry field
    }
    SimOptions so;
    so.speed = 10;
    so.identification = "SECOND-SIM 1496";
    so.link = h.Dir() + "/modem2";
    SimModem second(so);
    std::string why;
    ASSERT_EQ(second.Open(&why), 0) << why;
    second.Start();
    const std::string profile = ReadFile(h.Dir() + "/KESTO.INI");

    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Waiting for call"), 0);
    EXPECT_EQ(AboutLines(),
              std::make_pair(std::string("v0.5c (29 May 1993)"), std::string("KESTO-SIM 2864")));

    auto* settings = hwndMain->findChild<QAction*>("actionSettings");
    ASSERT_NE(settings, nullptr);
    RunModal(
        [&] {
            settings->trigger();
            return 0;
        },
        [&](QDialog* d) {
            QLineEdit* edit = Child<QComboBox>(d, "comCombo")->lineEdit();
            EXPECT_EQ(edit->text(), "./modem");
            edit->selectAll();
            QTest::keyClick(edit, Qt::Key_Backspace);
            QTest::keyClicks(edit, "./modem2");
            QTest::mouseClick(Child<QPushButton>(d, "okButton"), Qt::LeftButton);
        });
    EXPECT_EQ(CurrentCom(), "./modem2");

    // The engine stays with the first modem while it has its port open.
    h.WaitUntil([] { return false; }, 500);
    EXPECT_NE(h.Sim().Do("status").find("host=open"), std::string::npos);
    EXPECT_EQ(second.Stats().hostOpens, 0u);
    EXPECT_EQ(second.Do("status").find("host=open"), std::string::npos);

    // Release: the port is given up and then opened anew, with the new device.
    size_t mark = h.Mark();
    QTest::mouseClick(Child<QPushButton>(hwndMain, "releaseButton"), Qt::LeftButton);
    int released = h.WaitMessage(SETSTATE, "COM port released", mark);
    ASSERT_GE(released, 0);
    int waiting = h.WaitMessage(SETSTATE, "Waiting for call", static_cast<size_t>(released));
    ASSERT_GE(waiting, 0);
    EXPECT_EQ(second.Do("await ATS0"), "ok");
    EXPECT_NE(second.Do("status").find("host=open"), std::string::npos);
    EXPECT_EQ(h.Sim().Do("await close"), "ok");
    EXPECT_EQ(h.Sim().Stats().hostOpens, 1u);
    EXPECT_EQ(AboutLines(),
              std::make_pair(std::string("v0.5c (29 May 1993)"), std::string("SECOND-SIM 1496")));

    // OK changed the running program only.
    ASSERT_TRUE(h.Close());
    EXPECT_EQ(second.Do("await close"), "ok");
    EXPECT_EQ(ReadFile(h.Dir() + "/KESTO.INI"), profile);
    EXPECT_EQ(h.Log(), "");
}

// Before any modem has answered ATI the About box shows an empty line.
TEST(DialogsWithModem, AboutShowsAnEmptyLineBeforeTheModemAnswered) {
    ResumeEventLoops();
    HarnessOptions opt;
    opt.deviceMissing = true;
    Harness h(opt);
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Can not open COM"), 0);
    EXPECT_EQ(AboutLines(), std::make_pair(std::string("v0.5c (29 May 1993)"), std::string()));
}

// Empty while the device is missing; once the modem has answered, its
// identification stays, also while the port is lent out.
TEST(DialogsWithModem, AboutKeepsTheLastIdentification) {
    ResumeEventLoops();
    Harness h;
    ASSERT_EQ(h.Sim().Do("unplug"), "ok");
    h.Start();
    ASSERT_GE(h.WaitMessage(SETSTATE, "Can not open COM"), 0);
    EXPECT_EQ(AboutLines().second, "");
    ASSERT_EQ(h.Sim().Do("replug").rfind("ok /dev/", 0), 0u);
    int waiting = h.WaitMessage(SETSTATE, "Waiting for call");
    ASSERT_GE(waiting, 0);
    EXPECT_EQ(AboutLines().second, "KESTO-SIM 2864");
    size_t mark = h.Mark();
    QTest::mouseClick(Child<QPushButton>(hwndMain, "releaseButton"), Qt::LeftButton);
    ASSERT_GE(h.WaitMessage(SETSTATE, "COM port released", mark), 0);
    EXPECT_EQ(AboutLines().second, "KESTO-SIM 2864");
}

} // namespace
