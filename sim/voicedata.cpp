// Voice transmission and reception of the simulated modem: AT+VTX (the
// buffer, playing at the byte rate, XON/XOFF, underruns and overruns, DLE ETX)
// and AT+VRX (the line's sound to the host with DLE shielding, its end), the
// byte rates and sound patterns of the format in effect, and the play-out file.
//
// All of it runs on the loop thread. Its own state is SimVoiceState
// (voicedata.h), the modem's `voice`; it reaches the other parts through
// SimModem::Impl.
#include "sim/simmodem_impl.h"
#include "sim/voiceformat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "voice/adpcm.h"
#include "voice/wav.h"

// Play-out as sound: the played codes decoded into a WAV file.
struct PlayOutWav {
    WavWriter writer;
    AdpcmState state;
    int bits = 0; // codes of the transmission under way; 0 = not decodable (CELP)
};

namespace {

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

} // namespace

int SimModem::Impl::ByteRate() const {
    if (atc.family == SimFamily::V253) {
        const SimV253Format* f = SimV253Find(atc.vsmMethod);
        return f ? SIM_V253_RATE * f->bits / 8 : 0;
    }
    return SimByteRate(atc.vsmMethod, atc.vsmRate);
}

std::string_view SimModem::Impl::SilencePattern() const {
    if (atc.family == SimFamily::V253) {
        const SimV253Format* f = SimV253Find(atc.vsmMethod);
        return f ? f->silence : std::string_view("\x80", 1);
    }
    return SimSilencePattern(atc.vsmMethod);
}

std::string_view SimModem::Impl::TonePattern() const {
    if (atc.family == SimFamily::V253) {
        const SimV253Format* f = SimV253Find(atc.vsmMethod);
        return f ? f->tone : std::string_view("\x20\xe0", 2);
    }
    return SimTonePattern(atc.vsmMethod);
}

void SimModem::Impl::StartVtx() {
    SendResult("CONNECT");
    atc.mode = Mode::Vtx;
    voice.buf.clear();
    voice.bufHead = 0;
    voice.staged.clear();
    voice.playing = false;
    voice.dry = false;
    voice.xoffSent = false;
    voice.playedSince = 0;
    atc.dleIn = false;
    voice.keyAtMs = -1;
    voice.playedAtKey = -1;
    voice.dataRecord.clear();
    if (voice.playOutWav) {
        voice.playOutWav->bits = SimMethodBits(atc.vsmMethod) && atc.vsmRate == SIM_SAMPLE_RATE
                                     ? SimMethodBits(atc.vsmMethod)
                                     : 0;
        if (atc.vsmMethod == 30) voice.playOutWav->bits = 0;           // layout not public
        if (atc.family == SimFamily::V253) voice.playOutWav->bits = 0; // ZyXEL's ADPCM only
        if (voice.playOutWav->bits) AdpcmInit(voice.playOutWav->state, voice.playOutWav->bits);
    }
}

void SimModem::Impl::FlushDataRecord() {
    if (voice.dataRecord.empty()) return;
    TrData(SimDir::ToModem, voice.dataRecord);
    voice.dataRecord.clear();
}

void SimModem::Impl::VtxByte(uint8_t b, bool late) {
    char c = static_cast<char>(b);
    auto data = [&] {
        if (late)
            ++stats.overrunBytes; // the buffer could not have taken it
        else
            voice.staged.push_back(c);
    };
    if (atc.dleIn) {
        atc.dleIn = false;
        if (b == DLE) {
            voice.dataRecord += {DLE, DLE};
            data();
            return;
        }
        FlushDataRecord();
        if (b == ETX) {
            TrEvent(SimDir::ToModem, "DLE ETX");
            scn.history.emplace_back(ETX_ENTRY);
            if (voice.keyAtMs >= 0) {
                double ms = RealMsNow() - voice.keyAtMs;
                ++stats.keyLatencyCount;
                stats.keyLatencyLastMs = ms;
                stats.keyLatencySumMs += ms;
                stats.keyLatencyMaxMs = std::max(stats.keyLatencyMaxMs, ms);
                voice.keyAtMs = -1;
            }
            // What is on the line and in the buffer still plays; later bytes
            // wait for "VCON".
            atc.mode = Mode::VtxDrain;
            FeedBuffer();
            if (voice.staged.empty() && voice.buf.size() == voice.bufHead) FinishVtx();
            return;
        }
        if (b == CAN) {
            // DLE CAN: throw away what is buffered and go on.
            TrEvent(SimDir::ToModem, "DLE CAN");
            voice.buf.clear();
            voice.bufHead = 0;
            voice.staged.clear();
            return;
        }
        TrEvent(SimDir::ToModem, "DLE " + SimEscape(std::string_view(&c, 1)));
        return;
    }
    if (b == DLE) {
        atc.dleIn = true;
        return;
    }
    voice.dataRecord.push_back(c);
    data();
}

