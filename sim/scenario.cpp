// Scenario line parser of the simulated modem; see scenario.h. No state.
#include "sim/scenario.h"

#include "modem/wire.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Only narrows the view; the result points into the caller's text and lives no longer than that
// does.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Splits off the first word of `s`; `s` keeps the trimmed rest.
std::string_view Word(std::string_view* s) {
    // "ring  3 from 12" gives "ring" and leaves "3 from 12". When nothing is left the word is
    // empty, which the parsers below take as a missing argument.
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

// The whole word must be a number within the limits. from_chars() accepts no leading blank or "+",
// reports overflow as an error and stops at the first character it cannot use, so "12x" leaves `p`
// short of the end. `*v` is written on success only.
bool ParseLong(std::string_view w, long lo, long hi, long* v) {
    long x = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), x);
    if (ec != std::errc() || p != w.data() + w.size() || x < lo || x > hi) return false;
    *v = x;
    return true;
}

bool ParseSeconds(std::string_view w, double* v) {
    // An empty word has to be refused here: strtod() would return 0 for it with `end` at the end
    // of the string, which looks like success.
    if (w.empty() || w.size() > 30) return false;
    std::string s(w);
    char* end = nullptr;
    double x = strtod(s.c_str(), &end);
    // strtod() also reads "inf" and "nan", and returns infinity for a number too large for a
    // double; the test for a finite value refuses them.
    if (end != s.c_str() + s.size() || !std::isfinite(x) || x < 0 || x > 1e7) return false;
    *v = x;
    return true;
}

// Returns 1 so that a parser can report and fail in one statement. `error` may be null when the
// caller does not want the text.
int Err(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return 1;
}

// "MM-DD hh:mm"
bool ValidWhen(std::string_view s) {
    // Checks the shape, not the ranges of month, day and time. The length is tested first, which
    // makes the fixed positions valid to read.
    if (s.size() != 11 || s[2] != '-' || s[5] != ' ' || s[8] != ':') return false;
    for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10})
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

} // namespace

// `*out` is filled while reading, so after a failure it holds the part before the bad escape;
// callers must go by the return value.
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
            // Takes exactly two digits, so a digit after them is ordinary text: "\x1b2" gives 1 *
            // 16 + 11 = 27 and then the character 2. The index stays on the "x" meanwhile and
            // skips both digits at the end.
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

