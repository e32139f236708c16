// The programs a test runs; see procs.h.
#include "tests/support/procs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/named.h"
#include "tests/support/orphans.h"

namespace {

// Whole milliseconds, rounded down: 9.9 ms counts as 9, so a limit of 10 is not reached early.
int ElapsedMs(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Folds a wait status into one number: exit code 3 gives 3, an end by SIGKILL (9) gives 137. Ended
// programs are never negative here, which lets the callers use -1 for "no end seen".
int Decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for `pid` up to `ms`; the exit code, or -1 while it runs.
int WaitPid(pid_t pid, int ms, int* status) {
    auto start = Clock::now();
    for (;;) {
        // Asks without blocking, and before the time is checked, so that even with `ms` 0 a child
        // that has already ended is reaped and its code returned.
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return Decode(*status);
        if (r < 0 && errno != EINTR) return -1;
        if (ElapsedMs(start) >= ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// In a forked child: changes to user `uid` (and its group) or ends.
void BecomeUser(int uid) {
    if (uid < 0) return;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. A step that fails ends the child, so the program is not run with the wrong rights.
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
        setuid(static_cast<uid_t>(uid)) != 0)
        _exit(126);
}

// The pointers lead into `bin` and `args`, which must stay alive and unchanged until the exec. The
// callers build the list before fork, so the child need not allocate memory.
std::vector<char*> Argv(const std::string& bin, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

// ---------------------------------------------------------------- files

void PrepareKestoDir(const std::string& dir, const std::string& com, const std::string& extra) {
    // `extra` follows the fixed keys, so its lines belong to [KESTO] until one of them opens
    // another section.
    WriteFile(dir + "/KESTO.MSG", ReadFile(KESTO_TEST_MSG));
    WriteFile(dir + "/KESTO.INI", "[KESTO]\nCom=" + com + "\nBaud=38400\nRings=1\n" + extra);
}

// ---------------------------------------------------------------- programs

ToolRun RunTool(const std::string& bin, const std::vector<std::string>& args,
                const std::string& dir, int limitMs, int uid) {
    ToolRun run;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes as
    // descriptor 1 does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    auto start = Clock::now();
    std::vector<char*> argv = Argv(bin, args);
    const pid_t self = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // The directory is entered with the starter's rights, before the change of user. The exit
        // codes tell the steps apart: 125 for the directory, 126 for the user or a parent already
        // gone, 127 for the exec.
        if (chdir(dir.c_str()) != 0) _exit(125);
        BecomeUser(uid);
        DieWithParent(self);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held this write end, read would not report the end of the output.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return run;
    }
    char buf[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // Worked out anew in each round, so a program that keeps writing cannot stretch the limit:
        // at 29990 ms of 30000, poll waits at most 10 ms more.
        int left = limitMs - ElapsedMs(start);
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupting signal leads back to the limit check, which alone decides
        // on the kill.
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        // Zero means that the last holder of the write end has closed it, usually by ending.
        if (n <= 0) break;
        run.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // Reaps the program in the killed case too, where Decode then gives 137; an interrupted wait
    // is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.took = Clock::now() - start;
    run.status = Decode(status);
    return run;
}

bool Child::Start(const std::string& bin, const std::vector<std::string>& args,
                  const std::string& dir, const std::string& name, int uid) {
    // The child opens these before chdir and before the change of user: a relative `dir` is taken
    // from the test's working directory, and the files are made with the starter's rights.
    std::string outPath = dir + "/" + name + ".out", errPath = dir + "/" + name + ".err";
    std::vector<char*> argv = Argv(bin, args);
    const pid_t self = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (chdir(dir.c_str()) != 0) _exit(125);
        BecomeUser(uid);
        DieWithParent(self);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    // True says only that the fork worked. A program that could not be executed shows up later as
    // exit code 127 from Wait or Stop.
    return pid_ > 0;
}

bool Child::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // The end can be collected only once, so the code is kept for later calls of Wait and
        // Stop. Clearing pid_ keeps them from signalling a process that has since been given the
        // same number.
        status_ = Decode(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int Child::Wait(int ms) {
    // Already reaped, here or by Running: the stored code, or -1 when no program was ever started.
    if (pid_ <= 0) return status_;
    int status = 0;
    int code = WaitPid(pid_, ms, &status);
    if (code >= 0) {
        status_ = code;
        pid_ = -1;
    }
    return code;
}

int Child::Stop(int sig, int ms) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    int code = Wait(ms);
    if (code < 0) {
        // The forced end is reaped and stored as 137, but this call returns -1 so that the test
        // learns that `sig` was not enough. A later Stop or Wait returns the stored 137.
        kill(pid_, SIGKILL);
        Wait(10000);
        return -1;
    }
    return code;
}

Child::~Child() {
    if (pid_ > 0) Stop(SIGKILL, 10000);
}

// ---------------------------------------------------------------- viewer

Viewer::Viewer() {
    // Without the name no reader thread starts, and the destructor has nothing to join.
    if (PrivateBind(NAME_TRCMON_QUEUE, SOCK_DGRAM, &fd_) != NamedOutcome::Done) return;
    // recvmsg gives up after 100 ms, so the reader looks at stop_ regularly and the destructor
    // does not wait for another text.
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The sender of each text comes with it, so that the texts of a kesto
    // that a test no longer watches can be told apart.
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    reader_ = std::thread([this] {
        char buf[512];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        for (;;) {
            {
                std::lock_guard lock(lock_);
                if (stop_) return;
            }
            // Set up again for each text, because recvmsg overwrites the lengths in the header,
            // among them the room for control data.
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, 0);
            if (n <= 0) continue;
            pid_t sender = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred;
                    // Copied out rather than read through a cast pointer, as the control data need
                    // not be aligned for a ucred.
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    sender = cred.pid;
                }
            }
            std::lock_guard lock(lock_);
            // The filter works on arrival: lines collected before OnlyFrom was called stay in the
            // list and keep their indexes.
            if (from_ != 0 && sender != from_) continue;
            // A text ends at its first NUL or, without one, at the received length. The time
            // stored is that of receipt, not of sending.
            lines_.emplace_back(std::string(buf, strnlen(buf, static_cast<size_t>(n))),
                                Clock::now());
            cond_.notify_all();
        }
    });
}

Viewer::~Viewer() {
    // The inner block gives up the lock before join; otherwise the reader would wait for it and
    // never see stop_. The socket is closed only after the join, so the reader cannot use a closed
    // descriptor.
    if (reader_.joinable()) {
        {
            std::lock_guard lock(lock_);
            stop_ = true;
        }
        reader_.join();
    }
    if (fd_ >= 0) close(fd_);
}

int Viewer::WaitFor(const std::string& text, bool whole, size_t from, int ms) {
    std::unique_lock lock(lock_);
    int found = -1;
    // The condition is tested before the first sleep, so a line that is already there counts. Each
    // wake-up searches again from `from`, and the index is that of the whole list: with lines A,
    // B, A, looking for A from 1 gives 2.
    cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (size_t i = from; i < lines_.size(); ++i) {
            if (whole ? lines_[i].first == text : lines_[i].first.find(text) != std::string::npos) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

int Viewer::Wait(const std::string& text, size_t from, int ms) {
    return WaitFor(text, true, from, ms);
}
int Viewer::WaitContaining(const std::string& part, size_t from, int ms) {
    return WaitFor(part, false, from, ms);
}

// Passing 0 lifts the filter again.
void Viewer::OnlyFrom(pid_t pid) {
    std::lock_guard lock(lock_);
    from_ = pid;
}

// The count so far is the index of the next line. Taken before an action and passed as `from`, it
// keeps older equal lines from matching.
size_t Viewer::Mark() {
    std::lock_guard lock(lock_);
    return lines_.size();
}

Clock::time_point Viewer::When(int index) {
    std::lock_guard lock(lock_);
    // A failed wait's -1 becomes a huge index here, and at() throws instead of reading outside the
    // list.
    return lines_.at(static_cast<size_t>(index)).second;
}

// The texts are joined as they came, with no separator added between them.
std::string Viewer::All() {
    std::lock_guard lock(lock_);
    std::string all;
    for (const auto& l : lines_)
        all += l.first;
    return all;
}

// ---------------------------------------------------------------- modemsim

bool SimProcess::Start(const std::string& dir, const std::string& id, const std::string& link) {
    link_ = dir + "/" + link;
    controlPath_ = dir + "/" + link + ".ctl";
    std::string name = "modemsim-" + link;
    if (!child_.Start(MODEMSIM_BIN, {"--link", link_, "--control", controlPath_, "--id", id}, dir,
                      name))
        return false;
    // The first line of its output is the slave device; the control socket
    // exists by then.
    auto start = Clock::now();
    while (ElapsedMs(start) < 10000) {
        std::string out = ReadFile(dir + "/" + name + ".out");
        // Only a finished line counts, since the file may be read while the simulator is halfway
        // through writing it.
        size_t nl = out.find('\n');
        if (nl != std::string::npos) {
            slave_ = out.substr(0, nl);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (slave_.empty()) return false;
    control_ = std::make_unique<SimControl>(controlPath_);
    return control_->Connected();
}

std::string SimProcess::Do(const std::string& line, int ms) {
    // Before a Start that got as far as the control socket there is no client, and the caller gets
    // an error reply instead.
    return control_ ? control_->Do(line, ms) : "error send";
}

SimProcess::~SimProcess() {
    // The client goes first, while the simulator still runs; then the simulator gets 5 s to end by
    // itself before Stop kills it.
    control_.reset();
    child_.Stop(SIGTERM, 5000);
}

// ---------------------------------------------------------------- cu

bool DialOut::Start(const std::string& device) {
    // cu runs as the uucp user when started by root: it must be able to open
    // the pseudo-terminal, which belongs to whoever made it.
    chmod(device.c_str(), 0666);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const pid_t self = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        DieWithParent(self);
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Errors share the pipe with normal output, so Expect can wait for either.
        dup2(out[1], 2);
        execlp("cu", "cu", "-l", device.c_str(), "-s", "38400", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent drops the child's ends, so that reading reports the end of the output once cu has
    // closed its side.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    outFd_ = out[0];
    return pid_ > 0;
}

void DialOut::Type(const std::string& text) {
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    }
}

bool DialOut::Expect(const std::string& text, int ms) {
    auto start = Clock::now();
    // Searches everything read since the start, not just what is new, so an earlier match returns
    // at once. Appending before the search also finds a text that arrived split over two reads.
    while (out_.find(text) == std::string::npos) {
        int left = ms - ElapsedMs(start);
        if (left <= 0) return false;
        pollfd p{outFd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[1024];
        ssize_t n = read(outFd_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int DialOut::Quit(int ms) {
    if (pid_ <= 0) return -1;
    Type("\r~.\r"); // cu's escape at the start of a line ends it
    close(in_);
    in_ = -1;
    int status = 0;
    int code = WaitPid(pid_, ms, &status);
    // A cu that had to be killed is reaped here, while `code` stays -1 for the caller.
    if (code < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    Expect("\x01never", 0); // take what it wrote at the end
    return code;
}

DialOut::~DialOut() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (in_ >= 0) close(in_);
    if (outFd_ >= 0) close(outFd_);
}

// ---------------------------------------------------------------- requests

int SendRequest(uint32_t code, int uid) {
    if (uid < 0) {
        int fd = -1;
        if (PrivateConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &fd) != NamedOutcome::Done)
            return errno;
        // MSG_NOSIGNAL turns a hung-up listener into EPIPE instead of a signal that would end the
        // test. The error is taken before close can change errno.
        int err = send(fd, &code, sizeof code, MSG_NOSIGNAL) == sizeof code ? 0 : errno;
        close(fd);
        return err;
    }
    // The change of user cannot be undone, so it happens in a child that does nothing but send;
    // its exit code carries the result back, 1 for a failed connect and 2 for a failed send.
    const pid_t self = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        BecomeUser(uid);
        DieWithParent(self);
        int fd = -1;
        if (PrivateConnect(NAME_KESTO_QUEUE, SOCK_SEQPACKET, &fd) != NamedOutcome::Done) _exit(1);
        _exit(send(fd, &code, sizeof code, MSG_NOSIGNAL) == sizeof code ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A refusing listener may hang up before the packet goes out (2).
    int rc = Decode(status);
    // Any other code counts as failure: 1, but also 126 when the user could not be changed.
    return rc == 0 || rc == 2 ? 0 : EIO;
}

bool WaitNamesFree(int ms) {
    auto start = Clock::now();
    for (;;) {
        // Binding is the test itself: it succeeds only while nobody owns the name, which is given
        // back at once. One try is made even with `ms` 0.
        int m = NamedBind(NAME_COM_MUTEX, SOCK_STREAM);
        if (m >= 0) {
            close(m);
            return true;
        }
        if (ElapsedMs(start) >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
