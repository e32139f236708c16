// Inside the simulated modem: the state of SimModem and the procedures that
// its parts share: the loop and host link (simmodem.cpp), the AT command
// interpreter (atcommands.cpp), the telephone line (line.cpp), voice transmit
// and receive (voicedata.cpp) and the scenario runner (runner.cpp). Not for
// users of the library: include simmodem.h.
//
// Ownership: every field belongs to the loop thread, except those under
// "Shared", which other threads reach through SimModem's public calls.
#pragma once

#include "modem/wire.h"
#include "sim/scenario.h"
#include "sim/simmodem.h"
#include "sim/simpty.h"
#include "sim/transcript.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct PlayOutWav; // sound play-out as a WAV file (voicedata.cpp)

// One scenario line waiting to run, and who wants its reply.
struct RunnerLine {
    std::string text;
    std::string where; // "file:line" or the channel's name, for messages
    std::function<void(const std::string&)> done;
};

// A scenario source: a file, a control client or the in-process API. Each runs
// its lines in order; a line that waits (wait, await, say) holds up only its
// own runner.
struct Runner {
    std::string name;
    std::string baseDir; // relative file names in `say` are taken from here
    bool isFile = false; // an error ends the scenario and sets exit status 3
    bool gone = false;   // its client has closed: removed once idle
    std::deque<RunnerLine> lines;
    std::vector<RunnerLine> program;                   // a file's lines, for `repeat`
    std::vector<std::pair<std::string, long>> repeats; // jumps made by each repeat line
    size_t cursor = 0; // history entries before this are not awaited any more
    bool blocked = false;
    std::function<bool(std::string*)> poll; // true with the reply when done
    int64_t wakeAt = -1;                    // modem time at which `onWake` is the reply
    std::string onWake;
};

struct SimModem::Impl {
    enum class Host { Closed, Open, Unplugged };
    enum class Mode { Command, Vtx, VtxDrain, Vrx };
    enum class Call { None, Ringing, Connected, Gone };

    struct Client {
        int fd = -1; // commands come from here
        // Replies go here (-1: none). Shared with the reply callbacks of the
        // client's lines, and set to -1 when the client goes, so that a
        // descriptor number used again elsewhere never receives them.
        std::shared_ptr<int> replyFd = std::make_shared<int>(-1);
        Runner* runner = nullptr;
        std::string in;
        bool eof = false;
    };

    // Sound the caller makes, played on the line in turn.
    struct SoundItem {
        uint64_t id = 0;
        bool silence = false;
        std::string data; // voice bytes of a `say`
        size_t pos = 0;
        uint64_t count = 0; // bytes of silence left
    };

    static constexpr char DLE = wire::DLE, ETX = wire::ETX, XON = wire::XON, XOFF = wire::XOFF,
                          CAN = wire::CAN, RX_ABORT = wire::RX_ABORT;
    static constexpr char ETX_BYTES[] = {DLE, ETX};
    static constexpr std::string_view ETX_ENTRY{ETX_BYTES, 2}; // history entry of a DLE ETX

    explicit Impl(SimOptions o);
    ~Impl();

    SimOptions opt;

    // --- Shared: guarded by `shared` or atomic. ---
    mutable std::mutex shared;
    std::string sharedSlave;       // the slave path, for SlavePath()
    SimStats sharedStats;          // copy of `stats`, published every turn
    std::vector<RunnerLine> inbox; // lines of Do() and Post() for the in-process runner
    std::atomic<bool> quitRequested{false};
    std::atomic<bool> running{false};
    std::atomic<int> exitCode{0};
    int wakeFd = -1; // eventfd that wakes the loop; written by any thread
    std::thread thread;

    // --- Loop thread: the loop and the host link (simmodem.cpp). ---
    std::chrono::steady_clock::time_point start;
    int64_t now = 0; // modem microseconds, taken once a turn
    bool quit = false;

