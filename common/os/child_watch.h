// The exit of one child process, watched on its own and never through a global
// waitpid(-1): a descriptor that becomes readable once the child has exited (a
// pidfd on Linux; elsewhere the read end of a pipe that a waiter thread of this one
// child closes when it exits), and the calls that reap and signal that child.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace cv::os {

class ChildWatch {
 public:
  ChildWatch() = default;
  // Starts watching the child `pid` (ours, not yet reaped). fd() stays -1 only when
  // no descriptor or thread could be had; the waits then fall back to the pid.
  explicit ChildWatch(pid_t pid);
  ChildWatch(ChildWatch&&) noexcept;
  ChildWatch& operator=(ChildWatch&&) noexcept;
  ~ChildWatch();

  pid_t pid() const { return pid_; }
  // Readable (or hung up) once the child has exited; the child is not reaped by it.
  int fd() const { return fd_; }

  // Reaps the child: blocks until it exits, or with `block` false only looks. Returns
  // false with errno on failure; otherwise *done says whether it was reaped, and then
  // *status holds the exit code, or 128 plus the signal that ended it.
  bool reap(bool block, int* status, bool* done) const;
  // Whether the child exits within `limit` (0: only looks), without reaping it.
  bool exits_within(std::chrono::milliseconds limit) const;
  // Sends a signal to the child (through the pidfd where there is one, so a reused
  // pid is never hit).
  void signal(int sig) const;

  // Hands over a child nobody will await: it is reaped when it exits, by a
  // process-wide reaper (epoll over pidfds on Linux) or a waiter thread of its own.
  static void reap_later(ChildWatch watch);

 private:
  void close();
  pid_t pid_ = -1;
  int fd_ = -1;
  bool pidfd_ = false;
};

}  // namespace cv::os
