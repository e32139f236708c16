// The simulated modem's command set, voice modes and telephone line: what it
// does with the host's bytes in command mode, AT+VTX and AT+VRX, and how calls
// ring, get answered and end. See simmodem.h for the behaviour as a whole.
//
// All of it runs on the loop thread and works on SimModem::Impl.
#include "sim/simmodem_impl.h"
#include "sim/voiceformat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#ifdef KESTO_SIM_CODEC
#include "voice/adpcm.h"
#include "voice/wav.h"

// Play-out as sound: the played codes decoded into a WAV file.
struct PlayOutWav {
    WavWriter writer;
    AdpcmState state;
    int bits = 0; // codes of the transmission under way; 0 = not decodable (CELP)
};
#else
struct PlayOutWav {};
#endif

namespace {

constexpr int64_t RING_PERIOD_US = 6000000; // RING every 6 s: 2 s on, 4 s off
constexpr int64_t TONE_REPEAT_US = 4000000; // busy and dial tone reported every 4 s
constexpr size_t MAX_COMMAND = 255;         // characters of one command line
constexpr size_t MAX_SOUND_FILE = 64u << 20;

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

} // namespace

// The result that ends a voice action (going off hook, AT+VTX, AT+VRX): ZyXEL's
// own "VCON", or "OK" once S48 bit 5 has switched on the IS-101 command set.
const char* SimModem::Impl::VoiceResult() const {
    if (family == SimFamily::V253) return "OK";
    return (sreg[48] & 0x20) ? "OK" : "VCON";
}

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

// ---------------------------------------------------------------------------
// Resets.

void SimModem::Impl::Reset() {
    echo = true;
    fclass = 0;
    std::fill(std::begin(sreg), std::end(sreg), 0);
    sreg[2] = 43; // escape character '+'
    sreg[3] = 13; // CR
    sreg[4] = 10; // LF
    sreg[5] = 8;  // backspace
    sreg[1] = call == Call::Ringing ? ringCount : 0;
    vsmMethod = 2;
    vsmRate = SIM_SAMPLE_RATE;
    flo = 1;
    vcid = 0;
    vsdSds = 128;
    vit = 0;
    ifcDte = ifcDce = 2;
    vrxDle = false;
    if (family == SimFamily::V253) {
        vsmMethod = 1; // Conexant's default: 8-bit unsigned PCM at 8000/s
        vsmRate = SIM_V253_RATE;
    }
    if (mode != Mode::Command) LeaveVoiceData();
    OnHook();
    hostXoff = false;
    dleIn = false;
    pendingIn.clear();
    ResetLineClock();
}

void SimModem::Impl::PowerOnReset() {
    call = Call::None;
    ringCount = 0;
    answerAt = -1;
    commandLine.clear();
    commandOverflow = false;
    Reset();
}

// ---------------------------------------------------------------------------
// Bytes from the host.

void SimModem::Impl::OnHostBytes(const uint8_t* p, size_t n) {
    // Data that come long after our XOFF were sent by a host that ignored it.
    bool late = mode == Mode::Vtx && xoffSent && RealMsNow() - xoffAtMs > XOFF_GRACE_MS;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (mode) {
        case Mode::Command:
            CommandByte(b);
            break;
        case Mode::Vtx:
            VtxByte(b, late);
            break;
        case Mode::VtxDrain:
            pendingIn.push_back(static_cast<char>(b));
            break;
        case Mode::Vrx:
            if (b == XON || b == XOFF) {
                hostXoff = b == XOFF;
                TrEvent(SimDir::ToModem, hostXoff ? "XOFF" : "XON", false);
            } else if (vrxDle) {
                // A shielded code: DLE ! ("receive abort") ends the reception,
                // other codes do not (ZyXEL 2864 manual, V.253).
                vrxDle = false;
                char c = static_cast<char>(b);
                if (b == '!')
                    EndVrx("DLE !");
                else
                    TrEvent(SimDir::ToModem, "DLE " + SimEscape(std::string_view(&c, 1)));
            } else if (b == DLE) {
                vrxDle = true;
            } else if (family == SimFamily::ZyXEL) {
                // Any other byte ends it too (U-1496 manual); V.253 passes it over.
                char c = static_cast<char>(b);
                EndVrx(std::string_view(&c, 1));
            } else {
                char c = static_cast<char>(b);
                TrEvent(SimDir::ToModem, "ignored " + SimEscape(std::string_view(&c, 1)));
            }
            break;
        }
    }
    FlushDataRecord();
    FeedBuffer();
    CheckWater();
}

