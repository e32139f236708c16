// Reading and editing INI text; see profiletext.h. Pure; no state.
#include "core/profiletext.h"

#include <vector>

namespace {

constexpr size_t NPOS = std::string_view::npos;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// One line: its content is [begin, end), its end [end, next).
struct Line {
    size_t begin, end, next;
};

Line LineAt(std::string_view text, size_t at) {
    size_t e = text.find_first_of("\r\n", at);
    if (e == NPOS) return {at, text.size(), text.size()};
    size_t next = e + 1;
    if (text[e] == '\r' && next < text.size() && text[next] == '\n') ++next;
    return {at, e, next};
}

int DigitValue(char c, int base) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    return v < base ? v : -1;
}

// Decodes the escape at s[i] (a backslash) into `out`; returns the index
// after it.
size_t Escape(std::string_view s, size_t i, std::string& out) {
    if (i + 1 >= s.size()) {
        out += '\\';
        return i + 1;
    }
    char c = s[i + 1];
    static constexpr std::string_view named = "abfnrtv\\\"'?;#";
    static constexpr std::string_view meant = "\a\b\f\n\r\t\v\\\"'?;#";
    if (size_t k = named.find(c); k != NPOS) {
        out += meant[k];
        return i + 2;
    }
    // \x with one or two hex digits, or one to three octal digits.
    const bool hex = c == 'x';
    const int base = hex ? 16 : 8;
    const size_t maxDigits = hex ? 2 : 3;
    size_t j = hex ? i + 2 : i + 1;
    const size_t first = j;
    int v = 0;
    for (; j < s.size() && j - first < maxDigits && DigitValue(s[j], base) >= 0; ++j)
        v = v * base + DigitValue(s[j], base);
    if (j == first) { // not an escape: the backslash stands for itself
        out += '\\';
        return i + 1;
    }
    out += static_cast<char>(v & 0xFF);
    return j;
}

// Decodes the value that starts at line[i]. *rawEnd receives the end of its
// text in the line, before trailing blanks and a comment.
std::string DecodeValue(std::string_view line, size_t i, size_t* rawEnd) {
    std::string out;
    size_t keep = 0; // length of `out` without trailing blanks
    size_t end = i;
    while (i < line.size()) {
        char c = line[i];
        if (c == ';') break;
        if (c == '"') {
            for (++i; i < line.size() && line[i] != '"';) {
                if (line[i] == '\\')
                    i = Escape(line, i, out);
                else
                    out += line[i++];
            }
            if (i < line.size()) ++i; // the closing quote
        } else if (c == '\\') {
            i = Escape(line, i, out);
        } else {
            out += c;
            ++i;
            if (IsBlank(c)) continue;
        }
        keep = out.size();
        end = i;
    }
    out.resize(keep);
    *rawEnd = end;
    return out;
}

// The value as it is written: as it stands when it reads back so, else in
// quotes with escapes.
std::string EncodeValue(std::string_view v) {
    bool plain = v.empty() || (!IsBlank(v.front()) && !IsBlank(v.back()));
    for (char c : v)
        if (c == ';' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            plain = false;
    if (plain) return std::string(v);
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

enum class LineKind { Blank, Comment, Section, Key, Other };

// One line's meaning. `name` is the section's name or the key; for a key,
// [valueBegin, valueEnd) is the value's text in the line and `value` what it
// reads as.
struct Parsed {
    LineKind kind = LineKind::Other;
    std::string_view name;
    size_t valueBegin = 0, valueEnd = 0;
    std::string value;
};

Parsed ParseLine(std::string_view line) {
    Parsed p;
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    if (i == line.size()) {
        p.kind = LineKind::Blank;
        return p;
    }
    if (line[i] == ';' || line[i] == '#') {
        p.kind = LineKind::Comment;
        return p;
    }
    if (line[i] == '[') {
        size_t close = line.find(']', i + 1);
        p.kind = LineKind::Section;
        p.name = Trim(line.substr(i + 1, close == NPOS ? NPOS : close - i - 1));
        return p;
    }
    size_t eq = line.find('=', i);
    if (eq == NPOS) return p;
    p.name = Trim(line.substr(i, eq - i));
    if (p.name.empty()) return p;
    p.kind = LineKind::Key;
    size_t v = eq + 1;
    while (v < line.size() && IsBlank(line[v]))
        ++v;
    p.valueBegin = v;
    p.value = DecodeValue(line, v, &p.valueEnd);
    return p;
}

} // namespace

bool IniIsBinary(std::string_view text) {
    return text.find('\0') != NPOS;
}

std::optional<std::string> IniFindValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
    std::optional<std::string> found;
    bool inSection = false;
    for (size_t at = 0; at < text.size();) {
        Line l = LineAt(text, at);
        at = l.next;
        Parsed p = ParseLine(text.substr(l.begin, l.end - l.begin));
        if (p.kind == LineKind::Section)
            inSection = p.name == section;
        else if (inSection && p.kind == LineKind::Key && p.name == key)
            found = std::move(p.value);
    }
    return found;
}

std::string IniSetValues(std::string_view text, std::string_view section,
                         std::span<const IniSetting> settings) {
    std::string_view eol = "\n";
    for (size_t at = 0; at < text.size();) {
        Line l = LineAt(text, at);
        if (l.next > l.end) {
            eol = text.substr(l.end, l.next - l.end);
            break;
        }
        at = l.next;
    }

    std::string out;
    out.reserve(text.size() + 128);
    std::vector<bool> found(settings.size(), false);
    bool inSection = false, sawSection = false;
    size_t insertAt = 0; // in `out`: after the last key line of the last section
    for (size_t at = 0; at < text.size();) {
        Line l = LineAt(text, at);
        at = l.next;
        std::string_view content = text.substr(l.begin, l.end - l.begin);
        std::string_view ending = text.substr(l.end, l.next - l.end);
        Parsed p = ParseLine(content);
        if (p.kind == LineKind::Section) {
            inSection = p.name == section;
            sawSection = sawSection || inSection;
        }
        bool changed = false;
        if (inSection && p.kind == LineKind::Key) {
            for (size_t k = 0; k < settings.size(); ++k) {
                if (settings[k].key != p.name) continue;
                found[k] = true;
                if (p.value != settings[k].value) {
                    out += content.substr(0, p.valueBegin);
                    out += EncodeValue(settings[k].value);
                    out += content.substr(p.valueEnd);
                    out += ending;
                    changed = true;
                }
                break;
            }
        }
        if (!changed) out += text.substr(l.begin, l.next - l.begin);
        if (inSection &&
            (p.kind == LineKind::Section || p.kind == LineKind::Key || p.kind == LineKind::Other))
            insertAt = out.size();
    }

    std::string added;
    for (size_t k = 0; k < settings.size(); ++k) {
        if (found[k]) continue;
        added += settings[k].key;
        added += '=';
        added += EncodeValue(settings[k].value);
        added += eol;
    }
    if (added.empty()) return out;
    auto endsLine = [&out] { return out.empty() || out.back() == '\n' || out.back() == '\r'; };
    if (!sawSection) {
        if (!endsLine()) out += eol;
        out += '[';
        out += section;
        out += ']';
        out += eol;
        out += added;
    } else {
        // The last line of the text may lack its end.
        if (insertAt == out.size() && !endsLine()) {
            out += eol;
            insertAt = out.size();
        }
        out.insert(insertAt, added);
    }
    return out;
}
