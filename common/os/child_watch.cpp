#include "common/os/child_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/os/branch.h"
#include "common/os/descriptors.h"

#if CV_OS_LINUX
#include <sys/epoll.h>
#include <sys/syscall.h>
#endif

namespace cv::os {
namespace {

#if CV_OS_LINUX && !defined(P_PIDFD)
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// Exit status as the shell reports it: the code, or 128 plus the signal.
int status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// waitid on the child, retried on EINTR; *done false when nothing happened yet.
bool wait_child(pid_t pid, int pidfd, int flags, int* status, bool* done) {
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
#if CV_OS_LINUX
    int rc = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | flags)
                        : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | flags);
#else
    (void)pidfd;
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | flags);
#endif
    if (rc == 0) break;
    if (errno != EINTR) return false;
  }
  *done = info.si_pid != 0;
  if (*done && status) *status = status_from(info);
  return true;
}

// The portable exit descriptor: a pipe whose write end a thread holds until the
// child has exited (waitid with WNOWAIT leaves the reaping to the owner). Should the
// owner reap first, the thread's waitid fails with ECHILD and it closes all the same.
int open_exit_pipe(pid_t pid) {
  int ends[2];
  if (open_pipe(ends) != 0) return -1;
  int write_end = ends[1];
  try {
    std::thread([pid, write_end] {
      bool done = false;
      wait_child(pid, -1, WNOWAIT, nullptr, &done);
      ::close(write_end);
    }).detach();
  } catch (...) {
    ::close(ends[0]);
    ::close(write_end);
    return -1;
  }
  return ends[0];
}

// A dropped child without a pidfd: a thread of its own waits for it and reaps it.
void reap_on_thread(pid_t pid) {
  try {
    std::thread([pid] {
      bool done = false;
      wait_child(pid, -1, 0, nullptr, &done);
    }).detach();
  } catch (...) {
    // No thread to be had: the child stays a zombie until the process ends.
  }
}

#if CV_OS_LINUX

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The pidfd is close-on-exec by definition.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Children dropped before anyone awaited them are handed to one process-wide
// reaper thread that waits on their pidfds with epoll, so an abandoned child never
// stays a zombie and no worker ever blocks for it. The thread is started on first
// use and lives as long as the process.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = new Reaper();  // never destroyed: its thread is detached
    return *r;
  }

  // Takes ownership of `pidfd`.
  void adopt(pid_t pid, int pidfd) {
    if (epfd_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = pidfd;
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, pidfd, &ev) == 0) return;
    }
    ::close(pidfd);
    reap_on_thread(pid);
  }

 private:
  Reaper() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epfd_ < 0) return;
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      ::close(epfd_);
      epfd_ = -1;
    }
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        bool done = false;
        if (wait_child(-1, fd, WNOHANG, nullptr, &done) && !done) continue;
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }

  int epfd_;
};

#endif

}  // namespace

ChildWatch::ChildWatch(pid_t pid) : pid_(pid) {
#if CV_OS_LINUX
  fd_ = open_pidfd(pid);
  pidfd_ = fd_ >= 0;
  if (pidfd_) return;  // kernels before 5.3 have no pidfds: the portable watch then
#endif
  fd_ = open_exit_pipe(pid);
}

ChildWatch::ChildWatch(ChildWatch&& o) noexcept : pid_(o.pid_), fd_(o.fd_), pidfd_(o.pidfd_) {
  o.pid_ = -1;
  o.fd_ = -1;
  o.pidfd_ = false;
}

ChildWatch& ChildWatch::operator=(ChildWatch&& o) noexcept {
  if (this != &o) {
    close();
    pid_ = o.pid_;
    fd_ = o.fd_;
    pidfd_ = o.pidfd_;
    o.pid_ = -1;
    o.fd_ = -1;
    o.pidfd_ = false;
  }
  return *this;
}

ChildWatch::~ChildWatch() { close(); }

void ChildWatch::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pidfd_ = false;
}

bool ChildWatch::reap(bool block, int* status, bool* done) const {
  return wait_child(pid_, pidfd_ ? fd_ : -1, block ? 0 : WNOHANG, status, done);
}

bool ChildWatch::exits_within(std::chrono::milliseconds limit) const {
  if (fd_ < 0) {
    // Nothing to poll: look every 50 ms.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool done = false;
      if (!wait_child(pid_, -1, WNOHANG | WNOWAIT, nullptr, &done)) return false;
      if (done) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void ChildWatch::signal(int sig) const {
  if (pid_ <= 0) return;
#if CV_OS_LINUX && defined(SYS_pidfd_send_signal)
  if (pidfd_) {
    ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0);
    return;
  }
#endif
  ::kill(pid_, sig);
}

void ChildWatch::reap_later(ChildWatch watch) {
  if (watch.pid_ <= 0) return;
  bool done = false;
  if (watch.reap(false, nullptr, &done) && done) return;
#if CV_OS_LINUX
  if (watch.pidfd_) {
    Reaper::instance().adopt(watch.pid_, watch.fd_);
    watch.fd_ = -1;
    watch.pidfd_ = false;
    return;
  }
#endif
  reap_on_thread(watch.pid_);
}

}  // namespace cv::os
