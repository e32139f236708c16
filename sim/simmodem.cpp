// The simulated voice modem: its loop, the host link, the scenario runners and
// the control channels. The modem's command set and voice modes are in
// simvoice.cpp. See simmodem.h.
//
// Everything in SimModem::Impl belongs to the loop thread, except the fields
// under "shared", which are guarded by `shared` (a mutex) or atomic.
#include "sim/simmodem_impl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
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

std::string DirOf(const std::string& path) {
    size_t k = path.rfind('/');
    if (k == std::string::npos) return "";
    return path.substr(0, k + 1);
}

} // namespace

std::string FormatSimStats(const SimStats& s) {
    std::ostringstream o;
    auto n = [&](const char* name, uint64_t v) { o << name << ' ' << v << '\n'; };
    n("bytes_from_host", s.bytesFromHost);
    n("bytes_to_host", s.bytesToHost);
    n("voice_bytes_received", s.voiceBytesReceived);
    n("voice_bytes_played", s.voiceBytesPlayed);
    n("voice_bytes_sent", s.voiceBytesSent);
    n("underruns", s.underruns);
    n("overrun_bytes", s.overrunBytes);
    n("receive_lost_bytes", s.receiveLostBytes);
    n("dropped_while_closed", s.droppedClosed);
    n("xoff_sent", s.xoffSent);
    n("rings", s.rings);
    n("calls_answered", s.callsAnswered);
    n("host_opens", s.hostOpens);
    n("key_to_etx_count", s.keyLatencyCount);
    char buf[64];
    auto ms = [&](const char* name, double v) {
        snprintf(buf, sizeof buf, "%.1f", v);
        o << name << ' ' << buf << '\n';
    };
    ms("key_to_etx_last_ms", s.keyLatencyLastMs);
    ms("key_to_etx_max_ms", s.keyLatencyMaxMs);
    ms("key_to_etx_mean_ms", s.keyLatencyCount ? s.keyLatencySumMs / s.keyLatencyCount : 0.0);
    return o.str();
}

// ---------------------------------------------------------------------------
// Construction, files, threads.

SimModem::Impl::Impl(SimOptions o) : opt(std::move(o)) {
    if (!(opt.speed > 0)) opt.speed = 1;
    if (opt.bufferSize < 64) opt.bufferSize = 64;
    bufferSize = opt.bufferSize;
    highWater = bufferSize * 3 / 4;
    lowWater = bufferSize / 4;
    {
        // Capped so that an extreme speed factor cannot ask for gigabytes.
        const double scaled = static_cast<double>(HOST_PORT_HOLDS) * std::max(1.0, opt.speed);
        const size_t total = static_cast<size_t>(std::min(scaled, double(size_t{64} << 20)));
        const size_t pty = SimPty::Capacity();
        receiveHold = total > pty ? total - pty : 0;
        outMax = std::max(outMax, receiveHold + 65536);
    }
    family = opt.family;
    identification = !opt.identification.empty() ? opt.identification
                     : family == SimFamily::V253 ? "56000" // a Conexant modem's ATI
                                                 : "2864";
    if (family == SimFamily::V253) {
        ScnCommand formats;
        formats.op = ScnOp::Set;
        formats.text = "formats";
        formats.value = std::string(SIM_V253_OFFERED);
        ApplySetting(formats);
        silenceUs = Seconds(5); // AT+VSD's silence time defaults to 50 (5 s)
    }
    rng.seed(opt.seed);
    start = std::chrono::steady_clock::now();
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto api = std::make_unique<Runner>();
    api->name = "in-process";
    apiRunner = api.get();
    runners.push_back(std::move(api));
    PowerOnReset();
}

SimModem::Impl::~Impl() {
    for (auto& c : clients)
        if (c.fd >= 0 && c.fd != 0) close(c.fd);
    if (listenFd >= 0) {
        close(listenFd);
        unlink(controlPath.c_str());
    }
    if (fifoWriteFd >= 0) close(fifoWriteFd);
    if (wakeFd >= 0) close(wakeFd);
    if (playOut) fclose(playOut);
    ClosePlayOutWav();
    pty.Destroy(true);
}

