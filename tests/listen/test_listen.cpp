// Playing messages on the computer's sound output: the decoded sound of each
// kind of message file against `kestovoice towav`, the window's Listen heard
// through a real PulseAudio server whose only sink is a null sink (its
// monitor recorded with parec), and the window on a computer without sound.
//
// Qt's sound devices are looked up once per process, so the cases with and
// without a server run as separate ctest entries of this program (the
// gtest filter picks them). Everything runs on the test's main thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "modem/event.h"
#include "tests/support/files.h"
#include "tests/support/progrun.h"
#include "tests/support/qtwait.h"
#include "ui/mainwindow.h"
#include "voice/adpcm.h"
#include "voice/msgsound.h"
#include "voice/wav.h"
#include "voice/zvd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A voice that is never silent for long: a sweep from 300 to 1800 Hz with a
// slow swell, so that the codec's codes and the sound's samples change all
// the time.
std::vector<int16_t> Sweep(size_t samples, uint32_t rate) {
    std::vector<int16_t> out(samples);
    double phase = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / samples;
        phase += 2 * M_PI * (300.0 + 1500.0 * t) / rate;
        out[i] = static_cast<int16_t>((6000.0 + 5000.0 * std::sin(7 * t)) * std::sin(phase));
    }
    return out;
}

std::string Bytes(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A voice file of `method` (2, 3 or 4) holding `samples` of the sweep.
void MakeVoiceFile(const fs::path& p, int method, size_t samples) {
    std::array<uint8_t, ZVD_HEADER_SIZE> header{};
    ASSERT_EQ(ZvdBuildHeader(method, header), ZVD_OK);
    std::vector<uint8_t> codes;
    ASSERT_EQ(AdpcmEncode(AdpcmBitsForMethod(method), Sweep(samples, ADPCM_RATE), codes), ADPCM_OK);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), codes.begin(), codes.end());
    WriteFile(p, Bytes(bytes));
}

// The samples `kestovoice towav` makes of `voiceFile`.
std::vector<int16_t> TowavSamples(const fs::path& voiceFile) {
    const fs::path wav = voiceFile.string() + ".towav.wav";
    const std::string cmd = std::string(KESTOVOICE_PATH) + " towav -q '" + voiceFile.string() +
                            "' '" + wav.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<int16_t> samples;
    WavFormat fmt;
    EXPECT_EQ(WavReadFile(wav, samples, ADPCM_RATE, &fmt), WAV_OK);
    EXPECT_EQ(fmt.rate, static_cast<uint32_t>(ADPCM_RATE));
    return samples;
}

std::vector<int16_t> WithoutZeros(const std::vector<int16_t>& in) {
    std::vector<int16_t> out;
    for (int16_t s : in)
        if (s != 0) out.push_back(s);
    return out;
}

// ------------------------------------------------------------ decoding

TEST(MessageSound, VoiceFilesDecodeAsKestovoiceConvertsThem) {
    TempWorkDir dir("kesto-listen");
    for (int method : {2, 3, 4}) {
        const fs::path p = "M" + std::to_string(method) + ".ZVD";
        MakeVoiceFile(p, method, ADPCM_RATE * 3 + 17); // a code cut by the last byte for 3 bits
        MessageSound sound;
        std::string why;
        ASSERT_EQ(ReadMessageSound(p, sound, &why), MessageSoundResult::Ok) << why;
        EXPECT_EQ(sound.rate, static_cast<uint32_t>(ADPCM_RATE));
        EXPECT_EQ(sound.samples, TowavSamples(p)) << "method " << method;
        EXPECT_EQ(MessageSeconds(p), 3) << "method " << method;
    }
}

