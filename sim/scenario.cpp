// Scenario line parser of the simulated modem; see scenario.h. No state.
#include "sim/scenario.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Splits off the first word of `s`; `s` keeps the trimmed rest.
std::string_view Word(std::string_view* s) {
    std::string_view t = Trim(*s);
    size_t n = 0;
    while (n < t.size() && !isspace(static_cast<unsigned char>(t[n])))
        ++n;
    std::string_view w = t.substr(0, n);
    *s = Trim(t.substr(n));
    return w;
}

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

bool ParseLong(std::string_view w, long lo, long hi, long* v) {
    long x = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), x);
    if (ec != std::errc() || p != w.data() + w.size() || x < lo || x > hi) return false;
    *v = x;
    return true;
}

bool ParseSeconds(std::string_view w, double* v) {
    if (w.empty() || w.size() > 30) return false;
    std::string s(w);
    char* end = nullptr;
    double x = strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(x) || x < 0 || x > 1e7) return false;
    *v = x;
    return true;
}

int Err(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return 1;
}

// "MM-DD hh:mm"
bool ValidWhen(std::string_view s) {
    if (s.size() != 11 || s[2] != '-' || s[5] != ' ' || s[8] != ':') return false;
    for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10})
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

} // namespace

int SimUnescape(std::string_view in, std::string* out, std::string* error) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i >= in.size()) return Err(error, "a lone \\ at the end");
        switch (in[i]) {
        case 'r':
            out->push_back('\r');
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 't':
            out->push_back('\t');
            break;
        case '\\':
            out->push_back('\\');
            break;
        case 'x': {
            int v = 0;
            for (int k = 1; k <= 2; ++k) {
                if (i + k >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + k])))
                    return Err(error, "\\x needs two hex digits");
                char h = static_cast<char>(tolower(static_cast<unsigned char>(in[i + k])));
                v = v * 16 + (isdigit(static_cast<unsigned char>(h)) ? h - '0' : h - 'a' + 10);
            }
            out->push_back(static_cast<char>(v));
            i += 2;
            break;
        }
        default:
            return Err(error, std::string("unknown escape \\") + in[i]);
        }
    }
    return 0;
}

