// The telephone line of the simulated modem: calls that ring (with caller
// ID) and get answered, hang-ups, busy and dial tone, the caller's sound as
// it runs in modem time, and the device that is unplugged and replugged.
//
// All of it runs on the loop thread. Its own state is SimLineState (line.h),
// the modem's `phone`; it reaches the other parts through SimModem::Impl.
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
// 64 MiB, or 67,108,864 bytes. LoadSound tests with a plain greater-than, so a file of exactly
// this size still passes.
constexpr size_t MAX_SOUND_FILE = 64u << 20;

} // namespace

// ServiceLine works out what is due as the time since lineClock0 times the byte rate, less
// lineTaken. The two must restart together: a fresh lineClock0 beside an old lineTaken would keep
// the line mute until the new clock had caught up with the old count.
void SimModem::Impl::ResetLineClock() {
    phone.lineClock0 = now;
    phone.lineTaken = 0;
}

// Ids are handed out in rising order, so nextSoundId - 1 is the last one given, and setting
// soundFinished to it marks everything dropped here as over. With items 1 to 3 queued, nextSoundId
// is 4 and soundFinished becomes 3.
void SimModem::Impl::ClearSound() {
    phone.sound.clear();
    phone.soundFinished = phone.nextSoundId - 1;
}

// The returned id is over once soundFinished has reached it. Silence is turned into bytes at the
// rate in force now, with the fraction cut off: at 8000 bytes a second, 1.5 seconds become 12000
// bytes. A later change of rate therefore changes how long the queued silence lasts.
uint64_t SimModem::Impl::QueueSound(bool silence, const std::string& data, double seconds) {
    SoundItem it;
    it.id = phone.nextSoundId++;
    it.silence = silence;
    if (silence)
        it.count = static_cast<uint64_t>(seconds * ByteRate());
    else
        it.data = data;
    phone.sound.push_back(std::move(it));
    return phone.sound.back().id;
}

// Returns 0 with *data ready for QueueSound, or 1 with the reason in *err. A WAV is encoded for
// the AT+VSM method in force at this moment, a voice file loses its header, and other bytes are
// taken as codes already. On failure *data may still hold the raw file, so use it only after a 0.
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
    // The size test has to come first, since compare() throws when its start lies beyond the end
    // of the string. The four bytes skipped between the two tags are the RIFF chunk's length.
    if (data->size() >= 12 && data->compare(0, 4, "RIFF") == 0 &&
        data->compare(8, 4, "WAVE") == 0) {
        // The V.253 family decodes the WAV at the one rate SIM_V253_RATE, while the path further
        // down follows the rate the host set in vsmRate.
        if (atc.family == SimFamily::V253) {
            const SimV253Format* f = SimV253Find(atc.vsmMethod);
            std::vector<int16_t> samples;
            std::string why;
            int r = WavReadFile(path, samples, SIM_V253_RATE, nullptr, {}, &why);
            if (r != WAV_OK) {
                *err = path + ": " + (why.empty() ? WavResultText(r) : why);
                return 1;
            }
            std::vector<uint8_t> codes;
            // f is null when the current method has no table entry. Testing it first keeps
            // f->coding from being read through a null pointer, and both failures share one
            // message.
            if (!f || !SimV253Encode(f->coding, samples, codes)) {
                *err = "WAV sound cannot be encoded for AT+VSM=" + std::to_string(atc.vsmMethod);
                return 1;
            }
            data->assign(codes.begin(), codes.end());
            return 0;
        }
        // Zero bits stands for "no ADPCM encoding possible". Method 30 is forced to zero here
        // whatever SimMethodBits says of it, so a WAV is refused under it and only ready-made
        // codes can be played.
        int bits = atc.vsmMethod == 30 ? 0 : SimMethodBits(atc.vsmMethod);
        if (!bits) {
            *err = "WAV sound cannot be encoded for AT+VSM=" + std::to_string(atc.vsmMethod);
            return 1;
        }
        std::vector<int16_t> samples;
        std::string why;
        int r = WavReadFile(path, samples, static_cast<uint32_t>(atc.vsmRate), nullptr, {}, &why);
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
    // A header with an unknown method is still a header and would be heard as noise, so it is cut
    // off too. After another result the data stays whole and is played as raw codes.
    if (kind == ZVD_OK || kind == ZVD_UNKNOWN_METHOD) data->erase(0, ZVD_HEADER_SIZE);
    return 0;
}