SimModem::SimModem(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimModem::~SimModem() {
    Stop();
}

int SimModem::Open(std::string* why) {
    Impl& m = *impl_;
    int e = m.pty.Create(m.opt.link, why);
    if (e) return e;
    {
        std::lock_guard<std::mutex> g(m.shared);
        m.sharedSlave = m.pty.SlavePath();
    }
    auto openTranscript = [&](const std::string& path, TranscriptStyle st) {
        auto t = std::make_unique<SimTranscript>();
        int r = t->Open(path, st);
        if (r) {
            if (why) *why = "transcript " + path;
            return r;
        }
        m.transcripts.push_back(std::move(t));
        return 0;
    };
    if (!m.opt.transcript.empty() &&
        (e = openTranscript(m.opt.transcript,
                            m.opt.transcriptHex ? TranscriptStyle::Hex : TranscriptStyle::Full)))
        return e;
    if (!m.opt.compare.empty() && (e = openTranscript(m.opt.compare, TranscriptStyle::Compare)))
        return e;
    if (!m.opt.playOut.empty() && (e = m.OpenPlayOut(m.opt.playOut, why))) return e;
    m.now = m.ModemUs();
    m.Note("device " + m.pty.SlavePath(), false);
    return 0;
}

std::string SimModem::SlavePath() const {
    std::lock_guard<std::mutex> g(impl_->shared);
    return impl_->sharedSlave;
}

SimStats SimModem::Stats() const {
    std::lock_guard<std::mutex> g(impl_->shared);
    return impl_->sharedStats;
}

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
        if (cmd.op == ScnOp::Nothing) continue;
        r->lines.push_back({text, path + ":" + std::to_string(lineNo), nullptr});
    }
    r->program.assign(r->lines.begin(), r->lines.end());
    impl_->runners.push_back(std::move(r));
    return 0;
}

int SimModem::AddControl(const std::string& spec, std::string* why) {
    Impl& m = *impl_;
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
            c.fd = open(spec.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (c.fd < 0) return fail(spec);
            // Our own writer keeps the FIFO from reporting end-of-file
            // whenever a client closes it.
            m.fifoWriteFd = open(spec.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            r->name = spec;
        } else {
            if (m.listenFd >= 0) {
                errno = EEXIST;
                return fail("only one control socket");
            }
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            if (spec.size() >= sizeof a.sun_path) {
                errno = ENAMETOOLONG;
                return fail(spec);
            }
            memcpy(a.sun_path, spec.c_str(), spec.size());
            if (stat(spec.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(spec.c_str());
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail("socket");
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
                int e = errno;
                close(fd);
                errno = e;
                return fail(spec);
            }
            m.listenFd = fd;
            m.controlPath = spec;
            return 0;
        }
    }
    r->cursor = m.history.size();
    c.runner = r.get();
    m.runners.push_back(std::move(r));
    m.clients.push_back(c);
    return 0;
}

void SimModem::Start() {
    Impl& m = *impl_;
    if (m.thread.joinable()) return;
    m.running = true;
    m.thread = std::thread([&m] { m.Loop(); });
}

int SimModem::Run() {
    impl_->running = true;
    impl_->Loop();
    return impl_->exitCode.load();
}

int SimModem::Stop() {
    Impl& m = *impl_;
    m.quitRequested = true;
    m.Wake();
    if (m.thread.joinable()) m.thread.join();
    return m.exitCode.load();
}

void SimModem::QuitFromSignal() {
    impl_->quitRequested = true;
    impl_->Wake();
}

std::string SimModem::Do(const std::string& line, int timeoutMs) {
    Impl& m = *impl_;
    auto p = std::make_shared<std::promise<std::string>>();
    std::future<std::string> f = p->get_future();
    {
        std::lock_guard<std::mutex> g(m.shared);
        if (!m.running) return "error the modem is not running";
        m.inbox.push_back({line, "in-process", [p](const std::string& r) { p->set_value(r); }});
    }
    m.Wake();
    if (f.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
        return "error no reply in time";
    return f.get();
}

void SimModem::Post(const std::string& line) {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> g(m.shared);
        m.inbox.push_back({line, "in-process", nullptr});
    }
    m.Wake();
}

void SimModem::Impl::Wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) {
        ssize_t n = write(wakeFd, &one, sizeof one);
        (void)n;
    }
}

