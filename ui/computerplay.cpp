// Playing message files on the computer's sound output; see computerplay.h.
// State: the player object, its queue, source and sink belong to the main
// thread.
#include "ui/computerplay.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/diag.h"
#include "voice/msgsound.h"
#include "voice/wav.h"

namespace {

constexpr uint16_t MSG_PLAY_FAILED = 32;
constexpr int TICK_MS = 100; // how often the position is shown
constexpr int BYTES_PER_SAMPLE = 2;
// Silence around each message's sound. A stream that joins the sound server
// loses its first few milliseconds while the server mixes it in, and closing
// the stream drops what the server still holds, which its count of what has
// been played runs a little ahead of; both cut into silence, not the message.
constexpr int64_t LEAD_MS = 250;
constexpr int64_t TRAIL_MS = 300;
// The message ends when the device says it has played all it took, or at
// the latest this long after that would have been due.
constexpr int64_t DRAIN_GUARD_MS = 3000;

int64_t BytesToMs(int64_t bytes, uint32_t rate) {
    return rate == 0 ? 0 : bytes / BYTES_PER_SAMPLE * 1000 / rate;
}

} // namespace

ComputerPlayer::ComputerPlayer(ProgressFn progress, ProblemFn problem, QObject* parent)
    : QObject(parent), progress_(std::move(progress)), problem_(std::move(problem)),
      timer_(new QTimer(this)) {
    timer_->setInterval(TICK_MS);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
}

ComputerPlayer::~ComputerPlayer() {
    if (sink_) sink_->stop();
}

bool ComputerPlayer::HasOutput() {
    return !QMediaDevices::defaultAudioOutput().isNull();
}

bool ComputerPlayer::Play(std::vector<std::string> names) {
    Stop();
    if (names.empty()) return false;
    if (!HasOutput()) {
        problem_(tr("No sound output on this computer: Play sends to the modem's speaker"));
        return false;
    }
    queue_ = std::move(names);
    std::reverse(queue_.begin(), queue_.end()); // taken from the back
    return StartNext();
}

void ComputerPlayer::Stop() {
    queue_.clear();
    Finish();
}

// Ends the message that plays, if one does, and tells the window.
void ComputerPlayer::Finish() {
    timer_->stop();
    if (sink_) {
        sink_->disconnect(this);
        sink_->stop();
    }
    sink_.reset();
    source_.reset();
    draining_ = false;
    offsetMs_ = 0;
    segmentStartMs_ = 0;
    pulledMs_ = 0;
    pcm_.clear();
    soundMs_ = 0;
    name_.clear();
    rate_ = 0;
    progress_(Current());
}