void SimModem::Impl::FeedBuffer() {
    if (voice.staged.empty()) return;
    // Bytes on the line are held in the host's transmit buffer once the XOFF
    // mark is reached: the host stops within its UART's transmit FIFO, so
    // during the transfer the buffer takes them only up to the mark and
    // HOST_FIFO bytes beyond it. After DLE ETX all of them play.
    size_t cap = cfg.bufferSize;
    if (atc.mode == Mode::Vtx) cap = std::min(cap, cfg.highWater + SimVoiceState::HOST_FIFO);
    size_t room = cap - std::min(cap, voice.buf.size() - voice.bufHead);
    size_t n = std::min(room, voice.staged.size());
    for (size_t i = 0; i < n; ++i)
        PushVoice(static_cast<uint8_t>(voice.staged[i]));
    voice.staged.erase(0, n);
}

void SimModem::Impl::HostFlushedOutput() {
    // A serial driver discards its transmit buffer on TCOFLUSH: the bytes on
    // the line that the modem's buffer had not taken never reach it.
    if (voice.staged.empty() || (atc.mode != Mode::Vtx && atc.mode != Mode::VtxDrain)) return;
    stats.flushedBytes += voice.staged.size();
    voice.staged.clear();
    // A pseudo-terminal's flush throws away only the master's flip buffers;
    // what its line discipline already holds (up to 4 KiB, when the line was
    // full or the simulator slow to read) was written before the flush, later
    // than the line's bytes, and a serial driver would have discarded it with
    // them. So the sound among the bytes that can be read now is dropped too,
    // up to an end mark (DLE ETX), which the host wrote after its flush (its
    // sound has every DLE doubled): from there on the bytes are taken as they
    // come.
    int queued = 0;
    if (!voice.xoffSent || ioctl(pty.MasterFd(), FIONREAD, &queued) != 0) queued = 0;
    std::string later;
    uint8_t buf[4097];
    while (queued > 0) {
        const ssize_t n =
            read(pty.MasterFd(), buf, std::min(sizeof buf, static_cast<size_t>(queued) + 1));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (buf[0] != TIOCPKT_DATA) continue; // a status of its own
        later.append(reinterpret_cast<const char*>(buf + 1), static_cast<size_t>(n - 1));
        stats.bytesFromHost += static_cast<uint64_t>(n - 1);
        queued -= static_cast<int>(n - 1);
    }
    size_t at = 0;
    for (; at < later.size(); ++at) {
        const auto b = static_cast<uint8_t>(later[at]);
        if (atc.dleIn) {
            atc.dleIn = false;
            if (b == ETX) break; // the end mark: the host's, after the flush
            if (b == DLE) ++stats.flushedBytes;
            continue;
        }
        if (b == DLE)
            atc.dleIn = true;
        else
            ++stats.flushedBytes;
    }
    if (at < later.size()) {
        atc.dleIn = true;
        OnHostBytes(reinterpret_cast<const uint8_t*>(later.data()) + at, later.size() - at);
    }
    CheckWater();
}

void SimModem::Impl::PushVoice(uint8_t b) {
    if (voice.bufHead > 65536 && voice.bufHead * 2 > voice.buf.size()) {
        voice.buf.erase(0, voice.bufHead);
        voice.bufHead = 0;
    }
    voice.buf.push_back(static_cast<char>(b));
    ++stats.voiceBytesReceived;
    if (!voice.playing) {
        voice.playing = true;
        voice.dry = false;
        voice.playStart = now;
        voice.playedSince = 0;
    }
}

void SimModem::Impl::CheckWater() {
    if (atc.mode != Mode::Vtx && atc.mode != Mode::VtxDrain) return;
    size_t level = voice.buf.size() - voice.bufHead + voice.staged.size();
    if (!voice.xoffSent && atc.mode == Mode::Vtx && level >= cfg.highWater)
        SendFlow(true);
    else if (voice.xoffSent && level <= cfg.lowWater)
        SendFlow(false);
}

