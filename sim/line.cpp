// The telephone line of the simulated modem: calls that ring (with caller
// ID) and get answered, hang-ups, busy and dial tone, the caller's sound as
// it runs in modem time, and the device that is unplugged and replugged.
//
// All of it runs on the loop thread and works on SimModem::Impl.
#include "sim/simmodem_impl.h"
#include "sim/voiceformat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>

#include "voice/adpcm.h"
#include "voice/wav.h"
#include "voice/zvd.h"

namespace {

constexpr int64_t RING_PERIOD_US = 6000000; // RING every 6 s: 2 s on, 4 s off
constexpr int64_t TONE_REPEAT_US = 4000000; // busy and dial tone reported every 4 s
constexpr size_t MAX_SOUND_FILE = 64u << 20;

} // namespace

void SimModem::Impl::ResetLineClock() {
    lineClock0 = now;
    lineTaken = 0;
}

void SimModem::Impl::ClearSound() {
    sound.clear();
    soundFinished = nextSoundId - 1;
}

uint64_t SimModem::Impl::QueueSound(bool silence, const std::string& data, double seconds) {
    SoundItem it;
    it.id = nextSoundId++;
    it.silence = silence;
    if (silence)
        it.count = static_cast<uint64_t>(seconds * ByteRate());
    else
        it.data = data;
    sound.push_back(std::move(it));
    return sound.back().id;
}

int SimModem::Impl::LoadSound(const std::string& path, std::string* data, std::string* err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = path + ": " + strerror(errno);
        return 1;
    }
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (data->size() > MAX_SOUND_FILE) {
        *err = path + ": too big for a caller's sound";
        return 1;
    }
    if (data->size() >= 12 && data->compare(0, 4, "RIFF") == 0 &&
        data->compare(8, 4, "WAVE") == 0) {
        if (family == SimFamily::V253) {
            const SimV253Format* f = SimV253Find(vsmMethod);
            std::vector<int16_t> samples;
            std::string why;
            int r = WavReadFile(path, samples, SIM_V253_RATE, nullptr, {}, &why);
            if (r != WAV_OK) {
                *err = path + ": " + (why.empty() ? WavResultText(r) : why);
                return 1;
            }
            std::vector<uint8_t> codes;
            if (!f || !SimV253Encode(f->coding, samples, codes)) {
                *err = "WAV sound cannot be encoded for AT+VSM=" + std::to_string(vsmMethod);
                return 1;
            }
            data->assign(codes.begin(), codes.end());
            return 0;
        }
        int bits = vsmMethod == 30 ? 0 : SimMethodBits(vsmMethod);
        if (!bits) {
            *err = "WAV sound cannot be encoded for AT+VSM=" + std::to_string(vsmMethod);
            return 1;
        }
        std::vector<int16_t> samples;
        std::string why;
        int r = WavReadFile(path, samples, static_cast<uint32_t>(vsmRate), nullptr, {}, &why);
        if (r != WAV_OK) {
            *err = path + ": " + (why.empty() ? WavResultText(r) : why);
            return 1;
        }
        std::vector<uint8_t> codes;
        AdpcmEncode(bits, samples, codes);
        data->assign(codes.begin(), codes.end());
        return 0;
    }
    // A voice file's header is not sound.
    ZvdHeader header;
    const int kind = ZvdParseHeader(
        std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()), header);
    if (kind == ZVD_OK || kind == ZVD_UNKNOWN_METHOD) data->erase(0, ZVD_HEADER_SIZE);
    return 0;
}

