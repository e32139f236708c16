// The simulated voice modem: construction, its loop and the host link (the
// pseudo-terminal, output with XON/XOFF, the transcript). The rest is split
// by concern: atcommands.cpp (the AT command interpreter), line.cpp (the
// telephone line), voicedata.cpp (voice transmit and receive), runner.cpp
// (the scenario runner). See simmodem.h.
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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Puts one "name value" pair on each line, so a reader can split the reply at line ends and then
// at the blank.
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
    n("flushed_bytes", s.flushedBytes);
    n("key_to_end_bytes", s.keyToEndBytes);
    n("key_to_end_max_bytes", s.keyToEndMaxBytes);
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
    // With no sample yet the mean is 0.0; dividing would be 0/0 and print as nan.
    ms("key_to_etx_mean_ms", s.keyLatencyCount ? s.keyLatencySumMs / s.keyLatencyCount : 0.0);
    return o.str();
}

// ---------------------------------------------------------------------------
// Construction, files, threads.

SimModem::Impl::Impl(SimOptions o) : opt(std::move(o)) {
    // Written as a negated comparison so that NaN is replaced too; `speed <= 0` would let it
    // through, and the loop later divides by the speed.
    if (!(opt.speed > 0)) opt.speed = 1;
    if (opt.bufferSize < 64) opt.bufferSize = 64;
    cfg.bufferSize = opt.bufferSize;
    // The marks follow from the raised size, so the clamp has to come first: the minimum of 64
    // gives 48 and 16.
    cfg.highWater = cfg.bufferSize * 3 / 4;
    cfg.lowWater = cfg.bufferSize / 4;
    {
        // Capped so that an extreme speed factor cannot ask for gigabytes.
        const double scaled = static_cast<double>(HOST_PORT_HOLDS) * std::max(1.0, opt.speed);
        // The minimum is taken in double, before the cast, because converting a double too large
        // for size_t is undefined. 64 << 20 is 64 MiB.
        const size_t total = static_cast<size_t>(std::min(scaled, double(size_t{64} << 20)));
        const size_t pty = SimPty::Capacity();
        // The kernel's queue already holds part of the total, and only the rest is held here. The
        // test keeps the unsigned difference from wrapping when the queue alone is large enough.
        receiveHold = total > pty ? total - pty : 0;
        // Leaves 64 KiB for other output on top of the held reception data; the limit is only ever
        // raised.
        outMax = std::max(outMax, receiveHold + 65536);
    }
    atc.family = opt.family;
    cfg.identification = !opt.identification.empty()     ? opt.identification
                         : atc.family == SimFamily::V253 ? "56000" // a Conexant modem's ATI
                                                         : "2864";
    // Builds what a parsed `set formats LIST` looks like, name in `text` and list in `value`, so
    // that ApplySetting does the work. The family must be set before this.
    if (atc.family == SimFamily::V253) {
        ScnCommand formats;
        formats.op = ScnOp::Set;
        formats.text = "formats";
        formats.value = std::string(SIM_V253_OFFERED);
        ApplySetting(formats);
        cfg.silenceUs = Seconds(5); // AT+VSD's silence time defaults to 50 (5 s)
    }
    cfg.rng.seed(opt.seed);
    // Zero of both clocks: ModemUs and RealMsNow count from here.
    start = std::chrono::steady_clock::now();
    // Non-blocking, so neither Wake nor the loop's read can hang on it. Wakes that come before the
    // loop reads add up in the counter and cost a single turn.
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto api = std::make_unique<Runner>();
    api->name = "in-process";
    // `runners` owns the object and `apiRunner` only points to it, so the pointer is taken before
    // the move.
    scn.apiRunner = api.get();
    scn.runners.push_back(std::move(api));
    PowerOnReset();
}

SimModem::Impl::~Impl() {
    for (auto& c : scn.clients)
        if (c.fd >= 0 && c.fd != 0) close(c.fd);
    if (scn.listenFd >= 0) {
        close(scn.listenFd);
        unlink(scn.controlPath.c_str());
    }
    if (scn.fifoWriteFd >= 0) close(scn.fifoWriteFd);
    if (wakeFd >= 0) close(wakeFd);
    if (voice.playOut) fclose(voice.playOut);
    ClosePlayOutWav();
    pty.Destroy(true);
}