void SimModem::Impl::CommandByte(uint8_t b) {
    if (b == XON || b == XOFF) {
        hostXoff = b == XOFF;
        TrEvent(SimDir::ToModem, hostXoff ? "XOFF" : "XON", false);
        return;
    }
    if (dleIn) {
        // A shielded code from the host in command mode: nothing to do but
        // note it (a DLE ETX here is a transmission's end mark that came late).
        dleIn = false;
        FlushHostRecord();
        char c = static_cast<char>(b);
        TrEvent(SimDir::ToModem, "DLE " + SimEscape(std::string_view(&c, 1)));
        if (b == ETX) history.emplace_back(ETX_ENTRY);
        return;
    }
    if (b == DLE) {
        dleIn = true;
        return;
    }
    char c = static_cast<char>(b);
    if (echo && Emit(std::string_view(&c, 1))) echoRecord.push_back(c);
    hostRecord.push_back(c);
    if (b == '\r') {
        // Bare CRs stay in the record of the line they precede.
        if (commandLine.empty() && !commandOverflow) return;
        FlushHostRecord();
        FlushEchoRecord();
        std::string line;
        line.swap(commandLine);
        bool overflow = commandOverflow;
        commandOverflow = false;
        if (overflow)
            SendResult("ERROR");
        else
            ExecuteLine(line);
        return;
    }
    if (b == '\n') return;
    if (b == 0x08 || b == 0x7f) {
        if (!commandLine.empty()) commandLine.pop_back();
        return;
    }
    if (commandLine.size() < MAX_COMMAND)
        commandLine.push_back(c);
    else
        commandOverflow = true;
}

void SimModem::Impl::ExecuteLine(const std::string& line) {
    // Like a real modem, whatever comes before "AT" is passed over, and a line
    // without "AT" is no command at all.
    size_t at = std::string::npos;
    for (size_t k = 0; k + 1 < line.size(); ++k) {
        if (toupper(static_cast<unsigned char>(line[k])) == 'A' &&
            toupper(static_cast<unsigned char>(line[k + 1])) == 'T') {
            at = k;
            break;
        }
    }
    if (at == std::string::npos) return;
    std::string cmd = line.substr(at);
    history.push_back(cmd);
    std::string lower = cmd;
    for (char& ch : lower)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    for (const RespondRule& rule : respondRules) {
        if (lower.rfind(rule.prefix, 0) != 0) continue;
        if (rule.how == ScnRespond::Error) SendResult("ERROR");
        if (rule.how == ScnRespond::Line) SendResult(rule.line);
        return; // not carried out
    }
    RunAt(std::string_view(cmd).substr(2));
}

