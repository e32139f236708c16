// Voice transmission and reception of the simulated modem: AT+VTX (the
// buffer, playing at the byte rate, XON/XOFF, underruns and overruns, DLE ETX)
// and AT+VRX (the line's sound to the host with DLE shielding, its end), the
// byte rates and sound patterns of the format in effect, and the play-out file.
//
// All of it runs on the loop thread and works on SimModem::Impl.
#include "sim/simmodem_impl.h"
#include "sim/voiceformat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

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
    if (family == SimFamily::V253) {
        const SimV253Format* f = SimV253Find(vsmMethod);
        return f ? SIM_V253_RATE * f->bits / 8 : 0;
    }
    return SimByteRate(vsmMethod, vsmRate);
}

std::string_view SimModem::Impl::SilencePattern() const {
    if (family == SimFamily::V253) {
        const SimV253Format* f = SimV253Find(vsmMethod);
        return f ? f->silence : std::string_view("\x80", 1);
    }
    return SimSilencePattern(vsmMethod);
}

std::string_view SimModem::Impl::TonePattern() const {
    if (family == SimFamily::V253) {
        const SimV253Format* f = SimV253Find(vsmMethod);
        return f ? f->tone : std::string_view("\x20\xe0", 2);
    }
    return SimTonePattern(vsmMethod);
}

void SimModem::Impl::StartVtx() {
    SendResult("CONNECT");
    mode = Mode::Vtx;
    buf.clear();
    bufHead = 0;
    staged.clear();
    playing = false;
    dry = false;
    xoffSent = false;
    playedSince = 0;
    dleIn = false;
    keyAtMs = -1;
    dataRecord.clear();
    if (playOutWav) {
        playOutWav->bits =
            SimMethodBits(vsmMethod) && vsmRate == SIM_SAMPLE_RATE ? SimMethodBits(vsmMethod) : 0;
        if (vsmMethod == 30) playOutWav->bits = 0;           // layout not public
        if (family == SimFamily::V253) playOutWav->bits = 0; // ZyXEL's ADPCM only
        if (playOutWav->bits) AdpcmInit(playOutWav->state, playOutWav->bits);
    }
}

void SimModem::Impl::FlushDataRecord() {
    if (dataRecord.empty()) return;
    TrData(SimDir::ToModem, dataRecord);
    dataRecord.clear();
}

void SimModem::Impl::VtxByte(uint8_t b, bool late) {
    char c = static_cast<char>(b);
    auto data = [&] {
        if (late)
            ++stats.overrunBytes; // the buffer could not have taken it
        else
            staged.push_back(c);
    };
    if (dleIn) {
        dleIn = false;
        if (b == DLE) {
            dataRecord += {DLE, DLE};
            data();
            return;
        }
        FlushDataRecord();
        if (b == ETX) {
            TrEvent(SimDir::ToModem, "DLE ETX");
            history.emplace_back(ETX_ENTRY);
            if (keyAtMs >= 0) {
                double ms = RealMsNow() - keyAtMs;
                ++stats.keyLatencyCount;
                stats.keyLatencyLastMs = ms;
                stats.keyLatencySumMs += ms;
                stats.keyLatencyMaxMs = std::max(stats.keyLatencyMaxMs, ms);
                keyAtMs = -1;
            }
            // What is on the line and in the buffer still plays; later bytes
            // wait for "VCON".
            mode = Mode::VtxDrain;
            FeedBuffer();
            if (staged.empty() && buf.size() == bufHead) FinishVtx();
            return;
        }
        if (b == CAN) {
            // DLE CAN: throw away what is buffered and go on.
            TrEvent(SimDir::ToModem, "DLE CAN");
            buf.clear();
            bufHead = 0;
            staged.clear();
            return;
        }
        TrEvent(SimDir::ToModem, "DLE " + SimEscape(std::string_view(&c, 1)));
        return;
    }
    if (b == DLE) {
        dleIn = true;
        return;
    }
    dataRecord.push_back(c);
    data();
}

void SimModem::Impl::FeedBuffer() {
    if (staged.empty()) return;
    size_t room = bufferSize - std::min(bufferSize, buf.size() - bufHead);
    size_t n = std::min(room, staged.size());
    for (size_t i = 0; i < n; ++i)
        PushVoice(static_cast<uint8_t>(staged[i]));
    staged.erase(0, n);
}

void SimModem::Impl::PushVoice(uint8_t b) {
    if (bufHead > 65536 && bufHead * 2 > buf.size()) {
        buf.erase(0, bufHead);
        bufHead = 0;
    }
    buf.push_back(static_cast<char>(b));
    ++stats.voiceBytesReceived;
    if (!playing) {
        playing = true;
        dry = false;
        playStart = now;
        playedSince = 0;
    }
}

void SimModem::Impl::CheckWater() {
    if (mode != Mode::Vtx && mode != Mode::VtxDrain) return;
    size_t level = buf.size() - bufHead + staged.size();
    if (!xoffSent && mode == Mode::Vtx && level >= highWater)
        SendFlow(true);
    else if (xoffSent && level <= lowWater)
        SendFlow(false);
}