SimModem::SimModem(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimModem::~SimModem() {
    // The loop thread works on *impl_ through a reference, so it must be joined before the members
    // are destroyed.
    Stop();
}

// Call before Start: apart from the slave path, this writes fields of the loop thread without a
// lock. Returns 0 or an error code; after a failure part way, the destructor removes the
// pseudo-terminal already made.
int SimModem::Open(std::string* why) {
    Impl& m = *impl_;
    int e = m.pty.Create(m.opt.link, why);
    if (e) return e;
    {
        // `pty` belongs to the loop thread, so SlavePath(), which other threads may call, reads
        // this copy.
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
    // Not stable, since the system may hand out a different pseudo-terminal on the next run.
    m.Note("device " + m.pty.SlavePath(), false);
    return 0;
}

std::string SimModem::SlavePath() const {
    std::lock_guard<std::mutex> g(impl_->shared);
    return impl_->sharedSlave;
}

// The copy made by the last PublishShared, so it can lag behind the loop by part of a turn.
SimStats SimModem::Stats() const {
    std::lock_guard<std::mutex> g(impl_->shared);
    return impl_->sharedStats;
}

void SimModem::Start() {
    Impl& m = *impl_;
    // Assigning to a joinable std::thread would terminate the program, so a second Start does
    // nothing.
    if (m.thread.joinable()) return;
    // Set before the thread exists, so that a Do right after Start is not refused.
    m.running = true;
    m.thread = std::thread([&m] { m.Loop(); });
}

// Runs the loop on the caller's thread and returns once a scenario quits or Stop or QuitFromSignal
// is called.
int SimModem::Run() {
    impl_->running = true;
    impl_->Loop();
    return impl_->exitCode.load();
}

int SimModem::Stop() {
    Impl& m = *impl_;
    // The flag comes before the wake; the other way round the loop could wake, find no request and
    // sleep again. May be called repeatedly. It waits only for a thread made by Start, not for a
    // loop inside Run.
    m.quitRequested = true;
    m.Wake();
    if (m.thread.joinable()) m.thread.join();
    return m.exitCode.load();
}

void SimModem::QuitFromSignal() {
    // No lock is taken here: a signal handler that waited for `shared` could deadlock with the
    // very thread it interrupted.
    impl_->quitRequested = true;
    impl_->Wake();
}

std::string SimModem::Do(const std::string& line, int timeoutMs) {
    Impl& m = *impl_;
    // Shared with the callback, because the reply may come after this function has timed out and
    // returned. Never call Do on the loop thread, which would then wait for itself.
    auto p = std::make_shared<std::promise<std::string>>();
    std::future<std::string> f = p->get_future();
    {
        std::lock_guard<std::mutex> g(m.shared);
        // Checked under the same lock under which Loop clears `running` and empties the inbox, so
        // a line is either refused here or gets an answer.
        if (!m.running) return "error the modem is not running";
        m.inbox.push_back({line, "in-process", [p](const std::string& r) { p->set_value(r); }});
    }
    m.Wake();
    // Real milliseconds, whatever the speed factor. A timeout does not withdraw the line: it may
    // still be carried out.
    if (f.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
        return "error no reply in time";
    return f.get();
}

void SimModem::Post(const std::string& line) {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> g(m.shared);
        // A null callback means nobody wants the reply. `running` is not checked, so lines posted
        // before Start wait for the loop's first turn.
        m.inbox.push_back({line, "in-process", nullptr});
    }
    m.Wake();
}

void SimModem::Impl::Wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) {
        // The result can be ignored: a full counter refuses the write, but then the descriptor is
        // already readable and the loop wakes anyway.
        ssize_t n = write(wakeFd, &one, sizeof one);
        (void)n;
    }
}

// ---------------------------------------------------------------------------
// Time, output, transcript.

int64_t SimModem::Impl::ModemUs() const {
    // Modem time is real time multiplied by the speed: at speed 10, one real second gives
    // 10,000,000. Deadlines are in this unit.
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<int64_t>(std::chrono::duration<double, std::micro>(d).count() * opt.speed);
}