void SimModem::Impl::TakeSound(uint64_t n, std::string* outBytes) {
    bool onLine = vls == 2;
    while (n > 0) {
        if (onLine && tone) {
            if (outBytes) SimAppendPattern(*outBytes, TonePattern(), n, &patternPhase);
            silentSince = -1;
            return;
        }
        if (onLine && call == Call::Connected && !sound.empty()) {
            SoundItem& it = sound.front();
            uint64_t k;
            if (!it.silence) {
                // The caller's codes start on a whole silence pattern: a 3-bit
                // pattern of 3 bytes cut in the middle would shift every code
                // that follows by a few bits.
                std::string_view quiet = SilencePattern();
                if (it.pos == 0 && outBytes && quiet.size() > 1 &&
                    patternPhase % quiet.size() != 0) {
                    uint64_t pad =
                        std::min<uint64_t>(n, quiet.size() - patternPhase % quiet.size());
                    SimAppendPattern(*outBytes, quiet, pad, &patternPhase);
                    n -= pad;
                    continue;
                }
                k = std::min<uint64_t>(n, it.data.size() - it.pos);
                if (outBytes) outBytes->append(it.data, it.pos, k);
                it.pos += k;
                if (k) {
                    silentSince = -1;
                    if (mode == Mode::Vrx) vrxSpeech = true;
                }
            } else {
                k = std::min<uint64_t>(n, it.count);
                if (outBytes) SimAppendPattern(*outBytes, SilencePattern(), k, &patternPhase);
                it.count -= k;
                if (silentSince < 0) silentSince = now;
            }
            n -= k;
            if ((it.silence && it.count == 0) || (!it.silence && it.pos == it.data.size())) {
                soundFinished = it.id;
                sound.pop_front();
            }
            continue;
        }
        // A quiet line, a local device, or nobody on the line.
        if (silentSince < 0) silentSince = now;
        if (outBytes) SimAppendPattern(*outBytes, SilencePattern(), n, &patternPhase);
        return;
    }
}

void SimModem::Impl::ServiceLine() {
    if (vls == 0) return;
    if (mode == Mode::Vrx && flood) {
        while (host == Host::Open && !hostXoff && out.size() < 65536) {
            std::string raw;
            TakeSound(16384, &raw);
            SendVoice(raw);
        }
        ResetLineClock();
        return;
    }
    int rate = ByteRate();
    int64_t dueTotal = (now - lineClock0) * rate / 1000000;
    if (dueTotal <= static_cast<int64_t>(lineTaken)) return;
    uint64_t n = static_cast<uint64_t>(dueTotal) - lineTaken;
    lineTaken = static_cast<uint64_t>(dueTotal);
    if (mode != Mode::Vrx) {
        TakeSound(n, nullptr); // nobody records it
        return;
    }
    std::string raw;
    TakeSound(n, &raw);
    SendVoice(raw);
    if (silenceUs > 0) {
        if (silentSince >= 0) {
            int64_t since = std::max(silentSince, vrxStart);
            if (now - since >= silenceUs) {
                if (!vrxSpeech && !sReported) {
                    SendCode('s'); // silence from the start: presumably nobody there
                    sReported = true;
                } else if (vrxSpeech && !qReported) {
                    SendCode('q'); // quiet after speech: presumably the end of a message
                    qReported = true;
                }
            }
        } else {
            qReported = false;
        }
    }
}

void SimModem::Impl::OnHook() {
    vls = 0;
    vlsNumber = 0;
    tone = 0;
    if (call == Call::Connected || call == Call::Gone) {
        call = Call::None;
        Note("call ended: the modem hung up");
    }
    ClearSound();
}

// Takes the ringing call. A command (ATA, AT+VLS) gets the family's result;
// an automatic answer is reported as "VCON" by the V.253 family too, as a
// result without a command cannot be an "OK".
void SimModem::Impl::Answer(bool byCommand) {
    call = Call::Connected;
    vls = 2;
    vlsNumber = family == SimFamily::V253 ? 1 : 2;
    answerAt = -1;
    tone = 0;
    silentSince = -1;
    ++stats.callsAnswered;
    ResetLineClock();
    Note("call answered at ring " + std::to_string(ringCount));
    SendResult(family == SimFamily::V253 && !byCommand ? "VCON" : VoiceResult());
}

std::string SimModem::Impl::StartCall(const ScnCommand& c) {
    if (call == Call::Ringing) return "error a call is already ringing";
    if (call != Call::None || vls == 2) return "error the line is busy: the modem is off hook";
    call = Call::Ringing;
    ringCount = 0;
    sreg[1] = 0;
    ringLimit = c.number;
    nextRingAt = now;
    answerAt = -1;
    cidNumber = c.value;
    cidWhen = c.when;
    cidName = c.name;
    if (!cidNumber.empty() && cidWhen.empty()) {
        time_t t = time(nullptr);
        tm lt{};
        localtime_r(&t, &lt);
        char b[32];
        strftime(b, sizeof b, "%m-%d %H:%M", &lt);
        cidWhen = b;
    }
    Note("a call rings" + (cidNumber.empty() ? std::string() : " from " + cidNumber));
    return "ok";
}

