// The simulated modem's AT command interpreter: the host's bytes in command
// mode (echo, line editing, XON/XOFF), the command line's basic and extended
// commands of both families, the results, and the resets. It starts voice
// transmission and reception (voicedata.cpp) and goes on and off the line
// (line.cpp).
//
// All of it runs on the loop thread. Its own state is SimAtState
// (atcommands.h), the modem's `atc`; it reaches the other parts through
// SimModem::Impl.
#include "sim/simmodem_impl.h"
#include "sim/voiceformat.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr size_t MAX_COMMAND = 255; // characters of one command line

} // namespace

// The result that ends a voice action (going off hook, AT+VTX, AT+VRX): ZyXEL's
// own "VCON", or "OK" once S48 bit 5 has switched on the IS-101 command set.
const char* SimModem::Impl::VoiceResult() const {
    if (atc.family == SimFamily::V253) return "OK";
    return (atc.sreg[48] & 0x20) ? "OK" : "VCON";
}

void SimModem::Impl::Reset() {
    atc.echo = true;
    atc.fclass = 0;
    std::fill(std::begin(atc.sreg), std::end(atc.sreg), 0);
    atc.sreg[2] = 43; // escape character '+'
    atc.sreg[3] = 13; // CR
    atc.sreg[4] = 10; // LF
    atc.sreg[5] = 8;  // backspace
    atc.sreg[1] = phone.call == Call::Ringing ? phone.ringCount : 0;
    atc.vsmMethod = 2;
    atc.vsmRate = SIM_SAMPLE_RATE;
    atc.flo = 1;
    atc.vcid = 0;
    atc.vsdSds = 128;
    atc.vit = 0;
    atc.ifcDte = atc.ifcDce = 2;
    voice.vrxDle = false;
    if (atc.family == SimFamily::V253) {
        atc.vsmMethod = 1; // Conexant's default: 8-bit unsigned PCM at 8000/s
        atc.vsmRate = SIM_V253_RATE;
    }
    if (atc.mode != Mode::Command) LeaveVoiceData();
    OnHook();
    hostXoff = false;
    atc.dleIn = false;
    atc.pendingIn.clear();
    ResetLineClock();
}

void SimModem::Impl::PowerOnReset() {
    phone.call = Call::None;
    phone.ringCount = 0;
    phone.answerAt = -1;
    atc.commandLine.clear();
    atc.commandOverflow = false;
    Reset();
}

