/*
 * Mounts small files over the resolver's configuration and holds the DNS port with a silent
 * socket. SetUp enters its own mount namespace before mounting, so the host's /etc stays
 * untouched. queries drains the socket SetUp opened, and TearDown closes it.
 */
#include "support/stalled_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/private_network.h"

namespace cv::test {

namespace {

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  // fclose runs even after a failed fputs, and its result counts because buffered text may fail
  // only when flushed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

void StalledResolver::SetUp() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS), needs root: " << std::strerror(errno);
  // Our bind mounts stay in this namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  Status network = enter_private_network();
  ASSERT_TRUE(network.ok()) << network.error().joined();

  files_ = std::make_unique<TempDir>();
  struct File {
    const char* name;
    const char* text;
    const char* over;
  };
  const File files[] = {
      {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n", "/etc/resolv.conf"},
      {"hosts", "", "/etc/hosts"},
      {"nsswitch.conf", "hosts: files dns\n", "/etc/nsswitch.conf"},
  };
  for (const File& f : files) {
    std::string path = files_->file(f.name);
    ASSERT_TRUE(write_text(path, f.text)) << path;
    ASSERT_EQ(::mount(path.c_str(), f.over, nullptr, MS_BIND, nullptr), 0)
        << f.over << ": " << std::strerror(errno);
  }

  // With the port unbound, the kernel would refuse each query at once and look-ups would fail fast
  // instead of hanging.
  dns_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns_fd_, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
}

void StalledResolver::TearDown() {
  if (dns_fd_ >= 0) ::close(dns_fd_);
  dns_fd_ = -1;
}

// Drains waiting datagrams without blocking into a running total: three waiting give 3, and a
// second call with none new gives 3 again.
size_t StalledResolver::queries() {
  char buf[512];
  while (::recv(dns_fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++queries_;
  return queries_;
}

}  // namespace cv::test
