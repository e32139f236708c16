// The request listener; see listener.h.
//
// The queue is a SOCK_SEQPACKET socket "QUEUES.KESTO" in the private
// directory (platform/named.h): a writer connects, sends one packet per
// request whose first 4 bytes are the request code in host byte order
// (further bytes are ignored) and closes. Only requests from kesto's own user
// and from root are obeyed; the sender's user comes from SO_PEERCRED. Refused
// writers are reported at most once a minute, with their count. All state is
// local to the listener thread, except the queue's descriptor and the stop
// flag of the test hook, which are atomics.
#include "engine/listener.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/diag.h"
#include "modem/event.h"
#include "platform/named.h"
#include "platform/ptime.h"

namespace {

// A writer that connects and then sends nothing must not hold up the queue.
constexpr int CLIENT_IDLE_SECONDS = 5;
// Requests waiting to be accepted.
constexpr int QUEUE_BACKLOG = 16;

// The queue while a listener serves it, else -1; and whether a test asked the
// listener to stop (set by RequestListenerStopForTests()).
std::atomic<int> g_queue{-1};
std::atomic<bool> g_stopForTests{false};

// Refused writers are reported at most this often (a design wait), so that
// another user's flood of requests cannot fill kesto.log.
constexpr uint32_t REFUSAL_REPORT_MS = 60000;

using Clock = std::chrono::steady_clock;

// The refused writers not yet reported, and when the last report went out.
struct Refusals {
    uint32_t count = 0;
    ucred last{}; // the latest refused writer
    std::optional<Clock::time_point> reported;

    Clock::duration Interval() const {
        return std::chrono::milliseconds(DesignMs(REFUSAL_REPORT_MS));
    }
    // Reports the count (message 13) when there is one and the last report is
    // a minute old.
    void ReportIfDue() {
        if (count == 0 || (reported && Clock::now() - *reported < Interval())) return;
        std::string n = std::to_string(count);
        std::string uid = std::to_string(last.uid);
        std::string pid = std::to_string(last.pid);
        LogMessage(13, {n.c_str(), uid.c_str(), pid.c_str()});
        count = 0;
        reported = Clock::now();
    }
    // How long the listener may wait for the next writer before a held-back
    // count is due: -1 for no limit.
    int WaitMs() const {
        if (count == 0 || !reported) return -1;
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*reported + Interval() - Clock::now());
        return left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
};

// Serves the requests of one connected writer until it closes.
void ServeClient(int fd, Refusals* refusals) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != getuid() && cred.uid != 0)) {
        ++refusals->count;
        refusals->last = cred;
        refusals->ReportIfDue();
        return;
    }
    timeval tv{CLIENT_IDLE_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
        unsigned char packet[64];
        ssize_t n = recv(fd, packet, sizeof packet, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // closed, idle too long, or broken: done with this writer
        if (n < 4) {
            if (DebugMode) DebugPrint("Short request of %d bytes ignored\n", static_cast<int>(n));
            continue;
        }
        uint32_t code;
        std::memcpy(&code, packet, sizeof code);
        // Never waits: a request that finds the queue full is refused
        // (message 16) and the listener goes on serving.
        if (code == REQUEST_RELEASECOM)
            PostEvent(EV_RELEASECOM, nullptr, 0, PostMode::Refuse);
        else
            LogMessageCode(12, static_cast<uint16_t>(code));
    }
}

} // namespace

void RequestListenerThread() {
    if (DebugMode) DebugPrint("Thread for external events started\n");
    int queue = -1;
    NamedOutcome bound = PrivateBind(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &queue);
    if (bound == NamedOutcome::DirRefused) {
        std::string dir = PrivateDirPath();
        LogMessage(14, {dir.c_str()});
        return;
    }
    if (bound != NamedOutcome::Done || listen(queue, QUEUE_BACKLOG) != 0) {
        LogMessageCode(10, static_cast<uint16_t>(errno));
        if (queue >= 0) close(queue);
        return;
    }
    g_stopForTests = false;
    g_queue = queue;
    Refusals refusals;
    for (;;) {
        pollfd waiting{queue, POLLIN, 0};
        int ready = poll(&waiting, 1, refusals.WaitMs());
        if (ready == 0) refusals.ReportIfDue();
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        int client = accept4(queue, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            LogMessageCode(11, static_cast<uint16_t>(errno));
            g_queue = -1;
            close(queue);
            return;
        }
        if (g_stopForTests) { // woken by RequestListenerStopForTests()
            close(client);
            g_queue = -1;
            close(queue);
            return;
        }
        ServeClient(client, &refusals);
        close(client);
    }
}

void RequestListenerStopForTests() {
    if (g_queue.load() < 0) return;
    g_stopForTests = true;
    // A connection wakes the listener, which then sees the flag.
    int wake = -1;
    if (PrivateConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &wake) == NamedOutcome::Done) close(wake);
}