TEST(MessageSound, WavMessagesAndFilesThatCannotBePlayed) {
    TempWorkDir dir("kesto-listen");
    // A WAV message keeps its own rate.
    const std::vector<int16_t> wav = Sweep(8000 * 5 / 2, 8000);
    ASSERT_EQ(WavWriteFile("M7.WAV", wav, 8000), WAV_OK);
    MessageSound sound;
    ASSERT_EQ(ReadMessageSound("M7.WAV", sound), MessageSoundResult::Ok);
    EXPECT_EQ(sound.rate, 8000u);
    EXPECT_EQ(sound.samples, wav);
    EXPECT_EQ(MessageSeconds("M7.WAV"), 3); // 2.5 s, rounded

    // CELP has a length but no decoder; method 30 likewise.
    std::array<uint8_t, ZVD_HEADER_SIZE> celp{};
    ASSERT_EQ(ZvdBuildHeader(1, celp), ZVD_OK);
    std::vector<uint8_t> bytes(celp.begin(), celp.end());
    bytes.resize(bytes.size() + 1200 * 4);
    WriteFile("M1.ZVD", Bytes(bytes));
    WriteFile("M2.ZVD", std::string(4800, 0x5a));
    WriteFile("M3.ZVD", std::string("ZyXEL\x02\x00", 7));
    struct Case {
        const char* name;
        MessageSoundResult result;
        int seconds;
    };
    const Case cases[] = {
        {"M1.ZVD", MessageSoundResult::Unsupported, 4},
        {"M2.ZVD", MessageSoundResult::NotSound, -1}, // raw codes: no method to go by
        {"M3.ZVD", MessageSoundResult::NotSound, -1}, // a header cut short
        {"M4.ZVD", MessageSoundResult::Unreadable, -1},
        {".", MessageSoundResult::Unreadable, -1},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(ReadMessageSound(c.name, sound, &why), c.result) << c.name;
        EXPECT_NE(why.find(c.name), std::string::npos) << why;
        EXPECT_TRUE(sound.samples.empty()) << c.name;
        EXPECT_EQ(MessageSeconds(c.name), c.seconds) << c.name;
    }
}

// ------------------------------------------------------------ the window

QListWidget* List() {
    return hwndMain->findChild<QListWidget*>("messageList");
}
QPushButton* Button(const char* name) {
    return hwndMain->findChild<QPushButton*>(name);
}
QLabel* Line() {
    return hwndMain->findChild<QLabel*>("listenLine");
}