    SimPty pty;
    Host host = Host::Closed;
    // What a real host's serial port holds for a reading thread that stalls
    // before a byte is lost: the line discipline's read buffer (N_TTY_BUF_SIZE,
    // 4096) and one flip-buffer limit of the port (TTYB_DEFAULT_MEM_LIMIT,
    // 65536 for many years; 640 KiB in kernels since 2019, so this is the
    // smaller figure). See doc/modemsim.md, "Reception and a stalled host".
    static constexpr size_t HOST_PORT_HOLDS = 4096 + 65536;
    // Reception data the modem keeps for a host that does not read, beyond
    // what the pseudo-terminal itself holds: HOST_PORT_HOLDS scaled by the
    // speed factor (a host stalls in real time, so at speed N it must be
    // allowed N times the bytes to keep a real port's margin), less the
    // pseudo-terminal's own capacity. Set at construction.
    size_t receiveHold = HOST_PORT_HOLDS;
    // Any output beyond this waits nowhere: a host that leaves this much unread
    // (echo of endless input, say) loses the rest. At least 4 MiB and a bit,
    // so that the longest `longline` gets through whole.
    size_t outMax = (size_t{4} << 20) + 65536;
    std::string out;       // bytes for the host not yet written (at most outMax)
    bool hostXoff = false; // the host sent XOFF: output waits for XON
    std::vector<std::unique_ptr<SimTranscript>> transcripts;
    FILE* playOut = nullptr;
    std::shared_ptr<PlayOutWav> playOutWav; // play-out as sound (.wav)
    SimStats stats;

    // --- The scenario runner (runner.cpp) and the simulation's settings. ---
    std::vector<std::unique_ptr<Runner>> runners;
    Runner* apiRunner = nullptr;
    std::vector<Client> clients;
    int listenFd = -1;
    std::string controlPath;
    int fifoWriteFd = -1;
    std::vector<std::string> history; // command lines the host sent, and DLE ETX entries
    std::mt19937 rng;
    std::string identification;
    size_t bufferSize = 2048, highWater = 1536, lowWater = 512;
    int64_t silenceUs = 7000000; // silence before DLE s / DLE q; 0 = off (V.253: AT+VSD)
    double timeoutSeconds = 60;
    bool flood = false;
    // `respond` rules, in the order given: the first whose prefix (lower
    // case) starts a command line decides how the modem answers it.
    struct RespondRule {
        std::string prefix;
        ScnRespond how;
        std::string line;
    };
    std::vector<RespondRule> respondRules;
    ScnAnswer answerMode = ScnAnswer::Normal;
    long answerAfter = 1;
    int64_t answerDelayUs = 0;

    // --- The AT command interpreter (atcommands.cpp): settings, command mode. ---
    SimFamily family = SimFamily::ZyXEL;
    bool echo = true;
    int fclass = 0;
    int sreg[256] = {};
    int vsmMethod = 2, vsmRate = 9600;
    int flo = 1;                // AT+FLO: the flow control the host asked for (ZyXEL)
    std::vector<int> offered;   // V.253: format labels AT+VSM=? lists (`set formats`)
    int vcid = 0;               // V.253 AT+VCID: 1 formatted caller ID after the first RING
    int vsdSds = 128;           // V.253 AT+VSD sensitivity, reported only
    int vit = 0;                // V.253 AT+VIT, reported only
    int ifcDte = 2, ifcDce = 2; // V.253 AT+IFC, reported only
    Mode mode = Mode::Command;
    std::string commandLine;
    bool commandOverflow = false;
    bool dleIn = false;    // a DLE from the host waits for its second byte
    std::string pendingIn; // host bytes that came while the buffer played out
    std::string hostRecord, echoRecord, dataRecord; // transcript records being gathered

    // --- Voice transmit (voicedata.cpp). A pseudo-terminal has no line
    // speed: what the host wrote before our XOFF reached it arrives at once,
    // where a serial line would have held it in the host's transmit buffer.
    // Such bytes wait in `staged` (the line) and move into the buffer as it
    // finds room; bytes that arrive longer than XOFF_GRACE_MS after an XOFF
    // come from a host that ignores it and are lost, as they would be on a
    // real line. ---
    static constexpr double XOFF_GRACE_MS = 100;
    static constexpr size_t STAGED_MAX = 65536; // beyond this the host's writes block
    std::string buf;                            // voice bytes to play, from bufHead on
    size_t bufHead = 0;
    std::string staged;  // voice bytes on the line, not yet in the buffer
    double xoffAtMs = 0; // real time of the last XOFF
    bool playing = false, dry = false, xoffSent = false;
    int64_t playStart = 0;
    uint64_t playedSince = 0;
    double keyAtMs = -1; // real time of the first code sent during this transmission

    // --- Voice receive (voicedata.cpp). ---
    int64_t vrxStart = 0;
    bool vrxSpeech = false, sReported = false, qReported = false, lostNoted = false;
    bool vrxDle = false; // a DLE from the host during AT+VRX waits for its code