// Lets n bytes of line time pass. With a null outBytes nothing is stored, but items are still used
// up, finished ids advance and silentSince is kept, so the caller's sound runs on when nobody
// records. Priority is a tone, then queued sound of a connected caller, then silence. One call may
// span items: with n = 100, 60 voice bytes left and a long silence behind them, it takes 60 and
// then 40.
void SimModem::Impl::TakeSound(uint64_t n, std::string* outBytes) {
    bool onLine = phone.vls == 2;
    while (n > 0) {
        // A tone takes the whole remainder and ends the silence, but leaves vrxSpeech alone, so a
        // busy tone is not taken for a message by ServiceLine.
        if (onLine && phone.tone) {
            if (outBytes) SimAppendPattern(*outBytes, TonePattern(), n, &phone.patternPhase);
            phone.silentSince = -1;
            return;
        }
        if (onLine && phone.call == Call::Connected && !phone.sound.empty()) {
            SoundItem& it = phone.sound.front();
            uint64_t k;
            if (!it.silence) {
                // The caller's codes start on a whole silence pattern: a 3-bit
                // pattern of 3 bytes cut in the middle would shift every code
                // that follows by a few bits.
                std::string_view quiet = SilencePattern();
                // With a 3-byte pattern and a phase of 4, 4 % 3 is 1, so 2 more bytes complete the
                // pattern. The padding is taken out of n, which keeps the byte rate exact. If n is
                // only 1, the rest follows in the next call, as pos is still 0.
                if (it.pos == 0 && outBytes && quiet.size() > 1 &&
                    phone.patternPhase % quiet.size() != 0) {
                    uint64_t pad =
                        std::min<uint64_t>(n, quiet.size() - phone.patternPhase % quiet.size());
                    SimAppendPattern(*outBytes, quiet, pad, &phone.patternPhase);
                    n -= pad;
                    continue;
                }
                k = std::min<uint64_t>(n, it.data.size() - it.pos);
                if (outBytes) outBytes->append(it.data, it.pos, k);
                it.pos += k;
                // An item without data gives k = 0 and must not count as sound or speech; it is
                // simply finished below.
                if (k) {
                    phone.silentSince = -1;
                    if (atc.mode == Mode::Vrx) voice.vrxSpeech = true;
                }
            } else {
                k = std::min<uint64_t>(n, it.count);
                if (outBytes) SimAppendPattern(*outBytes, SilencePattern(), k, &phone.patternPhase);
                it.count -= k;
                // Only the first silent piece sets the time, so silences that follow one another
                // count as a single stretch.
                if (phone.silentSince < 0) phone.silentSince = now;
            }
            n -= k;
            // Silence counts down and voice data counts up, hence two tests. An empty item passes
            // at once, which keeps the loop from spinning with n unchanged. The id is read before
            // pop_front(), because that destroys the element `it` refers to.
            if ((it.silence && it.count == 0) || (!it.silence && it.pos == it.data.size())) {
                phone.soundFinished = it.id;
                phone.sound.pop_front();
            }
            continue;
        }
        // A quiet line, a local device, or nobody on the line.
        if (phone.silentSince < 0) phone.silentSince = now;
        if (outBytes) SimAppendPattern(*outBytes, SilencePattern(), n, &phone.patternPhase);
        return;
    }
}