void SimModem::Impl::FinishVtx() {
    if (xoffSent) SendFlow(false);
    mode = Mode::Command;
    playing = false;
    buf.clear();
    bufHead = 0;
    staged.clear();
    // What was played is on disk before the host hears of the end.
    if (playOut) fflush(playOut);
    SendResult(VoiceResult());
    // Bytes the host sent while the buffer played out (the CR after DLE ETX).
    std::string held;
    held.swap(pendingIn);
    if (!held.empty()) OnHostBytes(reinterpret_cast<const uint8_t*>(held.data()), held.size());
}

void SimModem::Impl::LeaveVoiceData() {
    FlushDataRecord();
    mode = Mode::Command;
    buf.clear();
    bufHead = 0;
    staged.clear();
    playing = false;
    xoffSent = false;
    dleIn = false;
    ResetLineClock();
}

void SimModem::Impl::StartVrx() {
    SendResult("CONNECT");
    ServiceLine(); // the line up to now was not recorded
    mode = Mode::Vrx;
    ResetLineClock();
    vrxStart = now;
    vrxSpeech = false;
    sReported = false;
    qReported = false;
    lostNoted = false;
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
    mode = Mode::Command;
    ResetLineClock();
    SendResult(VoiceResult());
}

void SimModem::Impl::SendVoice(const std::string& raw) {
    if (raw.empty()) return;
    stats.voiceBytesSent += raw.size();
    // A host that sent XOFF holds the data in the modem's own buffer; a host
    // that merely does not read has its port's buffers too (receiveHold).
    size_t limit = hostXoff ? std::max<size_t>(bufferSize * 2, 4096) : receiveHold;
    if (!flood && out.size() > limit) {
        // The data have nowhere left to wait: a real modem's buffer, or the
        // host's port, would overflow here.
        stats.receiveLostBytes += raw.size();
        if (!lostNoted) Note("reception data lost: the host does not take them", false);
        lostNoted = true;
        return;
    }
    lostNoted = false;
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
    if ((mode == Mode::Vtx || mode == Mode::VtxDrain) && playing) {
        int64_t rate = ByteRate();
        uint64_t dueTotal = static_cast<uint64_t>((now - playStart) * rate / 1000000);
        size_t level = buf.size() - bufHead;
        if (dueTotal > playedSince) {
            uint64_t due = dueTotal - playedSince;
            size_t take = static_cast<size_t>(std::min<uint64_t>(due, level));
            PlayOutWrite(buf.data() + bufHead, take);
            bufHead += take;
            playedSince += take;
            stats.voiceBytesPlayed += take;
            level -= take;
            if (!staged.empty()) {
                FeedBuffer();
                level = buf.size() - bufHead;
            }
            if (take < due && mode == Mode::Vtx) {
                // Dry before the end mark: the sound breaks off.
                playing = false;
                dry = true;
                ++stats.underruns;
                Note("underrun", false);
            }
        }
        if (mode == Mode::VtxDrain && level == 0 && staged.empty()) {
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
                                     static_cast<int64_t>(bufferSize) * 1000000 / 8 / rate);
    tick = std::max<int64_t>(tick, static_cast<int64_t>(1000 * opt.speed));
    tick = std::max<int64_t>(tick, 1);
    if ((mode == Mode::Vtx || mode == Mode::VtxDrain) && playing) {
        d = now + tick;
        if (mode == Mode::VtxDrain) {
            uint64_t left = playedSince + (buf.size() - bufHead) + staged.size();
            int64_t empty = playStart + static_cast<int64_t>((left * 1000000 + rate - 1) / rate);
            d = std::min(d, empty);
        }
    }
    if (mode == Mode::Vrx) {
        if (!flood)
            d = std::min(d, now + tick);
        else if (out.empty())
            d = std::min(d, now + tick);
        if (silenceUs > 0 && silentSince >= 0 && !(sReported && qReported))
            d = std::min(d, std::max(silentSince, vrxStart) + silenceUs);
    } else if (vls == 2 && call == Call::Connected && !sound.empty()) {
        const SoundItem& it = sound.front();
        uint64_t left = it.silence ? it.count : it.data.size() - it.pos;
        d = std::min(d,
                     lineClock0 + static_cast<int64_t>(((lineTaken + left) * 1000000) / rate) + 1);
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
        playOutWav = std::move(p);
        return 0;
    }
    playOut = fopen(path.c_str(), "we");
    if (!playOut) {
        if (why) *why = "play-out " + path;
        return errno ? errno : EIO;
    }
    return 0;
}

void SimModem::Impl::PlayOutWrite(const char* p, size_t n) {
    if (n == 0) return;
    if (playOut) fwrite(p, 1, n, playOut);
    if (playOutWav && playOutWav->bits) {
        std::vector<int16_t> samples;
        AdpcmDecodeChunk(playOutWav->state,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p), n), samples);
        playOutWav->writer.Write(samples);
    }
}

void SimModem::Impl::ClosePlayOutWav() {
    if (playOut) fflush(playOut);
    if (playOutWav) playOutWav->writer.Close();
    playOutWav.reset();
}
