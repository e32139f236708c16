// The engine test harness; see harness.h.
#include "harness.h"

#include <QApplication>
#include <QDialog>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "core/diag.h"
#include "core/settings.h"
#include "core/winmsg.h"
#include "engine/control.h"
#include "modem/event.h"
#include "modem/modem_state.h"
#include "platform/ptime.h"
#include "ui/mainwindow.h"

// Builds a temporary directory with its settings, a simulated modem and the main window, runs the
// control thread against them and takes everything down again. Messages bound for the window pass
// through Record, which keeps a copy in posted_ and hands the original on; Down, WaitMessage and
// Messages read that list under lock_. The poster is a plain function pointer, so current_ leads
// Record to its object and one Harness can be active at a time.
Harness* Harness::current_ = nullptr;

// Takes ownership of `text`, which is released with free here unless the window's poster takes it
// over.
void Harness::Record(uint32_t msg, char* text) {
    Harness* h = current_;
    if (h == nullptr) {
        std::free(text);
        return;
    }
    {
        std::lock_guard lock(h->lock_);
        // Copied before the text is handed on, since ownership goes with it; a null text is kept
        // as an empty string.
        h->posted_.push_back({msg, text ? text : "", std::chrono::steady_clock::now()});
    }
    if (h->windowPoster_)
        h->windowPoster_(msg, text);
    else
        std::free(text);
}

Harness::Harness(const HarnessOptions& opt) {
    char tmpl[] = "/tmp/kesto-engine-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    char cwd[4096];
    oldDir_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (chdir(dir_.c_str()) != 0) std::abort();
    SetMessageCatalogForTests(KESTO_TEST_MSG);
    // 2 %: 60 s take 1.2 s; the settling after ATZ and ATE0 keeps 100 ms, so
    // that a late echo is still discarded as on a real modem.
    SetDesignTimeScaleForTests(2000, 100);
    // Names of our own, so that tests running side by side keep off each other.
    comMutexName = "\\SEM32\\KESTO\\COM-test-" + std::to_string(getpid());
    comLockDirs = {dir_};
    abortRequested = 0;
    {
        std::lock_guard lock(modemIdLock);
        pszModemId.clear();
    }
    EventChannelResetForTests();

    SimOptions so;
    so.speed = opt.simSpeed;
    so.identification = opt.simId;
    transcript_ = dir_ + "/modem.chk";
    so.compare = transcript_;
    if (opt.timedTranscript) so.transcript = dir_ + "/modem.log";
    so.playOut = dir_ + "/played.raw";
    so.link = dir_ + "/modem";
    sim_ = std::make_unique<SimModem>(so);
    std::string why;
    if (sim_->Open(&why) != 0) ADD_FAILURE() << "simulator: " << why;
    sim_->Start();

    std::string com = opt.deviceMissing ? dir_ + "/no-such-modem" : so.link;
    // The relative name needs the chdir above, and the file must be there before LoadSettings.
    // opt.ini comes last so that its lines fall into the [KESTO] section.
    WriteFile("KESTO.INI", "[KESTO]\nCom=" + com + "\nBaud=38400\nRings=1\n" + opt.ini);
    if (!opt.ringCmd.empty()) WriteFile("RING.CMD", opt.ringCmd);
    ResetSettingsForTests();
    LoadSettings();

    // Set before Record is installed, which would otherwise drop messages. The window's poster is
    // fetched before Record replaces it, or Record would forward to itself.
    current_ = this;
    CreateMainWindow();
    windowPoster_ = GetWindowPoster();
    SetWindowPoster(&Harness::Record);
}

void Harness::Start() {
    control_ = std::thread(ControlThread);
}

bool Harness::Down() {
    std::lock_guard lock(lock_);
    for (const Posted& p : posted_)
        if (p.msg == THREADSDOWN) return true;
    return false;
}

bool Harness::Close(int ms) {
    if (!control_.joinable()) return true;
    if (!Down() && hwndMain != nullptr) hwndMain->close();
    // The join waits for THREADSDOWN, so a hung thread costs `ms` here instead of blocking the
    // test.
    bool down = WaitUntil([this] { return Down(); }, ms);
    if (down) control_.join();
    return down;
}

Harness::~Harness() {
    if (control_.joinable()) {
        if (!Close()) {
            ADD_FAILURE() << "the control thread did not end";
            control_.detach(); // cannot join a hung engine; the test has failed
        }
    }
    SetWindowPoster(windowPoster_);
    DestroyMainWindow();
    current_ = nullptr;
    sim_->Stop();
    sim_.reset();
    EventChannelResetForTests();
    // In the constructor's unit, where 2000 is 2 %, 100000 is 100 %: full-length waits again.
    SetDesignTimeScaleForTests(100000);
    if (chdir(oldDir_.c_str()) != 0) std::abort();
    std::string rm = "rm -rf '" + dir_ + "'";
    if (std::getenv("KESTO_KEEP_TEST_DIRS") == nullptr && std::system(rm.c_str()) != 0) {
    }
}

bool Harness::WaitUntil(const std::function<bool()>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// With an earlier Mark() as `from`, older messages are passed over: after five messages Mark gives
// 5, and the search starts at the sixth. Entries are only appended, so a returned index stays
// valid.
int Harness::WaitMessage(uint32_t msg, const char* text, size_t from, int ms) {
    int found = -1;
    WaitUntil(
        [&] {
            std::lock_guard lock(lock_);
            for (size_t i = from; i < posted_.size(); ++i) {
                if (posted_[i].msg == msg && (text == nullptr || posted_[i].text == text)) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

size_t Harness::Mark() {
    std::lock_guard lock(lock_);
    return posted_.size();
}

std::vector<Posted> Harness::Messages() {
    std::lock_guard lock(lock_);
    return posted_;
}

std::string Harness::Transcript() {
    return ReadFile(transcript_);
}
std::string Harness::Log() {
    return ReadFile(dir_ + "/kesto.log");
}
