// kestocmd: asks a running kesto to release the serial port and waits until
// the port is free.
//
// It links nothing of kesto but the platform's names (platform/named.h) and
// speaks only two names with it: the request queue "QUEUES.KESTO" in the
// user's private directory (a SOCK_SEQPACKET socket; one packet whose first 4
// bytes are the request code, 0 = release) and the port mutex
// "\SEM32\KESTO\COM" (a machine-wide abstract SOCK_STREAM name that kesto
// keeps bound while it has the port open). Single-threaded, no state beyond
// main().
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/named.h"

#ifndef KESTOCMD_TIMEOUT_MS
#define KESTOCMD_TIMEOUT_MS 120000 // how long kesto may take to let go of the port
#endif

namespace {

constexpr const char* VERSION = "v0.1a (17 May 1993)";
constexpr uint32_t REQUEST_RELEASE = 0;
constexpr int MUTEX_POLL_MS = 50; // a waiter for the mutex retries this often

int Release() {
    std::printf("Sending message to KESTO to release COM port\n");
    std::fflush(stdout);

    int queue = -1;
    NamedOutcome reached = PrivateConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &queue);
    if (reached != NamedOutcome::Done) {
        // kesto refuses such a directory as well: no kesto serves requests there.
        if (reached == NamedOutcome::DirRefused)
            std::fprintf(stderr,
                         "kestocmd: %s is refused: not a directory of this user closed to others\n",
                         PrivateDirPath().c_str());
        std::printf("KESTO not running\n");
        return 2;
    }
    uint32_t code = REQUEST_RELEASE;
    ssize_t sent = send(queue, &code, sizeof code, MSG_NOSIGNAL);
    close(queue);
    if (sent != static_cast<ssize_t>(sizeof code)) return 2;

    // "Opening" the mutex: a socket that can take the name.
    int mutex = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mutex < 0) {
        std::printf("Error %u opening semaphore\n", static_cast<unsigned>(errno));
        return 3;
    }
    sockaddr_un addr;
    socklen_t len = NamedAddress(NAME_COM_MUTEX, &addr);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(KESTOCMD_TIMEOUT_MS);
    for (;;) {
        if (bind(mutex, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
        if (errno != EADDRINUSE) {
            unsigned err = static_cast<unsigned>(errno);
            close(mutex);
            std::printf("Error %u waiting for semaphore\n", err);
            return 3;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close(mutex);
            std::printf("Timeout waiting for KESTO to release COM port\n");
            return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(MUTEX_POLL_MS));
    }
    close(mutex); // obtained and let go at once: the port is free
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::printf("KESTOCMD %s\n\n", VERSION);
    if (argc < 2) {
        std::printf("Usage: KESTOCMD cmd\n");
        std::printf("\tcmd r\trelease COM port for 30 s\n");
        return 1;
    }
    char command = argv[1][0];
    if (command >= 'A' && command <= 'Z') command = static_cast<char>(command - 'A' + 'a');
    if (command == 'r') {
        int rc = Release();
        std::fflush(stdout);
        return rc;
    }
    std::printf("Unkown command '%c'\n", command);
    return 1;
}
