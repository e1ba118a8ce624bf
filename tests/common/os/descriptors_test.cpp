/*
 * Checks the close-on-exec and non-blocking state of sockets, accepted connections and pipes by
 * reading the flags back from the kernel. Loopback helpers build a listener and a client in one
 * thread, so a connection can be accepted and used without outside help. Failures are checked as
 * well: creation returns -1 and the flag setters return false.
 */
#include "common/os/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace cv::os {
namespace {

// Close-on-exec belongs to the descriptor (F_GETFD), O_NONBLOCK to the open file (F_GETFL). Both
// helpers need an open descriptor, because the -1 of a failed fcntl has every bit set and would
// read as true.
bool has_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool has_nonblock(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A loopback listener on a port the kernel picks; returns its port through `port`.
int listen_loopback(Blocking blocking, uint16_t* port) {
  int fd = open_socket(AF_INET, SOCK_STREAM, 0, blocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the initializer, which makes the kernel choose one. The order of the
  // tests keeps bind from running on a failed socket.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0)
    return -1;
  // In and out: getsockname needs the buffer size on entry. It fills in the chosen port, in
  // network byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// The kernel completes the handshake for a listening socket by itself, so the caller can connect
// first and accept afterwards in the same thread.
int connect_loopback(uint16_t port) {
  int fd = open_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

TEST(OsDescriptors, BuildsTheBranchItWasConfiguredFor) {
#if defined(CORVANTIS_PORTABLE_OS) || !defined(__linux__)
  EXPECT_TRUE(portable_branch());
#else
  EXPECT_FALSE(portable_branch());
#endif
}

TEST(OsDescriptors, SocketsAreCloseOnExecAndNonBlockingOnlyWhenAsked) {
  struct Case {
    const char* name;
    int family, type;
    Blocking blocking;
  };
  std::vector<Case> cases = {
      {"tcp blocking", AF_INET, SOCK_STREAM, Blocking::kBlocking},
      {"tcp non-blocking", AF_INET, SOCK_STREAM, Blocking::kNonBlocking},
      {"udp non-blocking", AF_INET, SOCK_DGRAM, Blocking::kNonBlocking},
      {"unix stream blocking", AF_UNIX, SOCK_STREAM, Blocking::kBlocking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open_socket(c.family, c.type, 0, c.blocking);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(has_cloexec(fd));
    EXPECT_EQ(has_nonblock(fd), c.blocking == Blocking::kNonBlocking);
    ::close(fd);
  }
  // Cleared so that a nonzero value afterwards must come from the failed call.
  errno = 0;
  EXPECT_EQ(open_socket(-1, SOCK_STREAM, 0), -1);
  EXPECT_NE(errno, 0);
}

TEST(OsDescriptors, AcceptedConnectionsTakeTheAskedStateWhateverTheListenerHas) {
  // BSD accept copies the listener's O_NONBLOCK onto the connection; Linux does not.
  struct Case {
    const char* name;
    Blocking listener, wanted;
  };
  std::vector<Case> cases = {
      {"non-blocking listener, non-blocking connection", Blocking::kNonBlocking, Blocking::kNonBlocking},
      {"non-blocking listener, blocking connection", Blocking::kNonBlocking, Blocking::kBlocking},
      {"blocking listener, non-blocking connection", Blocking::kBlocking, Blocking::kNonBlocking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    int listener = listen_loopback(c.listener, &port);
    ASSERT_GE(listener, 0);
    // Only a non-blocking listener can be asked while its queue is empty; a blocking one would
    // wait forever, as the client connects later in this same thread.
    if (c.listener == Blocking::kNonBlocking) {
      errno = 0;
      EXPECT_EQ(accept_connection(listener, c.wanted), -1) << "nothing is waiting yet";
      // POSIX allows the two constants to differ, so either is accepted.
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    }
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    int conn = accept_connection(listener, c.wanted);
    ASSERT_GE(conn, 0) << std::strerror(errno);
    EXPECT_TRUE(has_cloexec(conn));
    EXPECT_EQ(has_nonblock(conn), c.wanted == Blocking::kNonBlocking);
    // One byte sent across shows that the accepted descriptor is the peer of this client.
    ASSERT_EQ(::write(client, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(conn, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    ::close(conn);
    ::close(client);
    ::close(listener);
  }
}

TEST(OsDescriptors, PipeEndsAreCloseOnExecAndFlagsCanBeAdded) {
  int ends[2];
  ASSERT_EQ(open_pipe(ends), 0);
  EXPECT_TRUE(has_cloexec(ends[0]));
  EXPECT_TRUE(has_cloexec(ends[1]));
  EXPECT_FALSE(has_nonblock(ends[0]));
  EXPECT_TRUE(set_nonblocking(ends[0]));
  EXPECT_TRUE(has_nonblock(ends[0]));
  char byte;
  // The write end is still open, so the empty pipe gives EAGAIN; with it closed, read would return
  // 0 for end of file.
  EXPECT_EQ(::read(ends[0], &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(ends[0]);
  ::close(ends[1]);

  // Opened directly and without O_CLOEXEC, so the flag is known to be off before set_cloexec adds
  // it.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  EXPECT_FALSE(has_cloexec(plain));
  EXPECT_TRUE(set_cloexec(plain));
  EXPECT_TRUE(has_cloexec(plain));
  ::close(plain);
  // The number was just closed and nothing has been opened since, so both setters work on an
  // invalid descriptor and must report it.
  EXPECT_FALSE(set_cloexec(plain));
  EXPECT_FALSE(set_nonblocking(plain));
}

}  // namespace
}  // namespace cv::os
