// Moving bytes from one socket to another inside the kernel, through a pipe, so that a
// relayed stream never passes through user space (splice(2) on Linux). Hosts without
// it (macOS, and the portable branch on Linux) report it unavailable, and callers
// keep a copy loop through a buffer of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace cv::os {

// Whether this build can splice between sockets.
bool socket_splice_available();

// A pipe between two sockets: bytes are filled in from one and drained into the other
// without being copied to user space. Both ends are close-on-exec and non-blocking;
// the sockets handed to fill and drain must be non-blocking too (as the os layer
// opens and accepts them), so no call ever waits.
class SplicePipe {
 public:
  // A new pipe; an empty one (false) with errno when none can be opened, or when
  // the build cannot splice (ENOSYS).
  static SplicePipe open();

  SplicePipe() = default;
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  explicit operator bool() const { return read_end_ >= 0; }
  // The bytes the pipe holds at most.
  size_t capacity() const { return capacity_; }

  // Moves up to `max` bytes waiting on the socket `from` into the pipe: the bytes
  // moved, 0 at the socket's end of stream, -1 with errno otherwise (EAGAIN: nothing
  // waiting now).
  ssize_t fill(int from, size_t max);
  // Moves up to `max` of the pipe's bytes into the socket `to`: the bytes moved, -1
  // with errno otherwise (EAGAIN: the socket cannot take more now).
  ssize_t drain(int to, size_t max);

 private:
  void close_ends();
  int read_end_ = -1;
  int write_end_ = -1;
  size_t capacity_ = 0;
};

}  // namespace cv::os