// A PulseAudio server of the test's own whose only sink is a null sink at the
// voice codec's format, and parec recording that sink's monitor.
class NullSinkServer {
  public:
    NullSinkServer() {
        dir_ = dirTmp_.Path();
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
        unsetenv("PULSE_SINK");
        server_ = std::make_unique<progrun::Child>(
            std::vector<std::string>{
                "/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                "--use-pid-file=no", "--log-target=stderr", "-L",
                "module-null-sink sink_name=kestotest rate=9600 format=s16le channels=1", "-L",
                "module-native-protocol-unix auth-anonymous=1 socket=" +
                    (dir_ / "native").string()},
            dir_, (dir_ / "pulse.out").string(), (dir_ / "pulse.err").string());
        if (!Until([&] { return fs::exists(dir_ / "native"); })) return;
        recorder_ = std::make_unique<progrun::Child>(
            std::vector<std::string>{"/usr/bin/parec", "-d", "kestotest.monitor", "--raw",
                                     "--format=s16le", "--rate=9600", "--channels=1",
                                     "--latency-msec=50"},
            dir_, Captured().string(), (dir_ / "parec.err").string());
        // The monitor of a running null sink gives silence at once.
        ready_ = Until([&] { return CapturedBytes() > 0; });
    }
    ~NullSinkServer() {
        recorder_.reset();
        server_.reset();
    }
    bool Ready() const { return ready_; }
    fs::path Captured() const { return dir_ / "captured.raw"; }
    uintmax_t CapturedBytes() const {
        std::error_code ec;
        const uintmax_t n = fs::file_size(Captured(), ec);
        return ec ? 0 : n;
    }
    // Ends the recording and returns its samples.
    std::vector<int16_t> StopRecording() {
        recorder_->Signal(SIGINT);
        int code = 0;
        recorder_->Wait(20000, &code);
        const std::string bytes = ReadFile(Captured());
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
    std::string Log() const { return ReadFile(dir_ / "pulse.err"); }

  private:
    static bool Until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    TempDir dirTmp_{"kesto-pa"};
    fs::path dir_;
    std::unique_ptr<progrun::Child> server_, recorder_;
    bool ready_ = false;
};

// Listen sends exactly the decoded sound to the default output, shows the
// position while it plays, and counts the messages as played; Stop ends it.
TEST(ListenOnNullSink, TheSinkHearsTheMessagesAsKestovoiceConvertsThem) {
    NullSinkServer pulse;
    ASSERT_TRUE(pulse.Ready()) << pulse.Log();
    TempWorkDir dir("kesto-listen");
    EventChannelResetForTests();
    MakeVoiceFile("M1.ZVD", 4, ADPCM_RATE * 3 / 2);
    MakeVoiceFile("M2.ZVD", 2, ADPCM_RATE);
    MakeVoiceFile("M3.ZVD", 4, ADPCM_RATE * 60); // a minute, stopped early
    QDialog* w = CreateMainWindow();
    Pump();
    ASSERT_EQ(List()->count(), 3);
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(List()->item(r)->font().bold()) << r;

    // The list sorts by its text, length units last: M2, M1, M3. Both
    // selected entries play, top down, one after the other.
    auto name = [](int row) { return List()->item(row)->data(Qt::UserRole).toString(); };
    ASSERT_EQ(name(0), "M2.ZVD");
    ASSERT_EQ(name(1), "M1.ZVD");
    List()->item(0)->setSelected(true);
    List()->item(1)->setSelected(true);
    QApplication::setActiveWindow(w);
    QTest::keyClick(w, Qt::Key_L, Qt::AltModifier);
    ASSERT_TRUE(WaitFor([] { return Button("stopButton")->isEnabled(); }, 10s))
        << Line()->text().toStdString();
    EXPECT_TRUE(Line()->text().startsWith("M2.ZVD  0:0")) << Line()->text().toStdString();
    EXPECT_FALSE(List()->item(0)->font().bold());
    EXPECT_FALSE(List()->item(1)->font().bold());
    EXPECT_TRUE(List()->item(2)->font().bold());
    ASSERT_TRUE(WaitFor([] { return Line()->text().startsWith("M1.ZVD"); }, 30s));
    ASSERT_TRUE(WaitFor([] { return !Button("stopButton")->isEnabled(); }, 30s));
    // What the server still held has reached the monitor a moment later.
    const uintmax_t atEnd = pulse.CapturedBytes();
    ASSERT_TRUE(WaitFor([&] { return pulse.CapturedBytes() > atEnd + ADPCM_RATE; }, 30s));
    std::vector<int16_t> heard = WithoutZeros(pulse.StopRecording());
    std::vector<int16_t> expected = WithoutZeros(TowavSamples("M2.ZVD"));
    const std::vector<int16_t> second = WithoutZeros(TowavSamples("M1.ZVD"));
    expected.insert(expected.end(), second.begin(), second.end());
    // Where the two part, counted from either end.
    size_t head = 0, tail = 0;
    while (head < heard.size() && head < expected.size() && heard[head] == expected[head])
        ++head;
    while (tail < heard.size() && tail < expected.size() &&
           heard[heard.size() - 1 - tail] == expected[expected.size() - 1 - tail])
        ++tail;
    EXPECT_TRUE(heard == expected)
        << heard.size() << " samples heard, " << expected.size() << " sent; the same for the first "
        << head << " and the last " << tail;
    EXPECT_TRUE(Line()->text().isEmpty()) << Line()->text().toStdString();

    // A double-click plays the long one; the position moves; Stop ends it.
    QRect rect = List()->visualItemRect(List()->item(2));
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, rect.center());
    ASSERT_TRUE(WaitFor([] { return Line()->text().startsWith("M3.ZVD"); }, 10s))
        << Line()->text().toStdString();
    EXPECT_TRUE(Line()->text().endsWith("/ 1:00")) << Line()->text().toStdString();
    auto* slider = hwndMain->findChild<QSlider*>("positionSlider");
    ASSERT_TRUE(WaitFor([&] { return slider->value() > 0; }, 10s));
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_End); // to the end: the message is over at once
    ASSERT_TRUE(WaitFor([] { return !Button("stopButton")->isEnabled(); }, 10s));
    QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, rect.center());
    ASSERT_TRUE(WaitFor([] { return Button("stopButton")->isEnabled(); }, 10s));
    QTest::keyClick(w, Qt::Key_S, Qt::AltModifier);
    ASSERT_TRUE(WaitFor([] { return !Button("stopButton")->isEnabled(); }, 10s));
    EXPECT_FALSE(List()->item(2)->font().bold());
    // Playing here posts nothing to the engine.
    EXPECT_EQ(EventQueueCount(), 0);
    DestroyMainWindow();
}

// Without a sound server the window says so, and nothing counts as played.
TEST(ListenWithoutSound, TheWindowSaysThereIsNoOutput) {
    TempWorkDir dir("kesto-listen");
    MakeVoiceFile("M1.ZVD", 4, ADPCM_RATE);
    CreateMainWindow();
    Pump();
    List()->item(0)->setSelected(true);
    Button("listenButton")->click();
    EXPECT_TRUE(Line()->text().contains("No sound output")) << Line()->text().toStdString();
    EXPECT_FALSE(Button("stopButton")->isEnabled());
    EXPECT_TRUE(List()->item(0)->font().bold());
    EXPECT_FALSE(fs::exists("kesto.played"));
    // The modem's Play is still there.
    EXPECT_TRUE(Button("playButton")->isEnabled());
    DestroyMainWindow();
}

} // namespace