// Converts seconds of modem time, so the speed factor has no place here: 0.5 gives 500,000.
int64_t SimModem::Impl::Seconds(double s) const {
    return static_cast<int64_t>(s * 1e6);
}

// Not scaled by the speed, as it measures how long the host really takes to react.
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

// All or nothing, and only queued: FlushOut does the writing. On false the senders leave the bytes
// out of the transcript.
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
    // The echo answers what the host sent, so the host's bytes are recorded first. Senders call
    // this before their own output to keep the transcript in order.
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
        // Negative means no code is being timed. Only the first code during voice transmission
        // starts the clock; later ones leave it running.
        if (atc.mode == Mode::Vtx && voice.keyAtMs < 0) voice.keyAtMs = RealMsNow();
        if (atc.mode == Mode::Vtx && voice.playedAtKey < 0)
            voice.playedAtKey = static_cast<int64_t>(stats.voiceBytesPlayed);
    }
}

void SimModem::Impl::SendFlow(bool xoff) {
    const char b = xoff ? XOFF : XON;
    if (Emit(std::string_view(&b, 1))) TrEvent(SimDir::ToHost, xoff ? "XOFF" : "XON", false);
    voice.xoffSent = xoff;
    if (xoff) {
        ++stats.xoffSent;
        voice.xoffAtMs = RealMsNow();
    }
}

void SimModem::Impl::FlushOut() {
    // While the host holds us with XOFF the bytes stay in `out` for a later call.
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
    // A write may take only part; the rest stays at the front and Loop asks for POLLOUT.
    out.erase(0, done);
}

// ---------------------------------------------------------------------------
// The host link.

void SimModem::Impl::CheckHost(short revents) {
    if (!pty.IsOpen()) return;
    if (host == Host::Closed) {
        // Drained before asking, so that an open happening after the question raises a new
        // notification instead of being lost.
        pty.DrainNotify();
        if (pty.HostHasOpen()) HostOpened();
        return;
    }
    // Reading comes before the close is handled, so the last bytes the host wrote still count. A
    // hangup alone is not proof of a close, hence the second question.
    if (revents & (POLLIN | POLLHUP | POLLERR)) ReadHost();
    if ((revents & (POLLHUP | POLLERR)) && !pty.HostHasOpen()) HostClosed();
}