void SimModem::Impl::FinishVtx() {
    if (voice.playedAtKey >= 0) {
        const uint64_t after = stats.voiceBytesPlayed - static_cast<uint64_t>(voice.playedAtKey);
        stats.keyToEndBytes += after;
        stats.keyToEndMaxBytes = std::max(stats.keyToEndMaxBytes, after);
        voice.playedAtKey = -1;
    }
    if (voice.xoffSent) SendFlow(false);
    atc.mode = Mode::Command;
    voice.playing = false;
    voice.buf.clear();
    voice.bufHead = 0;
    voice.staged.clear();
    // What was played is on disk before the host hears of the end.
    if (voice.playOut) fflush(voice.playOut);
    SendResult(VoiceResult());
    // Bytes the host sent while the buffer played out (the CR after DLE ETX).
    std::string held;
    held.swap(atc.pendingIn);
    if (!held.empty()) OnHostBytes(reinterpret_cast<const uint8_t*>(held.data()), held.size());
}

void SimModem::Impl::LeaveVoiceData() {
    FlushDataRecord();
    atc.mode = Mode::Command;
    voice.buf.clear();
    voice.bufHead = 0;
    voice.staged.clear();
    voice.playing = false;
    voice.xoffSent = false;
    atc.dleIn = false;
    ResetLineClock();
}

void SimModem::Impl::StartVrx() {
    SendResult("CONNECT");
    ServiceLine(); // the line up to now was not recorded
    atc.mode = Mode::Vrx;
    ResetLineClock();
    voice.vrxStart = now;
    voice.vrxSpeech = false;
    voice.sReported = false;
    voice.qReported = false;
    voice.lostNoted = false;
}

void SimModem::Impl::EndVrx(std::string_view ending) {
    FlushHostRecord();
    if (ending.size() > 1)
        TrEvent(SimDir::ToModem, ending); // "DLE !"
    else
        TrText(SimDir::ToModem, "", ending);
    ServiceLine(); // the rest of what was heard up to this moment
    // Leaving data mode the modem stops obeying an XOFF, so that its result
    // cannot be held back for ever.
    hostXoff = false;
    const char end[2] = {DLE, ETX};
    if (Emit(std::string_view(end, 2))) TrEvent(SimDir::ToHost, "DLE ETX");
    atc.mode = Mode::Command;
    ResetLineClock();
    SendResult(VoiceResult());
}

void SimModem::Impl::SendVoice(const std::string& raw) {
    if (raw.empty()) return;
    stats.voiceBytesSent += raw.size();
    // A host that sent XOFF holds the data in the modem's own buffer; a host
    // that merely does not read has its port's buffers too (receiveHold).
    size_t limit = hostXoff ? std::max<size_t>(cfg.bufferSize * 2, 4096) : receiveHold;
    if (!cfg.flood && out.size() > limit) {
        // The data have nowhere left to wait: a real modem's buffer, or the
        // host's port, would overflow here.
        stats.receiveLostBytes += raw.size();
        if (!voice.lostNoted) Note("reception data lost: the host does not take them", false);
        voice.lostNoted = true;
        return;
    }
    voice.lostNoted = false;
    if (raw.find(DLE) == std::string::npos) {
        if (Emit(raw)) TrData(SimDir::ToHost, raw);
        return;
    }
    std::string wire;
    wire.reserve(raw.size() + raw.size() / 8 + 2);
    for (char ch : raw) {
        wire.push_back(ch);
        if (ch == DLE) wire.push_back(DLE);
    }
    if (Emit(wire)) TrData(SimDir::ToHost, wire);
}