// Carries out the commands of one line after "AT" and sends the final result.
void SimModem::Impl::RunAt(std::string_view s) {
    size_t i = 0;
    auto num = [&](long def) {
        if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return def;
        long v = 0;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
            if (v < 100000) v = v * 10 + (s[i] - '0');
            ++i;
        }
        return v;
    };
    while (i < s.size()) {
        char c = static_cast<char>(toupper(static_cast<unsigned char>(s[i++])));
        switch (c) {
        case ' ':
            break;
        case 'E': {
            long v = num(0);
            if (v > 1) return SendResult("ERROR");
            echo = v == 1;
            break;
        }
        case 'H': {
            long v = num(0);
            if (v > 1) return SendResult("ERROR");
            if (v == 0) OnHook();
            break;
        }
        case 'I':
            // ATI3 of a Conexant modem names its firmware.
            if (num(0) == 3 && family == SimFamily::V253)
                SendResult("CX93001-EIS_V0.2002-V92");
            else
                SendResult(identification);
            break;
        case 'Z':
            num(0);
            Reset();
            return SendResult("OK");
        case 'A':
        case 'D':
            // Answer, or dial (the rest of the line is the number): in voice
            // mode the modem goes off hook; there is no data modem to talk to.
            if (fclass != 8) return SendResult("NO CARRIER");
            if (call == Call::Ringing) return Answer(true);
            vls = 2;
            vlsNumber = family == SimFamily::V253 ? 1 : 2;
            ResetLineClock();
            return SendResult(VoiceResult());
        case 'O':
            return SendResult("NO CARRIER");
        case 'S': {
            long n = num(-1);
            if (n < 0 || n > 255 || i >= s.size()) return SendResult("ERROR");
            // ZyXEL's bit-mapped registers take one bit at a time: ATS48.5=1.
            long bit = -1;
            if (s[i] == '.') {
                ++i;
                bit = num(-1);
                if (bit < 0 || bit > 7 || i >= s.size()) return SendResult("ERROR");
            }
            if (s[i] == '=') {
                ++i;
                long v = num(0);
                if (v > (bit < 0 ? 255 : 1)) return SendResult("ERROR");
                if (n == 1) break; // S1 counts rings, read-only
                if (bit < 0)
                    sreg[n] = static_cast<int>(v);
                else
                    sreg[n] = (sreg[n] & ~(1 << bit)) | static_cast<int>(v << bit);
            } else if (s[i] == '?') {
                ++i;
                char b[8];
                snprintf(b, sizeof b, "%03d", bit < 0 ? sreg[n] : (sreg[n] >> bit) & 1);
                SendResult(b);
            } else {
                return SendResult("ERROR");
            }
            break;
        }
        case '&': {
            if (i >= s.size() || !isalpha(static_cast<unsigned char>(s[i])))
                return SendResult("ERROR");
            char l = static_cast<char>(toupper(static_cast<unsigned char>(s[i++])));
            num(0);
            if (l == 'F') Reset(); // factory settings
            break;
        }
        case '+': {
            int r = ExtendedCommand(s, &i);
            if (r == 1) return SendResult("ERROR");
            if (r == 2) return; // the command sent its own result
            break;
        }
        // Settings the simulator does not model: speaker, result forms, ...
        case 'B':
        case 'C':
        case 'L':
        case 'M':
        case 'N':
        case 'P':
        case 'Q':
        case 'T':
        case 'V':
        case 'W':
        case 'X':
        case 'Y':
            num(0);
            break;
        default:
            return SendResult("ERROR");
        }
    }
    SendResult("OK");
}

