// modemsim: the simulated voice modem as a program. Reads the command line,
// creates the modem's pseudo-terminal, prints the slave device's path as the
// first line on standard output, runs scenarios and the control channel until
// `quit` or a signal, then reports the counters.
//
// Single-threaded: the modem's loop runs on the main thread; the signal
// handler only asks it to stop.
#include "sim/scenario.h"
#include "sim/simmodem.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

namespace {

SimModem* g_modem = nullptr; // set while the loop runs; read by the signal handler

// The null test covers a signal that arrives after Run() has returned, when main has already
// cleared the pointer.
void OnSignal(int) {
    if (g_modem) g_modem->QuitFromSignal();
}

void Usage(FILE* f) {
    // The text is itself the format string, so a percent sign added to it must be doubled. The
    // scenario help goes through fputs and is free of that rule.
    fprintf(f, R"(Usage: modemsim [OPTION]...
A simulated voice modem on a pseudo-terminal, of the ZyXEL family or of the
ITU-T V.253 family. Prints the slave device's path (the "serial port" to give
the host) as its first line of output.

Options:
  --family NAME        zyxel (default: the ZyXEL U-1496/2864 voice command set)
                       or v253 (V.253 as Conexant's voice modems speak it)
  --link PATH          make PATH a symlink to the slave device (renewed on replug)
  --scenario FILE      run the scenario in FILE (may be given more than once;
                       each runs on its own, all from the start)
  --control SPEC       control channel for scenario lines: a unix socket PATH
                       that modemsim creates (each line gets a reply: "ok",
                       "ok TEXT" or "error TEXT"), an existing FIFO (no
                       replies), or "-" for standard input (replies on
                       standard output)
  --transcript FILE    time-stamped transcript of every byte both ways
  --transcript-hex     voice data in the transcript as hex, not summarised
  --compare FILE       transcript without times or timing-dependent records,
                       for comparing runs with an expected transcript
  --stats FILE         counters at exit go to FILE instead of standard error
  --play-out FILE      the voice data the modem played (AT+VTX), unshielded;
                       a name ending in .wav gets the decoded sound
  --speed N            modem time runs N times faster than real time
                       (rings, byte rates, scenario waits); default 1
  --id TEXT            identification answered to ATI (default 2864; 56000
                       for the V.253 family)
  --buffer N           transmit buffer in bytes (default 2048; XOFF at 3/4
                       full, XON at 1/4)
  --seed N             seed of the garbage generator (default 1)
  --help               this text

Exit status: 0, the code given to "quit N", 1 for a bad command line or a
failed start, 3 when a scenario file failed (a timed-out await, say, ...).

)");
    fputs(SimScenarioHelp(), f);
}

// Accepts s only if all of it is one number from lo to hi; *v is untouched otherwise. "12x" fails
// because *end is 'x', an empty string because end == s. Fractions and exponents pass, so "1e3" is
// 1000.
bool ParseNumber(const char* s, double lo, double hi, double* v) {
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    double x = strtod(s, &end);
    // The range is written as a negated "inside" test because every comparison with NaN is false:
    // "nan" is refused here, while x < lo || x > hi would let it through.
    if (errno || end == s || *end || !(x >= lo && x <= hi)) return false;
    *v = x;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // getopt_long returns these values. They run from 1 to 14, clear of the '?' (63) it returns
    // for a bad option, which ends in the default case.
    enum {
        O_LINK = 1,
        O_SCENARIO,
        O_CONTROL,
        O_TRANSCRIPT,
        O_HEX,
        O_COMPARE,
        O_STATS,
        O_PLAYOUT,
        O_SPEED,
        O_ID,
        O_FAMILY,
        O_BUFFER,
        O_SEED,
        O_HELP
    };
    // The null third field makes getopt_long return the fourth instead of storing it. The entry of
    // zeros ends the table and must stay last.
    static const option longOpts[] = {
        {"link", required_argument, nullptr, O_LINK},
        {"scenario", required_argument, nullptr, O_SCENARIO},
        {"control", required_argument, nullptr, O_CONTROL},
        {"transcript", required_argument, nullptr, O_TRANSCRIPT},
        {"transcript-hex", no_argument, nullptr, O_HEX},
        {"compare", required_argument, nullptr, O_COMPARE},
        {"stats", required_argument, nullptr, O_STATS},
        {"play-out", required_argument, nullptr, O_PLAYOUT},
        {"speed", required_argument, nullptr, O_SPEED},
        {"id", required_argument, nullptr, O_ID},
        {"family", required_argument, nullptr, O_FAMILY},
        {"buffer", required_argument, nullptr, O_BUFFER},
        {"seed", required_argument, nullptr, O_SEED},
        {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0},
    };
    SimOptions opt;
    // Only collected while parsing, as the modem they are added to does not exist yet. Both keep
    // the order of the command line.
    std::vector<std::string> scenarios, controls;
    std::string statsPath;
    int c;
    double v = 0;
    // The empty string means there are no short options. A long name may be shortened while it
    // stays unique, so an added option can make an abbreviation in use ambiguous.
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (c) {
        case O_LINK:
            opt.link = optarg;
            break;
        case O_SCENARIO:
            scenarios.emplace_back(optarg);
            break;
        case O_CONTROL:
            controls.emplace_back(optarg);
            break;
        case O_TRANSCRIPT:
            opt.transcript = optarg;
            break;
        case O_HEX:
            opt.transcriptHex = true;
            break;
        case O_COMPARE:
            opt.compare = optarg;
            break;
        case O_STATS:
            statsPath = optarg;
            break;
        case O_PLAYOUT:
            opt.playOut = optarg;
            break;
        case O_SPEED:
            if (!ParseNumber(optarg, 0.001, 100000, &v)) {
                fprintf(stderr, "modemsim: --speed needs a number from 0.001 to 100000\n");
                return 1;
            }
            opt.speed = v;
            break;
        case O_ID:
            opt.identification = optarg;
            break;
        case O_FAMILY:
            if (strcmp(optarg, "zyxel") == 0)
                opt.family = SimFamily::ZyXEL;
            else if (strcmp(optarg, "v253") == 0)
                opt.family = SimFamily::V253;
            else {
                fprintf(stderr, "modemsim: --family is zyxel or v253\n");
                return 1;
            }
            break;
        case O_BUFFER:
            if (!ParseNumber(optarg, 64, 1 << 20, &v)) {
                fprintf(stderr, "modemsim: --buffer needs a byte count from 64 to 1048576\n");
                return 1;
            }
            // The cast drops a fraction: 100.9 gives 100 bytes. ParseNumber has already limited
            // the value to 64 to 1048576, so it fits.
            opt.bufferSize = static_cast<size_t>(v);
            break;
        case O_SEED:
            // The upper bound is the largest uint32_t, which a double holds exactly, so the cast
            // below stays in range.
            if (!ParseNumber(optarg, 0, 4294967295.0, &v)) {
                fprintf(stderr, "modemsim: --seed needs a number\n");
                return 1;
            }
            opt.seed = static_cast<uint32_t>(v);
            break;
        case O_HELP:
            Usage(stdout);
            return 0;
        // getopt_long has already printed what was wrong with the option; the usage text follows
        // on standard error.
        default:
            Usage(stderr);
            return 1;
        }
    }
    // getopt_long moves arguments that are not options to the end, so one left anywhere on the
    // line is found here, and the first is named.
    if (optind < argc) {
        fprintf(stderr, "modemsim: unexpected argument '%s'\n", argv[optind]);
        return 1;
    }
    // Replug calls this with the new path, so a reader of standard output gets one line for each
    // replug. It must be set before opt goes to the constructor. The flush matters because output
    // to a pipe is held back in a buffer.
    opt.onDevice = [](const std::string& path) {
        printf("%s\n", path.c_str());
        fflush(stdout);
    };