void SimModem::Impl::ServiceCall() {
    if (call == Call::Ringing) {
        if (answerAt >= 0 && now >= answerAt) {
            Answer(false);
        } else if (now >= nextRingAt) {
            if (ringLimit > 0 && ringCount >= ringLimit) {
                call = Call::None;
                sreg[1] = 0;
                answerAt = -1;
                Note("the caller gave up after " + std::to_string(ringCount) + " rings");
            } else {
                ++ringCount;
                sreg[1] = ringCount;
                ++stats.rings;
                nextRingAt += RING_PERIOD_US;
                if (host != Host::Open)
                    Note("ring " + std::to_string(ringCount) + " unheard: the host is away", false);
                // In a voice data mode a ring can only be a shielded code.
                if (mode == Mode::Command)
                    SendResult("RING");
                else
                    SendCode('R');
                if (!cidNumber.empty() && mode == Mode::Command) SendCallerId();
                bool voiceIdle =
                    host == Host::Open && fclass == 8 && vls == 0 && mode == Mode::Command;
                bool due = false;
                switch (answerMode) {
                case ScnAnswer::Normal:
                case ScnAnswer::Delay:
                    due = sreg[0] > 0 && ringCount >= sreg[0];
                    break;
                case ScnAnswer::After:
                    due = ringCount >= answerAfter;
                    break;
                default:
                    break;
                }
                if (voiceIdle && due && answerAt < 0) {
                    int64_t delay = answerMode == ScnAnswer::Delay ? answerDelayUs : 0;
                    if (delay == 0)
                        Answer(false);
                    else
                        answerAt = now + delay;
                }
            }
        }
    }
    if (tone && vls == 2 && now >= nextToneAt) {
        SendCode(tone);
        nextToneAt += TONE_REPEAT_US;
    }
}

int64_t SimModem::Impl::CallDeadline() const {
    int64_t d = INT64_MAX;
    if (call == Call::Ringing) {
        d = nextRingAt;
        if (answerAt >= 0) d = std::min(d, answerAt);
    }
    if (tone && vls == 2) d = std::min(d, nextToneAt);
    return d;
}

// The caller-ID lines of the ring just reported: the ZyXEL family's after the
// second RING, V.253's formatted lines after the first RING once AT+VCID=1.
void SimModem::Impl::SendCallerId() {
    if (family == SimFamily::ZyXEL) {
        if (ringCount != 2) return;
        SendResult("TIME: " + cidWhen);
        SendResult("CALLER NUMBER: " + cidNumber);
        return;
    }
    if (ringCount != 1 || vcid != 1) return;
    // cidWhen is "MM-DD hh:mm".
    SendResult("DATE = " + cidWhen.substr(0, 2) + cidWhen.substr(3, 2));
    SendResult("TIME = " + cidWhen.substr(6, 2) + cidWhen.substr(9, 2));
    SendResult("NMBR = " + cidNumber);
    if (!cidName.empty()) SendResult("NAME = " + cidName);
}

void SimModem::Impl::StartTone(char t) {
    const char* what = t == 'b' ? "busy tone" : "dial tone";
    if (vls != 2) {
        Note(std::string(what) + " on the line, unheard: the modem is not off hook on it");
        return;
    }
    if (call == Call::Connected) call = Call::Gone; // the caller is no longer there
    ClearSound();
    tone = t;
    Note(what);
    SendCode(t);
    nextToneAt = now + TONE_REPEAT_US;
}

void SimModem::Impl::CallerHangsUp() {
    if (call == Call::Ringing) {
        call = Call::None;
        sreg[1] = 0;
        answerAt = -1;
        Note("the caller hung up before the answer");
    } else if (call == Call::Connected) {
        call = Call::Gone;
        ClearSound();
        Note("the caller hung up");
    } else {
        Note("hangup: no caller on the line");
    }
}

void SimModem::Impl::Unplug() {
    FlushHostRecord();
    FlushEchoRecord();
    FlushDataRecord();
    stats.droppedClosed += out.size();
    out.clear();
    pty.Destroy(true);
    host = Host::Unplugged;
    Note("unplugged");
    if (mode != Mode::Command) LeaveVoiceData();
    call = Call::None;
    OnHook();
}

bool SimModem::Impl::Replug(std::string* err) {
    std::string why;
    int e = pty.Create(opt.link, &why);
    if (e) {
        *err = why + ": " + strerror(e);
        return false;
    }
    host = Host::Closed;
    PowerOnReset();
    {
        std::lock_guard<std::mutex> g(shared);
        sharedSlave = pty.SlavePath();
    }
    Note("replugged as " + pty.SlavePath(), false);
    if (opt.onDevice) opt.onDevice(pty.SlavePath());
    return true;
}
