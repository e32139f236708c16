// kestocmd: asks a running kesto to release the serial port and waits until
// the port is free.
//
// It links nothing of kesto and speaks only two names with it: the request
// queue "\QUEUES\KESTO" (an abstract SOCK_SEQPACKET socket; one packet whose
// first 4 bytes are the request code, 0 = release) and the port mutex
// "\SEM32\KESTO\COM" (an abstract SOCK_STREAM name that kesto keeps bound
// while it has the port open). Single-threaded, no state beyond main().
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#ifndef KESTOCMD_TIMEOUT_MS
#define KESTOCMD_TIMEOUT_MS 120000 // how long kesto may take to let go of the port
#endif

namespace {

constexpr const char* VERSION = "v0.1a (17 May 1993)";
constexpr char QUEUE_NAME[] = "\\QUEUES\\KESTO";
constexpr char MUTEX_NAME[] = "\\SEM32\\KESTO\\COM";
constexpr uint32_t REQUEST_RELEASE = 0;
constexpr int MUTEX_POLL_MS = 50; // a waiter for the mutex retries this often

socklen_t Address(const char* name, size_t len, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path + 1, name, len); // sun_path[0] = NUL: abstract name
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

int Release() {
    std::printf("Sending message to KESTO to release COM port\n");
    std::fflush(stdout);

    int queue = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t len = Address(QUEUE_NAME, sizeof QUEUE_NAME - 1, &addr);
    if (queue < 0 || connect(queue, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (queue >= 0) close(queue);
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
    len = Address(MUTEX_NAME, sizeof MUTEX_NAME - 1, &addr);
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
