// bench_ui_list: how long the main window takes to refill its message list
// (UPDLIST) from a working directory of 10 000 message files, drawing
// included, beside the time `ls -l` takes on the same directory.
//
// Target: under 150 ms per refill. Prints the median and best of 15 refills,
// the ratio to the target and the ratio to `ls -l`. Runs on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise. Exit code 1 if the list does
// not show every file (the figures would mean nothing).
#include <QApplication>
#include <QDialog>
#include <QListWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/winmsg.h"
#include "ui/mainwindow.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES = 10000;
constexpr int RUNS = 15;
constexpr double TARGET_MS = 150.0;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Message files of assorted sizes (sparse, so making them is quick) and write
// times spread over a year.
bool MakeFiles(const fs::path& dir) {
    const time_t base = time(nullptr) - 365L * 24 * 3600;
    for (int i = 1; i <= FILES; ++i) {
        std::string name = (dir / ("M" + std::to_string(i) + ".ZVD")).string();
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        off_t size = static_cast<off_t>((static_cast<long>(i) * 7919) % 600000);
        bool ok = ftruncate(fd, size) == 0;
        struct timespec times[2] = {{base + i * 3157L, 0}, {base + i * 3157L, 0}};
        ok = futimens(fd, times) == 0 && ok;
        close(fd);
        if (!ok) return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    char tmpl[] = "/tmp/kesto-bench-ui-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    const fs::path dir = tmpl;
    const fs::path old = fs::current_path();
    if (!MakeFiles(dir)) {
        std::fprintf(stderr, "cannot create the message files in %s\n", tmpl);
        fs::remove_all(dir);
        return 2;
    }
    fs::current_path(dir);

    QDialog* window = CreateMainWindow();
    auto* list = window->findChild<QListWidget*>("messageList");
    QCoreApplication::processEvents();

    std::vector<double> refill;
    for (int r = 0; r < RUNS; ++r) {
        auto t0 = Clock::now();
        WinPostMsg(UPDLIST);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(); // the one redraw after the refill
        refill.push_back(Ms(Clock::now() - t0));
    }
    const int shown = list != nullptr ? list->count() : -1;
    DestroyMainWindow();

    const std::string ls = "ls -l '" + dir.string() + "' >/dev/null";
    std::vector<double> lsTimes;
    for (int r = 0; r < RUNS; ++r) {
        auto t0 = Clock::now();
        if (std::system(ls.c_str()) != 0) break;
        lsTimes.push_back(Ms(Clock::now() - t0));
    }

    fs::current_path(old);
    fs::remove_all(dir);

    const double med = Median(refill);
    const double best = *std::min_element(refill.begin(), refill.end());
    std::printf("list refill, %d message files (%d shown): median %.1f ms, best %.1f ms\n", FILES,
                shown, med, best);
    std::printf("  target %.0f ms: ratio %.2f (%s)\n", TARGET_MS, med / TARGET_MS,
                med < TARGET_MS ? "met" : "MISSED");
    if (!lsTimes.empty()) {
        const double lsMed = Median(lsTimes);
        std::printf("ls -l on the same directory: median %.1f ms; refill / ls -l = %.2f\n", lsMed,
                    med / lsMed);
    }
    return shown == FILES ? 0 : 1;
}