// Starts the next message of the queue that can be decoded. False when none
// is left or the device refuses.
bool ComputerPlayer::StartNext() {
    Finish();
    while (!queue_.empty()) {
        std::string name = std::move(queue_.back());
        queue_.pop_back();
        MessageSound sound;
        std::string why;
        if (ReadMessageSound(name, sound, &why) != MessageSoundResult::Ok) {
            LogMessage(MSG_PLAY_FAILED, {name.c_str(), why.c_str()});
            problem_(tr("%1 cannot be played here: %2")
                         .arg(QString::fromLocal8Bit(name.c_str()),
                              QString::fromLocal8Bit(why.c_str())));
            continue;
        }
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        QAudioFormat format;
        format.setSampleFormat(QAudioFormat::Int16);
        format.setChannelCount(1);
        format.setSampleRate(static_cast<int>(sound.rate));
        if (!device.isFormatSupported(format)) {
            // A device that takes only its own rates gets the sound resampled.
            const int rate = device.preferredFormat().sampleRate();
            std::vector<int16_t> resampled;
            if (rate <= 0 || WavResample(sound.samples, sound.rate, static_cast<uint32_t>(rate),
                                         resampled) != WAV_OK) {
                LogMessage(MSG_PLAY_FAILED, {name.c_str(), "no sample rate the device takes"});
                problem_(tr("The sound output takes no rate %1 can be played at")
                             .arg(QString::fromLocal8Bit(name.c_str())));
                continue;
            }
            sound.samples = std::move(resampled);
            sound.rate = static_cast<uint32_t>(rate);
            format.setSampleRate(rate);
        }
        const auto lead = static_cast<qsizetype>(LEAD_MS * sound.rate / 1000 * BYTES_PER_SAMPLE);
        const auto trail = static_cast<qsizetype>(TRAIL_MS * sound.rate / 1000 * BYTES_PER_SAMPLE);
        const auto bytes = static_cast<qsizetype>(sound.samples.size() * sizeof(int16_t));
        pcm_ = QByteArray(lead + bytes + trail, '\0');
        std::memcpy(pcm_.data() + lead, sound.samples.data(), static_cast<size_t>(bytes));
        soundMs_ = BytesToMs(bytes, sound.rate);
        source_ = std::make_unique<QBuffer>(&pcm_);
        source_->open(QIODevice::ReadOnly);
        sink_ = std::make_unique<QAudioSink>(device, format);
        name_ = std::move(name);
        rate_ = sound.rate;
        // Queued: the sink must not be destroyed inside its own signal. A
        // change that arrives after its sink has gone is dropped.
        const uint64_t generation = ++generation_;
        connect(
            sink_.get(), &QAudioSink::stateChanged, this,
            [this, generation](QAudio::State state) {
                if (generation != generation_ || !sink_) return;
                if (state == QAudio::IdleState && source_ && source_->atEnd()) {
                    Drain();
                } else if (state == QAudio::StoppedState && sink_->error() != QAudio::NoError) {
                    const std::string failed = name_;
                    LogMessage(MSG_PLAY_FAILED, {failed.c_str(), "the sound output failed"});
                    problem_(tr("The sound output failed while playing %1")
                                 .arg(QString::fromLocal8Bit(failed.c_str())));
                    Stop();
                }
            },
            Qt::QueuedConnection);
        sink_->start(source_.get());
        if (sink_->error() != QAudio::NoError) {
            LogMessage(MSG_PLAY_FAILED, {name_.c_str(), "the sound output cannot be opened"});
            problem_(tr("The sound output cannot be opened"));
            queue_.clear();
            Finish();
            return false;
        }
        timer_->start();
        progress_(Current());
        return true;
    }
    return false;
}

// The device's count of what it has played, in milliseconds.
int64_t ComputerPlayer::PlayedMs() const {
    return sink_ ? sink_->processedUSecs() / 1000 : 0;
}

ComputerPlayer::Progress ComputerPlayer::Current() const {
    Progress p;
    if (!sink_ || !source_) return p;
    p.name = name_;
    p.lenMs = soundMs_;
    p.posMs = std::clamp<int64_t>(PlayedMs() + offsetMs_ - LEAD_MS, 0, p.lenMs);
    return p;
}

void ComputerPlayer::Seek(int64_t ms) {
    if (!sink_ || !source_ || draining_) return;
    ms = std::clamp<int64_t>(ms, 0, soundMs_) + LEAD_MS; // in the stream, silence included
    // What the device plays from now on counts from `ms`; the sound taken
    // so far stays in the device's count of what is due.
    pulledMs_ += BytesToMs(source_->pos(), rate_) - segmentStartMs_;
    offsetMs_ = ms - PlayedMs();
    segmentStartMs_ = ms;
    source_->seek(std::min<int64_t>(ms * rate_ / 1000 * BYTES_PER_SAMPLE, pcm_.size()));
    progress_(Current());
}

// The last sample has gone to the device: the message is over when the
// device has played all it took.
void ComputerPlayer::Drain() {
    if (draining_) return;
    draining_ = true;
    pulledMs_ += BytesToMs(pcm_.size(), rate_) - segmentStartMs_;
    segmentStartMs_ = BytesToMs(pcm_.size(), rate_);
    drainDeadline_ =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(std::max<int64_t>(0, pulledMs_ - PlayedMs()) + DRAIN_GUARD_MS);
    Tick();
}

void ComputerPlayer::Tick() {
    if (draining_ &&
        (PlayedMs() >= pulledMs_ || std::chrono::steady_clock::now() > drainDeadline_)) {
        StartNext();
        return;
    }
    progress_(Current());
}