void SimModem::Impl::ServiceVoice() {
    ServiceLine();
    if ((atc.mode == Mode::Vtx || atc.mode == Mode::VtxDrain) && voice.playing) {
        int64_t rate = ByteRate();
        uint64_t dueTotal = static_cast<uint64_t>((now - voice.playStart) * rate / 1000000);
        size_t level = voice.buf.size() - voice.bufHead;
        if (dueTotal > voice.playedSince) {
            const uint64_t due = dueTotal - voice.playedSince;
            // What is due comes from the buffer and, as it makes room, from
            // the bytes staged behind it: a turn that comes late (this
            // thread held up) plays them too, and it is dry only when both
            // are used up, and then below the low mark (XON follows).
            uint64_t taken = 0;
            for (;;) {
                size_t take = static_cast<size_t>(std::min<uint64_t>(due - taken, level));
                PlayOutWrite(voice.buf.data() + voice.bufHead, take);
                voice.bufHead += take;
                taken += take;
                if (taken == due || voice.staged.empty()) break;
                FeedBuffer();
                level = voice.buf.size() - voice.bufHead;
            }
            voice.playedSince += taken;
            stats.voiceBytesPlayed += taken;
            if (!voice.staged.empty()) FeedBuffer();
            level = voice.buf.size() - voice.bufHead;
            if (taken < due && atc.mode == Mode::Vtx) {
                // Dry before the end mark: the sound breaks off.
                voice.playing = false;
                voice.dry = true;
                ++stats.underruns;
                Note("underrun", false);
            }
        }
        if (atc.mode == Mode::VtxDrain && level == 0 && voice.staged.empty()) {
            FinishVtx();
            return;
        }
        CheckWater();
    }
}

int64_t SimModem::Impl::VoiceDeadline() const {
    int64_t d = INT64_MAX;
    int rate = ByteRate();
    if (rate <= 0) return d;
    // One turn of playing or sending: at most 10 ms of real time, and at most
    // an eighth of the buffer, so that fast speeds do not make it run dry.
    int64_t tick = std::min<int64_t>(static_cast<int64_t>(10000 * opt.speed),
                                     static_cast<int64_t>(cfg.bufferSize) * 1000000 / 8 / rate);
    tick = std::max<int64_t>(tick, static_cast<int64_t>(1000 * opt.speed));
    tick = std::max<int64_t>(tick, 1);
    if ((atc.mode == Mode::Vtx || atc.mode == Mode::VtxDrain) && voice.playing) {
        d = now + tick;
        if (atc.mode == Mode::VtxDrain) {
            uint64_t left =
                voice.playedSince + (voice.buf.size() - voice.bufHead) + voice.staged.size();
            int64_t empty =
                voice.playStart + static_cast<int64_t>((left * 1000000 + rate - 1) / rate);
            d = std::min(d, empty);
        }
    }
    if (atc.mode == Mode::Vrx) {
        if (!cfg.flood)
            d = std::min(d, now + tick);
        else if (out.empty())
            d = std::min(d, now + tick);
        if (cfg.silenceUs > 0 && phone.silentSince >= 0 && !(voice.sReported && voice.qReported))
            d = std::min(d, std::max(phone.silentSince, voice.vrxStart) + cfg.silenceUs);
    } else if (phone.vls == 2 && phone.call == Call::Connected && !phone.sound.empty()) {
        const SoundItem& it = phone.sound.front();
        uint64_t left = it.silence ? it.count : it.data.size() - it.pos;
        d = std::min(d, phone.lineClock0 +
                            static_cast<int64_t>(((phone.lineTaken + left) * 1000000) / rate) + 1);
    }
    return d;
}

int SimModem::Impl::OpenPlayOut(const std::string& path, std::string* why) {
    if (EndsWithNoCase(path, ".wav")) {
        auto p = std::make_shared<PlayOutWav>();
        std::string w;
        if (p->writer.Open(path, SIM_SAMPLE_RATE, &w) != WAV_OK) {
            if (why) *why = "play-out " + path + ": " + w;
            return EIO;
        }
        voice.playOutWav = std::move(p);
        return 0;
    }
    voice.playOut = fopen(path.c_str(), "we");
    if (!voice.playOut) {
        if (why) *why = "play-out " + path;
        return errno ? errno : EIO;
    }
    return 0;
}

void SimModem::Impl::PlayOutWrite(const char* p, size_t n) {
    if (n == 0) return;
    if (voice.playOut) fwrite(p, 1, n, voice.playOut);
    if (voice.playOutWav && voice.playOutWav->bits) {
        std::vector<int16_t> samples;
        AdpcmDecodeChunk(voice.playOutWav->state,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p), n), samples);
        voice.playOutWav->writer.Write(samples);
    }
}

void SimModem::Impl::ClosePlayOutWav() {
    if (voice.playOut) fflush(voice.playOut);
    if (voice.playOutWav) voice.playOutWav->writer.Close();
    voice.playOutWav.reset();
}
