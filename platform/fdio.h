// Writing a whole buffer to a descriptor; opening a regular file for
// reading; the running program's directory; a descriptor closed at the end of its owner's scope. No
// state; any thread (a UniqueFd belongs to the thread that holds it).
#pragma once

#include <cstddef>
#include <string>

// Writes all `n` bytes of `p` to `fd`, going on after short writes and
// EINTR. Returns true when all were written, false at the first failure
// (errno tells) or a write of nothing.
bool WriteFully(int fd, const void* p, size_t n);

// Opens `path` for reading without waiting (a FIFO without a writer would
// block the open for ever) and keeps it only when it is a regular file.
// Returns the descriptor (close-on-exec), or -1 with errno set: EISDIR for a
// directory, EINVAL for a FIFO, a device or a socket.
int OpenRegularFile(const char* path);

// The directory of the running program (from /proc/self/exe), without a
// trailing '/'; empty when it cannot be read.
std::string ProgramDir();

// Owns a descriptor and closes it when it goes (or at Reset()); -1 is none.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor now; the object then owns none.
    void Reset();

  private:
    int fd_;
};