int ParseScenarioLine(std::string_view line, ScnCommand* cmd, std::string* error) {
    *cmd = ScnCommand{};
    // A "#" between blanks starts a trailing comment ("key #" stays a key).
    for (size_t k = 1; k + 1 < line.size(); ++k) {
        if (line[k] == '#' && isspace(static_cast<unsigned char>(line[k - 1])) &&
            isspace(static_cast<unsigned char>(line[k + 1]))) {
            line = line.substr(0, k);
            break;
        }
    }
    std::string_view rest = Trim(line);
    if (rest.empty() || rest.front() == '#') return 0;
    std::string op = Lower(Word(&rest));
    auto noArgs = [&](ScnOp o) {
        if (!rest.empty()) return Err(error, op + " takes no argument");
        cmd->op = o;
        return 0;
    };
    auto seconds = [&](ScnOp o) {
        double s = 0;
        std::string_view w = Word(&rest);
        if (!rest.empty() || !ParseSeconds(w, &s))
            return Err(error, op + " needs a number of seconds");
        cmd->op = o;
        cmd->seconds = s;
        return 0;
    };
    auto count = [&](ScnOp o, long hi) {
        long n = 0;
        std::string_view w = Word(&rest);
        if (!rest.empty() || !ParseLong(w, 0, hi, &n))
            return Err(error, op + " needs a count from 0 to " + std::to_string(hi));
        cmd->op = o;
        cmd->number = n;
        return 0;
    };
    auto escaped = [&](ScnOp o) {
        if (rest.empty()) return Err(error, op + " needs a text");
        if (SimUnescape(rest, &cmd->text, error)) return 1;
        cmd->op = o;
        return 0;
    };

    if (op == "wait") return seconds(ScnOp::Wait);
    if (op == "silence") return seconds(ScnOp::Silence);
    if (op == "busy") return noArgs(ScnOp::Busy);
    if (op == "dialtone") return noArgs(ScnOp::Dialtone);
    if (op == "hangup") return noArgs(ScnOp::Hangup);
    if (op == "unplug") return noArgs(ScnOp::Unplug);
    if (op == "replug") return noArgs(ScnOp::Replug);
    if (op == "stats") return noArgs(ScnOp::Stats);
    if (op == "status") return noArgs(ScnOp::Status);
    if (op == "garbage") return count(ScnOp::Garbage, 1000000);
    if (op == "longline") return count(ScnOp::Longline, 4 << 20);
    if (op == "send") return escaped(ScnOp::Send);
    if (op == "line") return escaped(ScnOp::Line);
    if (op == "note") {
        cmd->op = ScnOp::Note;
        cmd->text = std::string(rest);
        return 0;
    }
    if (op == "sendfile") {
        if (rest.empty()) return Err(error, "sendfile needs a file name");
        cmd->op = ScnOp::SendFile;
        cmd->text = std::string(rest);
        return 0;
    }
    if (op == "say") {
        if (rest.empty()) return Err(error, "say needs a file name");
        cmd->op = ScnOp::Say;
        cmd->text = std::string(rest);
        return 0;
    }
    if (op == "key") {
        std::string_view w = Word(&rest);
        if (w.empty() || !rest.empty()) return Err(error, "key needs code characters, no blanks");
        for (char c : w)
            if (c == 0x10 || c == 0x03 || !isgraph(static_cast<unsigned char>(c)))
                return Err(error, "key codes are printable characters");
        cmd->op = ScnOp::Key;
        cmd->text = std::string(w);
        return 0;
    }
    if (op == "await") {
        if (rest.empty()) return Err(error, "await needs what to wait for");
        cmd->op = ScnOp::Await;
        cmd->text = std::string(rest);
        return 0;
    }
    if (op == "quit") {
        if (rest.empty()) {
            cmd->op = ScnOp::Quit;
            cmd->number = 0;
            return 0;
        }
        return count(ScnOp::Quit, 255);
    }
    if (op == "repeat") {
        cmd->op = ScnOp::Repeat;
        if (rest.empty()) return 0;
        std::string_view w = Word(&rest);
        if (!rest.empty() || !ParseLong(w, 1, 1000000, &cmd->number))
            return Err(error, "repeat takes a count of 1 or more, or nothing for ever");
        return 0;
    }
    if (op == "ring") {
        cmd->op = ScnOp::Ring;
        std::string_view w = Word(&rest);
        if (!w.empty() && isdigit(static_cast<unsigned char>(w.front()))) {
            if (!ParseLong(w, 1, 1000000, &cmd->number))
                return Err(error, "ring: the number of rings is 1 or more");
            w = Word(&rest);
        }
        if (Lower(w) == "from") {
            cmd->value = std::string(Word(&rest));
            if (cmd->value.empty()) return Err(error, "ring from needs a number");
            w = Word(&rest);
        }
        if (Lower(w) == "at") {
            std::string_view date = Word(&rest);
            std::string_view time = Word(&rest);
            cmd->when = std::string(date) + " " + std::string(time);
            if (!ValidWhen(cmd->when)) return Err(error, "ring ... at needs MM-DD hh:mm");
            if (cmd->value.empty()) return Err(error, "ring ... at needs a caller: from NUMBER");
            w = Word(&rest);
        }
        if (Lower(w) == "name") {
            cmd->name = std::string(rest);
            if (cmd->name.empty()) return Err(error, "ring ... name needs a text");
            if (cmd->value.empty()) return Err(error, "ring ... name needs a caller: from NUMBER");
            return 0;
        }
        if (!w.empty()) return Err(error, "ring [N] [from NUMBER [at MM-DD hh:mm] [name TEXT]]");
        return 0;
    }
    if (op == "answer") {
        cmd->op = ScnOp::Answer;
        std::string how = Lower(Word(&rest));
        if (how == "normal" || how == "never" || how == "now") {
            if (!rest.empty()) return Err(error, "answer " + how + " takes nothing more");
            cmd->answer = how == "normal"  ? ScnAnswer::Normal
                          : how == "never" ? ScnAnswer::Never
                                           : ScnAnswer::Now;
            return 0;
        }
        if (how == "after") {
            std::string_view w = Word(&rest);
            if (Lower(rest) == "rings" || Lower(rest) == "ring") rest = {};
            if (!rest.empty() || !ParseLong(w, 1, 1000, &cmd->number))
                return Err(error, "answer after needs a number of rings (1 or more)");
            cmd->answer = ScnAnswer::After;
            return 0;
        }
        if (how == "delay" || how == "slowly") {
            std::string_view w = Word(&rest);
            if (!rest.empty() || !ParseSeconds(w, &cmd->seconds))
                return Err(error, "answer delay needs a number of seconds");
            cmd->answer = ScnAnswer::Delay;
            return 0;
        }
        return Err(error, "answer normal|never|now|after N|delay SECONDS");
    }
    if (op == "respond") {
        cmd->op = ScnOp::Respond;
        std::string_view prefix = Word(&rest);
        std::string how = Lower(Word(&rest));
        if (prefix.size() < 2 || Lower(prefix.substr(0, 2)) != "at")
            return Err(error, "respond needs a command prefix starting with AT");
        cmd->text = Lower(prefix);
        if (how == "normal" || how == "never" || how == "error") {
            if (!rest.empty()) return Err(error, "respond ... " + how + " takes nothing more");
            cmd->respond = how == "normal"  ? ScnRespond::Normal
                           : how == "never" ? ScnRespond::Never
                                            : ScnRespond::Error;
            return 0;
        }
        if (how == "line") {
            if (rest.empty()) return Err(error, "respond ... line needs a text");
            if (SimUnescape(rest, &cmd->value, error)) return 1;
            cmd->respond = ScnRespond::Line;
            return 0;
        }
        return Err(error, "respond PREFIX normal|never|error|line TEXT");
    }
    if (op == "set") {
        cmd->op = ScnOp::Set;
        cmd->text = Lower(Word(&rest));
        const std::string& name = cmd->text;
        if (name == "id") {
            if (rest.empty()) return Err(error, "set id needs a text");
            cmd->value = std::string(rest);
            return 0;
        }
        std::string_view w = Word(&rest);
        if (!rest.empty() || w.empty()) return Err(error, "set " + name + " takes one value");
        cmd->value = std::string(w);
        if (name == "silence" || name == "timeout") {
            if (!ParseSeconds(w, &cmd->seconds))
                return Err(error, "set " + name + " needs seconds");
            return 0;
        }
        if (name == "buffer" || name == "high" || name == "low") {
            if (!ParseLong(w, name == "buffer" ? 64 : 0, 1 << 20, &cmd->number))
                return Err(error, "set " + name + " needs a byte count");
            return 0;
        }
        if (name == "seed") {
            if (!ParseLong(w, 0, 0x7fffffff, &cmd->number))
                return Err(error, "set seed needs a number");
            return 0;
        }
        if (name == "formats") {
            // Labels of V.253 formats: up to three digits each, comma-separated.
            bool ok = true;
            size_t digits = 0;
            for (char c : w) {
                if (c == ',') {
                    ok = ok && digits > 0;
                    digits = 0;
                } else {
                    ok = ok && isdigit(static_cast<unsigned char>(c)) && ++digits <= 3;
                }
            }
            if (!ok || digits == 0) return Err(error, "set formats needs labels like 1,129,131");
            return 0;
        }
        if (name == "flood") {
            std::string v = Lower(w);
            if (v != "on" && v != "off") return Err(error, "set flood on|off");
            cmd->number = v == "on";
            return 0;
        }
        return Err(error, "unknown setting '" + name + "'");
    }
    return Err(error, "unknown command '" + op + "'");
}