// ---------------------------------------------------------------------------
// Time, output, transcript.

int64_t SimModem::Impl::ModemUs() const {
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<int64_t>(std::chrono::duration<double, std::micro>(d).count() * opt.speed);
}

int64_t SimModem::Impl::Seconds(double s) const {
    return static_cast<int64_t>(s * 1e6);
}

double SimModem::Impl::RealMsNow() const {
    auto d = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::milli>(d).count();
}

void SimModem::Impl::Note(const std::string& text, bool stable) {
    for (auto& t : transcripts)
        t->Note(T(), text, stable);
}

void SimModem::Impl::TrText(SimDir d, std::string_view label, std::string_view bytes) {
    for (auto& t : transcripts)
        t->Text(T(), d, label, bytes);
}

void SimModem::Impl::TrEvent(SimDir d, std::string_view what, bool stable) {
    for (auto& t : transcripts)
        t->Event(T(), d, what, stable);
}

void SimModem::Impl::TrData(SimDir d, std::string_view wire) {
    for (auto& t : transcripts)
        t->Data(T(), d, wire);
}

bool SimModem::Impl::Emit(std::string_view bytes) {
    // Nobody to send to, or a host that has left outMax unread (echo of
    // endless input, say): the bytes are lost rather than piling up here.
    if (host != Host::Open || out.size() + bytes.size() > outMax) {
        stats.droppedClosed += bytes.size();
        return false;
    }
    out.append(bytes);
    return true;
}

void SimModem::Impl::FlushEchoRecord() {
    FlushHostRecord();
    if (echoRecord.empty()) return;
    TrText(SimDir::ToHost, "echo", echoRecord);
    echoRecord.clear();
}

void SimModem::Impl::FlushHostRecord() {
    if (hostRecord.empty()) return;
    TrText(SimDir::ToModem, "", hostRecord);
    hostRecord.clear();
}

void SimModem::Impl::SendResult(std::string_view text) {
    FlushEchoRecord();
    std::string b = "\r\n";
    b += text;
    b += "\r\n";
    if (Emit(b)) TrText(SimDir::ToHost, "", b);
}

void SimModem::Impl::SendRaw(std::string_view label, std::string_view bytes) {
    FlushEchoRecord();
    if (Emit(bytes)) TrText(SimDir::ToHost, label, bytes);
}

void SimModem::Impl::SendCode(char c) {
    FlushEchoRecord();
    const char b[2] = {DLE, c};
    if (Emit(std::string_view(b, 2))) {
        TrEvent(SimDir::ToHost, "code " + SimEscape(std::string_view(&c, 1)));
        if (mode == Mode::Vtx && keyAtMs < 0) keyAtMs = RealMsNow();
    }
}

void SimModem::Impl::SendFlow(bool xoff) {
    const char b = xoff ? XOFF : XON;
    if (Emit(std::string_view(&b, 1))) TrEvent(SimDir::ToHost, xoff ? "XOFF" : "XON", false);
    xoffSent = xoff;
    if (xoff) {
        ++stats.xoffSent;
        xoffAtMs = RealMsNow();
    }
}

void SimModem::Impl::FlushOut() {
    if (host != Host::Open || hostXoff || out.empty() || !pty.IsOpen()) return;
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(pty.MasterFd(), out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break; // EAGAIN: the host's queue is full; EIO: it is going away
    }
    stats.bytesToHost += done;
    out.erase(0, done);
}

// ---------------------------------------------------------------------------
// The host link.

void SimModem::Impl::CheckHost(short revents) {
    if (!pty.IsOpen()) return;
    if (host == Host::Closed) {
        pty.DrainNotify();
        if (pty.HostHasOpen()) HostOpened();
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) ReadHost();
    if ((revents & (POLLHUP | POLLERR)) && !pty.HostHasOpen()) HostClosed();
}

