// SimModem: a simulated voice modem on a pseudo-terminal, of the ZyXEL family
// or (SimOptions::family) of the ITU-T V.253 family as Conexant's modems speak
// it: the modem of KESTO's end-to-end tests, benchmarks and demonstration.
// doc/modemsim.md tells the differences between the families.
//
// What a host sees on the slave device: command mode with echo and results
// ("\r\nOK\r\n"), ATZ, ATI, AT+FCLASS=8, ATS0, RING every 6 s with optional
// caller-ID lines and automatic answering ("VCON"), AT+VLS, AT+VSM with the
// methods' byte rates, AT+VTX (buffer, XON/XOFF pacing, playing at the byte
// rate, underruns, DLE ETX, "VCON"), AT+VRX (caller sound at the byte rate,
// 0x10 doubled, shielded codes mixed in, ended by DLE ! or any plain host byte), shielded
// codes at any time, and a hang-up when the modem is unplugged. What happens
// on the telephone line comes from scenarios (scenario.h): a file, the control
// channel of the `modemsim` program, or Do()/Post() in-process.
//
// Threads: everything the modem is and does belongs to one loop thread, either
// the caller of Run() or the thread Start() makes. Other threads talk to it
// only through Do(), Post(), Quit(), SlavePath() and Stats(), which lock.
// Times are the modem's: real time multiplied by the speed factor.
#pragma once

#include "sim/voiceformat.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct SimOptions {
    std::string link;                    // symlink to the slave device, "" for none
    double speed = 1.0;                  // modem time runs this many times faster
    std::string transcript;              // time-stamped transcript file, "" for none
    bool transcriptHex = false;          // voice data in hex rather than summarised
    std::string compare;                 // transcript in compare style, "" for none
    std::string playOut;                 // played voice bytes go here, "" for none
    SimFamily family = SimFamily::ZyXEL; // the command set the modem speaks
    std::string identification;          // the ATI line; "" for the family's own
                                         // ("2864", or "56000" for V.253)
    size_t bufferSize = 2048;            // AT+VTX buffer; XOFF at 3/4, XON at 1/4
    uint32_t seed = 1;                   // garbage generator
    // Called on the loop thread with the new slave path after a replug.
    std::function<void(const std::string&)> onDevice;
};

// Counters, kept from Open() on. Bytes are counted as they pass the
// pseudo-terminal; voice bytes without the DLE shielding.
struct SimStats {
    uint64_t bytesFromHost = 0;
    uint64_t bytesToHost = 0;
    uint64_t voiceBytesReceived = 0; // AT+VTX data taken into the buffer
    uint64_t voiceBytesPlayed = 0;   // AT+VTX data played
    uint64_t voiceBytesSent = 0;     // AT+VRX data generated for the host
    uint64_t underruns = 0;          // buffer ran dry before DLE ETX, after play started
    uint64_t overrunBytes = 0;       // AT+VTX data lost: sent well after an XOFF (host ignored it)
    uint64_t receiveLostBytes = 0;   // AT+VRX data lost while the host did not take them
    uint64_t droppedClosed = 0;      // output thrown away: no host had the device open, or
                                     // it left 4 MiB unread
    uint64_t xoffSent = 0;
    uint64_t flushedBytes = 0; // AT+VTX data on the line discarded by the host's TCOFLUSH
    // AT+VTX data played after the first shielded code sent during the
    // transmission, summed over transmissions: the sound a key did not stop.
    uint64_t keyToEndBytes = 0;
    uint64_t keyToEndMaxBytes = 0;
    uint64_t rings = 0;
    uint64_t callsAnswered = 0;
    uint64_t hostOpens = 0;
    // From a shielded code sent during AT+VTX to the host's DLE ETX, real time.
    uint64_t keyLatencyCount = 0;
    double keyLatencyLastMs = 0;
    double keyLatencyMaxMs = 0;
    double keyLatencySumMs = 0;
};

// "name value" lines, one counter a line, for the exit report.
std::string FormatSimStats(const SimStats& s);

class SimModem {
  public:
    explicit SimModem(SimOptions options);
    ~SimModem(); // quits and joins a started loop, removes the link
    SimModem(const SimModem&) = delete;
    SimModem& operator=(const SimModem&) = delete;

    // Creates the pseudo-terminal and opens the output files. Returns 0 or an
    // errno value, with the failing step in `why`.
    int Open(std::string* why);
    // The slave device a host opens (changes on replug). Any thread.
    std::string SlavePath() const;

    // Scenario sources, added after Open() and before the loop runs.
    // A file's lines are checked first: a bad line fails here (1, `why` names
    // file and line). Its scenario runs from the start of the loop.
    int AddScenarioFile(const std::string& path, std::string* why);
    // A control channel: "-" reads commands from standard input and replies
    // on standard output; an existing FIFO is read (no replies); any other
    // path becomes a unix stream socket that accepts clients, each reply a
    // line ("ok", "ok TEXT", "error TEXT") per command line. Returns 0 or 1.
    int AddControl(const std::string& spec, std::string* why);

    // Runs the loop on a new thread.
    void Start();
    // Runs the loop on the calling thread until `quit`; returns the exit
    // status (0, the code of `quit N`, or 3 when a scenario file failed).
    int Run();
    // Asks the loop to end (any thread), and waits for a started one.
    int Stop();
    // Async-signal-safe request to end the loop.
    void QuitFromSignal();

    // Runs one scenario line on the in-process runner and waits up to
    // `timeoutMs` real milliseconds for its reply ("ok ...", "error ...").
    // Lines given through Do() and Post() run one after the other.
    std::string Do(const std::string& line, int timeoutMs = 60000);
    // Queues a scenario line on the same runner without waiting.
    void Post(const std::string& line);

    SimStats Stats() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};