void SimModem::Impl::ReadHost() {
    // The master is in packet mode: a read brings a status byte, then the
    // host's bytes when the status is TIOCPKT_DATA (0).
    uint8_t buf[4097];
    // At most 16 reads of 4096 bytes, 64 KiB a call, so that a busy host cannot keep the loop from
    // its timed work. Poll reports the remainder next turn.
    for (int turns = 0; turns < 16; ++turns) {
        ssize_t n = read(pty.MasterFd(), buf, sizeof buf);
        if (n > 0) {
            if (buf[0] != TIOCPKT_DATA) {
                // The status is a set of bits, so it is masked rather than compared.
                if (buf[0] & TIOCPKT_FLUSHWRITE) HostFlushedOutput();
                continue; // the flow states (TIOCPKT_STOP, ...) need nothing
            }
            stats.bytesFromHost += static_cast<uint64_t>(n - 1);
            OnHostBytes(buf + 1, static_cast<size_t>(n - 1));
            // A read that did not fill the buffer has emptied the queue; another would only fail
            // with EAGAIN.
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
    // A half-typed line or a lone DLE from the previous host must not join the new one's bytes.
    atc.dleIn = false;
    atc.commandLine.clear();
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
    // Set before LeaveVoiceData and OnHook, so that Emit drops anything they send instead of
    // queuing it for the next host.
    host = Host::Closed;
    // Bytes still in the kernel's queue would otherwise greet the next host to open the device.
    pty.DropUnread();
    pty.DrainNotify();
    Note("host closed the device");
    // Closing the device drops DTR: the modem leaves voice data modes and goes
    // on hook, but keeps its settings.
    if (atc.mode != Mode::Command) {
        Note("voice data mode ended by the host's close");
        LeaveVoiceData();
    }
    atc.pendingIn.clear();
    atc.commandLine.clear();
    atc.dleIn = false;
    hostXoff = false;
    OnHook();
}

// ---------------------------------------------------------------------------
// Scenario runners.

// ---------------------------------------------------------------------------
// Control channels.

// ---------------------------------------------------------------------------
// The loop.

int64_t SimModem::Impl::NextDeadline() const {
    // The earliest time in modem microseconds; negative times mean none, and INT64_MAX that
    // nothing is due. From -1, 5,000,000 and 2,000,000 the result is 2,000,000.
    int64_t d = INT64_MAX;
    auto at = [&](int64_t t) {
        if (t >= 0 && t < d) d = t;
    };
    for (auto& r : scn.runners)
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
        // A runner's step can change the call or the voice state; the second pass acts on that
        // before the loop sleeps.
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
                short ev = voice.staged.size() < SimVoiceState::STAGED_MAX ? POLLIN : 0;
                // Asked for only when there is something FlushOut may write; otherwise a writable
                // master would end every poll at once.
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
        if (scn.listenFd >= 0) {
            listenAt = static_cast<int>(fds.size());
            fds.push_back({scn.listenFd, POLLIN, 0});
        }
        size_t clientsAt = fds.size();
        // poll skips a negative descriptor, but the entry stays, so that clientsAt + i keeps
        // matching clients[i].
        for (auto& c : scn.clients)
            fds.push_back({c.eof ? -1 : c.fd, POLLIN, 0});

        int timeoutMs = -1;
        int64_t deadline = NextDeadline();
        if (deadline != INT64_MAX) {
            // Back from modem to real time, rounded up so the loop does not wake early and spin:
            // 25,000 us ahead at speed 10 is 2,500 real us, so 3 ms.
            double realUs = static_cast<double>(deadline - ModemUs()) / opt.speed;
            timeoutMs = realUs <= 0 ? 0 : static_cast<int>(std::ceil(realUs / 1000.0));
        }
        // Without a notification descriptor an open can only be found by looking, so sleep is cut
        // to 20 ms.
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
            // Resets the eventfd's counter; left unread, it would make every later poll return
            // immediately.
            ssize_t r = read(wakeFd, &v, sizeof v);
            (void)r;
        }
        if (masterAt >= 0 && fds[masterAt].revents) {
            // Written first, because CheckHost may find the host gone and discard `out`.
            if (fds[masterAt].revents & POLLOUT) FlushOut();
            CheckHost(fds[masterAt].revents);
        }
        if (notifyAt >= 0 && fds[notifyAt].revents) CheckHost(0);
        if (pollHostSoon) CheckHost(0);
        // Only the clients that were polled; one accepted now waits a turn.
        const size_t polled = scn.clients.size();
        if (listenAt >= 0 && fds[listenAt].revents) AcceptClient();
        for (size_t i = 0; i < polled; ++i)
            if (fds[clientsAt + i].revents) ReadClient(scn.clients[i]);
        for (size_t i = 0; i < scn.clients.size();) {
            if (scn.clients[i].eof) {
                // Invalidated before the close, since the number may be reused and a late reply
                // would reach the wrong place. Standard output (1) stays usable after its input
                // has ended.
                if (*scn.clients[i].replyFd != 1) *scn.clients[i].replyFd = -1;
                if (scn.clients[i].fd > 0) close(scn.clients[i].fd);
                scn.clients[i].runner->gone = true;
                // The next client moves into slot i, so i is not advanced.
                scn.clients.erase(scn.clients.begin() + static_cast<long>(i));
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
    // A single attempt: what the host does not take now is not waited for.
    FlushOut();
    Note("simulator ends");
    PublishShared();
    for (auto& t : transcripts)
        t->Close();
    ClosePlayOutWav();
    // Lines nobody will run still get their answer.
    for (auto& r : scn.runners) {
        for (auto& l : r->lines)
            if (l.done) l.done("error the modem has stopped");
        r->lines.clear();
    }
    std::vector<RunnerLine> late;
    {
        // Clearing `running` and taking the inbox under one lock leaves no gap for a Do to slip
        // into. The callbacks run after the lock is released, so they cannot block on it.
        std::lock_guard<std::mutex> g(shared);
        running = false;
        late.swap(inbox);
    }
    for (auto& l : late)
        if (l.done) l.done("error the modem has stopped");
}
