// Playing message files through the computer's own sound output (Qt
// Multimedia's QAudioSink on the default output device), one after another,
// with a position that can be read and moved and a stop. The sound is decoded
// by the voice codec (voice/msgsound.h) and handed to the device as 16-bit
// mono PCM at the message's own rate.
//
// A ComputerPlayer and its device belong to the main thread; its callbacks
// run there, from the Qt event loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAudioSink;
class QBuffer;
class QTimer;

class ComputerPlayer final : public QObject {
  public:
    // What the window shows while and after playing.
    struct Progress {
        std::string name;  // the message playing; empty when none
        int64_t posMs = 0; // position in it
        int64_t lenMs = 0; // its length
    };
    using ProgressFn = std::function<void(const Progress&)>;
    // A text for the user: why a message could not be played, or that the
    // computer has no sound output.
    using ProblemFn = std::function<void(const QString&)>;

    ComputerPlayer(ProgressFn progress, ProblemFn problem, QObject* parent = nullptr);
    ~ComputerPlayer() override;

    // True when the computer offers a sound output now.
    static bool HasOutput();

    // Stops what plays and plays the message files `names` (paths relative
    // to the working directory) in this order. A file that cannot be
    // decoded is reported (message 32, and through the problem callback) and
    // skipped. Without a sound output nothing plays and the problem callback
    // says so. Returns true when a message started.
    bool Play(std::vector<std::string> names);

    // Stops playing and forgets the rest of the list. The progress callback
    // then reports no message.
    void Stop();

    // Moves the position in the message that plays to `ms` (clamped).
    void Seek(int64_t ms);

    bool IsPlaying() const { return sink_ != nullptr; }
    Progress Current() const;

  private:
    bool StartNext();
    void Finish();
    void Tick();
    void Drain();
    int64_t PlayedMs() const;

    ProgressFn progress_;
    ProblemFn problem_;
    std::vector<std::string> queue_;
    std::string name_;
    uint32_t rate_ = 0;
    QByteArray pcm_;      // the sound with silence before and after it
    int64_t soundMs_ = 0; // the length of the sound itself
    std::unique_ptr<QBuffer> source_;
    std::unique_ptr<QAudioSink> sink_;
    QTimer* timer_ = nullptr;
    uint64_t generation_ = 0; // counts the sinks made, to drop their late signals
    // The position is what the device has played plus offsetMs_ (moved by
    // Seek). pulledMs_ sums the sound handed to the device in the segments
    // before the one that started at segmentStartMs_.
    int64_t offsetMs_ = 0;
    int64_t segmentStartMs_ = 0;
    int64_t pulledMs_ = 0;
    bool draining_ = false;
    std::chrono::steady_clock::time_point drainDeadline_;
};