    // --- The telephone line (line.cpp): the call, the line's sound. ---
    int vls = 0;       // voice line: 0 on hook, 2 telephone line, 8/16 local devices
    int vlsNumber = 0; // AT+VLS as the host chose it (vls holds what it means)
    Call call = Call::None;
    int ringCount = 0;
    long ringLimit = -1;
    int64_t nextRingAt = 0, answerAt = -1;
    std::string cidNumber, cidWhen, cidName;
    int64_t lineClock0 = 0;
    uint64_t lineTaken = 0;
    int64_t silentSince = -1; // modem time the line fell silent, -1 while it sounds
    std::deque<SoundItem> sound;
    uint64_t nextSoundId = 1, soundFinished = 0; // items up to soundFinished are over
    size_t patternPhase = 0;
    char tone = 0; // 'b' busy, 'd' dial tone, 0 none
    int64_t nextToneAt = 0;

    // simmodem.cpp: the loop, the host link, output and transcript.
    void Loop();
    void Wake();
    int64_t ModemUs() const;
    int64_t Seconds(double s) const;
    double RealMsNow() const;
    double T() const { return static_cast<double>(now) / 1e6; }
    void Note(const std::string& text, bool stable = true);
    void TrText(SimDir d, std::string_view label, std::string_view bytes);
    void TrEvent(SimDir d, std::string_view what, bool stable = true);
    void TrData(SimDir d, std::string_view wire);
    bool Emit(std::string_view bytes);
    void FlushEchoRecord();
    void FlushHostRecord();
    void SendResult(std::string_view text);
    void SendRaw(std::string_view label, std::string_view bytes);
    void SendCode(char c);
    void SendFlow(bool xoff);
    void FlushOut();
    void CheckHost(short revents);
    void ReadHost();
    void HostOpened();
    void HostClosed();
    int64_t NextDeadline() const;
    void PublishShared();

    // runner.cpp: the scenario runner.
    void TakeInbox();
    void StepRunners();
    void Complete(Runner& r, const std::string& result);
    void Block(Runner& r, std::function<bool(std::string*)> poll, int64_t wakeAt,
               std::string onWake);
    bool Execute(Runner& r, const std::string& text, std::string* result);
    std::string ApplySetting(const ScnCommand& c);
    bool StartAwait(Runner& r, const std::string& what, std::string* result);
    bool RunSound(Runner& r, const ScnCommand& c, std::string* result);
    std::string StatusText() const;
    void AcceptClient();
    void ReadClient(Client& c);
#define X(op, word, parse, run, help) bool run(Runner& r, const ScnCommand& c, std::string* result);
    SIM_SCENARIO_COMMANDS(X)
#undef X

    // atcommands.cpp: the AT command interpreter.
    const char* VoiceResult() const;
    void PowerOnReset();
    void Reset();
    void OnHostBytes(const uint8_t* p, size_t n);
    void CommandByte(uint8_t b);
    void ExecuteLine(const std::string& line);
    void RunAt(std::string_view s);
    int ExtendedCommand(std::string_view s, size_t* i);
    bool V253(std::string_view name, char op, const std::string& arg, int* result);

    // voicedata.cpp: voice transmit and receive.
    int ByteRate() const;
    std::string_view SilencePattern() const;
    std::string_view TonePattern() const;
    void StartVtx();
    void VtxByte(uint8_t b, bool late);
    void PushVoice(uint8_t b);
    void FeedBuffer();
    void CheckWater();
    void FlushDataRecord();
    void FinishVtx();
    void LeaveVoiceData();
    void StartVrx();
    void EndVrx(std::string_view ending);
    void SendVoice(const std::string& raw);
    void ServiceVoice();
    int64_t VoiceDeadline() const;
    int OpenPlayOut(const std::string& path, std::string* why);
    void PlayOutWrite(const char* p, size_t n);
    void ClosePlayOutWav();

    // line.cpp: the telephone line.
    void ResetLineClock();
    void ClearSound();
    uint64_t QueueSound(bool silence, const std::string& data, double seconds);
    int LoadSound(const std::string& path, std::string* data, std::string* err);
    void TakeSound(uint64_t n, std::string* out);
    void ServiceLine();
    void OnHook();
    void Answer(bool byCommand);
    std::string StartCall(const ScnCommand& c);
    void ServiceCall();
    int64_t CallDeadline() const;
    void SendCallerId();
    void StartTone(char t);
    void CallerHangsUp();
    void Unplug();
    bool Replug(std::string* err);
};