// One "+" command at s[*i] (after the "+"). Returns 0 to go on with the line,
// 1 for ERROR, 2 when the command has sent its own final result.
int SimModem::Impl::ExtendedCommand(std::string_view s, size_t* ip) {
    size_t& i = *ip;
    size_t st = i;
    while (i < s.size() && isalpha(static_cast<unsigned char>(s[i])))
        ++i;
    std::string name(s.substr(st, i - st));
    for (char& c : name)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    char op = 0; // '=' set, '?' query, 'r' range query (=?)
    std::string arg;
    if (i < s.size() && s[i] == '?') {
        op = '?';
        ++i;
    } else if (i < s.size() && s[i] == '=') {
        ++i;
        if (i < s.size() && s[i] == '?') {
            op = 'r';
            ++i;
        } else {
            op = '=';
            st = i;
            while (i < s.size() && s[i] != ';')
                ++i;
            arg = std::string(s.substr(st, i - st));
        }
    }
    if (i < s.size() && s[i] == ';') ++i;
    auto number = [&](long* v) {
        if (arg.empty() || arg.size() > 6) return false;
        for (char c : arg)
            if (!isdigit(static_cast<unsigned char>(c))) return false;
        *v = std::stol(arg);
        return true;
    };
    if (family == SimFamily::V253) {
        int r = 0;
        if (V253(name, op, arg, &r)) return r;
    }

    if (name == "FCLASS") {
        if (op == '?')
            SendResult(std::to_string(fclass));
        else if (op == 'r')
            SendResult("0,1,2,8");
        else if (op == '=') {
            if (arg == "0" || arg == "1" || arg == "2" || arg == "2.0" || arg == "8")
                fclass = arg == "8" ? 8 : arg == "0" ? 0 : arg == "1" ? 1 : 2;
            else
                return 1;
            if (fclass != 8 && vls != 0) OnHook();
        } else
            return 1;
        return 0;
    }
    if (name == "FLO" && family == SimFamily::ZyXEL) {
        // Flow control (a Class 2 fax command that ZyXEL modems take in voice
        // mode too): 0 none, 1 XON/XOFF, 2 RTS/CTS. Accepted and reported; the
        // modem keeps pacing with XON/XOFF, as a pseudo-terminal has no
        // RTS/CTS lines to pace with.
        long n = 0;
        if (op == '?')
            SendResult(std::to_string(flo));
        else if (op == 'r')
            SendResult("0,1,2");
        else if (op == '=' && number(&n) && n <= 2)
            flo = static_cast<int>(n);
        else
            return 1;
        return 0;
    }
    if (name.empty() || name[0] != 'V') return 1;
    if (fclass != 8) return 1; // voice commands only in voice mode

    if (name == "VLS") {
        long n = 0;
        if (op == '?')
            SendResult(std::to_string(vls));
        else if (op == 'r')
            SendResult("0,2,8,16");
        else if (op == '=' && number(&n)) {
            if (n == 0) {
                OnHook();
                return 0;
            }
            if (n != 2 && n != 8 && n != 16) return 1;
            if (n == 2) {
                if (call == Call::Ringing) {
                    Answer(true);
                    return 2;
                }
            } else if (vls == 2 && (call == Call::Connected || call == Call::Gone)) {
                // The local devices take the modem off the telephone line.
                call = Call::None;
                tone = 0;
                ClearSound();
                Note("call ended: the modem left the telephone line");
            }
            if (vls != n) ResetLineClock();
            vls = vlsNumber = static_cast<int>(n);
            SendResult(VoiceResult());
            return 2;
        } else
            return 1;
        return 0;
    }
    if (name == "VSM") {
        if (op == '?')
            SendResult(std::to_string(vsmMethod) + "," + std::to_string(vsmRate));
        else if (op == 'r')
            SendResult("1,2,3,30,4");
        else if (op == '=') {
            size_t comma = arg.find(',');
            std::string m = arg.substr(0, comma);
            std::string rate = comma == std::string::npos ? "" : arg.substr(comma + 1);
            auto digits = [](const std::string& t) {
                return !t.empty() && t.size() <= 6 && std::all_of(t.begin(), t.end(), [](char c) {
                    return isdigit(static_cast<unsigned char>(c));
                });
            };
            if (!digits(m) || (comma != std::string::npos && !digits(rate))) return 1;
            int method = std::stoi(m);
            int sr = rate.empty() ? SIM_SAMPLE_RATE : std::stoi(rate);
            if (!SimMethodKnown(method) || !SimSampleRateKnown(sr)) return 1;
            ServiceLine(); // what the line carried so far went at the old rate
            vsmMethod = method;
            vsmRate = sr;
            ResetLineClock();
        } else
            return 1;
        return 0;
    }
    if (name == "VTX" || name == "VRX") {
        if (op != 0 || vls == 0) return 1; // nothing to play to or hear from on hook
        if (name == "VTX")
            StartVtx();
        else
            StartVrx();
        return 2;
    }
    // Voice settings the simulator accepts without modelling them: gains,
    // silence detection, inactivity timer, ring and dial-tone timings, ...
    static const char* const accepted[] = {"VGT", "VGR", "VSD", "VIT", "VRA", "VRN", "VNH",  "VDR",
                                           "VDT", "VBT", "VSP", "VTS", "VLD", "VPR", "VCID", "VRID",
                                           "VSS", "VTD", "VDD", "VDH", "VSY", "VIP"};
    for (const char* a : accepted)
        if (name == a) return 0;
    return 1;
}

