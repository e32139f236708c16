// Caller ID lines; see callerid.h. No state outside CallerIdTracker.
#include "modem/callerid.h"

#include <array>

namespace {

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The text without control characters (a line may carry stray bytes, and a
// stored caller ID is one line per field).
std::string Clean(std::string_view s) {
    std::string out;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

// True for an empty text as well, so callers check the length themselves.
bool Digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "P" private, "O" out of area; anything else is no reason.
CallerIdAbsent Reason(std::string_view v) {
    // The whole value must match, so a name that merely begins with P or O is not taken for a
    // reason.
    if (v == "P") return CallerIdAbsent::Private;
    if (v == "O") return CallerIdAbsent::OutOfArea;
    return CallerIdAbsent::No;
}

enum class Field { Date, Time, ZyxelTime, Number, Name, NoNumber, NoName };

struct Key {
    std::string_view prefix;
    Field field;
};

// The ZyXEL family's keys are followed by ": ", V.253's by " = " (some
// modems leave out the blanks around "=", which Trim() takes care of).
constexpr std::array<Key, 9> KEYS{{
    {"TIME:", Field::ZyxelTime},
    {"CALLER NUMBER:", Field::Number},
    {"CALLER NAME:", Field::Name},
    {"REASON FOR NO CALLER NUMBER:", Field::NoNumber},
    {"REASON FOR NO CALLER NAME:", Field::NoName},
    {"DATE =", Field::Date},
    {"TIME =", Field::Time},
    {"NMBR =", Field::Number},
    {"NAME =", Field::Name},
}};

// V.253's compact forms "DATE=0412": the key without its blank.
bool TakeKey(std::string_view& line, std::string_view prefix) {
    if (line.substr(0, prefix.size()) == prefix) {
        line.remove_prefix(prefix.size());
        return true;
    }
    // "DATE=0412" against "DATE =": the blank is at 4, the bare key is "DATE", the rest "=0412",
    // and `line` becomes "0412". `line` changes only on success.
    const size_t eq = prefix.find(" =");
    if (eq == std::string_view::npos) return false;
    const std::string_view bare = prefix.substr(0, eq);
    if (line.substr(0, bare.size()) != bare) return false;
    std::string_view rest = line.substr(bare.size());
    if (rest.empty() || rest.front() != '=') return false;
    line = rest.substr(1);
    return true;
}

} // namespace

bool ParseCallerIdLine(std::string_view line, CallerId& cid) {
    line = Trim(line);
    for (const Key& k : KEYS) {
        std::string_view v = line;
        if (!TakeKey(v, k.prefix)) continue;
        v = Trim(v);
        switch (k.field) {
        case Field::ZyxelTime: {
            // "MM-DD hh:mm"
            const size_t blank = v.find(' ');
            if (blank == std::string_view::npos) {
                cid.time = Clean(v);
            } else {
                cid.date = Clean(v.substr(0, blank));
                cid.time = Clean(Trim(v.substr(blank + 1)));
            }
            break;
        }
        case Field::Date:
            // "0412" becomes "04-12". Only length and digits are checked, not the range, so "9999"
            // becomes "99-99".
            cid.date = v.size() == 4 && Digits(v)
                           ? std::string(v.substr(0, 2)) + "-" + std::string(v.substr(2))
                           : Clean(v);
            break;
        case Field::Time:
            cid.time = v.size() == 4 && Digits(v)
                           ? std::string(v.substr(0, 2)) + ":" + std::string(v.substr(2))
                           : Clean(v);
            break;
        case Field::Number:
        case Field::NoNumber:
            // A reason clears the number and a number clears the reason, so the two never stand
            // together. A reason line with any other value changes nothing, yet still counts as a
            // caller ID line.
            if (Reason(v) != CallerIdAbsent::No) {
                cid.number.clear();
                cid.numberAbsent = Reason(v);
            } else if (k.field == Field::Number) {
                cid.number = Clean(v);
                cid.numberAbsent = CallerIdAbsent::No;
            }
            break;
        case Field::Name:
        case Field::NoName:
            if (Reason(v) != CallerIdAbsent::No) {
                cid.name.clear();
                cid.nameAbsent = Reason(v);
            } else if (k.field == Field::Name) {
                cid.name = Clean(v);
                cid.nameAbsent = CallerIdAbsent::No;
            }
            break;
        }
        return true;
    }
    return false;
}

namespace {
std::string AbsentText(CallerIdAbsent a) {
    switch (a) {
    case CallerIdAbsent::Private:
        return "private";
    case CallerIdAbsent::OutOfArea:
        return "out of area";
    default:
        return "";
    }
}
} // namespace

std::string CallerIdNumberText(const CallerId& cid) {
    return cid.number.empty() ? AbsentText(cid.numberAbsent) : cid.number;
}

std::string CallerIdNameText(const CallerId& cid) {
    return cid.name.empty() ? AbsentText(cid.nameAbsent) : cid.name;
}

bool CallerIdTracker::Line(std::string_view line, uint64_t nowMs) {
    const std::string_view t = Trim(line);
    // `seen` guards the first line, when `lastAt` means nothing yet. With a gap of 15000 and a
    // last line at 1000, 16000 still belongs to the same call and 16001 does not. A clock running
    // backwards would wrap the unsigned difference and look stale.
    const bool stale = seen && nowMs - lastAt > gap;
    if (t == "RING") {
        if (stale) cid = {};
        seen = true;
        lastAt = nowMs;
        return false;
    }
    // Parsing into a copy lets an unrelated response leave both the stored caller ID and `lastAt`
    // untouched, even when the call is stale.
    CallerId next = stale ? CallerId{} : cid;
    if (!ParseCallerIdLine(t, next)) return false;
    cid = next;
    seen = true;
    lastAt = nowMs;
    return true;
}
