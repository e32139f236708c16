// Tests of the simulated voice modem, driven through its pseudo-terminal as a
// host would: commands and results, rings and answering, voice transmission
// paced at the byte rate with XON/XOFF, underruns and overruns, voice
// reception with shielded codes and its end, the transcript, hang-ups when the
// host closes or the modem is unplugged, the scenario parser and the program.
//
// Each test owns its modem (run on the modem's own thread) and host.
#include "sim/scenario.h"
#include "sim/simmodem.h"
#include "sim/transcript.h"
#include "tests/support/files.h"
#include "tests/support/simcontrol.h"
#include "sim/voiceformat.h"
#include "tests/sim/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Voice-like test data with DLE bytes among them.
std::string TestVoice(size_t n, unsigned salt = 0) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<char>((i * 7 + salt + i / 251) & 0xff);
    return d;
}

std::string Shield(const std::string& raw) {
    std::string w;
    for (char c : raw) {
        w += c;
        if (c == 0x10) w += c;
    }
    return w;
}

// Splits a stream from the modem into data bytes and shielded codes; stops at
// DLE ETX (sets *ended) and returns the bytes after it in *rest.
void Unshield(const std::string& in, std::string* data, std::string* codes, bool* ended,
              std::string* rest) {
    *ended = false;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != 0x10) {
            *data += in[i];
            continue;
        }
        if (++i >= in.size()) break;
        if (in[i] == 0x10)
            *data += '\x10';
        else if (in[i] == 0x03) {
            *ended = true;
            if (rest) *rest = in.substr(i + 1);
            return;
        } else
            *codes += in[i];
    }
}

// A modem on its own thread and a host on the test's thread.
struct Rig {
    SimModem modem;
    TestHost host;
    explicit Rig(SimOptions o = {}) : modem(std::move(o)) {
        std::string why;
        int e = modem.Open(&why);
        EXPECT_EQ(e, 0) << why;
        modem.Start();
    }
    ~Rig() { modem.Stop(); }
    void Connect(bool ixon = false) {
        ASSERT_EQ(host.Open(modem.SlavePath(), ixon), 0);
        ASSERT_EQ(modem.Do("await open", 5000), "ok");
    }
    // Sends a command and returns everything up to and including its final
    // result line.
    std::string Command(const std::string& cmd, int ms = 3000) {
        EXPECT_TRUE(host.Send(cmd));
        return ReadFinal(ms);
    }
    std::string ReadFinal(int ms = 3000) {
        static const char* finals[] = {"OK", "ERROR", "VCON", "CONNECT", "NO CARRIER"};
        std::string got;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            std::string part = host.ReadUntil("\r\n", left);
            if (part.empty()) break;
            got += part;
            for (const char* f : finals)
                if (got.size() >= strlen(f) + 4 &&
                    got.compare(got.size() - strlen(f) - 4, std::string::npos,
                                std::string("\r\n") + f + "\r\n") == 0)
                    return got;
        }
        return got + "<time-out>";
    }
    // The modem sends the code of a key; the host sees it shielded.
    void Key(char c) {
        EXPECT_EQ(modem.Do(std::string("key ") + c), "ok");
        const std::string code = {'\x10', c};
        EXPECT_EQ(host.ReadUntil(code, 2000), code);
    }
    // Puts the modem into voice mode with a connected call.
    void ConnectCall() {
        EXPECT_EQ(Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
        EXPECT_EQ(Command("AT+FCLASS=8\r"), "\r\nOK\r\n");
        EXPECT_EQ(Command("ATS0=1\r"), "\r\nOK\r\n");
        EXPECT_EQ(modem.Do("ring"), "ok");
        EXPECT_EQ(ReadFinal(), "\r\nRING\r\n\r\nVCON\r\n");
    }
    // A host (obeying XON/XOFF or not) that plays 2-bit sound to a call.
    void StartPlay(bool ixon) {
        Connect(ixon);
        ConnectCall();
        EXPECT_EQ(Command("AT+VSM=2\r"), "\r\nOK\r\n");
        EXPECT_EQ(Command("AT+VTX\r"), "\r\nCONNECT\r\n");
    }
};

// ---------------------------------------------------------------------------

TEST(SimCommand, ExchangeWithEchoAndResults) {
    Rig rig;
    rig.Connect();
    struct Row {
        const char* send;
        const char* expect; // "" = no answer at all
    } rows[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"\r\r\rATZ\r", "\r\r\rATZ\r\r\nOK\r\n"}, // leading CRs ignored, echoed
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},           // echo goes off after this line
        {"AT\r", "\r\nOK\r\n"},
        {"at\r", "\r\nOK\r\n"},
        {"ATI\r", "\r\n2864\r\n\r\nOK\r\n"},
        {"ATE0V1\r", "\r\nOK\r\n"},
        {"ATL2M1X4&C1&D2Q0\r", "\r\nOK\r\n"},
        {"AT+FOO\r", "\r\nERROR\r\n"},
        {"ATJ\r", "\r\nERROR\r\n"},
        {"AT+VSM=2\r", "\r\nERROR\r\n"}, // voice commands need voice mode
        {"AT+FCLASS=8\r", "\r\nOK\r\n"},
        {"AT+FCLASS?\r", "\r\n8\r\n\r\nOK\r\n"},
        {"ATS0=3\r", "\r\nOK\r\n"},
        {"ATS0?\r", "\r\n003\r\n\r\nOK\r\n"},
        {"AT+VSM=4\r", "\r\nOK\r\n"},
        {"AT+VSM=30\r", "\r\nOK\r\n"},
        {"AT+VSM=1\r", "\r\nOK\r\n"},
        {"AT+VSM=0\r", "\r\nERROR\r\n"},
        {"AT+VSM=5\r", "\r\nERROR\r\n"},
        {"AT+VSM=2,8000\r", "\r\nOK\r\n"},
        {"AT+VSM=2,1234\r", "\r\nERROR\r\n"},
        {"AT+VTX\r", "\r\nERROR\r\n"}, // on hook
        {"AT+VLS=16\r", "\r\nVCON\r\n"},
        {"AT+VLS=0\r", "\r\nOK\r\n"},
        {"AT+VLS=3\r", "\r\nERROR\r\n"},
        {"AT+VGT=128;+VIT=60\r", "\r\nOK\r\n"},
        {"hello\r", ""}, // not a command: ignored
        {"AT\x08\x08"
         "AT\r",
         "\r\nOK\r\n"}, // backspace
        {"ATZ\r", "\r\nOK\r\n"},
        {"AT\r", "AT\r\r\nOK\r\n"},                // echo back on after reset
        {"AT+VLS=2\r", "AT+VLS=2\r\r\nERROR\r\n"}, // data mode after reset
    };
    for (const Row& r : rows) {
        if (*r.expect) {
            EXPECT_EQ(rig.Command(r.send), r.expect) << SimEscape(r.send);
        } else {
            ASSERT_TRUE(rig.host.Send(r.send));
            EXPECT_EQ(rig.host.ReadFor(150), "") << SimEscape(r.send);
        }
    }
    // A line longer than the modem's command buffer.
    EXPECT_EQ(rig.Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(rig.Command("AT" + std::string(300, 'V') + "\r"), "\r\nERROR\r\n");
    // The identification can be changed; shielded codes come in command mode.
    EXPECT_EQ(rig.modem.Do("set id U-1496E"), "ok");
    EXPECT_EQ(rig.Command("ATI\r"), "\r\nU-1496E\r\n\r\nOK\r\n");
    EXPECT_EQ(rig.modem.Do("key 5#"), "ok");
    EXPECT_EQ(rig.host.ReadUntil("#", 2000), "\x10"
                                             "5\x10#");
    TempDir dir;
    WriteFile(dir / "raw", std::string("\x10\x10\x00\x10\x03", 5));
    EXPECT_EQ(rig.modem.Do("sendfile " + (dir / "raw")), "ok");
    EXPECT_EQ(rig.host.ReadUntil(std::string("\x03", 1), 2000),
              std::string("\x10\x10\x00\x10\x03", 5));
    EXPECT_EQ(rig.modem.Do("longline 100"), "ok");
    EXPECT_EQ(rig.host.ReadLine(2000).size(), 100u);
}