const char* SimScenarioHelp() {
    return R"(Scenario commands (one a line; a line starting with # or the rest of a line
after " # " is a comment; times are modem seconds):
  wait SECONDS            pause this scenario
  ring [N] [from NUMBER [at MM-DD hh:mm] [name TEXT]]
                          a call comes in: RING every 6 s (2 s on, 4 s off) until
                          answered, or until the caller gives up after N rings;
                          with a caller, TIME: and CALLER NUMBER: lines follow the
                          second RING (V.253: DATE =, TIME =, NMBR =, NAME =
                          after the first, once the host sent AT+VCID=1)
  answer normal           answer in voice mode after S0 rings (the default)
  answer after N          answer in voice mode after N rings, whatever S0 says
  answer delay SECONDS    answer as normal, but VCON comes SECONDS later
  answer never            do not answer at all
  answer now              answer the ringing call at once
  say FILE                the caller speaks: FILE's voice data (a voice file's
                          header is skipped; a .wav file is encoded when the
                          simulator was built with the codec); waits for a
                          connected call and goes on when the sound is over
  silence SECONDS         the caller is silent for SECONDS (waits like say)
  key CHARS               send each character as a shielded code (DLE + char)
  busy | dialtone         busy tone / dial tone on the line: DLE b / DLE d now
                          and every 4 s while the modem is off hook
  hangup                  the caller hangs up (a ringing call stops ringing)
  unplug                  the modem vanishes: pseudo-terminal closed, link removed
  replug                  a new pseudo-terminal behind the same link, modem reset
  garbage N               N random bytes to the host
  longline N              a line of N characters (CR LF, text, CR LF)
  send TEXT               raw bytes to the host (escapes \r \n \t \\ \xHH)
  sendfile FILE           FILE's bytes to the host, as they are
  line TEXT               a result line: CR LF TEXT CR LF
  await WHAT              wait until: open (the host has the device open),
                          close (it has not), etx (the host ended voice data
                          with DLE ETX), answer (a call is connected), onhook,
                          offhook, idle (command mode), or a command line the
                          host sent that starts with WHAT (e.g. await AT+VRX);
                          commands count from this scenario's previous await
  respond PREFIX HOW      how the modem answers command lines starting with
                          PREFIX (case-blind, e.g. AT+FCLASS=8, ATS0): never
                          (ignored, no result), error (ERROR, not carried out),
                          line TEXT (that one result line only), normal (as
                          usual again)
  set id TEXT             ATI identification (default 2864; V.253 56000)
  set formats LIST        (V.253) the formats AT+VSM=? lists, e.g. 140,141 for a
                          modem offering no format KESTO can store
  set buffer|high|low N   transmit buffer size and its XOFF/XON marks (bytes)
  set silence SECONDS     silence before DLE s / DLE q in reception (0: off)
  set timeout SECONDS     limit of await and of say's wait for a call (60)
  set seed N              seed of garbage
  set flood on|off        reception data as fast as the host takes them
  note TEXT               a note in the transcript
  stats | status          reply with the counters / the modem's state
  quit [CODE]             end the simulator
  repeat [N]              (scenario files) start the file again, N times or
                          for ever; then go on with the line after it
)";
}
