// The simulated modem's transcript writer; see transcript.h. Owned by the
// loop thread.
#include "sim/transcript.h"

#include <cerrno>

std::string SimEscape(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string s = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r':
            s += "\\r";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\t':
            s += "\\t";
            break;
        case '"':
            s += "\\\"";
            break;
        case '\\':
            s += "\\\\";
            break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                // The loop variable is unsigned, so bytes from 0x80 up fail this range test and
                // their high nibble stays a valid index: 0x9b becomes \x9b.
                s += static_cast<char>(c);
            } else {
                s += "\\x";
                s += hex[c >> 4];
                s += hex[c & 15];
            }
        }
    }
    s += '"';
    return s;
}

int SimTranscript::Open(const std::string& path, TranscriptStyle style) {
    // Closing first writes any open runs to the old file while style_ still holds the old style.
    Close();
    file_ = fopen(path.c_str(), "we");
    if (!file_) return errno ? errno : EIO;
    // Line buffering hands each record to the system at its newline, so the file can be followed
    // while the simulator runs.
    setvbuf(file_, nullptr, _IOLBF, 0);
    style_ = style;
    return 0;
}

void SimTranscript::Close() {
    if (!file_) return;
    EndRuns();
    fclose(file_);
    file_ = nullptr;
}

// Callers check file_ first. A null t drops the time column in any style; the precision is needed
// because a string_view need not end in a null.
void SimTranscript::Line(const double* t, char marker, std::string_view body) {
    if (style_ == TranscriptStyle::Compare || !t)
        fprintf(file_, "%c  %.*s\n", marker, static_cast<int>(body.size()), body.data());
    else
        fprintf(file_, "%10.3f  %c  %.*s\n", *t, marker, static_cast<int>(body.size()),
                body.data());
}

void SimTranscript::EndRuns() {
    if (style_ != TranscriptStyle::Full) return;
    // Runs come out by direction, not by start time, and each carries its start: one begun at
    // 1.000 and ended by an event at 3.500 is printed just before that event, stamped 1.000.
    for (int d = 0; d < 2; ++d) {
        Run& r = runs_[d];
        if (!r.open) continue;
        char body[96];
        // The duration spans first to last Data call, so a run of one call shows 0.000 s.
        snprintf(body, sizeof body, "data %llu bytes in %.3f s",
                 static_cast<unsigned long long>(r.bytes), r.last - r.start);
        Line(&r.start, d == 0 ? '>' : '<', body);
        r = Run{};
    }
}

static char Marker(SimDir d) {
    return d == SimDir::ToModem ? '>' : '<';
}

void SimTranscript::Text(double t, SimDir d, std::string_view label, std::string_view bytes) {
    if (!file_ || bytes.empty()) return;
    EndRuns();
    // Only this direction's flag is cleared; data continuing the other way stays one record in
    // compare style.
    lastWasData_[static_cast<int>(d)] = false;
    std::string body(label);
    if (!body.empty()) body += ' ';
    body += SimEscape(bytes);
    Line(&t, Marker(d), body);
}

void SimTranscript::Data(double t, SimDir d, std::string_view wire) {
    if (!file_ || wire.empty()) return;
    int i = static_cast<int>(d);
    switch (style_) {
    case TranscriptStyle::Full: {
        Run& r = runs_[i];
        if (!r.open) {
            r.open = true;
            r.start = t;
        }
        r.last = t;
        r.bytes += wire.size();
        break;
    }
    case TranscriptStyle::Hex: {
        static const char hex[] = "0123456789abcdef";
        // A 70-byte chunk gives rows of 32, 32 and 6 bytes, all with the same time.
        for (size_t at = 0; at < wire.size(); at += 32) {
            std::string body = "data";
            for (size_t k = at; k < wire.size() && k < at + 32; ++k) {
                unsigned char c = wire[k];
                body += ' ';
                body += hex[c >> 4];
                body += hex[c & 15];
            }
            Line(&t, Marker(d), body);
        }
        break;
    }
    case TranscriptStyle::Compare:
        if (!lastWasData_[i]) Line(nullptr, Marker(d), "data");
        lastWasData_[i] = true;
        break;
    }
}

void SimTranscript::Event(double t, SimDir d, std::string_view what, bool stable) {
    if (!file_) return;
    // Returning before the flag is touched keeps a dropped XOFF from splitting a data run in two.
    if (style_ == TranscriptStyle::Compare && !stable) return;
    EndRuns();
    if (stable) lastWasData_[static_cast<int>(d)] = false;
    Line(&t, Marker(d), what);
}

void SimTranscript::Note(double t, std::string_view text, bool stable) {
    if (!file_) return;
    if (style_ == TranscriptStyle::Compare && !stable) return;
    // A note ends full-style runs both ways but leaves lastWasData_ alone, so compare-style data
    // continuing past it gets no second record.
    EndRuns();
    Line(&t, '#', text);
}
