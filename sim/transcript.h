// The simulated modem's transcript: every byte that passes between host and
// modem, one record a line, with the modem's time, a direction marker and the
// bytes escaped C-style. Three styles:
//
//   full     "    12.345  >  "ATZ\r""; voice data summarised as one record per
//            run ("data 4800 bytes in 2.000 s"), printed when the run ends;
//   hex      like full, but voice data as hex dumps of the bytes on the wire;
//   compare  no times, flow control (XON/XOFF) and other timing-dependent
//            records left out, and every run of voice data in one direction
//            shown as a single "data" record however it was cut up, so that
//            the transcript of a scenario is the same from run to run and
//            end-to-end tests can compare it with an expected one.
//
// Markers: ">" host to modem, "<" modem to host, "#" a note of the simulator
// (a call rings, the host opened the device, ...).
//
// A SimTranscript belongs to the simulator's loop thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

enum class SimDir { ToModem = 0, ToHost = 1 };
enum class TranscriptStyle { Full, Hex, Compare };

// `bytes` in double quotes, with \r \n \t \" \\ and \xHH for every other byte
// outside printable ASCII.
std::string SimEscape(std::string_view bytes);

class SimTranscript {
  public:
    SimTranscript() = default;
    ~SimTranscript() { Close(); }
    SimTranscript(const SimTranscript&) = delete;
    SimTranscript& operator=(const SimTranscript&) = delete;

    // Creates or truncates `path`. Returns 0 or an errno value.
    int Open(const std::string& path, TranscriptStyle style);
    // Ends open data runs and closes the file.
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    // Times `t` are the modem's seconds since the simulator started.
    // A record of bytes as they passed, with an optional label ("echo").
    void Text(double t, SimDir d, std::string_view label, std::string_view bytes);
    // Voice data as it passed on the line (DLE doubled).
    void Data(double t, SimDir d, std::string_view wire);
    // A named happening on the line ("DLE ETX", "code \"5\"", "XOFF"). Records
    // that are not `stable` (their place depends on timing) are left out of
    // the compare style.
    void Event(double t, SimDir d, std::string_view what, bool stable = true);
    // A note of the simulator.
    void Note(double t, std::string_view text, bool stable = true);

  private:
    struct Run {
        bool open = false;
        double start = 0, last = 0;
        uint64_t bytes = 0;
    };
    void EndRuns();
    void Line(const double* t, char marker, std::string_view body);

    FILE* file_ = nullptr;
    TranscriptStyle style_ = TranscriptStyle::Full;
    Run runs_[2];                          // full style: data run per direction
    bool lastWasData_[2] = {false, false}; // compare style: last record per direction
};
