// The scenario runner of the simulated modem: scenario sources (files,
// control clients, the in-process API), each running its lines in order, and
// what each scenario command does to the modem.
//
// All of it runs on the loop thread, except AddScenarioFile() and
// AddControl(), called before the loop runs. Its own state is
// SimRunnerState and the settings SimSettings (runner.h), the modem's `scn`
// and `cfg`; it reaches the other parts through SimModem::Impl.
#include "sim/simmodem_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

// The slash stays in the result so that a relative name can simply be appended: "tests/a.scn"
// gives "tests/". A path without a slash gives "", which leaves names relative to the working
// directory.
std::string DirOf(const std::string& path) {
    size_t k = path.rfind('/');
    if (k == std::string::npos) return "";
    return path.substr(0, k + 1);
}

} // namespace

// Checks the whole file before adding the runner, so a bad line leaves the modem's state as it
// was. The parsed command serves only this check: the runner keeps the text, and Execute() parses
// it again when the line's turn comes.
int SimModem::AddScenarioFile(const std::string& path, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        if (why) *why = path + ": " + strerror(errno);
        return 1;
    }
    auto r = std::make_unique<Runner>();
    r->name = path;
    r->baseDir = DirOf(path);
    r->isFile = true;
    std::string text;
    int lineNo = 0;
    while (std::getline(in, text)) {
        ++lineNo;
        ScnCommand cmd;
        std::string err;
        if (ParseScenarioLine(text, &cmd, &err)) {
            if (why) *why = path + ":" + std::to_string(lineNo) + ": " + err;
            return 1;
        }
        // Skipped lines have been counted already, so `where` gives the true line number.
        // RunRepeat() relies on it being different for each line.
        if (cmd.op == ScnOp::Nothing) continue;
        r->lines.push_back({text, path + ":" + std::to_string(lineNo), nullptr});
    }
    // Complete() takes lines off `lines` as they finish; this copy stays whole for RunRepeat().
    r->program.assign(r->lines.begin(), r->lines.end());
    impl_->scn.runners.push_back(std::move(r));
    return 0;
}