namespace {

// The parsers of the table's commands: `op` is the command word as written
// (for messages), `rest` the line after it, trimmed; `cmd->op` is set.
using Parser = int (*)(const std::string& op, std::string_view rest, ScnCommand* cmd,
                       std::string* error);

int ParseNoArgs(const std::string& op, std::string_view rest, ScnCommand*, std::string* error) {
    if (!rest.empty()) return Err(error, op + " takes no argument");
    return 0;
}

int ParseSecondsArg(const std::string& op, std::string_view rest, ScnCommand* cmd,
                    std::string* error) {
    // A missing argument gives an empty word, which ParseSeconds() refuses, and a second argument
    // leaves something in `rest`; both get the same message.
    std::string_view w = Word(&rest);
    if (!rest.empty() || !ParseSeconds(w, &cmd->seconds))
        return Err(error, op + " needs a number of seconds");
    return 0;
}

int ParseCount(const std::string& op, std::string_view rest, ScnCommand* cmd, std::string* error,
               long hi) {
    std::string_view w = Word(&rest);
    // The lower limit of 0 matters to RunGarbage(), which converts the count to an unsigned size.
    if (!rest.empty() || !ParseLong(w, 0, hi, &cmd->number))
        return Err(error, op + " needs a count from 0 to " + std::to_string(hi));
    return 0;
}

int ParseGarbage(const std::string& op, std::string_view rest, ScnCommand* cmd,
                 std::string* error) {
    return ParseCount(op, rest, cmd, error, 1000000);
}

int ParseLongline(const std::string& op, std::string_view rest, ScnCommand* cmd,
                  std::string* error) {
    // 4 << 20 is 4194304 letters.
    return ParseCount(op, rest, cmd, error, 4 << 20);
}

int ParseEscaped(const std::string& op, std::string_view rest, ScnCommand* cmd,
                 std::string* error) {
    // `rest` comes trimmed, so a blank at either end of the text has to be written as an escape,
    // "\x20".
    if (rest.empty()) return Err(error, op + " needs a text");
    return SimUnescape(rest, &cmd->text, error);
}

int ParseNote(const std::string&, std::string_view rest, ScnCommand* cmd, std::string*) {
    // Unlike the other texts, a note may be empty.
    cmd->text = std::string(rest);
    return 0;
}

// The rest of the line as the command's text, which must not be empty.
int NeedText(std::string_view rest, ScnCommand* cmd, std::string* error, const char* missing) {
    // The whole rest is one text, so a file name may contain blanks and needs no quotes.
    if (rest.empty()) return Err(error, missing);
    cmd->text = std::string(rest);
    return 0;
}

int ParseSendFile(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
    return NeedText(rest, cmd, error, "sendfile needs a file name");
}

int ParseSay(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
    return NeedText(rest, cmd, error, "say needs a file name");
}

int ParseAwait(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
    // The words are not checked here, since StartAwait() takes what it does not know as the start
    // of a command line.
    return NeedText(rest, cmd, error, "await needs what to wait for");
}

int ParseKey(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
    std::string_view w = Word(&rest);
    if (w.empty() || !rest.empty()) return Err(error, "key needs code characters, no blanks");
    for (char c : w)
        if (!isgraph(static_cast<unsigned char>(c))) // DLE and ETX among the controls
            return Err(error, "key codes are printable characters");
    cmd->text = std::string(w);
    return 0;
}

int ParseQuit(const std::string& op, std::string_view rest, ScnCommand* cmd, std::string* error) {
    // A bare `quit` means exit status 0. With an argument the limit is 255, the largest status
    // that exit() passes on in its low eight bits.
    cmd->number = 0;
    if (rest.empty()) return 0;
    return ParseCount(op, rest, cmd, error, 255);
}

int ParseRepeat(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
    if (rest.empty()) return 0;
    std::string_view w = Word(&rest);
    // A 0 is refused and not taken for "for ever", which is written by leaving the count out.
    if (!rest.empty() || !ParseLong(w, 1, 1000000, &cmd->number))
        return Err(error, "repeat takes a count of 1 or more, or nothing for ever");
    return 0;
}

// The parts are optional but their order is fixed. `w` holds the first word not yet used: in "ring
// 3 from 12 name A B" it is "3", then "from", then "name", and each part that matches moves it on.
int ParseRing(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
    std::string_view w = Word(&rest);
    // A word that starts with a digit has to be the count, so "3x" gets the message about the
    // number of rings.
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
        // Joined by one blank, however many stood between them, to give the 11 characters
        // ValidWhen() expects. With the time missing, the text is too short and fails there.
        cmd->when = std::string(date) + " " + std::string(time);
        if (!ValidWhen(cmd->when)) return Err(error, "ring ... at needs MM-DD hh:mm");
        if (cmd->value.empty()) return Err(error, "ring ... at needs a caller: from NUMBER");
        w = Word(&rest);
    }
    if (Lower(w) == "name") {
        // The name takes the rest of the line, blanks included, and so has to come last.
        cmd->name = std::string(rest);
        if (cmd->name.empty()) return Err(error, "ring ... name needs a text");
        if (cmd->value.empty()) return Err(error, "ring ... name needs a caller: from NUMBER");
        return 0;
    }
    // What is left here fits no part or stands in the wrong place, like the 3 in "ring from 12 3".
    if (!w.empty()) return Err(error, "ring [N] [from NUMBER [at MM-DD hh:mm] [name TEXT]]");
    return 0;
}