// ZyXEL's bit-mapped S registers, AT+FLO, and S48 bit 5 (the IS-101 command
// set, as vgetty's ZyXEL 2864 driver sets it): "OK" where the U-1496 set says
// "VCON", on going off hook and at the end of AT+VTX and AT+VRX.
TEST(SimCommand, ZyxelIs101ResultsAndFlowControl) {
    Rig rig;
    rig.Connect();
    struct Row {
        const char* send;
        const char* expect;
    } rows[] = {
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"AT+FLO=2\r", "\r\nOK\r\n"}, // in data mode as in voice mode
        {"AT+FCLASS=8\r", "\r\nOK\r\n"},
        {"AT+FLO?\r", "\r\n2\r\n\r\nOK\r\n"},
        {"AT+FLO=?\r", "\r\n0,1,2\r\n\r\nOK\r\n"},
        {"AT+FLO=3\r", "\r\nERROR\r\n"},
        {"ATS40.3=1 S40.4=1\r", "\r\nOK\r\n"},
        {"ATS40?\r", "\r\n024\r\n\r\nOK\r\n"},
        {"ATS40.4=0\r", "\r\nOK\r\n"},
        {"ATS40?\r", "\r\n008\r\n\r\nOK\r\n"},
        {"ATS40.8=1\r", "\r\nERROR\r\n"},
        {"ATS40.3=2\r", "\r\nERROR\r\n"},
        {"AT+VLS=16\r", "\r\nVCON\r\n"}, // U-1496 results first
        {"AT+VLS=0\r", "\r\nOK\r\n"},
        {"ATS48.5=1\r", "\r\nOK\r\n"},
        {"ATS48.5?\r", "\r\n001\r\n\r\nOK\r\n"},
        {"AT+VDD=6,6;+VIT=100\r", "\r\nOK\r\n"},
        {"AT+VLS=16\r", "\r\nOK\r\n"},
        {"AT+VTX\r", "\r\nCONNECT\r\n"},
        {"\x10\x03", "\r\nOK\r\n"},
        {"AT+VRX\r", "\r\nCONNECT\r\n"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(rig.Command(r.send), r.expect) << SimEscape(r.send);
    // A shielded code other than DLE ! does not end the reception; DLE ! does.
    ASSERT_TRUE(rig.host.Send("\x10p"));
    std::string stream = rig.host.ReadFor(200), data, codes, rest;
    bool ended = false;
    Unshield(stream, &data, &codes, &ended, &rest);
    EXPECT_FALSE(ended);
    ASSERT_TRUE(rig.host.Send("\x10!"));
    stream += rig.host.ReadUntil("OK\r\n", 3000);
    Unshield(stream, &data, &codes, &ended, &rest);
    EXPECT_TRUE(ended);
    EXPECT_EQ(rest, "\r\nOK\r\n");
    EXPECT_EQ(rig.Command("ATZ\r"), "\r\nOK\r\n"); // back to the U-1496 set
    EXPECT_EQ(rig.Command("ATE0+FCLASS=8\r"), "ATE0+FCLASS=8\r\r\nOK\r\n");
    EXPECT_EQ(rig.Command("AT+VLS=16\r"), "\r\nVCON\r\n");
}

// ---------------------------------------------------------------------------

TEST(SimCall, AnsweredAfterS0Rings) {
    const double speed = 30; // a ring period of 6 s lasts 200 ms
    struct Row {
        const char* name;
        bool voice;
        int s0;
        const char* answer; // scenario line before the ring, or ""
        const char* ring;
        std::vector<std::string> lines; // what the host sees, in order
        double vconAfter;               // modem seconds from the last RING to VCON
    } rows[] = {
        {"two rings", true, 2, "", "ring", {"RING", "RING", "VCON"}, 0},
        {"one ring, no caller ID",
         true,
         1,
         "",
         "ring from 123 at 01-02 03:04",
         {"RING", "VCON"},
         0},
        {"caller ID with the second ring",
         true,
         3,
         "",
         "ring from 0401234567 at 12-24 18:30",
         {"RING", "RING", "TIME: 12-24 18:30", "CALLER NUMBER: 0401234567", "RING", "VCON"},
         0},
        {"S0=0 never answers", true, 0, "", "ring 3", {"RING", "RING", "RING"}, -1},
        {"answer never", true, 2, "answer never", "ring 3", {"RING", "RING", "RING"}, -1},
        {"answer after 1", true, 5, "answer after 1", "ring", {"RING", "VCON"}, 0},
        {"answer slowly", true, 1, "answer delay 3", "ring", {"RING", "VCON"}, 3},
        {"data mode does not answer", false, 1, "", "ring 2", {"RING", "RING"}, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SimOptions o;
        o.speed = speed;
        Rig rig(o);
        rig.Connect();
        EXPECT_EQ(rig.Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
        if (r.voice) {
            EXPECT_EQ(rig.Command("AT+FCLASS=8\r"), "\r\nOK\r\n");
        }
        EXPECT_EQ(rig.Command("ATS0=" + std::to_string(r.s0) + "\r"), "\r\nOK\r\n");
        if (*r.answer) {
            EXPECT_EQ(rig.modem.Do(r.answer), "ok");
        }
        // Times are checked only from below: a busy machine can deliver a
        // line late, never early. The modem's schedule starts when the ring
        // command is taken, so ring k cannot arrive before 6 (k - 1) modem
        // seconds after that, nor VCON before its delay after the last ring.
        const Clock::time_point t0 = Clock::now();
        ASSERT_EQ(rig.modem.Do(r.ring), "ok");
        auto modemSecs = [&](Clock::time_point t) {
            return std::chrono::duration<double>(t - t0).count() * speed;
        };
        int rings = 0;
        for (const std::string& want : r.lines) {
            std::string got = rig.host.ReadLine(2000);
            EXPECT_EQ(got, want);
            const Clock::time_point at = Clock::now();
            if (got == "RING") {
                EXPECT_GE(modemSecs(at), 6.0 * rings - 0.05) << "ring " << rings + 1;
                ++rings;
            }
            if (got == "VCON") {
                EXPECT_GE(modemSecs(at), 6.0 * (rings - 1) + r.vconAfter - 0.05);
            }
        }
        if (r.vconAfter >= 0) {
            EXPECT_NE(rig.modem.Do("status").find("call=connected"), std::string::npos);
        } else {
            // Nothing more: the caller gives up after the last ring.
            EXPECT_EQ(rig.host.ReadFor(static_cast<int>(7000 / speed)), "");
            EXPECT_NE(rig.modem.Do("status").find("call=none"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------

// Plays `data` through AT+VTX like KESTO (64-byte blocks obeying XON/XOFF) and
// returns the real seconds from the first data byte to "VCON".
double PlayThrough(Rig& rig, const std::string& data) {
    EXPECT_EQ(rig.Command("AT+VTX\r"), "\r\nCONNECT\r\n");
    auto t0 = Clock::now();
    EXPECT_TRUE(rig.host.Send(Shield(data)));
    EXPECT_TRUE(rig.host.Send("\x10\x03\r"));
    std::string end = rig.host.ReadUntil("VCON\r\n", 30000);
    double secs = SecondsSince(t0);
    EXPECT_EQ(end, "\r\nVCON\r\n");
    return secs;
}

TEST(SimTransmit, PacedAtTheByteRate) {
    struct Row {
        int method;
        double speed;
        double seconds; // real seconds of sound
    } rows[] = {
        {4, 1, 2.0}, // 4800 B/s in real time
        {2, 2, 1.5}, // 2400 B/s twice as fast (the host's 1536 bytes last 320 ms,
                     // room for a busy machine to feed them)
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("method " + std::to_string(r.method));
        TempDir dir;
        SimOptions o;
        o.speed = r.speed;
        o.playOut = dir / "played.raw";
        Rig rig(o);
        rig.Connect(true);
        rig.ConnectCall();
        EXPECT_EQ(rig.Command("AT+VSM=" + std::to_string(r.method) + "\r"), "\r\nOK\r\n");
        size_t n = static_cast<size_t>(SimByteRate(r.method, 9600) * r.speed * r.seconds);
        std::string data = TestVoice(n);
        double secs = PlayThrough(rig, data);
        EXPECT_NEAR(secs / r.seconds, 1.0, 0.02) << secs << " s for " << n << " bytes";
        SimStats s = rig.modem.Stats();
        EXPECT_EQ(s.voiceBytesPlayed, n);
        EXPECT_EQ(s.underruns, 0u);
        EXPECT_EQ(s.overrunBytes, 0u);
        EXPECT_GE(s.xoffSent, 1u); // the host was held off
        rig.modem.Stop();
        EXPECT_TRUE(ReadFile(o.playOut) == data); // played unshielded, in order
    }
}

TEST(SimTransmit, UnderrunsOverrunsAndKeyLatency) {
    SimOptions o;
    o.speed = 4; // 2400 B/s play at 9600 B/s
    Rig rig(o);
    rig.Connect(true);
    rig.ConnectCall();
    EXPECT_EQ(rig.Command("AT+VSM=2\r"), "\r\nOK\r\n");

    // The host stalls for half a second after 0.1 s of sound: one underrun.
    EXPECT_EQ(rig.Command("AT+VTX\r"), "\r\nCONNECT\r\n");
    EXPECT_TRUE(rig.host.Send(Shield(TestVoice(960))));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(rig.host.Send(Shield(TestVoice(960, 1))));
    EXPECT_TRUE(rig.host.Send("\x10\x03\r"));
    EXPECT_EQ(rig.host.ReadUntil("VCON\r\n", 5000), "\r\nVCON\r\n");
    EXPECT_EQ(rig.modem.Stats().underruns, 1u);
    EXPECT_EQ(rig.modem.Stats().voiceBytesPlayed, 1920u);

    // A key during playback: the host sees the code and ends; the time from
    // the code to its DLE ETX is counted.
    EXPECT_EQ(rig.Command("AT+VTX\r"), "\r\nCONNECT\r\n");
    EXPECT_TRUE(rig.host.Send(Shield(TestVoice(1000))));
    rig.Key('9');
    EXPECT_TRUE(rig.host.Send("\x10\x03\r"));
    EXPECT_EQ(rig.host.ReadUntil("VCON\r\n", 5000), "\r\nVCON\r\n");
    SimStats s = rig.modem.Stats();
    EXPECT_EQ(s.keyLatencyCount, 1u);
    EXPECT_GT(s.keyLatencyLastMs, 0.0);
    EXPECT_LT(s.keyLatencyLastMs, 1000.0);
    EXPECT_EQ(s.underruns, 1u);

    // A host that ignores XOFF (no IXON) and goes on sending at twice the
    // byte rate loses data; it sees the XOFF bytes themselves.
    rig.host.Close();
    ASSERT_EQ(rig.modem.Do("await close"), "ok");
    rig.Connect(false);
    EXPECT_EQ(rig.Command("ATZ\r"), "\r\nOK\r\n"); // echo was still off
    rig.ConnectCall();
    EXPECT_EQ(rig.Command("AT+VSM=2\r"), "\r\nOK\r\n");
    EXPECT_EQ(rig.Command("AT+VTX\r"), "\r\nCONNECT\r\n");
    std::string block(96, '\x55'); // 96 bytes every 5 ms: 19200 B/s against 9600 B/s
    auto t0 = Clock::now();
    for (int i = 0; i < 160; ++i) {
        EXPECT_TRUE(rig.host.Send(block, block.size()));
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(5 * (i + 1)));
    }
    EXPECT_TRUE(rig.host.Send("\x10\x03\r"));
    std::string seen = rig.host.ReadUntil("VCON\r\n", 10000);
    EXPECT_NE(seen.find('\x13'), std::string::npos);
    EXPECT_NE(seen.find('\x11'), std::string::npos);
    s = rig.modem.Stats();
    EXPECT_GT(s.overrunBytes, 2000u);
    // Every data byte was either taken into the buffer or lost.
    EXPECT_EQ(s.voiceBytesReceived + s.overrunBytes, 960u * 2 + 1000 + 160 * 96);
    EXPECT_EQ(s.voiceBytesPlayed, s.voiceBytesReceived);
}

// ---------------------------------------------------------------------------

// A host that has written far ahead and flushes its output (TCOFLUSH) after a
// key: the bytes still on the line (a serial driver's transmit buffer) never
// play; the modem's buffer, which took them only up to its XOFF mark and a
// UART's FIFO beyond, plays out after DLE ETX.
TEST(SimTransmit, HostFlushDiscardsTheLine) {
    TempDir dir;
    SimOptions o;
    o.playOut = dir / "played.raw";
    Rig rig(o);
    rig.StartPlay(true);
    const std::string data = TestVoice(9000); // 3.75 s at 2400 B/s, in one write
    const std::string wire = Shield(data);
    const auto sent = Clock::now();
    EXPECT_TRUE(rig.host.Send(wire, wire.size()));
    EXPECT_EQ(rig.modem.Do("wait 0.2"), "ok");
    rig.Key('5');
    ASSERT_EQ(tcflush(rig.host.Fd(), TCOFLUSH), 0);
    const double late = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_TRUE(rig.host.Send("\x10\x03\r")); // waits for the modem's XON
    EXPECT_EQ(rig.host.ReadUntil("VCON\r\n", 5000), "\r\nVCON\r\n");
    SimStats s = rig.modem.Stats();
    // What played: at most the byte rate until the flush (with a tenth to
    // spare), and then what the buffer held. The rest was flushed, however
    // late this thread got to the flush on a busy machine.
    const double mostPlayed = late * 2400 * 1.1 + 1536 + 16;
    EXPECT_GE(static_cast<double>(s.flushedBytes), static_cast<double>(data.size()) - mostPlayed)
        << "flush " << late << " s after the write";
    // Something was still on the line unless this thread came to the flush
    // only when the modem had taken it all (seconds late, on a busy machine).
    if (mostPlayed < static_cast<double>(data.size())) {
        EXPECT_GT(s.flushedBytes, 0u);
    }
    EXPECT_EQ(s.voiceBytesPlayed + s.flushedBytes, data.size());
    // After the key at most what the buffer held: the XOFF mark (3/4 of
    // 2048) and the FIFO.
    EXPECT_LE(s.keyToEndMaxBytes, 1536u + 16u);
    EXPECT_GT(s.keyToEndMaxBytes, 0u);
    rig.modem.Stop();
    const std::string played = ReadFile(o.playOut);
    EXPECT_EQ(played.size(), s.voiceBytesPlayed);
    EXPECT_TRUE(data.compare(0, played.size(), played) == 0); // a prefix, in order
}

// A host that ran further ahead than the line takes: the modem stops reading,
// and what the host wrote last waits in the pseudo-terminal, partly in its
// line discipline, which the kernel's flush leaves alone. A serial driver
// would have discarded it with the line: what plays is the sound's
// beginning, without a gap. The host's end mark ends the sound whether it
// comes before the modem has seen the flush or after.
TEST(SimTransmit, HostFlushLeavesNoGap) {
    for (bool endAtOnce : {false, true}) {
        SCOPED_TRACE(endAtOnce ? "end mark at once" : "end mark after the flush is seen");
        TempDir dir;
        SimOptions o;
        o.playOut = dir / "played.raw";
        Rig rig(o);
        rig.StartPlay(false);
        // The modem's buffer to its XOFF mark and a FIFO beyond, a full line
        // of 64 KiB, and 6000 bytes more, which the pseudo-terminal holds.
        const std::string data = TestVoice(1552 + 65536 + 6000);
        ASSERT_TRUE(rig.host.Send(Shield(data), 4096));
        ASSERT_EQ(tcflush(rig.host.Fd(), TCOFLUSH), 0);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!endAtOnce && rig.modem.Stats().flushedBytes == 0 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(rig.host.Send("\x10\x03\r"));
        // (This host does not obey XON/XOFF: they come among the answers.)
        EXPECT_NE(rig.host.ReadUntil("VCON\r\n", 10000).find("\r\nVCON\r\n"), std::string::npos);
        SimStats s = rig.modem.Stats();
        rig.modem.Stop();
        const std::string played = ReadFile(o.playOut);
        EXPECT_EQ(played.size(), s.voiceBytesPlayed);
        EXPECT_GT(s.flushedBytes, 32768u);
        EXPECT_LE(s.voiceBytesPlayed + s.flushedBytes, data.size());
        EXPECT_TRUE(data.compare(0, played.size(), played) == 0)
            << played.size() << " bytes played";
    }
}

TEST(SimReceive, DataCodesAndEnd) {
    TempDir dir;
    SimOptions o;
    o.speed = 10; // 2400 B/s come at 24000 B/s
    Rig rig(o);
    rig.Connect();
    EXPECT_EQ(rig.modem.Do("set silence 0"), "ok");
    rig.ConnectCall();
    EXPECT_EQ(rig.Command("AT+VSM=2\r"), "\r\nOK\r\n");
    // A voice file: its header is skipped, its data (with DLEs) are the caller's.
    std::string speech = TestVoice(4800, 3);
    WriteFile(dir / "hello.zvd", std::string("ZyXEL\x02\0\0\0\0\x01\0\0\0\0\0", 16) + speech);

    EXPECT_EQ(rig.Command("AT+VRX\r"), "\r\nCONNECT\r\n");
    auto t0 = Clock::now();
    rig.modem.Post("say " + (dir / "hello.zvd"));
    std::string stream;
    // Count what arrives in one real second: 24000 bytes of data.
    while (SecondsSince(t0) < 1.0) {
        pollfd p{rig.host.Fd(), POLLIN, 0};
        if (poll(&p, 1, 5) > 0) stream += rig.host.ReadFor(0);
    }
    std::string data, codes, rest;
    bool ended = false;
    Unshield(stream, &data, &codes, &ended, &rest);
    EXPECT_FALSE(ended);
    EXPECT_NEAR(static_cast<double>(data.size()) / 24000.0, 1.0, 0.03) << data.size();
    EXPECT_NE(data.find(speech), std::string::npos);              // the caller's words, unshielded
    EXPECT_EQ(data.find_first_not_of('\x22'), data.find(speech)); // silence before them
    EXPECT_EQ(rig.modem.Do("key 7"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Any byte but XON/XOFF ends the reception: the rest, DLE ETX, VCON.
    EXPECT_TRUE(rig.host.Send("\x11"));
    EXPECT_TRUE(rig.host.Send("\r"));
    stream += rig.host.ReadUntil("VCON\r\n", 3000);
    data.clear();
    codes.clear();
    Unshield(stream, &data, &codes, &ended, &rest);
    EXPECT_TRUE(ended);
    EXPECT_EQ(codes, "7");
    EXPECT_EQ(rest, "\r\nVCON\r\n");
    EXPECT_EQ(rig.modem.Stats().voiceBytesSent, data.size());
    EXPECT_EQ(rig.Command("AT\r"), "\r\nOK\r\n"); // back in command mode
}

// A host that stops reading for a while loses nothing while its port's
// buffers (scaled by the speed factor, since a host stalls in real time) hold
// the data; a host that holds the modem with XOFF has only the modem's own
// buffer.
TEST(SimReceive, StalledHostKeepsAPortsMarginXoffOnlyTheModems) {
    SimOptions o;
    o.speed = 20; // 4800 B/s come at 96000 B/s
    Rig rig(o);
    rig.Connect();
    EXPECT_EQ(rig.modem.Do("set silence 0"), "ok");
    rig.ConnectCall();
    EXPECT_EQ(rig.Command("AT+VSM=4\r"), "\r\nOK\r\n");
    EXPECT_EQ(rig.Command("AT+VRX\r"), "\r\nCONNECT\r\n");
    // Two real seconds without a read: 192000 bytes, ten times what the
    // pseudo-terminal holds, and 4 s of modem time (a real port holds 14).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string stream = rig.host.ReadFor(300);
    EXPECT_EQ(rig.modem.Stats().receiveLostBytes, 0u);
    EXPECT_GT(stream.size(), 150000u);

    // XOFF: the modem keeps at most twice its buffer (4096 bytes here), and
    // 0.2 s bring 19200.
    EXPECT_TRUE(rig.host.Send("\x13"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(rig.modem.Stats().receiveLostBytes, 10000u);
    EXPECT_TRUE(rig.host.Send("\x11"));
    EXPECT_TRUE(rig.host.Send("\r"));
    stream += rig.host.ReadUntil("VCON\r\n", 3000);
    std::string data, codes, rest;
    bool ended = false;
    Unshield(stream, &data, &codes, &ended, &rest);
    EXPECT_TRUE(ended);
    SimStats s = rig.modem.Stats();
    EXPECT_EQ(s.voiceBytesSent, data.size() + s.receiveLostBytes);
}

TEST(SimReceive, SilenceQuietAndBusyCodes) {
    SimOptions o;
    o.speed = 10;
    Rig rig(o);
    rig.Connect();
    TempDir dir;
    WriteFile(dir / "word.raw", TestVoice(2400, 5)); // one second of speech
    EXPECT_EQ(rig.modem.Do("set silence 1"), "ok");
    rig.ConnectCall();
    EXPECT_EQ(rig.Command("AT+VSM=3\r"), "\r\nOK\r\n");
    EXPECT_EQ(rig.Command("AT+VRX\r"), "\r\nCONNECT\r\n");
    std::string stream = rig.host.ReadUntil("\x10s", 2000); // silence from the start
    EXPECT_FALSE(stream.empty());
    EXPECT_EQ(rig.modem.Do("say " + (dir / "word.raw")), "ok"); // waits till said
    stream += rig.host.ReadUntil("\x10q", 2000);                // quiet after speech
    EXPECT_EQ(rig.modem.Do("busy"), "ok");
    stream += rig.host.ReadFor(650); // DLE b now and 4 s later
    EXPECT_TRUE(rig.host.Send("\r"));
    stream += rig.host.ReadUntil("VCON\r\n", 2000);
    std::string data, codes, rest;
    bool ended = false;
    Unshield(stream, &data, &codes, &ended, &rest);
    EXPECT_TRUE(ended);
    EXPECT_EQ(codes, "sqbb");
    // The 3-bit silence pattern carries DLE bytes, doubled on the line.
    EXPECT_NE(data.find(std::string("\x10\x41\x04", 3)), std::string::npos);
    // Busy tone goes on in command mode until the modem hangs up.
    EXPECT_EQ(rig.host.ReadUntil("\x10"
                                 "b",
                                 1000),
              "\x10"
              "b");
    EXPECT_EQ(rig.Command("AT+VLS=0\r"), "\r\nOK\r\n");
    EXPECT_EQ(rig.host.ReadFor(500), "");
}

// ---------------------------------------------------------------------------
// The V.253 family.

TEST(SimV253, CommandsCallerIdPlayAndRecord) {
    TempDir dir;
    SimOptions o;
    o.family = SimFamily::V253;
    o.speed = 10;
    o.playOut = dir / "played.raw";
    Rig rig(o);
    rig.Connect();
    struct Row {
        const char* send;
        const char* expect;
    } rows[] = {
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"ATI\r", "\r\n56000\r\n\r\nOK\r\n"},
        {"ATI3\r", "\r\nCX93001-EIS_V0.2002-V92\r\n\r\nOK\r\n"},
        {"AT+FCLASS=?\r", "\r\n0,1,1.0,8\r\n\r\nOK\r\n"},
        {"AT+FCLASS=2\r", "\r\nERROR\r\n"}, // no Class 2 fax
        {"AT+VCID=1\r", "\r\nOK\r\n"},      // in data mode too
        {"AT+VSM?\r", "\r\nERROR\r\n"},     // voice commands need voice mode
        {"AT+FLO=2\r", "\r\nERROR\r\n"},    // ZyXEL's, not V.253's
        {"AT+IFC=2,2\r", "\r\nOK\r\n"},
        {"AT+FCLASS=8\r", "\r\nOK\r\n"},
        {"AT+VSM?\r", "\r\n1,8000,0,0\r\n\r\nOK\r\n"},
        {"AT+VSM=?\r", "\r\n1,\"UNSIGNED PCM\",8,0,(8000),(0),(0)\r\n"
                       "\r\n128,\"8-BIT LINEAR\",8,0,(8000),(0),(0)\r\n"
                       "\r\n129,\"IMA ADPCM\",4,0,(8000),(0),(0)\r\n"
                       "\r\n130,\"UNSIGNED PCM\",8,0,(8000),(0),(0)\r\n"
                       "\r\n131,\"ULAW\",8,0,(8000),(0),(0)\r\n"
                       "\r\n132,\"ALAW\",8,0,(8000),(0),(0)\r\n\r\nOK\r\n"},
        {"AT+VSM=2\r", "\r\nERROR\r\n"},
        {"AT+VSM=131,9600\r", "\r\nERROR\r\n"},
        {"AT+VSM=131,8000,0,0\r", "\r\nOK\r\n"},
        {"AT+VLS=?\r", "\r\n0,1,4,5,7\r\n\r\nOK\r\n"},
        {"AT+VLS=2\r", "\r\nERROR\r\n"},
        {"AT+VLS=4\r", "\r\nOK\r\n"},
        {"AT+VLS?\r", "\r\n4\r\n\r\nOK\r\n"},
        {"AT+VLS=0\r", "\r\nOK\r\n"},
        {"AT+VSD=128,10;+VIT=0;+VGT=128\r", "\r\nOK\r\n"},
        {"AT+VSD?\r", "\r\n128,10\r\n\r\nOK\r\n"},
        {"AT+VTX\r", "\r\nERROR\r\n"}, // on hook
    };
    for (const Row& r : rows)
        EXPECT_EQ(rig.Command(r.send), r.expect) << SimEscape(r.send);

    // Formatted caller ID after the first RING; AT+VLS=1 answers with OK.
    ASSERT_EQ(rig.modem.Do("ring from 0401234567 at 12-24 18:30 name ANNA VIRTANEN"), "ok");
    for (const char* want : {"RING", "DATE = 1224", "TIME = 1830", "NMBR = 0401234567",
                             "NAME = ANNA VIRTANEN", "RING"})
        EXPECT_EQ(rig.host.ReadLine(3000), want);
    EXPECT_EQ(rig.Command("AT+VLS=1\r"), "\r\nOK\r\n");
    EXPECT_NE(rig.modem.Do("status").find("call=connected rings=2 vls=1"), std::string::npos);

    // Playing: DLE ETX, the buffer plays out (8000 B/s of mu-law), OK.
    std::string greeting = TestVoice(1400, 9); // below the XOFF mark
    EXPECT_EQ(rig.Command("AT+VTX\r"), "\r\nCONNECT\r\n");
    EXPECT_TRUE(rig.host.Send(Shield(greeting) + "\x10\x03"));
    EXPECT_EQ(rig.host.ReadUntil("OK\r\n", 5000), "\r\nOK\r\n");
    EXPECT_EQ(ReadFile(dir / "played.raw"), greeting);

    // Recording: the caller's bytes and a key; a plain byte does not end it,
    // DLE ! does: the rest, DLE ETX, OK.
    std::string speech = TestVoice(1600, 4);
    WriteFile(dir / "hello.ul", speech);
    EXPECT_EQ(rig.Command("AT+VSD=128,0\r"), "\r\nOK\r\n"); // no silence detection
    EXPECT_EQ(rig.Command("AT+VRX\r"), "\r\nCONNECT\r\n");
    EXPECT_EQ(rig.modem.Do("say " + (dir / "hello.ul")), "ok");
    EXPECT_EQ(rig.modem.Do("key 5"), "ok");
    EXPECT_TRUE(rig.host.Send("\r"));
    std::string stream = rig.host.ReadFor(100);
    EXPECT_TRUE(rig.host.Send("\x10!"));
    stream += rig.host.ReadUntil("OK\r\n", 3000);
    std::string data, codes, rest;
    bool ended = false;
    Unshield(stream, &data, &codes, &ended, &rest);
    EXPECT_TRUE(ended);
    EXPECT_EQ(codes, "5");
    EXPECT_EQ(rest, "\r\nOK\r\n");
    EXPECT_NE(data.find(speech), std::string::npos);
    EXPECT_EQ(data.find_first_not_of('\xff'), data.find(speech)); // mu-law silence before
    EXPECT_EQ(rig.Command("ATH\r"), "\r\nOK\r\n");

    // Automatic answer after S0 rings is reported as VCON; without AT+VCID=1
    // no caller ID.
    EXPECT_EQ(rig.Command("ATS0=2+VCID=0;+VSD=128,10\r"), "\r\nOK\r\n");
    ASSERT_EQ(rig.modem.Do("ring from 0401234567"), "ok");
    for (const char* want : {"RING", "RING", "VCON"})
        EXPECT_EQ(rig.host.ReadLine(3000), want);
    // The busy tone, and the silence setting of AT+VSD (1 s here).
    EXPECT_EQ(rig.Command("AT+VRX\r"), "\r\nCONNECT\r\n");
    stream = rig.host.ReadFor(300); // 3 modem seconds of a quiet line
    EXPECT_EQ(rig.modem.Do("busy"), "ok");
    stream += rig.host.ReadFor(100);
    EXPECT_TRUE(rig.host.Send("\x10!"));
    stream += rig.host.ReadUntil("OK\r\n", 3000);
    data.clear();
    codes.clear();
    Unshield(stream, &data, &codes, &ended, &rest);
    EXPECT_EQ(codes, "sb");
}

// A modem offering only formats the answering machine cannot store, and the
// scenario's checks of the setting.
TEST(SimV253, ScenarioChoosesTheFormatsOffered) {
    SimOptions o;
    o.family = SimFamily::V253;
    Rig rig(o);
    rig.Connect();
    EXPECT_EQ(rig.modem.Do("set formats 140,141"), "ok");
    EXPECT_EQ(rig.modem.Do("set formats 140,7"), "error no V.253 format 7 in the simulator");
    EXPECT_EQ(rig.Command("ATE0+FCLASS=8\r"), "ATE0+FCLASS=8\r\r\nOK\r\n");
    EXPECT_EQ(rig.Command("AT+VSM=?\r"), "\r\n140,\"2 Bit ADPCM\",2,0,(8000),(0),(0)\r\n"
                                         "\r\n141,\"4 Bit ADPCM\",4,0,(8000),(0),(0)\r\n"
                                         "\r\nOK\r\n");
    EXPECT_EQ(rig.Command("AT+VSM?\r"), "\r\n140,8000,0,0\r\n\r\nOK\r\n");
    EXPECT_EQ(rig.Command("AT+VSM=1,8000\r"), "\r\nERROR\r\n");
    EXPECT_EQ(rig.Command("AT+VSM=141,8000\r"), "\r\nOK\r\n");

    SimModem zyxel{SimOptions{}};
    std::string why;
    ASSERT_EQ(zyxel.Open(&why), 0) << why;
    zyxel.Start();
    EXPECT_EQ(zyxel.Do("set formats 1"), "error set formats is for the V.253 family");
}

// The encoders behind a caller's WAV sound: G.711 at its reference points,
// and IMA ADPCM decoded by the recommendation's decoder back to the sound.
TEST(SimV253, Encoders) {
    struct Row {
        SimV253Coding coding;
        std::vector<int16_t> in;
        std::vector<uint8_t> out;
    } rows[] = {
        {SimV253Coding::UnsignedPcm, {0, 32767, -32768, 256}, {0x80, 0xff, 0x00, 0x81}},
        {SimV253Coding::MuLaw, {0, 32767, -32768, -1, 8}, {0xff, 0x80, 0x00, 0x7f, 0xfe}},
        {SimV253Coding::ALaw, {0, 32767, -32768, -8}, {0xd5, 0xaa, 0x2a, 0x55}},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(SimV253Encode(r.coding, r.in, out));
        EXPECT_EQ(out, r.out) << static_cast<int>(r.coding);
    }
    std::vector<uint8_t> none;
    EXPECT_FALSE(SimV253Encode(SimV253Coding::RockwellAdpcm, std::vector<int16_t>{1}, none));

    std::vector<int16_t> tone(800);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    std::vector<uint8_t> codes;
    ASSERT_TRUE(SimV253Encode(SimV253Coding::ImaAdpcm, tone, codes));
    ASSERT_EQ(codes.size(), 400u);
    static const int steps[89] = {
        7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
        25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
        88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
        307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
        1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
        3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
        12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    static const int moves[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    int value = 0, index = 0;
    double err = 0, power = 0;
    for (size_t i = 0; i < tone.size(); ++i) {
        int code = i % 2 ? codes[i / 2] >> 4 : codes[i / 2] & 0x0f;
        int step = steps[index];
        int diff = step >> 3;
        if (code & 4) diff += step;
        if (code & 2) diff += step >> 1;
        if (code & 1) diff += step >> 2;
        value = std::clamp(code & 8 ? value - diff : value + diff, -32768, 32767);
        index = std::clamp(index + moves[code & 7], 0, 88);
        if (i >= 100) { // after the step size has adapted
            err += (value - tone[i]) * double(value - tone[i]);
            power += tone[i] * double(tone[i]);
        }
    }
    EXPECT_GT(10 * std::log10(power / err), 15.0); // signal to noise in dB
}

// ---------------------------------------------------------------------------

TEST(SimTranscript, CompareStyleAndTimes) {
    TempDir dir;
    SimOptions o;
    o.speed = 20;
    o.transcript = dir / "full.txt";
    o.compare = dir / "compare.txt";
    {
        Rig rig(o);
        rig.Connect(true);
        EXPECT_EQ(rig.Command("ATZ\r"), "ATZ\r\r\nOK\r\n");
        EXPECT_EQ(rig.Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
        EXPECT_EQ(rig.Command("AT+FCLASS=8\r"), "\r\nOK\r\n");
        EXPECT_EQ(rig.Command("ATS0=1\r"), "\r\nOK\r\n");
        EXPECT_EQ(rig.modem.Do("ring from 123 at 01-02 03:04"), "ok");
        EXPECT_EQ(rig.ReadFinal(), "\r\nRING\r\n\r\nVCON\r\n");
        EXPECT_EQ(rig.Command("AT+VSM=4\r"), "\r\nOK\r\n");
        PlayThrough(rig, TestVoice(20000));
        EXPECT_EQ(rig.Command("AT+VLS=0\r"), "\r\nOK\r\n");
        EXPECT_EQ(rig.modem.Do("send \\x01garbage\\r\\n"), "ok");
        EXPECT_EQ(rig.host.ReadUntil("\r\n", 2000), "\x01garbage\r\n");
        rig.host.Close();
        EXPECT_EQ(rig.modem.Do("await close"), "ok");
    }
    const char* expected = R"(#  host opened the device
>  "ATZ\r"
<  echo "ATZ\r"
<  "\r\nOK\r\n"
>  "ATE0\r"
<  echo "ATE0\r"
<  "\r\nOK\r\n"
>  "AT+FCLASS=8\r"
<  "\r\nOK\r\n"
>  "ATS0=1\r"
<  "\r\nOK\r\n"
#  a call rings from 123
<  "\r\nRING\r\n"
#  call answered at ring 1
<  "\r\nVCON\r\n"
>  "AT+VSM=4\r"
<  "\r\nOK\r\n"
>  "AT+VTX\r"
<  "\r\nCONNECT\r\n"
>  data
>  DLE ETX
<  "\r\nVCON\r\n"
>  "\rAT+VLS=0\r"
#  call ended: the modem hung up
<  "\r\nOK\r\n"
<  "\x01garbage\r\n"
#  host closed the device
#  simulator ends
)";
    EXPECT_EQ(ReadFile(o.compare), expected);
    // The full transcript: every record time-stamped, data summarised, XOFFs shown.
    std::string full = ReadFile(o.transcript);
    std::istringstream lines(full);
    std::string line;
    std::regex form(R"( *[0-9]+\.[0-9]{3}  [<>#]  .+)");
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        EXPECT_TRUE(std::regex_match(line, form)) << line;
    }
    EXPECT_GT(n, 25);
    EXPECT_NE(full.find("<  XOFF"), std::string::npos);
    EXPECT_TRUE(std::regex_search(full, std::regex(R"(>  data [0-9]+ bytes in [0-9.]+ s)")));
}

TEST(SimTranscript, HexStyleGarbageAndDialTone) {
    TempDir dir;
    SimOptions o;
    o.speed = 5; // tone reports every 4 s come every 800 ms
    o.transcript = dir / "hex.txt";
    o.transcriptHex = true;
    {
        Rig rig(o);
        rig.Connect();
        EXPECT_EQ(rig.modem.Do("set seed 7"), "ok");
        EXPECT_EQ(rig.modem.Do("garbage 40"), "ok");
        EXPECT_EQ(rig.host.ReadFor(100).size(), 40u);
        EXPECT_EQ(rig.Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
        EXPECT_EQ(rig.Command("AT+FCLASS=8\r"), "\r\nOK\r\n");
        EXPECT_EQ(rig.Command("AT+VLS=2\r"), "\r\nVCON\r\n"); // off hook, nobody there
        EXPECT_EQ(rig.modem.Do("dialtone"), "ok");
        EXPECT_EQ(rig.host.ReadUntil("\x10"
                                     "d",
                                     1000),
                  "\x10"
                  "d"); // at once
        auto t0 = Clock::now();
        EXPECT_EQ(rig.host.ReadUntil("\x10"
                                     "d",
                                     3000),
                  "\x10"
                  "d"); // and 4 s later
        EXPECT_NEAR(SecondsSince(t0) * o.speed, 4.0, 1.6);
        EXPECT_EQ(rig.Command("AT+VRX\r"), "\r\nCONNECT\r\n");
        rig.host.ReadFor(50);
        EXPECT_TRUE(rig.host.Send("\r"));
        EXPECT_NE(rig.host.ReadUntil("VCON\r\n", 2000), "");
        std::string hangup = rig.Command("ATH\r");
        EXPECT_EQ(hangup.substr(hangup.size() - 6), "\r\nOK\r\n");
        rig.host.ReadFor(10);
        EXPECT_EQ(rig.host.ReadFor(1000), ""); // on hook: no report in a tone's interval
    }
    std::string t = ReadFile(o.transcript);
    // The tone pattern of method 2 (0x5f) in hex dumps of at most 32 bytes.
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(<  data 5f( 5f){31}\n)"))) << t.substr(0, 2000);
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(<  garbage ".+"\n)")));
    EXPECT_NE(t.find("<  code \"d\""), std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(SimLine, UnplugAndReplugSeenAsHangup) {
    TempDir dir;
    SimOptions o;
    o.link = dir / "modem";
    Rig rig(o);
    std::string first = rig.modem.SlavePath();
    char target[256] = {};
    ASSERT_GT(readlink(o.link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(first, target);
    ASSERT_EQ(rig.host.Open(o.link), 0);
    ASSERT_EQ(rig.modem.Do("await open"), "ok");
    EXPECT_EQ(rig.Command("AT\r"), "AT\r\r\nOK\r\n");

    EXPECT_EQ(rig.modem.Do("unplug"), "ok");
    EXPECT_TRUE(rig.host.WaitHangup(1000));
    char b;
    EXPECT_LE(read(rig.host.Fd(), &b, 1), 0); // end of file or EIO, at once
    struct stat st {};
    EXPECT_NE(lstat(o.link.c_str(), &st), 0); // the device is gone
    EXPECT_EQ(rig.modem.Do("unplug"), "error already unplugged");

    std::string reply = rig.modem.Do("replug");
    ASSERT_EQ(reply.rfind("ok /dev/pts/", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(3), rig.modem.SlavePath());
    rig.host.Close();
    ASSERT_EQ(rig.host.Open(o.link), 0);
    ASSERT_EQ(rig.modem.Do("await open"), "ok");
    EXPECT_EQ(rig.Command("AT\r"), "AT\r\r\nOK\r\n"); // a freshly powered modem
}

TEST(SimLine, HostCloseDropsUnreadAndHangsUp) {
    SimOptions o;
    o.speed = 20;
    Rig rig(o);
    rig.Connect();
    rig.ConnectCall();
    EXPECT_EQ(rig.modem.Do("send STALE\\r\\n"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.host.Close(); // without reading
    EXPECT_EQ(rig.modem.Do("await close"), "ok");
    EXPECT_EQ(rig.modem.Do("await onhook"), "ok"); // DTR dropped: the call ends
    EXPECT_EQ(rig.modem.Do("ring 1"), "ok");       // unheard, nobody listening
    EXPECT_EQ(rig.modem.Do("wait 7"), "ok");
    ASSERT_EQ(rig.host.Open(rig.modem.SlavePath()), 0);
    EXPECT_EQ(rig.modem.Do("await open"), "ok");
    EXPECT_EQ(rig.host.ReadFor(200), "");
    EXPECT_EQ(rig.Command("AT\r"), "\r\nOK\r\n"); // settings kept: echo still off
    SimStats s = rig.modem.Stats();
    EXPECT_EQ(s.hostOpens, 2u);
    EXPECT_GE(s.droppedClosed, 7u);
}

// ---------------------------------------------------------------------------

TEST(SimScenario, ParserAcceptsAndRejects) {
    struct Row {
        const char* line;
        bool ok;
        ScnOp op;
    } rows[] = {
        {"", true, ScnOp::Nothing},
        {"   # a comment", true, ScnOp::Nothing},
        {"await ATS0   # set up", true, ScnOp::Await},
        {"key #", true, ScnOp::Key},
        {"key 1#2 # then hang up", true, ScnOp::Key},
        {"wait 1.5", true, ScnOp::Wait},
        {"WAIT 2", true, ScnOp::Wait},
        {"wait", false, ScnOp::Nothing},
        {"wait -1", false, ScnOp::Nothing},
        {"ring", true, ScnOp::Ring},
        {"ring 4 from 0401234567 at 12-24 18:30", true, ScnOp::Ring},
        {"ring 0", false, ScnOp::Nothing},
        {"ring from", false, ScnOp::Nothing},
        {"ring 2 at 12-24 18:30", false, ScnOp::Nothing},
        {"ring from 1 at 1224 1830", false, ScnOp::Nothing},
        {"ring from 1 at 12-24 18:30 name ANNA VIRTANEN", true, ScnOp::Ring},
        {"ring from 1 name", false, ScnOp::Nothing},
        {"ring name ANNA", false, ScnOp::Nothing},
        {"set formats 140,141", true, ScnOp::Set},
        {"set formats 1,,2", false, ScnOp::Nothing},
        {"set formats 1234", false, ScnOp::Nothing},
        {"answer after 3 rings", true, ScnOp::Answer},
        {"answer slowly 2", true, ScnOp::Answer},
        {"answer sometimes", false, ScnOp::Nothing},
        {"say greeting file.zvd", true, ScnOp::Say},
        {"say", false, ScnOp::Nothing},
        {"key 12#", true, ScnOp::Key},
        {"key 1 2", false, ScnOp::Nothing},
        {"busy now", false, ScnOp::Nothing},
        {"garbage 100", true, ScnOp::Garbage},
        {"garbage many", false, ScnOp::Nothing},
        {"send AT\\r\\x10\\x03", true, ScnOp::Send},
        {"send \\q", false, ScnOp::Nothing},
        {"send \\x1", false, ScnOp::Nothing},
        {"await AT+VRX", true, ScnOp::Await},
        {"set flood on", true, ScnOp::Set},
        {"set flood maybe", false, ScnOp::Nothing},
        {"set colour red", false, ScnOp::Nothing},
        {"quit 300", false, ScnOp::Nothing},
        {"repeat", true, ScnOp::Repeat},
        {"repeat 3", true, ScnOp::Repeat},
        {"repeat 0", false, ScnOp::Nothing},
        {"dance", false, ScnOp::Nothing},
    };
    for (const Row& r : rows) {
        ScnCommand c;
        std::string err;
        int res = ParseScenarioLine(r.line, &c, &err);
        EXPECT_EQ(res == 0, r.ok) << r.line << ": " << err;
        if (r.ok)
            EXPECT_EQ(c.op, r.op) << r.line;
        else
            EXPECT_FALSE(err.empty()) << r.line;
    }
    ScnCommand c;
    std::string err;
    ASSERT_EQ(ParseScenarioLine("send AT\\r\\x10\\x03", &c, &err), 0);
    EXPECT_EQ(c.text, std::string("AT\r\x10\x03"));
    ASSERT_EQ(ParseScenarioLine("ring 4 from 0401234567 at 12-24 18:30", &c, &err), 0);
    EXPECT_EQ(c.number, 4);
    EXPECT_EQ(c.value, "0401234567");
    EXPECT_EQ(c.when, "12-24 18:30");
    ASSERT_EQ(ParseScenarioLine("await ATS0   # set up", &c, &err), 0);
    EXPECT_EQ(c.text, "ATS0");
    ASSERT_EQ(ParseScenarioLine("key 1#2 # then", &c, &err), 0);
    EXPECT_EQ(c.text, "1#2");
    ASSERT_EQ(ParseScenarioLine("ring from 1 at 12-24 18:30 name ANNA VIRTANEN", &c, &err), 0);
    EXPECT_EQ(c.when, "12-24 18:30");
    EXPECT_EQ(c.name, "ANNA VIRTANEN");
    // Every command of the table has its place in the help text.
    std::string help = SimScenarioHelp();
    for (std::string_view word : SimScenarioWords()) {
        std::string w(word);
        EXPECT_TRUE(help.find("\n  " + w + " ") != std::string::npos ||
                    help.find(" | " + w + " ") != std::string::npos)
            << w;
    }
}

TEST(SimScenario, AwaitTimesOutAndSayNeedsACall) {
    SimOptions o;
    o.speed = 50;
    Rig rig(o);
    EXPECT_EQ(rig.modem.Do("set timeout 2"), "ok");
    EXPECT_EQ(rig.modem.Do("await AT+VRX"), "error timeout waiting for AT+VRX");
    EXPECT_EQ(rig.modem.Do("say /nonexistent/file"),
              "error /nonexistent/file: No such file or directory");
    TempDir dir;
    WriteFile(dir / "w.raw", "abc");
    EXPECT_EQ(rig.modem.Do("say " + (dir / "w.raw")), "error timeout: no call connected");
    EXPECT_EQ(rig.modem.Do("answer now"), "error no call is ringing");
    EXPECT_EQ(rig.modem.Do("ring"), "ok");
    EXPECT_EQ(rig.modem.Do("ring"), "error a call is already ringing");
    EXPECT_EQ(rig.modem.Do("hangup"), "ok");
    EXPECT_EQ(rig.modem.Do("frobnicate"), "error unknown command 'frobnicate'");
}

// ---------------------------------------------------------------------------

// A 16-bit mono PCM WAV file of a 440 Hz tone.
std::string ToneWav(uint32_t rate, uint32_t samples) {
    auto le = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string w = "RIFF";
    le(w, 36 + samples * 2, 4);
    w += "WAVEfmt ";
    le(w, 16, 4);
    le(w, 1, 2);
    le(w, 1, 2);
    le(w, rate, 4);
    le(w, rate * 2, 4);
    le(w, 2, 2);
    le(w, 16, 2);
    w += "data";
    le(w, samples * 2, 4);
    for (uint32_t i = 0; i < samples; ++i)
        le(w,
           static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / rate))),
           2);
    return w;
}

TEST(SimCodec, WavSoundInAndPlayOut) {
    TempDir dir;
    WriteFile(dir / "tone.wav", ToneWav(8000, 8000)); // one second, resampled to 9600/s
    SimOptions o;
    o.speed = 20;
    o.playOut = dir / "played.wav";
    {
        Rig rig(o);
        rig.Connect(false); // receiving: the host must not take XON/XOFF as flow control
        EXPECT_EQ(rig.modem.Do("set silence 0"), "ok");
        rig.ConnectCall();
        EXPECT_EQ(rig.Command("AT+VSM=1\r"), "\r\nOK\r\n");
        EXPECT_EQ(rig.modem.Do("say " + (dir / "tone.wav")).rfind("error ", 0), 0u); // no CELP
        EXPECT_EQ(rig.Command("AT+VSM=4\r"), "\r\nOK\r\n");
        EXPECT_EQ(rig.Command("AT+VRX\r"), "\r\nCONNECT\r\n");
        EXPECT_EQ(rig.modem.Do("say " + (dir / "tone.wav")), "ok");
        EXPECT_TRUE(rig.host.Send("\r"));
        std::string stream = rig.host.ReadUntil("VCON\r\n", 3000);
        std::string data, codes, rest;
        bool ended = false;
        Unshield(stream, &data, &codes, &ended, &rest);
        EXPECT_TRUE(ended);
        // 9600 samples of 4-bit codes: 4800 bytes of sound among the silence.
        size_t sound = 0;
        for (char ch : data)
            sound += ch != '\x08';
        EXPECT_GE(sound, 4500u);
        EXPECT_LE(sound, 4800u);
        // Played codes come out as sound: two samples a byte.
        rig.host.SetIxon(true);
        PlayThrough(rig, TestVoice(4800));
    }
    std::string wav = ReadFile(o.playOut);
    ASSERT_EQ(wav.size(), 44u + 4800 * 2 * 2);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
}

TEST(SimScenario, RepeatStartsTheFileAgain) {
    TempDir dir;
    WriteFile(dir / "loop.scn", "note round\nrepeat 2\nnote after\nquit 9\n");
    SimOptions o;
    o.compare = dir / "cmp";
    {
        SimModem m(o);
        std::string why;
        ASSERT_EQ(m.Open(&why), 0) << why;
        ASSERT_EQ(m.AddScenarioFile(dir / "loop.scn", &why), 0) << why;
        EXPECT_EQ(m.Run(), 9);
    }
    EXPECT_EQ(ReadFile(o.compare), "#  round\n#  round\n#  round\n#  after\n#  simulator ends\n");
    Rig rig;
    EXPECT_EQ(rig.modem.Do("repeat"), "error repeat works in scenario files only");
}

// ---------------------------------------------------------------------------
// The program.

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
    int in = -1;  // its standard input, with `withInput`
    FILE* outFile = nullptr;
    int Start(const std::vector<std::string>& args, bool withInput = false) {
        int p[2], q[2] = {-1, -1};
        if (pipe(p) != 0) return -1;
        if (withInput && pipe(q) != 0) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (withInput) {
            posix_spawn_file_actions_adddup2(&fa, q[0], 0);
            posix_spawn_file_actions_addclose(&fa, q[1]);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int r = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        if (withInput) {
            close(q[0]);
            in = q[1];
        }
        out = p[0];
        outFile = fdopen(out, "r");
        return r;
    }
    std::string Line() {
        char b[512];
        if (!fgets(b, sizeof b, outFile)) return "";
        std::string s = b;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    int Wait() {
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            Wait();
        }
        if (outFile) fclose(outFile);
        if (in >= 0) close(in);
    }
};

TEST(SimProgram, ScenarioControlStatsAndExit) {
    TempDir dir;
    WriteFile(dir / "scn", "# answers the identification with an extra line\n"
                           "await open\nawait ATI\nline EXTRA\nawait AT+END\nquit 7\n");
    Child c;
    ASSERT_EQ(c.Start({MODEMSIM_PATH, "--speed", "10", "--scenario", dir / "scn", "--control",
                       dir / "ctl", "--stats", dir / "stats", "--compare", dir / "cmp", "--link",
                       dir / "dev"}),
              0);
    std::string dev = c.Line();
    ASSERT_EQ(dev.rfind("/dev/pts/", 0), 0u) << dev;

    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string ctl = dir / "ctl";
    memcpy(a.sun_path, ctl.c_str(), ctl.size());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto ask = [&](const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(write(s, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        std::string r;
        char ch;
        while (read(s, &ch, 1) == 1 && ch != '\n')
            r += ch;
        return r;
    };
    EXPECT_EQ(ask("status").rfind("ok host=closed mode=command", 0), 0u);
    TestHost host;
    ASSERT_EQ(host.Open(dir / "dev"), 0);
    EXPECT_EQ(ask("await open"), "ok");
    EXPECT_EQ(ask("nonsense"), "error unknown command 'nonsense'");
    ASSERT_TRUE(host.Send("ATE0\rATI\r"));
    EXPECT_EQ(host.ReadLine(3000), "ATE0\r"); // the echo
    EXPECT_EQ(host.ReadLine(3000), "OK");
    EXPECT_EQ(host.ReadLine(3000), "2864");
    EXPECT_EQ(host.ReadLine(3000), "OK");
    EXPECT_EQ(host.ReadLine(3000), "EXTRA");
    ASSERT_TRUE(host.Send("AT+END\r"));
    EXPECT_EQ(c.Wait(), 7);
    close(s);
    std::string stats = ReadFile(dir / "stats");
    EXPECT_NE(stats.find("bytes_from_host 16\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("underruns 0\n"), std::string::npos);
    EXPECT_NE(ReadFile(dir / "cmp").find(">  \"ATI\\r\"\n<  \"\\r\\n2864\\r\\n\"\n"),
              std::string::npos);
    struct stat st {};
    EXPECT_NE(lstat((dir / "dev").c_str(), &st), 0); // link removed at exit
}

// The modem's own turns held up (the program stopped, as a busy machine may
// hold it) while the host, held off by XOFF, has bytes on their way: each
// late turn plays what is due from the buffer and from the bytes behind it,
// and XON still comes when the buffer runs low, so the host is never held
// for good: the whole sound plays and its end mark is answered.
TEST(SimProgram, HeldUpModemStillReleasesTheHost) {
    TempDir dir;
    Child c;
    ASSERT_EQ(c.Start({MODEMSIM_PATH, "--speed", "8", "--control", dir / "ctl", "--link",
                       dir / "dev", "--stats", dir / "stats"}),
              0);
    ASSERT_EQ(c.Line().rfind("/dev/pts/", 0), 0u);
    SimControl control(dir / "ctl");
    ASSERT_TRUE(control.Connected());
    auto ask = [&](const std::string& line) { return control.Do(line, 30000); };
    TestHost host;
    ASSERT_EQ(host.Open(dir / "dev", true), 0);
    EXPECT_EQ(ask("await open"), "ok");
    auto command = [&](const char* cmd, const char* result) {
        ASSERT_TRUE(host.Send(cmd));
        EXPECT_FALSE(host.ReadUntil(result, 3000).empty()) << cmd;
    };
    for (const char* cmd : {"ATE0\r", "AT+FCLASS=8\r", "ATS0=1\r"})
        command(cmd, "OK\r\n");
    EXPECT_EQ(ask("ring"), "ok");
    EXPECT_FALSE(host.ReadUntil("VCON\r\n", 3000).empty());
    command("AT+VSM=2\r", "OK\r\n");
    command("AT+VTX\r", "CONNECT\r\n");
    // Three seconds of sound (at 8 times 2400 B/s), written in large blocks.
    const std::string data = TestVoice(2400 * 8 * 3);
    std::thread writer([&] {
        host.Send(Shield(data), 4096);
        host.Send("\x10\x03\r");
    });
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(c.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        kill(c.pid, SIGCONT);
    }
    std::string end = host.ReadUntil("VCON\r\n", 20000);
    EXPECT_FALSE(end.empty()) << "the host was held for good";
    if (end.empty()) kill(c.pid, SIGKILL); // the writer's write fails then
    writer.join();
}

TEST(SimProgram, StandardInputAndFifoControl) {
    TempDir dir;
    {
        // Replies on standard output, after the device line.
        Child c;
        ASSERT_EQ(c.Start({MODEMSIM_PATH, "--control", "-"}, true), 0);
        EXPECT_EQ(c.Line().rfind("/dev/pts/", 0), 0u);
        std::string cmds = "set id X\nstatus\nbad\nquit 5\n";
        ASSERT_EQ(write(c.in, cmds.data(), cmds.size()), static_cast<ssize_t>(cmds.size()));
        EXPECT_EQ(c.Line(), "ok");
        EXPECT_EQ(c.Line().rfind("ok host=closed", 0), 0u);
        EXPECT_EQ(c.Line(), "error unknown command 'bad'");
        EXPECT_EQ(c.Line(), "ok");
        EXPECT_EQ(c.Wait(), 5);
    }
    {
        // A FIFO: lines from any writer, no replies.
        std::string fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Child c;
        ASSERT_EQ(c.Start({MODEMSIM_PATH, "--control", fifo}), 0);
        EXPECT_EQ(c.Line().rfind("/dev/pts/", 0), 0u);
        for (const char* line : {"note first writer\n", "quit 4\n"}) {
            int fd = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_GT(write(fd, line, strlen(line)), 0);
            close(fd);
        }
        EXPECT_EQ(c.Wait(), 4);
    }
}

TEST(SimProgram, CommandLineErrors) {
    TempDir dir;
    WriteFile(dir / "bad", "wait 1\nring from\n");
    struct Row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{MODEMSIM_PATH, "--help"}, 0},
        {{MODEMSIM_PATH, "--speed", "0"}, 1},
        {{MODEMSIM_PATH, "--bogus"}, 1},
        {{MODEMSIM_PATH, "--scenario", dir / "bad"}, 1},
        {{MODEMSIM_PATH, "--scenario", dir / "missing"}, 1},
    };
    for (const Row& r : rows) {
        Child c;
        ASSERT_EQ(c.Start(r.args), 0);
        std::string first = c.Line();
        EXPECT_EQ(c.Wait(), r.status) << r.args.back();
        if (r.status == 0) {
            EXPECT_EQ(first, "Usage: modemsim [OPTION]...");
        }
    }
}

} // namespace