void SimModem::Impl::ReadHost() {
    uint8_t buf[4096];
    for (int turns = 0; turns < 16; ++turns) {
        ssize_t n = read(pty.MasterFd(), buf, sizeof buf);
        if (n > 0) {
            stats.bytesFromHost += static_cast<uint64_t>(n);
            OnHostBytes(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buf) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

void SimModem::Impl::HostOpened() {
    host = Host::Open;
    ++stats.hostOpens;
    hostXoff = false;
    dleIn = false;
    commandLine.clear();
    hostRecord.clear();
    echoRecord.clear();
    Note("host opened the device");
}

void SimModem::Impl::HostClosed() {
    FlushHostRecord();
    FlushEchoRecord();
    FlushDataRecord();
    if (!out.empty()) {
        stats.droppedClosed += out.size();
        Note(std::to_string(out.size()) + " bytes the host never read dropped", false);
        out.clear();
    }
    host = Host::Closed;
    pty.DropUnread();
    pty.DrainNotify();
    Note("host closed the device");
    // Closing the device drops DTR: the modem leaves voice data modes and goes
    // on hook, but keeps its settings.
    if (mode != Mode::Command) {
        Note("voice data mode ended by the host's close");
        LeaveVoiceData();
    }
    pendingIn.clear();
    commandLine.clear();
    dleIn = false;
    hostXoff = false;
    OnHook();
}

// ---------------------------------------------------------------------------
// Scenario runners.

void SimModem::Impl::TakeInbox() {
    std::vector<RunnerLine> got;
    {
        std::lock_guard<std::mutex> g(shared);
        got.swap(inbox);
    }
    for (auto& l : got)
        apiRunner->lines.push_back(std::move(l));
}

void SimModem::Impl::StepRunners() {
    for (size_t i = 0; i < runners.size(); ++i) {
        Runner& r = *runners[i];
        for (int guard = 0; guard < 10000 && !quit; ++guard) {
            if (r.blocked) {
                std::string res;
                bool done = false;
                if (r.poll && r.poll(&res)) done = true;
                if (!done && r.wakeAt >= 0 && now >= r.wakeAt) {
                    res = r.onWake;
                    done = true;
                }
                if (!done) break;
                r.blocked = false;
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
    for (size_t i = 0; i < runners.size();) {
        Runner* r = runners[i].get();
        if (r->gone && r->lines.empty() && !r->blocked) {
            runners.erase(runners.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
}

void SimModem::Impl::Complete(Runner& r, const std::string& result) {
    RunnerLine line = std::move(r.lines.front());
    r.lines.pop_front();
    if (line.done) line.done(result);
    if (result.rfind("error", 0) == 0) {
        Note(line.where + ": " + line.text + ": " + result);
        if (r.isFile) {
            fprintf(stderr, "modemsim: %s: %s\n", line.where.c_str(), result.c_str());
            r.lines.clear();
            if (exitCode.load() == 0) exitCode = 3;
        }
    }
}

void SimModem::Impl::Block(Runner& r, std::function<bool(std::string*)> poll, int64_t wakeAt,
                           std::string onWake) {
    r.poll = std::move(poll);
    r.wakeAt = wakeAt;
    r.onWake = std::move(onWake);
}

std::string SimModem::Impl::StatusText() const {
    static const char* modes[] = {"command", "vtx", "vtx-drain", "vrx"};
    static const char* calls[] = {"none", "ringing", "connected", "gone"};
    static const char* hosts[] = {"closed", "open", "unplugged"};
    std::ostringstream o;
    o << "host=" << hosts[static_cast<int>(host)] << " mode=" << modes[static_cast<int>(mode)]
      << " call=" << calls[static_cast<int>(call)] << " rings=" << ringCount << " vls=" << vlsNumber
      << " fclass=" << fclass << " vsm=" << vsmMethod << " echo=" << (echo ? 1 : 0)
      << " s0=" << sreg[0] << " device=" << pty.SlavePath();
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
    case ScnOp::Wait:
        Block(r, nullptr, now + Seconds(c.seconds), "ok");
        return true;
    case ScnOp::Ring:
        *result = StartCall(c);
        return false;
    case ScnOp::Answer:
        if (c.answer == ScnAnswer::Now) {
            if (call != Call::Ringing) {
                *result = "error no call is ringing";
                return false;
            }
            Answer(false);
            return false;
        }
        answerMode = c.answer;
        answerAfter = c.number;
        answerDelayUs = Seconds(c.seconds);
        return false;
    case ScnOp::Say:
    case ScnOp::Silence: {
        std::string data;
        bool isSilence = c.op == ScnOp::Silence;
        if (!isSilence) {
            std::string path = c.text;
            if (!path.empty() && path[0] != '/') path = r.baseDir + path;
            if (LoadSound(path, &data, &err)) {
                *result = "error " + err;
                return false;
            }
        }
        auto queued = std::make_shared<uint64_t>(0);
        Runner* rp = &r;
        double secs = c.seconds;
        Block(
            r,
            [this, rp, queued, data = std::move(data), isSilence, secs](std::string* res) {
                if (*queued == 0) {
                    if (call != Call::Connected) return false;
                    *queued = QueueSound(isSilence, data, secs);
                    rp->wakeAt = -1; // the sound takes as long as it takes
                }
                if (*queued > soundFinished) return false;
                *res = "ok";
                return true;
            },
            now + Seconds(timeoutSeconds), "error timeout: no call connected");
        return true;
    }
    case ScnOp::Key:
        for (char k : c.text)
            SendCode(k);
        return false;
    case ScnOp::Busy:
    case ScnOp::Dialtone:
        StartTone(c.op == ScnOp::Busy ? 'b' : 'd');
        return false;
    case ScnOp::Hangup:
        CallerHangsUp();
        return false;
    case ScnOp::Unplug:
        if (!pty.IsOpen()) {
            *result = "error already unplugged";
            return false;
        }
        Unplug();
        return false;
    case ScnOp::Replug:
        if (pty.IsOpen()) {
            *result = "error not unplugged";
            return false;
        }
        if (!Replug(&err)) {
            *result = "error " + err;
            return false;
        }
        *result = "ok " + pty.SlavePath();
        return false;
    case ScnOp::Garbage: {
        std::string g(static_cast<size_t>(c.number), '\0');
        for (char& ch : g)
            ch = static_cast<char>(rng() & 0xff);
        SendRaw("garbage", g);
        return false;
    }
    case ScnOp::Longline: {
        std::string l = "\r\n";
        for (long i = 0; i < c.number; ++i)
            l += static_cast<char>('A' + i % 26);
        l += "\r\n";
        SendRaw("", l);
        return false;
    }
    case ScnOp::Send:
        SendRaw("", c.text);
        return false;
    case ScnOp::SendFile: {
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
    case ScnOp::Line:
        SendResult(c.text);
        return false;
    case ScnOp::Note:
        Note(c.text);
        return false;
    case ScnOp::Stats: {
        // "name value" lines become "name=value" words.
        std::istringstream in(FormatSimStats(stats));
        std::string name, value, line = "ok";
        while (in >> name >> value)
            line += " " + name + "=" + value;
        *result = line;
        return false;
    }
    case ScnOp::Status:
        *result = "ok " + StatusText();
        return false;
    case ScnOp::Quit:
        quit = true;
        exitCode = static_cast<int>(c.number);
        return false;
    case ScnOp::Set:
        *result = ApplySetting(c);
        return false;
    case ScnOp::Respond:
        std::erase_if(respondRules, [&](const RespondRule& x) { return x.prefix == c.text; });
        if (c.respond != ScnRespond::Normal) respondRules.push_back({c.text, c.respond, c.value});
        return false;
    case ScnOp::Repeat: {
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
        if (c.number > 0 && *done >= c.number) return false; // go on after it
        ++*done;
        // From the top again: the file's lines replace what follows.
        r.lines.erase(r.lines.begin() + 1, r.lines.end());
        r.lines.insert(r.lines.end(), r.program.begin(), r.program.end());
        return false;
    }
        return false;
    case ScnOp::Await:
        return StartAwait(r, c.text, result);
    }
    return false;
}

std::string SimModem::Impl::ApplySetting(const ScnCommand& c) {
    const std::string& n = c.text;
    if (n == "id")
        identification = c.value;
    else if (n == "silence")
        silenceUs = Seconds(c.seconds);
    else if (n == "timeout")
        timeoutSeconds = c.seconds;
    else if (n == "seed")
        rng.seed(static_cast<uint32_t>(c.number));
    else if (n == "flood")
        flood = c.number != 0;
    else if (n == "formats") {
        // The formats a V.253 modem lists in AT+VSM=?: "1,129,131", say.
        if (family != SimFamily::V253) return "error set formats is for the V.253 family";
        std::vector<int> list;
        std::istringstream in(c.value);
        std::string one;
        while (std::getline(in, one, ',')) {
            if (one.empty() || !SimV253Find(std::stoi(one)))
                return "error no V.253 format " + one + " in the simulator";
            list.push_back(std::stoi(one));
        }
        offered = std::move(list);
        if (std::find(offered.begin(), offered.end(), vsmMethod) == offered.end())
            vsmMethod = offered.front();
    } else if (n == "buffer") {
        bufferSize = static_cast<size_t>(c.number);
        highWater = bufferSize * 3 / 4;
        lowWater = bufferSize / 4;
    } else if (n == "high") {
        if (static_cast<size_t>(c.number) > bufferSize || static_cast<size_t>(c.number) <= lowWater)
            return "error high must lie above low and within the buffer";
        highWater = static_cast<size_t>(c.number);
    } else if (n == "low") {
        if (static_cast<size_t>(c.number) >= highWater) return "error low must lie below high";
        lowWater = static_cast<size_t>(c.number);
    }
    return "ok";
}

bool SimModem::Impl::StartAwait(Runner& r, const std::string& what, std::string* result) {
    std::string w = Lower(what);
    std::function<bool()> cond;
    Runner* rp = &r;
    if (w == "open")
        cond = [this] { return host == Host::Open; };
    else if (w == "close")
        cond = [this] { return host != Host::Open; };
    else if (w == "answer")
        cond = [this] { return call == Call::Connected; };
    else if (w == "onhook")
        cond = [this] { return vls == 0; };
    else if (w == "offhook")
        cond = [this] { return vls != 0; };
    else if (w == "idle")
        cond = [this] { return mode == Mode::Command; };
    else {
        std::string want = w == "etx" ? std::string(ETX_ENTRY) : w;
        cond = [this, rp, want] {
            for (size_t i = rp->cursor; i < history.size(); ++i) {
                if (Lower(history[i]).rfind(want, 0) == 0) {
                    rp->cursor = i + 1;
                    return true;
                }
            }
            rp->cursor = history.size();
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
        now + Seconds(timeoutSeconds), "error timeout waiting for " + what);
    return true;
}

// ---------------------------------------------------------------------------
// Control channels.

void SimModem::Impl::AcceptClient() {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto r = std::make_unique<Runner>();
        r->name = "control";
        r->cursor = history.size();
        Client c;
        c.fd = fd;
        *c.replyFd = fd;
        c.runner = r.get();
        runners.push_back(std::move(r));
        clients.push_back(c);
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
    while ((k = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, k);
        c.in.erase(0, k + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::shared_ptr<int> replyFd = c.replyFd;
        std::function<void(const std::string&)> done;
        if (*replyFd >= 0) {
            done = [replyFd](const std::string& res) {
                std::string l = res + "\n";
                // A client that went away loses its replies.
                if (*replyFd == 1) {
                    ssize_t w = write(1, l.data(), l.size());
                    (void)w;
                } else if (*replyFd >= 0) {
                    ssize_t w = send(*replyFd, l.data(), l.size(), MSG_NOSIGNAL);
                    (void)w;
                }
            };
        }
        c.runner->lines.push_back({line, c.runner->name, std::move(done)});
    }
}

// ---------------------------------------------------------------------------
// The loop.

int64_t SimModem::Impl::NextDeadline() const {
    int64_t d = INT64_MAX;
    auto at = [&](int64_t t) {
        if (t >= 0 && t < d) d = t;
    };
    for (auto& r : runners)
        if (r->blocked) at(r->wakeAt);
    at(VoiceDeadline());
    at(CallDeadline());
    return d;
}

void SimModem::Impl::PublishShared() {
    std::lock_guard<std::mutex> g(shared);
    sharedStats = stats;
}

void SimModem::Impl::Loop() {
    now = ModemUs();
    while (!quit) {
        if (quitRequested) break;
        TakeInbox();
        now = ModemUs();
        for (int pass = 0; pass < 2; ++pass) {
            ServiceCall();
            ServiceVoice();
            StepRunners();
        }
        // Counters first, so that they are up to date when the host sees the
        // bytes; again after the write for the byte count.
        PublishShared();
        FlushOut();
        PublishShared();
        if (quit) break;

        std::vector<pollfd> fds;
        fds.push_back({wakeFd, POLLIN, 0});
        int masterAt = -1, notifyAt = -1, listenAt = -1;
        bool pollHostSoon = false;
        if (pty.IsOpen()) {
            if (host == Host::Open) {
                // A full line holds the host up through the kernel's queue.
                short ev = staged.size() < STAGED_MAX ? POLLIN : 0;
                if (!out.empty() && !hostXoff) ev |= POLLOUT;
                masterAt = static_cast<int>(fds.size());
                fds.push_back({pty.MasterFd(), ev, 0});
            } else if (pty.NotifyFd() >= 0) {
                notifyAt = static_cast<int>(fds.size());
                fds.push_back({pty.NotifyFd(), POLLIN, 0});
            } else {
                pollHostSoon = true;
            }
        }
        if (listenFd >= 0) {
            listenAt = static_cast<int>(fds.size());
            fds.push_back({listenFd, POLLIN, 0});
        }
        size_t clientsAt = fds.size();
        for (auto& c : clients)
            fds.push_back({c.eof ? -1 : c.fd, POLLIN, 0});

        int timeoutMs = -1;
        int64_t deadline = NextDeadline();
        if (deadline != INT64_MAX) {
            double realUs = static_cast<double>(deadline - ModemUs()) / opt.speed;
            timeoutMs = realUs <= 0 ? 0 : static_cast<int>(std::ceil(realUs / 1000.0));
        }
        if (pollHostSoon && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
        int n = poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) break;
        now = ModemUs();
        if (n <= 0) {
            if (pollHostSoon) CheckHost(0);
            continue;
        }
        if (fds[0].revents) {
            uint64_t v;
            ssize_t r = read(wakeFd, &v, sizeof v);
            (void)r;
        }
        if (masterAt >= 0 && fds[masterAt].revents) {
            if (fds[masterAt].revents & POLLOUT) FlushOut();
            CheckHost(fds[masterAt].revents);
        }
        if (notifyAt >= 0 && fds[notifyAt].revents) CheckHost(0);
        if (pollHostSoon) CheckHost(0);
        // Only the clients that were polled; one accepted now waits a turn.
        const size_t polled = clients.size();
        if (listenAt >= 0 && fds[listenAt].revents) AcceptClient();
        for (size_t i = 0; i < polled; ++i)
            if (fds[clientsAt + i].revents) ReadClient(clients[i]);
        for (size_t i = 0; i < clients.size();) {
            if (clients[i].eof) {
                if (*clients[i].replyFd != 1) *clients[i].replyFd = -1;
                if (clients[i].fd > 0) close(clients[i].fd);
                clients[i].runner->gone = true;
                clients.erase(clients.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
    }
    // Last words: what is already queued for the host still goes out.
    now = ModemUs();
    FlushHostRecord();
    FlushEchoRecord();
    FlushDataRecord();
    FlushOut();
    Note("simulator ends");
    PublishShared();
    for (auto& t : transcripts)
        t->Close();
    ClosePlayOutWav();
    // Lines nobody will run still get their answer.
    for (auto& r : runners) {
        for (auto& l : r->lines)
            if (l.done) l.done("error the modem has stopped");
        r->lines.clear();
    }
    std::vector<RunnerLine> late;
    {
        std::lock_guard<std::mutex> g(shared);
        running = false;
        late.swap(inbox);
    }
    for (auto& l : late)
        if (l.done) l.done("error the modem has stopped");
}
