// Writing a whole buffer to a descriptor. No state; any thread.
#pragma once

#include <cstddef>

// Writes all `n` bytes of `p` to `fd`, going on after short writes and
// EINTR. Returns true when all were written, false at the first failure
// (errno tells) or a write of nothing.
bool WriteFully(int fd, const void* p, size_t n);
