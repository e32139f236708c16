// The request listener; see listener.h.
//
// The queue is an abstract SOCK_SEQPACKET socket: a writer connects, sends
// one packet per request whose first 4 bytes are the request code in host
// byte order (further bytes are ignored) and closes. Only requests from
// kesto's own user and from root are obeyed; the sender's user comes from
// SO_PEERCRED. All state is local to the listener thread, except the queue's
// descriptor and the stop flag of the test hook, which are atomics.
#include "core/listener.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/diag.h"
#include "modem/event.h"
#include "platform/named.h"

namespace {

// A writer that connects and then sends nothing must not hold up the queue.
constexpr int CLIENT_IDLE_SECONDS = 5;
// Requests waiting to be accepted.
constexpr int QUEUE_BACKLOG = 16;

// The queue while a listener serves it, else -1; and whether a test asked the
// listener to stop (set by RequestListenerStopForTests()).
std::atomic<int> g_queue{-1};
std::atomic<bool> g_stopForTests{false};

// Serves the requests of one connected writer until it closes.
void ServeClient(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != getuid() && cred.uid != 0)) {
        std::string uid = std::to_string(cred.uid);
        std::string pid = std::to_string(cred.pid);
        LogMessage(13, {uid.c_str(), pid.c_str()});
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
        if (code == REQUEST_RELEASECOM)
            PostEvent(EV_RELEASECOM, nullptr, 0);
        else
            LogMessageCode(12, static_cast<uint16_t>(code));
    }
}

} // namespace

void RequestListenerThread() {
    if (DebugMode) DebugPrint("Thread for external events started\n");
    int queue = NamedBind(NAME_KESTO_QUEUE, SOCK_SEQPACKET);
    if (queue < 0 || listen(queue, QUEUE_BACKLOG) != 0) {
        LogMessageCode(10, static_cast<uint16_t>(errno));
        if (queue >= 0) close(queue);
        return;
    }
    g_stopForTests = false;
    g_queue = queue;
    for (;;) {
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
        ServeClient(client);
        close(client);
    }
}

void RequestListenerStopForTests() {
    if (g_queue.load() < 0) return;
    g_stopForTests = true;
    // A connection wakes the listener, which then sees the flag.
    int wake = NamedConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET);
    if (wake >= 0) close(wake);
}