int ParseAnswer(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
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
        // The unit may be written or left out: "after 3 rings" leaves "rings" in `rest`, which is
        // cleared so that the test for extra words passes as it does for "after 3".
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

int ParseRespond(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
    std::string_view prefix = Word(&rest);
    std::string how = Lower(Word(&rest));
    if (prefix.size() < 2 || Lower(prefix.substr(0, 2)) != "at")
        return Err(error, "respond needs a command prefix starting with AT");
    // RunRespond() compares prefixes exactly to find the rule to replace, so "AT+VTX" and "at+vtx"
    // must become the same text here.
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

int ParseSet(const std::string&, std::string_view rest, ScnCommand* cmd, std::string* error) {
    cmd->text = Lower(Word(&rest));
    const std::string& name = cmd->text;
    // Handled before the test for a single value, because the identification may contain blanks.
    if (name == "id") {
        if (rest.empty()) return Err(error, "set id needs a text");
        cmd->value = std::string(rest);
        return 0;
    }
    std::string_view w = Word(&rest);
    if (!rest.empty() || w.empty()) return Err(error, "set " + name + " takes one value");
    // The word as written is what ApplySetting() splits for `formats`; the other settings below
    // pass on a parsed number or seconds.
    cmd->value = std::string(w);
    if (name == "silence" || name == "timeout") {
        if (!ParseSeconds(w, &cmd->seconds)) return Err(error, "set " + name + " needs seconds");
        return 0;
    }
    if (name == "buffer" || name == "high" || name == "low") {
        // Only the limits of each number by itself, up to 1048576 bytes. How the two marks relate
        // to each other and to the buffer is for ApplySetting() to check, which knows their
        // present values.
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
        // Counts the digits of the current label. In "1,,129" the second comma finds 0 and fails;
        // in "1290" the fourth digit makes it 4 and fails. No comma follows the last label, so
        // that one is tested after the loop.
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
    if (name == "tonemarks") {
        // The end mark's byte: '~' as V.253 names it, DEL (0x7F) as Intel's
        // and Silicon Labs' chipsets send it; off: no marks.
        std::string v = Lower(w);
        if (v != "off" && v != "tilde" && v != "del")
            return Err(error, "set tonemarks off|tilde|del");
        // The number is the mark's byte itself, which ApplySetting() stores as `toneEnd`; 0 stands
        // for no marks.
        cmd->number = v == "off" ? 0 : v == "tilde" ? wire::TONE_END : wire::TONE_END_DEL;
        return 0;
    }
    return Err(error, "unknown setting '" + name + "'");
}

// What the parser needs of a table row. The row's `run` entry is left out, as only Execute() in
// the runner uses it.
struct Syntax {
    ScnOp op;
    const char* word;
    Parser parse;
    const char* help;
};

constexpr Syntax COMMANDS[] = {
#define X(op, word, parse, run, help) {ScnOp::op, word, parse, help},
    SIM_SCENARIO_COMMANDS(X)
#undef X
};

} // namespace

// Returns 0 for a blank or comment line too, with `*cmd` as reset here; callers tell such a line
// by ScnOp::Nothing. On an error `*cmd` is left in that same reset state.
int ParseScenarioLine(std::string_view line, ScnCommand* cmd, std::string* error) {
    *cmd = ScnCommand{};
    // A "#" between blanks starts a trailing comment ("key #" stays a key).
    for (size_t k = 1; k + 1 < line.size(); ++k) {
        // Holds for texts as well: "send a # b" sends only "a". To send the character between
        // blanks, write it as "\x23", which is resolved after this cut. The loop's limits keep
        // both neighbours within the line.
        if (line[k] == '#' && isspace(static_cast<unsigned char>(line[k - 1])) &&
            isspace(static_cast<unsigned char>(line[k + 1]))) {
            line = line.substr(0, k);
            break;
        }
    }
    std::string_view rest = Trim(line);
    if (rest.empty() || rest.front() == '#') return 0;
    std::string op = Lower(Word(&rest));
    for (const Syntax& s : COMMANDS) {
        if (op != s.word) continue;
        // Filled apart from `*cmd`, so a parser that fails halfway leaves none of its values
        // there.
        ScnCommand c;
        c.op = s.op;
        if (s.parse(op, rest, &c, error)) return 1;
        *cmd = std::move(c);
        return 0;
    }
    return Err(error, "unknown command '" + op + "'");
}

const char* SimScenarioHelp() {
    // Put together at the first call and kept, so the pointer returned stays valid after the
    // function has ended.
    static const std::string help = [] {
        std::string h = "Scenario commands (one a line; a line starting with # or the rest of a "
                        "line\nafter \" # \" is a comment; times are modem seconds):\n";
        for (const Syntax& s : COMMANDS)
            h += s.help;
        return h;
    }();
    return help.c_str();
}

std::vector<std::string_view> SimScenarioWords() {
    std::vector<std::string_view> words;
    // The views refer to the string literals of the table, so they stay valid as long as the
    // program runs.
    for (const Syntax& s : COMMANDS)
        words.emplace_back(s.word);
    return words;
}