// Moves the line forward to the present and, during a reception, sends the host what was heard.
// Silence is judged after TakeSound, which has just brought silentSince and vrxSpeech up to date.
void SimModem::Impl::ServiceLine() {
    if (phone.vls == 0) return;
    // Flooding ignores the byte rate: blocks of 16384 bytes go out until the host closes or sends
    // XOFF, or the output queue holds 65536 bytes. The clock restarts afterwards so that time
    // spent flooding does not fall due again once pacing resumes.
    if (atc.mode == Mode::Vrx && cfg.flood) {
        while (host == Host::Open && !hostXoff && out.size() < 65536) {
            std::string raw;
            TakeSound(16384, &raw);
            SendVoice(raw);
        }
        ResetLineClock();
        return;
    }
    int rate = ByteRate();
    // The total is counted from lineClock0, not from the last call, so rounding never adds up. At
    // 7200 bytes a second, 1500 us give 10 bytes (10.8 cut) and 3000 us give 21, so the second
    // call yields 11. As the whole span is multiplied by the current rate, a change of rate needs
    // ResetLineClock.
    int64_t dueTotal = (now - phone.lineClock0) * rate / 1000000;
    // Also catches a total below lineTaken, for which the unsigned subtraction below would wrap to
    // a huge count.
    if (dueTotal <= static_cast<int64_t>(phone.lineTaken)) return;
    uint64_t n = static_cast<uint64_t>(dueTotal) - phone.lineTaken;
    phone.lineTaken = static_cast<uint64_t>(dueTotal);
    if (atc.mode != Mode::Vrx) {
        TakeSound(n, nullptr); // nobody records it
        return;
    }
    std::string raw;
    TakeSound(n, &raw);
    SendVoice(raw);
    if (cfg.silenceUs > 0) {
        if (phone.silentSince >= 0) {
            // Quiet from before the recording does not count. If the line fell silent at 1 s,
            // recording began at 5 s and silenceUs is 3 s, the report comes at 8 s.
            int64_t since = std::max(phone.silentSince, voice.vrxStart);
            if (now - since >= cfg.silenceUs) {
                if (!voice.vrxSpeech && !voice.sReported) {
                    SendCode('s'); // silence from the start: presumably nobody there
                    voice.sReported = true;
                } else if (voice.vrxSpeech && !voice.qReported) {
                    SendCode('q'); // quiet after speech: presumably the end of a message
                    voice.qReported = true;
                }
            }
        } else {
            // Sound on the line arms 'q' again, so each quiet stretch after speech is reported
            // once. sReported is not cleared here.
            voice.qReported = false;
        }
    }
}

// A call that still rings goes on ringing; only one that was answered ends here, including one
// whose caller has already left (Gone).
void SimModem::Impl::OnHook() {
    phone.vls = 0;
    phone.vlsNumber = 0;
    phone.tone = 0;
    phone.toneMarks.clear(); // the caller's tone is no longer heard
    if (phone.call == Call::Connected || phone.call == Call::Gone) {
        phone.call = Call::None;
        Note("call ended: the modem hung up");
    }
    ClearSound();
}

// Takes the ringing call. A command (ATA, AT+VLS) gets the family's result;
// an automatic answer is reported as "VCON" by the V.253 family too, as a
// result without a command cannot be an "OK".
void SimModem::Impl::Answer(bool byCommand) {
    phone.call = Call::Connected;
    phone.vls = 2;
    phone.vlsNumber = atc.family == SimFamily::V253 ? 1 : 2;
    phone.answerAt = -1;
    phone.tone = 0;
    phone.silentSince = -1;
    ++stats.callsAnswered;
    // While on hook ServiceLine returns without counting, so the old clock would make all that
    // time due at once and swallow the start of the caller's sound. After a minute at 8000 bytes a
    // second that would be 480,000 bytes.
    ResetLineClock();
    Note("call answered at ring " + std::to_string(phone.ringCount));
    SendResult(atc.family == SimFamily::V253 && !byCommand ? "VCON" : VoiceResult());
}