// Takes "-" for standard input and output, the path of an existing FIFO, or a path at which to
// create a listening socket. The first two are one client with one runner, made here; for the
// socket, AcceptClient() makes both per connection.
int SimModem::AddControl(const std::string& spec, std::string* why) {
    Impl& m = *impl_;
    // Reads errno when called, so checks that find an error themselves set errno first, and a
    // cleanup before it has to save errno.
    auto fail = [&](const std::string& what) {
        if (why) *why = what + ": " + strerror(errno);
        return 1;
    };
    Impl::Client c;
    auto r = std::make_unique<Runner>();
    if (spec == "-") {
        c.fd = 0;
        *c.replyFd = 1;
        r->name = "stdin";
    } else {
        struct stat st {};
        if (stat(spec.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            // Without O_NONBLOCK, opening a FIFO for reading would block until a writer opened it.
            // `replyFd` stays at -1, so a FIFO client gets no replies.
            c.fd = open(spec.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (c.fd < 0) return fail(spec);
            // Our own writer keeps the FIFO from reporting end-of-file
            // whenever a client closes it.
            m.scn.fifoWriteFd = open(spec.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            r->name = spec;
        } else {
            if (m.scn.listenFd >= 0) {
                errno = EEXIST;
                return fail("only one control socket");
            }
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // A path that fills sun_path exactly is refused too: the last byte is needed for the
            // terminating zero, which `a{}` supplies.
            if (spec.size() >= sizeof a.sun_path) {
                errno = ENAMETOOLONG;
                return fail(spec);
            }
            memcpy(a.sun_path, spec.c_str(), spec.size());
            // bind() fails on a path that exists, so a socket file already there is removed first.
            // Another kind of file stays, and bind() then reports it.
            if (stat(spec.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(spec.c_str());
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail("socket");
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
                int e = errno;
                close(fd);
                errno = e;
                return fail(spec);
            }
            m.scn.listenFd = fd;
            m.scn.controlPath = spec;
            return 0;
        }
    }
    r->cursor = m.scn.history.size();
    // A plain pointer is enough: the Runner itself does not move when its unique_ptr goes into the
    // vector or the vector grows.
    c.runner = r.get();
    m.scn.runners.push_back(std::move(r));
    m.scn.clients.push_back(c);
    return 0;
}

// Moves the lines in `inbox` to the API's runner, keeping their order. The lock covers only the
// swap.
void SimModem::Impl::TakeInbox() {
    std::vector<RunnerLine> got;
    {
        std::lock_guard<std::mutex> g(shared);
        got.swap(inbox);
    }
    for (auto& l : got)
        scn.apiRunner->lines.push_back(std::move(l));
}

// Lets each runner go on until it has to wait or has no lines left. A line stays at the front of
// `lines` from Execute() until Complete() pops it, also while it is blocked.
void SimModem::Impl::StepRunners() {
    for (size_t i = 0; i < scn.runners.size(); ++i) {
        Runner& r = *scn.runners[i];
        // A file ending in `repeat` with no waiting line would never leave this loop by itself.
        // After 10000 passes the next runner gets its turn, and this one resumes at the next call.
        // A line that waits takes at least two passes, one to execute and one to complete.
        for (int guard = 0; guard < 10000 && !quit; ++guard) {
            if (r.blocked) {
                std::string res;
                bool done = false;
                // Asked before the deadline is looked at, so a condition that holds just as the
                // time runs out still counts as met.
                if (r.poll && r.poll(&res)) done = true;
                if (!done && r.wakeAt >= 0 && now >= r.wakeAt) {
                    res = r.onWake;
                    done = true;
                }
                if (!done) break;
                r.blocked = false;
                // Frees what the condition captured, such as the sound data of `say`.
                r.poll = nullptr;
                r.wakeAt = -1;
                Complete(r, res);
                continue;
            }
            if (r.lines.empty()) break;
            std::string res;
            if (Execute(r, r.lines.front().text, &res)) {
                r.blocked = true;
                continue; // its condition may already hold
            }
            Complete(r, res);
        }
    }
    // Runners of control clients that went away and have nothing left to do.
    for (size_t i = 0; i < scn.runners.size();) {
        Runner* r = scn.runners[i].get();
        if (r->gone && r->lines.empty() && !r->blocked) {
            scn.runners.erase(scn.runners.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
}

// Pops the front line and hands its reply to whoever wants it. A result beginning with "error" is
// the only sign of failure, so the Run methods must keep that word for failures.
void SimModem::Impl::Complete(Runner& r, const std::string& result) {
    RunnerLine line = std::move(r.lines.front());
    r.lines.pop_front();
    if (line.done) line.done(result);
    if (result.rfind("error", 0) == 0) {
        Note(line.where + ": " + line.text + ": " + result);
        // Only a file stops at an error and loses its remaining lines; a control client or the API
        // goes on with its next line. An exit status that is already nonzero is kept.
        if (r.isFile) {
            fprintf(stderr, "modemsim: %s: %s\n", line.where.c_str(), result.c_str());
            r.lines.clear();
            if (exitCode.load() == 0) exitCode = 3;
        }
    }
}

// Only stores what to wait for; the Run method must then return true, which makes StepRunners()
// mark the runner blocked. With a null `poll` only the time ends the wait, with a negative
// `wakeAt` only the condition does.
void SimModem::Impl::Block(Runner& r, std::function<bool(std::string*)> poll, int64_t wakeAt,
                           std::string onWake) {
    r.poll = std::move(poll);
    r.wakeAt = wakeAt;
    r.onWake = std::move(onWake);
}

// The words are picked by enum value, so each table must keep the order of its enum.
std::string SimModem::Impl::StatusText() const {
    static const char* modes[] = {"command", "vtx", "vtx-drain", "vrx"};
    static const char* calls[] = {"none", "ringing", "connected", "gone"};
    static const char* hosts[] = {"closed", "open", "unplugged"};
    std::ostringstream o;
    o << "host=" << hosts[static_cast<int>(host)] << " mode=" << modes[static_cast<int>(atc.mode)]
      << " call=" << calls[static_cast<int>(phone.call)] << " rings=" << phone.ringCount
      << " vls=" << phone.vlsNumber << " fclass=" << atc.fclass << " vsm=" << atc.vsmMethod
      << " echo=" << (atc.echo ? 1 : 0) << " s0=" << atc.sreg[0] << " device=" << pty.SlavePath();
    return o.str();
}

// Carries out one scenario line. Returns true when the runner must wait (its
// poll and wake-up are set), false when `*result` holds the reply.
bool SimModem::Impl::Execute(Runner& r, const std::string& text, std::string* result) {
    ScnCommand c;
    std::string err;
    if (ParseScenarioLine(text, &c, &err)) {
        *result = "error " + err;
        return false;
    }
    *result = "ok";
    switch (c.op) {
    case ScnOp::Nothing:
        return false;
// Turns each row of the command table into a case that calls the row's Run method. The parser
// expands the same table, so a new row needs both a parser and a Run method.
#define X(op, word, parse, run, help)                                                              \
    case ScnOp::op:                                                                                \
        return run(r, c, result);
        SIM_SCENARIO_COMMANDS(X)
#undef X
    }
    return false;
}

// What each command of the table does (scenario_commands.h). Each returns
// true when its runner must wait, false with the reply in `*result` ("ok" on
// entry).

bool SimModem::Impl::RunWait(Runner& r, const ScnCommand& c, std::string*) {
    Block(r, nullptr, now + Seconds(c.seconds), "ok");
    return true;
}

bool SimModem::Impl::RunRing(Runner&, const ScnCommand& c, std::string* result) {
    *result = StartCall(c);
    return false;
}

bool SimModem::Impl::RunAnswer(Runner&, const ScnCommand& c, std::string* result) {
    // `now` acts on the ringing call and leaves the stored settings alone; the other forms only
    // replace the settings, the three of them together.
    if (c.answer == ScnAnswer::Now) {
        if (phone.call != Call::Ringing)
            *result = "error no call is ringing";
        else
            Answer(false);
        return false;
    }
    cfg.answerMode = c.answer;
    cfg.answerAfter = c.number;
    cfg.answerDelayUs = Seconds(c.seconds);
    return false;
}

bool SimModem::Impl::RunSay(Runner& r, const ScnCommand& c, std::string* result) {
    return RunSound(r, c, result);
}

bool SimModem::Impl::RunSilence(Runner& r, const ScnCommand& c, std::string* result) {
    return RunSound(r, c, result);
}

// say and silence: the caller's sound, queued once a call is connected.
bool SimModem::Impl::RunSound(Runner& r, const ScnCommand& c, std::string* result) {
    std::string data, err;
    bool isSilence = c.op == ScnOp::Silence;
    if (!isSilence) {
        std::string path = c.text;
        if (!path.empty() && path[0] != '/') path = r.baseDir + path;
        // Loaded before the wait, so a bad file fails at once and not only when a call is
        // connected.
        if (LoadSound(path, &data, &err)) {
            *result = "error " + err;
            return false;
        }
    }
    // 0 until the sound is queued, then the number QueueSound() gave it. The lambda below cannot
    // change its own captures, and std::function may copy it, so the value lives behind a pointer
    // that the copies share.
    auto queued = std::make_shared<uint64_t>(0);
    Runner* rp = &r;
    double secs = c.seconds;
    Block(
        r,
        [this, rp, queued, data = std::move(data), isSilence, secs](std::string* res) {
            // Two stages: until a call is connected the deadline runs; then the sound is queued,
            // once, and the runner waits for `phone.soundFinished` to reach its number. With 3 in
            // `*queued`, a value of 2 keeps it waiting and 3 completes the line.
            if (*queued == 0) {
                if (phone.call != Call::Connected) return false;
                *queued = QueueSound(isSilence, data, secs);
                rp->wakeAt = -1; // the sound takes as long as it takes
            }
            if (*queued > phone.soundFinished) return false;
            *res = "ok";
            return true;
        },
        now + Seconds(cfg.timeoutSeconds), "error timeout: no call connected");
    return true;
}

bool SimModem::Impl::RunKey(Runner&, const ScnCommand& c, std::string*) {
    for (char k : c.text) {
        // `toneEnd` is 0 while tone marks are off; each character then goes out at once as a
        // single code.
        if (phone.toneEnd == 0) {
            SendCode(k);
            continue;
        }
        // One tone after the other, each TONE_US long with TONE_GAP_US between.
        std::deque<SimToneMark>& marks = phone.toneMarks;
        // A tone starts one gap after the last queued mark, or now if that time has passed. For
        // "key 12" on an empty queue at time t, the first tone ends at t + TONE_US and the second
        // starts at t + TONE_US + TONE_GAP_US. The End mark must therefore be pushed last.
        const int64_t at =
            std::max(now, marks.empty() ? now : marks.back().at + SimLineState::TONE_GAP_US);
        marks.push_back({at, SimToneMark::Start, k});
        marks.push_back({at + SimLineState::TONE_US / 2, SimToneMark::Repeat, k});
        marks.push_back({at + SimLineState::TONE_US, SimToneMark::End, k});
    }
    ServiceTones();
    return false;
}

bool SimModem::Impl::RunBusy(Runner&, const ScnCommand&, std::string*) {
    StartTone('b');
    return false;
}

bool SimModem::Impl::RunDialtone(Runner&, const ScnCommand&, std::string*) {
    StartTone('d');
    return false;
}

bool SimModem::Impl::RunHangup(Runner&, const ScnCommand&, std::string*) {
    CallerHangsUp();
    return false;
}

bool SimModem::Impl::RunUnplug(Runner&, const ScnCommand&, std::string* result) {
    if (!pty.IsOpen())
        *result = "error already unplugged";
    else
        Unplug();
    return false;
}

bool SimModem::Impl::RunReplug(Runner&, const ScnCommand&, std::string* result) {
    std::string err;
    if (pty.IsOpen())
        *result = "error not unplugged";
    else if (!Replug(&err))
        *result = "error " + err;
    else
        *result = "ok " + pty.SlavePath();
    return false;
}

bool SimModem::Impl::RunGarbage(Runner&, const ScnCommand& c, std::string*) {
    std::string g(static_cast<size_t>(c.number), '\0');
    for (char& ch : g)
        ch = static_cast<char>(cfg.rng() & 0xff);
    SendRaw("garbage", g);
    return false;
}

bool SimModem::Impl::RunLongline(Runner&, const ScnCommand& c, std::string*) {
    std::string l = "\r\n";
    // The letters run from A to Z over and over: `longline 28` sends A to Z and then AB, 32 bytes
    // with both line ends.
    for (long i = 0; i < c.number; ++i)
        l += static_cast<char>('A' + i % 26);
    l += "\r\n";
    SendRaw("", l);
    return false;
}

bool SimModem::Impl::RunSend(Runner&, const ScnCommand& c, std::string*) {
    SendRaw("", c.text);
    return false;
}

bool SimModem::Impl::RunSendFile(Runner& r, const ScnCommand& c, std::string* result) {
    std::string path = c.text;
    if (!path.empty() && path[0] != '/') path = r.baseDir + path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *result = "error " + path + ": " + strerror(errno);
        return false;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SendRaw("file", bytes);
    return false;
}

bool SimModem::Impl::RunLine(Runner&, const ScnCommand& c, std::string*) {
    SendResult(c.text);
    return false;
}

bool SimModem::Impl::RunAwait(Runner& r, const ScnCommand& c, std::string* result) {
    return StartAwait(r, c.text, result);
}

bool SimModem::Impl::RunRespond(Runner&, const ScnCommand& c, std::string*) {
    // The new rule goes to the end of the list, and the first match decides: with "at+v" set
    // before "at+vtx", the line AT+VTX meets "at+v" first. `normal` stops after the removal, which
    // takes away only the rule with exactly this prefix.
    std::erase_if(cfg.respondRules, [&](const RespondRule& x) { return x.prefix == c.text; });
    if (c.respond != ScnRespond::Normal) cfg.respondRules.push_back({c.text, c.respond, c.value});
    return false;
}

bool SimModem::Impl::RunSet(Runner&, const ScnCommand& c, std::string* result) {
    *result = ApplySetting(c);
    return false;
}

bool SimModem::Impl::RunNote(Runner&, const ScnCommand& c, std::string*) {
    Note(c.text);
    return false;
}

bool SimModem::Impl::RunStats(Runner&, const ScnCommand&, std::string* result) {
    // "name value" lines become "name=value" words.
    std::istringstream in(FormatSimStats(stats));
    std::string name, value, line = "ok";
    while (in >> name >> value)
        line += " " + name + "=" + value;
    *result = line;
    return false;
}

bool SimModem::Impl::RunStatus(Runner&, const ScnCommand&, std::string* result) {
    *result = "ok " + StatusText();
    return false;
}

bool SimModem::Impl::RunQuit(Runner&, const ScnCommand& c, std::string*) {
    // This line is still completed, so its client gets the "ok"; after that StepRunners() executes
    // no further line of any runner.
    quit = true;
    exitCode = static_cast<int>(c.number);
    return false;
}

// Lines that have run are gone from `lines`, so the jump refills the queue from `program`. Each
// repeat line has its own counter in `repeats`, found by its `where`.
bool SimModem::Impl::RunRepeat(Runner& r, const ScnCommand& c, std::string* result) {
    if (!r.isFile) {
        *result = "error repeat works in scenario files only";
        return false;
    }
    const std::string& where = r.lines.front().where;
    long* done = nullptr;
    for (auto& [w, n] : r.repeats)
        if (w == where) done = &n;
    if (!done) {
        r.repeats.emplace_back(where, 0);
        done = &r.repeats.back().second;
    }
    // The counter holds jumps, not runs. `repeat 2` jumps at 0 and at 1; the third arrival finds 2
    // and goes on, so the lines above have run three times. With a count of 0 the jumps never end.
    if (c.number > 0 && *done >= c.number) return false; // go on after it
    ++*done;
    // From the top again: the file's lines replace what follows.
    r.lines.erase(r.lines.begin() + 1, r.lines.end());
    r.lines.insert(r.lines.end(), r.program.begin(), r.program.end());
    return false;
}

// The parser has checked names and plain ranges; the checks here depend on the modem's present
// state. A refused setting changes nothing.
std::string SimModem::Impl::ApplySetting(const ScnCommand& c) {
    const std::string& n = c.text;
    if (n == "id")
        cfg.identification = c.value;
    else if (n == "silence")
        cfg.silenceUs = Seconds(c.seconds);
    else if (n == "timeout")
        cfg.timeoutSeconds = c.seconds;
    else if (n == "seed")
        cfg.rng.seed(static_cast<uint32_t>(c.number));
    else if (n == "flood")
        cfg.flood = c.number != 0;
    else if (n == "tonemarks") {
        if (atc.family != SimFamily::V253 && c.number != 0)
            return "error set tonemarks is for the V.253 family";
        phone.toneEnd = static_cast<char>(c.number);
    } else if (n == "formats") {
        // The formats a V.253 modem lists in AT+VSM=?: "1,129,131", say.
        if (atc.family != SimFamily::V253) return "error set formats is for the V.253 family";
        // Collected apart, so an unknown label halfway leaves `atc.offered` untouched. std::stoi()
        // gets one to three digits, which the parser has made sure of.
        std::vector<int> list;
        std::istringstream in(c.value);
        std::string one;
        while (std::getline(in, one, ',')) {
            if (one.empty() || !SimV253Find(std::stoi(one)))
                return "error no V.253 format " + one + " in the simulator";
            list.push_back(std::stoi(one));
        }
        atc.offered = std::move(list);
        // The selected format must be among those offered: with 131 selected, "1,129" makes it 1.
        if (std::find(atc.offered.begin(), atc.offered.end(), atc.vsmMethod) == atc.offered.end())
            atc.vsmMethod = atc.offered.front();
    } else if (n == "buffer") {
        // A new size also resets both marks: 1000 gives 750 and 250. `set high` and `set low`
        // therefore belong after `set buffer`.
        cfg.bufferSize = static_cast<size_t>(c.number);
        cfg.highWater = cfg.bufferSize * 3 / 4;
        cfg.lowWater = cfg.bufferSize / 4;
    } else if (n == "high") {
        // Keeps low < high <= buffer. Each mark is checked against the other's present value, so
        // order matters: from the defaults 1536 and 512, a low of 1600 is refused until high has
        // been raised above it.
        if (static_cast<size_t>(c.number) > cfg.bufferSize ||
            static_cast<size_t>(c.number) <= cfg.lowWater)
            return "error high must lie above low and within the buffer";
        cfg.highWater = static_cast<size_t>(c.number);
    } else if (n == "low") {
        if (static_cast<size_t>(c.number) >= cfg.highWater) return "error low must lie below high";
        cfg.lowWater = static_cast<size_t>(c.number);
    }
    return "ok";
}

// The words for a state are met as soon as the modem is in that state, even if it was before the
// await. Other text is taken as the start of an entry in `scn.history`, so an unknown word is no
// error but waits until the timeout.
bool SimModem::Impl::StartAwait(Runner& r, const std::string& what, std::string* result) {
    std::string w = Lower(what);
    std::function<bool()> cond;
    Runner* rp = &r;
    if (w == "open")
        cond = [this] { return host == Host::Open; };
    else if (w == "close")
        cond = [this] { return host != Host::Open; };
    else if (w == "answer")
        cond = [this] { return phone.call == Call::Connected; };
    else if (w == "onhook")
        cond = [this] { return phone.vls == 0; };
    else if (w == "offhook")
        cond = [this] { return phone.vls != 0; };
    else if (w == "idle")
        cond = [this] { return atc.mode == Mode::Command; };
    else {
        std::string want = w == "etx" ? std::string(ETX_ENTRY) : w;
        cond = [this, rp, want] {
            // With ATZ, AT+FCLASS=8 and ATA in the history and the cursor at 0, "await at+fclass"
            // matches entry 1 and moves the cursor to 2; a following "await atz" then needs a new
            // ATZ.
            for (size_t i = rp->cursor; i < scn.history.size(); ++i) {
                if (Lower(scn.history[i]).rfind(want, 0) == 0) {
                    rp->cursor = i + 1;
                    return true;
                }
            }
            // Entries that did not match are passed for good, so the next poll reads only new ones
            // and a later await cannot match the old ones.
            rp->cursor = scn.history.size();
            return false;
        };
    }
    *result = "ok";
    Block(
        r,
        [cond](std::string* res) {
            if (!cond()) return false;
            *res = "ok";
            return true;
        },
        now + Seconds(cfg.timeoutSeconds), "error timeout waiting for " + what);
    return true;
}

void SimModem::Impl::AcceptClient() {
    for (;;) {
        int fd = accept4(scn.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto r = std::make_unique<Runner>();
        r->name = "control";
        // A new client's awaits see only what the host sends from now on.
        r->cursor = scn.history.size();
        Client c;
        c.fd = fd;
        *c.replyFd = fd;
        c.runner = r.get();
        scn.runners.push_back(std::move(r));
        scn.clients.push_back(c);
    }
}

void SimModem::Impl::ReadClient(Client& c) {
    // One read per readiness: standard input may be a blocking descriptor.
    char buf[4096];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // End of input: the runner finishes what it has, replies go nowhere.
        c.eof = true;
        return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    size_t k;
    // Queues complete lines only; a line cut by the end of the buffer stays in `c.in` until its
    // newline arrives.
    while ((k = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, k);
        c.in.erase(0, k + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::shared_ptr<int> replyFd = c.replyFd;
        std::function<void(const std::string&)> done;
        if (*replyFd >= 0) {
            // Runs when the line completes, perhaps long after this read, and so looks at the
            // descriptor's value at that time. It must not hold the client itself, which moves
            // when the vector grows.
            done = [replyFd](const std::string& res) {
                std::string l = res + "\n";
                // A client that went away loses its replies.
                if (*replyFd == 1) {
                    ssize_t w = write(1, l.data(), l.size());
                    (void)w;
                } else if (*replyFd >= 0) {
                    // send() works on sockets only, hence write() for standard output.
                    // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into an error return.
                    ssize_t w = send(*replyFd, l.data(), l.size(), MSG_NOSIGNAL);
                    (void)w;
                }
            };
        }
        // Blank lines are queued too: Execute() answers them "ok", so replies stay in step with
        // the lines sent.
        c.runner->lines.push_back({line, c.runner->name, std::move(done)});
    }
}