    SimModem modem(opt);
    std::string why;
    // The result is an errno value, with 0 for success, and why names what failed. Scenarios and
    // control channels are added only after it, and a failure in one of them ends the program
    // before the path is printed.
    int e = modem.Open(&why);
    if (e) {
        fprintf(stderr, "modemsim: %s: %s\n", why.c_str(), strerror(e));
        return 1;
    }
    for (const auto& s : scenarios) {
        if (modem.AddScenarioFile(s, &why)) {
            fprintf(stderr, "modemsim: %s\n", why.c_str());
            return 1;
        }
    }
    for (const auto& s : controls) {
        if (modem.AddControl(s, &why)) {
            fprintf(stderr, "modemsim: control %s\n", why.c_str());
            return 1;
        }
    }

    struct sigaction sa {};
    // sa_flags stays 0, without SA_RESTART, so a signal makes a blocking wait return with EINTR
    // instead of resuming it.
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Set before the handlers are installed, so that the first signal they catch already finds the
    // modem.
    g_modem = &modem;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A peer that closes its end then shows up as an EPIPE error from the write instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);

    // Printed after the handlers are in place: a parent that reads the path may send SIGTERM at
    // once and still get an orderly stop with the counters.
    printf("%s\n", modem.SlavePath().c_str());
    fflush(stdout);
    int status = modem.Run();
    // From here on a signal does nothing, so a second Ctrl-C does not cut the report short.
    g_modem = nullptr;

    std::string report = FormatSimStats(modem.Stats());
    if (!statsPath.empty()) {
        // The "e" opens the file close-on-exec, and "w" replaces the report of an earlier run.
        FILE* f = fopen(statsPath.c_str(), "we");
        if (!f) {
            fprintf(stderr, "modemsim: %s: %s\n", statsPath.c_str(), strerror(errno));
            // A code from the run outranks the failed report: 3 stays 3, while 0 becomes 1.
            return status ? status : 1;
        }
        fputs(report.c_str(), f);
        fclose(f);
    } else {
        // Standard error keeps the counters apart from the device paths and control replies on
        // standard output.
        fputs(report.c_str(), stderr);
    }
    return status;
}
