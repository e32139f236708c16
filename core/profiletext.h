// The text of an INI profile: reading a value and changing values in place.
// Pure procedures (text in, text out); no state, any thread.
//
// The INI text as read here:
//   - lines end in LF, CR LF or a lone CR; the last line may lack its end;
//   - blanks (space, tab) around a line, a key and a value do not count;
//   - a line whose first character is ';' or '#' is a comment;
//   - "[name]" starts section `name` (a missing ']' closes at the line end);
//     a section may appear more than once, and keys before the first section
//     belong to none;
//   - "key=value" sets a key of the current section; keys are compared with
//     their case; the last line of a key counts; lines without '=' count for
//     nothing;
//   - in a value, text in double quotes is taken as it stands (blanks
//     included), ';' outside quotes starts a comment, and a backslash
//     introduces an escape: \a \b \f \n \r \t \v \\ \" \' \? \; \#, \x with one
//     or two hex digits, or one to three octal digits; before any other
//     character it stands for itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// True when `text` cannot be INI text: it holds a NUL byte, as binary data and
// text in UTF-16 or UTF-32 do.
bool IniIsBinary(std::string_view text);

// The value of `key` in `section`, or nothing when the key is not there.
std::optional<std::string> IniFindValue(std::string_view text, std::string_view section,
                                        std::string_view key);

struct IniSetting {
    std::string_view key;
    std::string_view value;
};

// `text` with every given key of `section` set to its value. A line of such
// a key whose value already reads as the new one stays as it is; on the
// others only the value's text is replaced (the key's spelling, the blanks
// and a comment stay). A missing key is added, in the order given, after the
// last key line of the last such section; a missing section is added at the
// end. Every other byte stays; new lines end as the first line of `text`
// does (LF when none has an end).
std::string IniSetValues(std::string_view text, std::string_view section,
                         std::span<const IniSetting> settings);