// Only prepares the call. As nextRingAt is now, the next ServiceCall sends the first ring.
std::string SimModem::Impl::StartCall(const ScnCommand& c) {
    if (phone.call == Call::Ringing) return "error a call is already ringing";
    // Gone counts as busy too, until the modem hangs up. A local device in use (vls 8 or 16) does
    // not stop a call from ringing.
    if (phone.call != Call::None || phone.vls == 2)
        return "error the line is busy: the modem is off hook";
    phone.call = Call::Ringing;
    phone.ringCount = 0;
    atc.sreg[1] = 0;
    phone.ringLimit = c.number;
    phone.nextRingAt = now;
    phone.answerAt = -1;
    phone.cidNumber = c.value;
    phone.cidWhen = c.when;
    phone.cidName = c.name;
    // The default is the computer's local clock, not modem time. Its layout must stay as it is,
    // because SendCallerId cuts the fields out by position.
    if (!phone.cidNumber.empty() && phone.cidWhen.empty()) {
        time_t t = time(nullptr);
        tm lt{};
        localtime_r(&t, &lt);
        char b[32];
        strftime(b, sizeof b, "%m-%d %H:%M", &lt);
        phone.cidWhen = b;
    }
    Note("a call rings" + (phone.cidNumber.empty() ? std::string() : " from " + phone.cidNumber));
    return "ok";
}

// An automatic answer that is due goes before a ring due at the same moment. At most one ring is
// handled in each call.
void SimModem::Impl::ServiceCall() {
    if (phone.call == Call::Ringing) {
        if (phone.answerAt >= 0 && now >= phone.answerAt) {
            Answer(false);
        } else if (now >= phone.nextRingAt) {
            // The limit is tested when the next ring would be due, so the host keeps the full
            // pause to answer. With a limit of 3 the rings come at 0, 6 and 12 s and the caller
            // gives up at 18 s. A limit of zero or less rings on without end.
            if (phone.ringLimit > 0 && phone.ringCount >= phone.ringLimit) {
                phone.call = Call::None;
                atc.sreg[1] = 0;
                phone.answerAt = -1;
                Note("the caller gave up after " + std::to_string(phone.ringCount) + " rings");
            } else {
                ++phone.ringCount;
                atc.sreg[1] = phone.ringCount;
                ++stats.rings;
                // Adding to the planned time rather than to now keeps the rhythm when the loop
                // comes late.
                phone.nextRingAt += RING_PERIOD_US;
                if (host != Host::Open)
                    Note("ring " + std::to_string(phone.ringCount) + " unheard: the host is away",
                         false);
                // In a voice data mode a ring can only be a shielded code.
                if (atc.mode == Mode::Command)
                    SendResult("RING");
                else
                    SendCode('R');
                if (!phone.cidNumber.empty() && atc.mode == Mode::Command) SendCallerId();
                // Tested anew at every ring. As the ring counts below are compared with >=, a host
                // that gets ready late is still answered at a later ring.
                bool voiceIdle = host == Host::Open && atc.fclass == 8 && phone.vls == 0 &&
                                 atc.mode == Mode::Command;
                bool due = false;
                switch (cfg.answerMode) {
                case ScnAnswer::Normal:
                case ScnAnswer::Delay:
                    due = atc.sreg[0] > 0 && phone.ringCount >= atc.sreg[0];
                    break;
                case ScnAnswer::After:
                    due = phone.ringCount >= cfg.answerAfter;
                    break;
                default:
                    break;
                }
                // A pending answer is left alone; otherwise, with a delay longer than the ring
                // period, every further ring would push it back and the call would never be
                // answered.
                if (voiceIdle && due && phone.answerAt < 0) {
                    int64_t delay = cfg.answerMode == ScnAnswer::Delay ? cfg.answerDelayUs : 0;
                    if (delay == 0)
                        Answer(false);
                    else
                        phone.answerAt = now + delay;
                }
            }
        }
    }
    if (phone.tone && phone.vls == 2 && now >= phone.nextToneAt) {
        SendCode(phone.tone);
        phone.nextToneAt += TONE_REPEAT_US;
    }
    ServiceTones();
}

