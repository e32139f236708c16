// Inside the simulated modem: the state of SimModem and the procedures that
// its parts share: the loop and host link (simmodem.cpp), the AT command
// interpreter (atcommands.cpp), the telephone line (line.cpp), voice transmit
// and receive (voicedata.cpp) and the scenario runner (runner.cpp). Not for
// users of the library: include simmodem.h.
//
// The state of each part is a struct in the header named for its file
// (atcommands.h, line.h, voicedata.h, runner.h); what is left here is the
// loop's and the host link's, and what other threads share.
//
// Ownership: every field belongs to the loop thread, except those under
// "Shared", which other threads reach through SimModem's public calls.
#pragma once

#include "modem/wire.h"
#include "sim/atcommands.h"
#include "sim/line.h"
#include "sim/runner.h"
#include "sim/scenario.h"
#include "sim/simmodem.h"
#include "sim/simpty.h"
#include "sim/transcript.h"
#include "sim/voicedata.h"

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

struct SimModem::Impl {
    enum class Host { Closed, Open, Unplugged };
    using Mode = SimMode;
    using Call = SimCall;
    using Client = SimClient;
    using SoundItem = SimSoundItem;
    using RespondRule = SimSettings::RespondRule;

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
    SimStats stats;

    std::string hostRecord, echoRecord; // transcript records being gathered

    // --- The parts, each the state of the file named for it. ---
    SimAtState atc;      // the AT command interpreter (atcommands.cpp)
    SimLineState phone;  // the telephone line (line.cpp)
    SimVoiceState voice; // voice transmit and receive (voicedata.cpp)
    SimRunnerState scn;  // the scenario runner (runner.cpp)
    SimSettings cfg;     // the simulation's settings (runner.cpp's `set` and the options)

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
    void HostFlushedOutput();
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
    void ServiceTones();
    void CallerHangsUp();
    void Unplug();
    bool Replug(std::string* err);
};
