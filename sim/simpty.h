// The simulated modem's end of a pseudo-terminal: the master side, the path of
// the slave device that a host opens as its serial port, an optional symlink to
// that path, and the means to tell whether a host has the slave open.
//
// How the host is seen: the kernel reports POLLHUP on the master while no
// descriptor of the slave is open. A master whose slave was never opened does
// not report it, so Create() opens and closes the slave once to start in the
// "host closed" state. Bytes the modem wrote that a host never read stay in
// the slave's input queue across a close and reopen; DropUnread() flushes them
// from the slave side, as a real line would have lost them. An inotify watch on
// the slave device wakes the owner when a host opens it, so that no polling is
// needed while the host is away.
//
// A SimPty belongs to the simulator's loop thread.
#pragma once

#include <cstddef>
#include <string>

class SimPty {
  public:
    SimPty() = default;
    ~SimPty() { Destroy(false); }
    SimPty(const SimPty&) = delete;
    SimPty& operator=(const SimPty&) = delete;

    // Creates the pseudo-terminal (non-blocking master, slave in raw mode,
    // no host yet) and, when `link` is not empty, makes `link` a symlink to
    // the slave, replacing an old link atomically. Returns 0 or an errno
    // value; `why` receives the failing step.
    int Create(const std::string& link, std::string* why);

    // Closes the master, so that a host with the slave open sees a hang-up
    // (POLLHUP, reads of 0 and EIO); removes the symlink when `removeLink`
    // and it still points at this slave. Safe to call twice.
    void Destroy(bool removeLink);

    bool IsOpen() const { return master_ >= 0; }
    int MasterFd() const { return master_; }
    // inotify descriptor that becomes readable when the slave is opened or
    // closed; -1 when inotify is not available. DrainNotify() empties it.
    int NotifyFd() const { return notify_; }
    void DrainNotify();
    const std::string& SlavePath() const { return slave_; }
    const std::string& LinkPath() const { return link_; }

    // Returns true while some host has the slave open (no POLLHUP on the
    // master). Never blocks.
    bool HostHasOpen() const;

    // Throws away what the modem wrote that no host read: opens the slave
    // briefly, flushes both of its queues and closes it again.
    void DropUnread();

    // How many bytes a pseudo-terminal of this kernel holds for a host that
    // does not read (the slave's flip buffers and its line discipline's read
    // buffer): measured once on a scratch pair by writing until the master
    // refuses. 0 when no pseudo-terminal can be made.
    static size_t Capacity();

  private:
    int master_ = -1;
    int notify_ = -1;
    std::string slave_;
    std::string link_;
};
