#include "common/os/descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/os/branch.h"

namespace cv::os {
#if !CV_OS_LINUX
namespace {

// Closes `fd` keeping the errno of the failure that made us give it up.
int give_up(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// Without the atomic flags a child spawned between creation and fcntl could inherit
// the descriptor; the spawn code of this project only passes descriptors it names
// explicitly (posix_spawn file actions), so the window only matters to foreign code.
int finish(int fd, Blocking blocking) {
  if (fd < 0) return -1;
  if (!set_cloexec(fd)) return give_up(fd);
  if (blocking == Blocking::kNonBlocking && !set_nonblocking(fd)) return give_up(fd);
  return fd;
}

}  // namespace
#endif

bool set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

#if CV_OS_LINUX

int open_socket(int family, int type, int protocol, Blocking blocking) {
  int flags = SOCK_CLOEXEC | (blocking == Blocking::kNonBlocking ? SOCK_NONBLOCK : 0);
  return ::socket(family, type | flags, protocol);
}

int accept_connection(int listener, Blocking blocking) {
  int flags = SOCK_CLOEXEC | (blocking == Blocking::kNonBlocking ? SOCK_NONBLOCK : 0);
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC); }

bool portable_branch() { return false; }

#else

int open_socket(int family, int type, int protocol, Blocking blocking) {
  return finish(::socket(family, type, protocol), blocking);
}

int accept_connection(int listener, Blocking blocking) {
  int fd;
  do {
    fd = ::accept(listener, nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // A BSD-derived accept hands the connection the listener's O_NONBLOCK; Linux does
  // not. Set the wanted state explicitly either way.
  if (!set_cloexec(fd)) return give_up(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return give_up(fd);
  int wanted = blocking == Blocking::kNonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return give_up(fd);
  return fd;
}

int open_pipe(int ends[2]) {
  if (::pipe(ends) != 0) return -1;
  if (!set_cloexec(ends[0]) || !set_cloexec(ends[1])) {
    int saved = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    errno = saved;
    return -1;
  }
  return 0;
}

bool portable_branch() { return true; }

#endif

}  // namespace cv::os