// Reports the touch-tone marks that are due. The start mark and the repeated
// digit belong to reception, where the modem frames the tone in the voice
// data; the end mark comes in any mode.
void SimModem::Impl::ServiceTones() {
    while (!phone.toneMarks.empty() && phone.toneMarks.front().at <= now) {
        const SimToneMark m = phone.toneMarks.front();
        phone.toneMarks.pop_front();
        switch (m.kind) {
        case SimToneMark::Start:
            // Remembered for the Repeat mark: a tone that began outside a reception gets no
            // repeated digit, even if a reception has started meanwhile.
            phone.toneInReception = atc.mode == Mode::Vrx;
            if (phone.toneInReception) SendCode(static_cast<char>(wire::TONE_START));
            SendCode(m.key);
            break;
        case SimToneMark::Repeat:
            if (phone.toneInReception && atc.mode == Mode::Vrx) SendCode(m.key);
            break;
        case SimToneMark::End:
            if (phone.toneEnd != 0) SendCode(phone.toneEnd);
            break;
        }
    }
}

// The earliest modem time at which ServiceCall has work, or INT64_MAX for none. The conditions
// mirror those in ServiceCall and ServiceTones, so a new timed event there needs its line here.
int64_t SimModem::Impl::CallDeadline() const {
    int64_t d = INT64_MAX;
    if (phone.call == Call::Ringing) {
        d = phone.nextRingAt;
        if (phone.answerAt >= 0) d = std::min(d, phone.answerAt);
    }
    if (phone.tone && phone.vls == 2) d = std::min(d, phone.nextToneAt);
    if (!phone.toneMarks.empty()) d = std::min(d, phone.toneMarks.front().at);
    return d;
}

// The caller-ID lines of the ring just reported: the ZyXEL family's after the
// second RING, V.253's formatted lines after the first RING once AT+VCID=1.
void SimModem::Impl::SendCallerId() {
    if (atc.family == SimFamily::ZyXEL) {
        if (phone.ringCount != 2) return;
        SendResult("TIME: " + phone.cidWhen);
        SendResult("CALLER NUMBER: " + phone.cidNumber);
        return;
    }
    if (phone.ringCount != 1 || atc.vcid != 1) return;
    // cidWhen is "MM-DD hh:mm".
    SendResult("DATE = " + phone.cidWhen.substr(0, 2) + phone.cidWhen.substr(3, 2));
    SendResult("TIME = " + phone.cidWhen.substr(6, 2) + phone.cidWhen.substr(9, 2));
    SendResult("NMBR = " + phone.cidNumber);
    if (!phone.cidName.empty()) SendResult("NAME = " + phone.cidName);
}

void SimModem::Impl::StartTone(char t) {
    const char* what = t == 'b' ? "busy tone" : "dial tone";
    if (phone.vls != 2) {
        Note(std::string(what) + " on the line, unheard: the modem is not off hook on it");
        return;
    }
    // Gone rather than None: the modem is still off hook, so the line stays busy for StartCall
    // until OnHook ends the call.
    if (phone.call == Call::Connected) phone.call = Call::Gone; // the caller is no longer there
    ClearSound();
    phone.tone = t;
    Note(what);
    SendCode(t);
    phone.nextToneAt = now + TONE_REPEAT_US;
}

// A ringing call vanishes at once, but an answered one becomes Gone: the modem stays off hook and
// hears silence, because TakeSound plays queued sound only while Connected.
void SimModem::Impl::CallerHangsUp() {
    if (phone.call == Call::Ringing) {
        phone.call = Call::None;
        atc.sreg[1] = 0;
        phone.answerAt = -1;
        Note("the caller hung up before the answer");
    } else if (phone.call == Call::Connected) {
        phone.call = Call::Gone;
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
    if (atc.mode != Mode::Command) LeaveVoiceData();
    // Set before OnHook so that it does not note that the modem hung up. It also ends a ringing
    // call, which OnHook would leave alone.
    phone.call = Call::None;
    OnHook();
}

// On failure the host state stays Unplugged and *err says why, so the call can be repeated.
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
        // The lock covers just this assignment; onDevice below runs without the mutex held.
        std::lock_guard<std::mutex> g(shared);
        sharedSlave = pty.SlavePath();
    }
    Note("replugged as " + pty.SlavePath(), false);
    if (opt.onDevice) opt.onDevice(pty.SlavePath());
    return true;
}