// The V.253 family's "+" commands (after the "+"), as Conexant's voice modems
// answer them. Returns false for a command it leaves to the common code
// (AT+VTX, AT+VRX), true with `*result` as ExtendedCommand's otherwise.
bool SimModem::Impl::V253(std::string_view name, char op, const std::string& arg, int* result) {
    // Comma-separated decimal values, at most `max` of them.
    auto values = [&](std::vector<long>* v, size_t max) {
        v->clear();
        size_t st = 0;
        while (st <= arg.size()) {
            size_t comma = arg.find(',', st);
            std::string one = arg.substr(st, comma == std::string::npos ? comma : comma - st);
            if (one.empty() || one.size() > 6 || !std::all_of(one.begin(), one.end(), [](char c) {
                    return isdigit(static_cast<unsigned char>(c));
                }))
                return false;
            v->push_back(std::stol(one));
            if (comma == std::string::npos) break;
            st = comma + 1;
        }
        return !v->empty() && v->size() <= max;
    };
    std::vector<long> v;
    *result = 0;
    if (name == "FCLASS") {
        // Data, Class 1 and 1.0 fax, voice: no Class 2 on these modems.
        if (op == '?')
            SendResult(std::to_string(fclass));
        else if (op == 'r')
            SendResult("0,1,1.0,8");
        else if (op == '=' && (arg == "0" || arg == "1" || arg == "1.0" || arg == "8")) {
            fclass = arg == "8" ? 8 : arg == "0" ? 0 : 1;
            if (fclass != 8 && vls != 0) OnHook();
        } else
            *result = 1;
        return true;
    }
    if (name == "IFC") { // V.250 flow control, DTE by DCE and DCE by DTE: reported only
        if (op == '?')
            SendResult(std::to_string(ifcDte) + "," + std::to_string(ifcDce));
        else if (op == 'r')
            SendResult("(0-2),(0-2)");
        else if (op == '=' && values(&v, 2) && v[0] <= 2 && (v.size() < 2 || v[1] <= 2)) {
            ifcDte = static_cast<int>(v[0]);
            ifcDce = static_cast<int>(v.size() > 1 ? v[1] : v[0]);
        } else
            *result = 1;
        return true;
    }
    if (name == "VCID") { // caller ID, in any mode: 0 off, 1 formatted, 2 raw (not sent)
        if (op == '?')
            SendResult(std::to_string(vcid));
        else if (op == 'r')
            SendResult("(0-2)");
        else if (op == '=' && values(&v, 1) && v[0] <= 2)
            vcid = static_cast<int>(v[0]);
        else
            *result = 1;
        return true;
    }
    if (name.empty() || name[0] != 'V' || fclass != 8) {
        *result = 1; // voice commands only in voice mode; no other "+" commands
        return true;
    }
    if (name == "VLS") {
        // 0 on hook; 1 the telephone line; 5 the line with the internal
        // speaker listening; 7 the line as a speakerphone; 4 the internal
        // speaker alone, which takes the modem off the line.
        if (op == '?')
            SendResult(std::to_string(vlsNumber));
        else if (op == 'r')
            SendResult("0,1,4,5,7");
        else if (op == '=' && values(&v, 1) &&
                 (v[0] == 0 || v[0] == 1 || v[0] == 4 || v[0] == 5 || v[0] == 7)) {
            int n = static_cast<int>(v[0]);
            if (n == 0) {
                OnHook();
                return true;
            }
            if (n != 4 && call == Call::Ringing) {
                Answer(true);
                vlsNumber = n;
                *result = 2;
                return true;
            }
            int internal = n == 4 ? 16 : 2;
            if (internal == 16 && vls == 2 && (call == Call::Connected || call == Call::Gone)) {
                call = Call::None;
                tone = 0;
                ClearSound();
                Note("call ended: the modem left the telephone line");
            }
            if (vls != internal) ResetLineClock();
            vls = internal;
            vlsNumber = n;
        } else
            *result = 1;
        return true;
    }
    if (name == "VSM") {
        if (op == '?') {
            SendResult(std::to_string(vsmMethod) + "," + std::to_string(SIM_V253_RATE) + ",0,0");
        } else if (op == 'r') {
            for (int cml : offered) {
                const SimV253Format* f = SimV253Find(cml);
                SendResult(std::to_string(cml) + ",\"" + f->name + "\"," + std::to_string(f->bits) +
                           ",0,(" + std::to_string(SIM_V253_RATE) + "),(0),(0)");
            }
        } else if (op == '=' && values(&v, 4) &&
                   std::find(offered.begin(), offered.end(), v[0]) != offered.end() &&
                   (v.size() < 2 || v[1] == SIM_V253_RATE) && (v.size() < 3 || v[2] == 0) &&
                   (v.size() < 4 || v[3] == 0)) {
            ServiceLine(); // what the line carried so far went in the old format
            vsmMethod = static_cast<int>(v[0]);
            ResetLineClock();
        } else
            *result = 1;
        return true;
    }
    if (name == "VSD") { // sensitivity 0-255; silence time in 0.1 s, 0 for none
        if (op == '?')
            SendResult(std::to_string(vsdSds) + "," + std::to_string(silenceUs / 100000));
        else if (op == 'r')
            SendResult("(0-255),(0-255)");
        else if (op == '=' && values(&v, 2) && v.size() == 2 && v[0] <= 255 && v[1] <= 255) {
            vsdSds = static_cast<int>(v[0]);
            silenceUs = v[1] * 100000;
        } else
            *result = 1;
        return true;
    }
    if (name == "VIT") { // inactivity timer in seconds, reported only
        if (op == '?')
            SendResult(std::to_string(vit));
        else if (op == 'r')
            SendResult("(0-255)");
        else if (op == '=' && values(&v, 1) && v[0] <= 255)
            vit = static_cast<int>(v[0]);
        else
            *result = 1;
        return true;
    }
    if (name == "VTX" || name == "VRX") return false;
    // Settings accepted without modelling them: gains, ring-back timers,
    // hang-up control, distinctive ring, tones, DTMF duration.
    static const char* const accepted[] = {"VGT", "VGR", "VRA", "VRN",  "VNH", "VDR",
                                           "VTD", "VTS", "VPR", "VRID", "VEM"};
    *result = 1;
    for (const char* a : accepted)
        if (name == a) *result = 0;
    return true;
}