void SimModem::Impl::OnHostBytes(const uint8_t* p, size_t n) {
    // Data that come long after our XOFF were sent by a host that ignored it.
    bool late = atc.mode == Mode::Vtx && voice.xoffSent &&
                RealMsNow() - voice.xoffAtMs > SimVoiceState::XOFF_GRACE_MS;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (atc.mode) {
        case Mode::Command:
            CommandByte(b);
            break;
        case Mode::Vtx:
            VtxByte(b, late);
            break;
        case Mode::VtxDrain:
            atc.pendingIn.push_back(static_cast<char>(b));
            break;
        case Mode::Vrx:
            if (b == XON || b == XOFF) {
                hostXoff = b == XOFF;
                TrEvent(SimDir::ToModem, hostXoff ? "XOFF" : "XON", false);
            } else if (voice.vrxDle) {
                // A shielded code: DLE ! ("receive abort") ends the reception,
                // other codes do not (ZyXEL 2864 manual, V.253).
                voice.vrxDle = false;
                char c = static_cast<char>(b);
                if (b == RX_ABORT)
                    EndVrx("DLE !");
                else
                    TrEvent(SimDir::ToModem, "DLE " + SimEscape(std::string_view(&c, 1)));
            } else if (b == DLE) {
                voice.vrxDle = true;
            } else if (atc.family == SimFamily::ZyXEL) {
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
    if (atc.dleIn) {
        // A shielded code from the host in command mode: nothing to do but
        // note it (a DLE ETX here is a transmission's end mark that came late).
        atc.dleIn = false;
        FlushHostRecord();
        char c = static_cast<char>(b);
        TrEvent(SimDir::ToModem, "DLE " + SimEscape(std::string_view(&c, 1)));
        if (b == ETX) scn.history.emplace_back(ETX_ENTRY);
        return;
    }
    if (b == DLE) {
        atc.dleIn = true;
        return;
    }
    char c = static_cast<char>(b);
    if (atc.echo && Emit(std::string_view(&c, 1))) echoRecord.push_back(c);
    hostRecord.push_back(c);
    if (b == '\r') {
        // Bare CRs stay in the record of the line they precede.
        if (atc.commandLine.empty() && !atc.commandOverflow) return;
        FlushHostRecord();
        FlushEchoRecord();
        std::string line;
        line.swap(atc.commandLine);
        bool overflow = atc.commandOverflow;
        atc.commandOverflow = false;
        if (overflow)
            SendResult("ERROR");
        else
            ExecuteLine(line);
        return;
    }
    if (b == '\n') return;
    if (b == 0x08 || b == 0x7f) {
        if (!atc.commandLine.empty()) atc.commandLine.pop_back();
        return;
    }
    if (atc.commandLine.size() < MAX_COMMAND)
        atc.commandLine.push_back(c);
    else
        atc.commandOverflow = true;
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
    scn.history.push_back(cmd);
    std::string lower = cmd;
    for (char& ch : lower)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    for (const RespondRule& rule : cfg.respondRules) {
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
            atc.echo = v == 1;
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
            if (num(0) == 3 && atc.family == SimFamily::V253)
                SendResult("CX93001-EIS_V0.2002-V92");
            else
                SendResult(cfg.identification);
            break;
        case 'Z':
            num(0);
            Reset();
            return SendResult("OK");
        case 'A':
        case 'D':
            // Answer, or dial (the rest of the line is the number): in voice
            // mode the modem goes off hook; there is no data modem to talk to.
            if (atc.fclass != 8) return SendResult("NO CARRIER");
            if (phone.call == Call::Ringing) return Answer(true);
            phone.vls = 2;
            phone.vlsNumber = atc.family == SimFamily::V253 ? 1 : 2;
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
                    atc.sreg[n] = static_cast<int>(v);
                else
                    atc.sreg[n] = (atc.sreg[n] & ~(1 << bit)) | static_cast<int>(v << bit);
            } else if (s[i] == '?') {
                ++i;
                char b[8];
                snprintf(b, sizeof b, "%03d", bit < 0 ? atc.sreg[n] : (atc.sreg[n] >> bit) & 1);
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
    if (atc.family == SimFamily::V253) {
        int r = 0;
        if (V253(name, op, arg, &r)) return r;
    }

    if (name == "FCLASS") {
        if (op == '?')
            SendResult(std::to_string(atc.fclass));
        else if (op == 'r')
            SendResult("0,1,2,8");
        else if (op == '=') {
            if (arg == "0" || arg == "1" || arg == "2" || arg == "2.0" || arg == "8")
                atc.fclass = arg == "8" ? 8 : arg == "0" ? 0 : arg == "1" ? 1 : 2;
            else
                return 1;
            if (atc.fclass != 8 && phone.vls != 0) OnHook();
        } else
            return 1;
        return 0;
    }
    if (name == "FLO" && atc.family == SimFamily::ZyXEL) {
        // Flow control (a Class 2 fax command that ZyXEL modems take in voice
        // mode too): 0 none, 1 XON/XOFF, 2 RTS/CTS. Accepted and reported; the
        // modem keeps pacing with XON/XOFF, as a pseudo-terminal has no
        // RTS/CTS lines to pace with.
        long n = 0;
        if (op == '?')
            SendResult(std::to_string(atc.flo));
        else if (op == 'r')
            SendResult("0,1,2");
        else if (op == '=' && number(&n) && n <= 2)
            atc.flo = static_cast<int>(n);
        else
            return 1;
        return 0;
    }
    if (name.empty() || name[0] != 'V') return 1;
    if (atc.fclass != 8) return 1; // voice commands only in voice mode

    if (name == "VLS") {
        long n = 0;
        if (op == '?')
            SendResult(std::to_string(phone.vls));
        else if (op == 'r')
            SendResult("0,2,8,16");
        else if (op == '=' && number(&n)) {
            if (n == 0) {
                OnHook();
                return 0;
            }
            if (n != 2 && n != 8 && n != 16) return 1;
            if (n == 2) {
                if (phone.call == Call::Ringing) {
                    Answer(true);
                    return 2;
                }
            } else if (phone.vls == 2 &&
                       (phone.call == Call::Connected || phone.call == Call::Gone)) {
                // The local devices take the modem off the telephone line.
                phone.call = Call::None;
                phone.tone = 0;
                ClearSound();
                Note("call ended: the modem left the telephone line");
            }
            if (phone.vls != n) ResetLineClock();
            phone.vls = phone.vlsNumber = static_cast<int>(n);
            SendResult(VoiceResult());
            return 2;
        } else
            return 1;
        return 0;
    }
    if (name == "VSM") {
        if (op == '?')
            SendResult(std::to_string(atc.vsmMethod) + "," + std::to_string(atc.vsmRate));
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
            atc.vsmMethod = method;
            atc.vsmRate = sr;
            ResetLineClock();
        } else
            return 1;
        return 0;
    }
    if (name == "VTX" || name == "VRX") {
        if (op != 0 || phone.vls == 0) return 1; // nothing to play to or hear from on hook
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
            SendResult(std::to_string(atc.fclass));
        else if (op == 'r')
            SendResult("0,1,1.0,8");
        else if (op == '=' && (arg == "0" || arg == "1" || arg == "1.0" || arg == "8")) {
            atc.fclass = arg == "8" ? 8 : arg == "0" ? 0 : 1;
            if (atc.fclass != 8 && phone.vls != 0) OnHook();
        } else
            *result = 1;
        return true;
    }
    if (name == "IFC") { // V.250 flow control, DTE by DCE and DCE by DTE: reported only
        if (op == '?')
            SendResult(std::to_string(atc.ifcDte) + "," + std::to_string(atc.ifcDce));
        else if (op == 'r')
            SendResult("(0-2),(0-2)");
        else if (op == '=' && values(&v, 2) && v[0] <= 2 && (v.size() < 2 || v[1] <= 2)) {
            atc.ifcDte = static_cast<int>(v[0]);
            atc.ifcDce = static_cast<int>(v.size() > 1 ? v[1] : v[0]);
        } else
            *result = 1;
        return true;
    }
    if (name == "VCID") { // caller ID, in any mode: 0 off, 1 formatted, 2 raw (not sent)
        if (op == '?')
            SendResult(std::to_string(atc.vcid));
        else if (op == 'r')
            SendResult("(0-2)");
        else if (op == '=' && values(&v, 1) && v[0] <= 2)
            atc.vcid = static_cast<int>(v[0]);
        else
            *result = 1;
        return true;
    }
    if (name.empty() || name[0] != 'V' || atc.fclass != 8) {
        *result = 1; // voice commands only in voice mode; no other "+" commands
        return true;
    }
    if (name == "VLS") {
        // 0 on hook; 1 the telephone line; 5 the line with the internal
        // speaker listening; 7 the line as a speakerphone; 4 the internal
        // speaker alone, which takes the modem off the line.
        if (op == '?')
            SendResult(std::to_string(phone.vlsNumber));
        else if (op == 'r')
            SendResult("0,1,4,5,7");
        else if (op == '=' && values(&v, 1) &&
                 (v[0] == 0 || v[0] == 1 || v[0] == 4 || v[0] == 5 || v[0] == 7)) {
            int n = static_cast<int>(v[0]);
            if (n == 0) {
                OnHook();
                return true;
            }
            if (n != 4 && phone.call == Call::Ringing) {
                Answer(true);
                phone.vlsNumber = n;
                *result = 2;
                return true;
            }
            int internal = n == 4 ? 16 : 2;
            if (internal == 16 && phone.vls == 2 &&
                (phone.call == Call::Connected || phone.call == Call::Gone)) {
                phone.call = Call::None;
                phone.tone = 0;
                ClearSound();
                Note("call ended: the modem left the telephone line");
            }
            if (phone.vls != internal) ResetLineClock();
            phone.vls = internal;
            phone.vlsNumber = n;
        } else
            *result = 1;
        return true;
    }
    if (name == "VSM") {
        if (op == '?') {
            SendResult(std::to_string(atc.vsmMethod) + "," + std::to_string(SIM_V253_RATE) +
                       ",0,0");
        } else if (op == 'r') {
            for (int cml : atc.offered) {
                const SimV253Format* f = SimV253Find(cml);
                SendResult(std::to_string(cml) + ",\"" + f->name + "\"," + std::to_string(f->bits) +
                           ",0,(" + std::to_string(SIM_V253_RATE) + "),(0),(0)");
            }
        } else if (op == '=' && values(&v, 4) &&
                   std::find(atc.offered.begin(), atc.offered.end(), v[0]) != atc.offered.end() &&
                   (v.size() < 2 || v[1] == SIM_V253_RATE) && (v.size() < 3 || v[2] == 0) &&
                   (v.size() < 4 || v[3] == 0)) {
            ServiceLine(); // what the line carried so far went in the old format
            atc.vsmMethod = static_cast<int>(v[0]);
            ResetLineClock();
        } else
            *result = 1;
        return true;
    }
    if (name == "VSD") { // sensitivity 0-255; silence time in 0.1 s, 0 for none
        if (op == '?')
            SendResult(std::to_string(atc.vsdSds) + "," + std::to_string(cfg.silenceUs / 100000));
        else if (op == 'r')
            SendResult("(0-255),(0-255)");
        else if (op == '=' && values(&v, 2) && v.size() == 2 && v[0] <= 255 && v[1] <= 255) {
            atc.vsdSds = static_cast<int>(v[0]);
            cfg.silenceUs = v[1] * 100000;
        } else
            *result = 1;
        return true;
    }
    if (name == "VIT") { // inactivity timer in seconds, reported only
        if (op == '?')
            SendResult(std::to_string(atc.vit));
        else if (op == 'r')
            SendResult("(0-255)");
        else if (op == '=' && values(&v, 1) && v[0] <= 255)
            atc.vit = static_cast<int>(v[0]);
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
