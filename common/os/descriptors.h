// Descriptors opened close-on-exec (and non-blocking where asked) on every host:
// atomically through the Linux flags (SOCK_CLOEXEC, accept4, pipe2) where the build
// uses them, through fcntl right after creation elsewhere. Every descriptor the
// service and the shared library open for sockets and pipes comes from here, so a
// child spawned on another thread never inherits one.
#pragma once

namespace cv::os {

enum class Blocking { kBlocking, kNonBlocking };

// socket(2) with close-on-exec set; -1 with errno on failure.
int open_socket(int family, int type, int protocol, Blocking blocking = Blocking::kBlocking);
// accept(2) on a listening socket, the connection close-on-exec; -1 with errno on failure
// (EAGAIN when the listener is non-blocking and nothing is waiting).
int accept_connection(int listener, Blocking blocking = Blocking::kNonBlocking);
// pipe(2) with both ends close-on-exec; -1 with errno on failure.
int open_pipe(int ends[2]);

// Set the flag on an open descriptor; false with errno on failure.
bool set_cloexec(int fd);
bool set_nonblocking(int fd);

// Whether this build uses the portable branch (fcntl, no Linux-only calls).
bool portable_branch();

}  // namespace cv::os