// ---------------------------------------------------------------------------
// AT+VTX: the host sends, the modem plays.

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
#ifdef KESTO_SIM_CODEC
    if (playOutWav) {
        playOutWav->bits =
            SimMethodBits(vsmMethod) && vsmRate == SIM_SAMPLE_RATE ? SimMethodBits(vsmMethod) : 0;
        if (vsmMethod == 30) playOutWav->bits = 0;           // layout not public
        if (family == SimFamily::V253) playOutWav->bits = 0; // ZyXEL's ADPCM only
        if (playOutWav->bits) AdpcmInit(playOutWav->state, playOutWav->bits);
    }
#endif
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
            dataRecord += "\x10\x10";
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

// ---------------------------------------------------------------------------
// AT+VRX: the modem sends what it hears.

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

// ---------------------------------------------------------------------------
// The line's sound.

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
#ifdef KESTO_SIM_CODEC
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
#else
        *err = path + ": WAV files need a simulator built with the voice codec";
        return 1;
#endif
    }
    // A voice file's header is not sound.
    if (data->size() >= 16 && data->compare(0, 6, std::string("ZyXEL\x02", 6)) == 0)
        data->erase(0, 16);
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

// ---------------------------------------------------------------------------
// Time-driven voice work: playing the buffer, feeding the reception.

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

// ---------------------------------------------------------------------------
// Play-out file.

int SimModem::Impl::OpenPlayOut(const std::string& path, std::string* why) {
    if (EndsWithNoCase(path, ".wav")) {
#ifdef KESTO_SIM_CODEC
        auto p = std::make_shared<PlayOutWav>();
        std::string w;
        if (p->writer.Open(path, SIM_SAMPLE_RATE, &w) != WAV_OK) {
            if (why) *why = "play-out " + path + ": " + w;
            return EIO;
        }
        playOutWav = std::move(p);
        return 0;
#else
        if (why) *why = "play-out " + path + ": WAV needs a simulator built with the voice codec";
        return EINVAL;
#endif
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
#ifdef KESTO_SIM_CODEC
    if (playOutWav && playOutWav->bits) {
        std::vector<int16_t> samples;
        AdpcmDecodeChunk(playOutWav->state,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p), n), samples);
        playOutWav->writer.Write(samples);
    }
#endif
}

void SimModem::Impl::ClosePlayOutWav() {
    if (playOut) fflush(playOut);
#ifdef KESTO_SIM_CODEC
    if (playOutWav) playOutWav->writer.Close();
#endif
    playOutWav.reset();
}

// ---------------------------------------------------------------------------
// Calls and the telephone line.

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
