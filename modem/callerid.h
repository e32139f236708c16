// Caller ID: what the modem reports about a ringing call, and the pure parser
// of the lines that carry it.
//
// Two families of lines, both sent between the rings, before the answer:
//   - the ZyXEL family:  "TIME: MM-DD hh:mm", "CALLER NUMBER: <number>",
//     "CALLER NAME: <name>", and in place of a number or a name
//     "REASON FOR NO CALLER NUMBER: <P|O>" / "REASON FOR NO CALLER NAME: <P|O>";
//   - ITU-T V.253 (after AT+VCID=1): "DATE = MMDD", "TIME = hhmm",
//     "NMBR = <number>", "NAME = <name>", where "P" stands for a number or name
//     the caller keeps private and "O" for one the network cannot give (out of
//     area), as Bellcore's caller ID defines them.
//
// Pure: no I/O and no shared state. CallerIdTracker belongs to whoever feeds
// it (the control thread's call loop, or a test).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Why a number or a name is missing.
enum class CallerIdAbsent : uint8_t {
    No,        // given (or simply not reported)
    Private,   // "P": withheld by the caller
    OutOfArea, // "O": the network could not deliver it
};

struct CallerId {
    std::string number; // as the modem sent it; "" when none
    std::string name;   // "" when none
    std::string date;   // "MM-DD", "" when not reported
    std::string time;   // "hh:mm", "" when not reported
    CallerIdAbsent numberAbsent = CallerIdAbsent::No;
    CallerIdAbsent nameAbsent = CallerIdAbsent::No;

    // A caller ID of the given fields (tests, tools).
    static CallerId Of(std::string number, std::string name = "", std::string date = "",
                       std::string time = "", CallerIdAbsent numberAbsent = CallerIdAbsent::No,
                       CallerIdAbsent nameAbsent = CallerIdAbsent::No) {
        CallerId c;
        c.number = std::move(number);
        c.name = std::move(name);
        c.date = std::move(date);
        c.time = std::move(time);
        c.numberAbsent = numberAbsent;
        c.nameAbsent = nameAbsent;
        return c;
    }

    // True when nothing at all was reported.
    bool Empty() const {
        return number.empty() && name.empty() && date.empty() && time.empty() &&
               numberAbsent == CallerIdAbsent::No && nameAbsent == CallerIdAbsent::No;
    }
    bool operator==(const CallerId&) const = default;
};

// Takes one response line. When it is a caller ID line of either family,
// puts what it says into `cid` (other fields stay) and returns true;
// otherwise returns false and leaves `cid` alone. Surrounding blanks are
// ignored; control characters in a number or name are dropped. A date or time
// that is not in its family's form is kept as sent.
bool ParseCallerIdLine(std::string_view line, CallerId& cid);

// The number as a person reads it: the number, "private" or "out of area",
// or "" when nothing is known.
std::string CallerIdNumberText(const CallerId& cid);

// The same for the name.
std::string CallerIdNameText(const CallerId& cid);

// The caller ID of the call that is ringing, from the lines of the modem as
// they come. A RING that comes more than CALLERID_RING_GAP_MS after the last
// line of the call before starts a new call with no caller ID; so does
// Clear(), which the call loop calls when a call has been handled.
inline constexpr uint32_t CALLERID_RING_GAP_MS = 15000; // rings come every 6 s
class CallerIdTracker {
  public:
    // `gapMs`: CALLERID_RING_GAP_MS, or that passed through DesignMs().
    explicit CallerIdTracker(uint32_t gapMs = CALLERID_RING_GAP_MS) : gap(gapMs) {}
    // Takes one response line that came at `nowMs` (any monotonic clock in
    // milliseconds). Returns true when it was a caller ID line.
    bool Line(std::string_view line, uint64_t nowMs);
    const CallerId& Current() const { return cid; }
    void Clear() {
        cid = {};
        seen = false;
    }

  private:
    CallerId cid;
    uint32_t gap;
    uint64_t lastAt = 0;
    bool seen = false; // a RING or a caller ID line came since the last Clear()
};
