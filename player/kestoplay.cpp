// kestoplay: sends one playback's sound to the modem for kesto, then ends.
//
// kesto starts it for each playback with the descriptors and arguments of
// voice/player.h and the port already in voice transmit mode; kestoplay
// writes the sound (TransferSound), writes its Report and ends. kesto sends
// the end mark. The program is small on purpose: a playback's cost is its
// wake-ups, and a wake-up costs more the more pages the process has mapped.
// One thread; all its state is in main's frame.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "modem/comsys.h"
#include "platform/fdio.h"
#include "platform/prio.h"
#include "voice/player.h"
#include "voice/transfer.h"

namespace {

// The port's non-blocking description and the stop pipe. Every call on the
// port goes through the serial layer's table (comSys).
class PortAndStopPipe final : public TransferPort {
  public:
    int writeError = 0;

    long WriteNow(std::span<const uint8_t> bytes) override {
        for (;;) {
            const ssize_t w = comSys.write(player::PORT_FD, bytes.data(), bytes.size());
            if (w >= 0) return static_cast<long>(w);
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return 0;
            writeError = errno;
            return -1;
        }
    }
    bool RoomNow() override {
        pollfd p{player::PORT_FD, POLLOUT, 0};
        // A port that has failed shows "room": the write reports it.
        return comSys.poll(&p, 1, 0) != 0;
    }
    bool InputWaiting() override {
        int unread = 0;
        return comSys.ioctl(player::PORT_FD, FIONREAD, &unread) == 0 && unread > 0;
    }
    Wake Await(bool forRoom, uint32_t ms) override {
        if (stopped_) return Wake::Stop;
        pollfd p[2] = {{player::STOP_FD, POLLIN, 0}, {player::PORT_FD, POLLOUT, 0}};
        const int n =
            comSys.poll(p, forRoom ? 2 : 1, static_cast<int>(std::min<uint32_t>(ms, 1u << 30)));
        if (n < 0) return forRoom && errno != EINTR ? Wake::Room : Wake::Timeout;
        if (p[0].revents != 0) {
            stopped_ = true; // a byte, or kesto has gone
            return Wake::Stop;
        }
        return forRoom && p[1].revents != 0 ? Wake::Room : Wake::Timeout;
    }
    bool StopUnseen() override { return false; } // every wait sees the stop pipe

  private:
    bool stopped_ = false;
};

// Parses a decimal argument into *out; false when it is not one.
bool ParseArg(const char* s, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v > UINT32_MAX || s[0] == '-') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    TransferPlan plan;
    if (argc != player::ARG_COUNT || !ParseArg(argv[1], &plan.rate) ||
        !ParseArg(argv[2], &plan.answerMs) || !ParseArg(argv[3], &plan.timeScale) ||
        plan.timeScale == 0)
        return player::EXIT_USAGE;
    for (int fd = player::PORT_FD; fd < player::PORT_FD + player::FD_COUNT; ++fd)
        if (fcntl(fd, F_GETFD) < 0) return player::EXIT_USAGE;
    // A port that blocks would hold the transfer where no stop can reach it.
    const int flags = fcntl(player::PORT_FD, F_GETFL);
    if ((flags & O_NONBLOCK) == 0) return player::EXIT_USAGE;
    // As kesto's own thread that would otherwise send the sound.
    PriorityTimeCritical();

    PortAndStopPipe port;
    const TransferResult r = TransferSound(player::SOUND_FD, plan, port);
    player::Report report{};
    report.end = r.end;
    report.halfPair = r.halfPair ? 1 : 0;
    report.readError = r.readError;
    report.writeError = port.writeError;
    return WriteFully(player::REPORT_FD, &report, sizeof report) ? 0 : 1;
}
