/*
 * Obtains a listener on port 443 from launchd by having a short-lived job send it over a Unix
 * datagram socket. acquire_https_listener() creates the directory, and receive_listener() binds
 * the socket there, starts the job and waits. In the job's process handoff_https_socket() collects
 * the listener and sends it to that same socket. The two processes share only the id, from which
 * both derive the directory and the job label. Each side cleans up through one exit point, whether
 * its work succeeded or not.
 */
#include "macos/socket_handoff.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <filesystem>

#if defined(__APPLE__)
#include <launch.h>
#endif

#include "common/crypto.h"
#include "common/file_io.h"
#include "common/limits.h"
#include "common/os/descriptors.h"
#include "common/os/host_facts.h"
#include "common/spawn.h"
#include "common/utf8.h"
#include "os/commands.h"
#include "os/quoting.h"
#include "platform/host_texts.h"

namespace cv {
namespace {

constexpr int kHttpsPort = 443;
// Room for a few descriptors, so that extra ones arrive and are closed here rather
// than cut off by the kernel.
constexpr size_t kControlDescriptors = 4;
// Must equal the key under Sockets in https_socket_plist(), since launchd looks the listener up by
// that name.
constexpr const char* kSocketName = "HTTPS";

// Bootstrap and bootout both build their target from this, so they address the same domain.
std::string gui_domain() { return "gui/" + std::to_string(::geteuid()); }

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Refusing equality keeps room for the terminating NUL: with a 104-byte sun_path, 103 characters
  // fit and 104 do not.
  if (path.size() >= sizeof sa.sun_path) return errno_error(ENAMETOOLONG);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// Closes the descriptor unless it was handed on.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor closes nothing and the caller becomes the owner.
  int release() { return std::exchange(fd, -1); }
};

// Compares field by field, so members that do not identify the address, such as padding or a
// length byte, cannot cause a mismatch.
bool same_address(const sockaddr_in6& got, const sockaddr_in6& want) {
  return got.sin6_family == AF_INET6 && ntohs(got.sin6_port) == kHttpsPort &&
         std::memcmp(&got.sin6_addr, &want.sin6_addr, sizeof want.sin6_addr) == 0 &&
         got.sin6_flowinfo == want.sin6_flowinfo && got.sin6_scope_id == want.sin6_scope_id;
}

// Steps after the working directory exists; the caller cleans up whatever happens.
Result<int> receive_listener(const HandoffSetup& setup, const std::string& dir, const std::string& id,
                             const sockaddr_in6& want, const std::string& address_text) {
  OwnedFd handoff(os::open_socket(AF_UNIX, SOCK_DGRAM, 0));
  if (handoff.fd < 0) return errno_error();
  sockaddr_un sa = CV_TRY(unix_address(dir + "/handoff"));
  // Must come before the bootstrap: the job runs at load, and its connect fails if this socket
  // does not exist yet.
  if (::bind(handoff.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return errno_error();
  const auto limit = limits().https_handoff_receive;
  timeval tv{};
  // The count is split as milliseconds: 2500 becomes 2 s and 500000 µs. A limit of zero would
  // switch the timeout off and let recvmsg wait forever.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(handoff.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno_error();

  std::string exe = setup.executable;
  if (exe.empty()) exe = CV_TRY(os::executable_path());
  if (!is_valid_utf8(exe)) return Error(kInvalidLauncherPathText);
  const std::string plist = dir + "/socket.plist";
  CV_TRY_STATUS(write_file(plist, https_socket_plist(exe, id, address_text), 0666));

  SpawnOptions bootstrap;
  bootstrap.argv = {setup.launchctl, "bootstrap", gui_domain(), plist};
  bootstrap.in = StdioSpec::null();
  CV_TRY_STATUS(run_checked(std::move(bootstrap)));

  char byte = 0;
  iovec iov{&byte, 1};
  // The kernel writes cmsghdr records into this buffer, so it needs their alignment and not just
  // that of char.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kControlDescriptors)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    // A signal only restarts the wait, with the full limit again. When the limit runs out, recvmsg
    // fails with EAGAIN, which is returned as the system error.
    got = ::recvmsg(handoff.fd, &msg, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno_error();

  // Owned from here on, so a wrong address or a failed call below closes the received listener.
  OwnedFd listener(CV_TRY(take_handoff_descriptor(msg)));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Asks the socket itself what it is bound to, so the check does not depend on what the job file
  // requested.
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno_error();
  if (local.ss_family != AF_INET6 || !same_address(reinterpret_cast<const sockaddr_in6&>(local), want))
    return Error(kUnexpectedHttpsAddressText);
  if (!os::set_nonblocking(listener.fd)) return errno_error();
  return listener.release();
}

}  // namespace

std::string https_socket_dir(const std::string& private_tmp, const std::string& socket_id) {
  return private_tmp + "/corvantis-socket-" + socket_id;
}

std::string https_job_label(const std::string& socket_id) { return "dev.corvantis.https." + socket_id; }

// RunAtLoad starts the helper at bootstrap instead of at the first connection, and LaunchOnlyOnce
// keeps launchd from starting it again. The executable is escaped because a path may hold
// characters such as & that XML does not allow bare.
std::string https_socket_plist(const std::string& executable, const std::string& socket_id,
                               const std::string& address) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\"><dict><key>Label</key><string>" + https_job_label(socket_id) + "</string>\n"
         "<key>ProgramArguments</key><array><string>" + xml_escape(executable) +
         "</string><string>--handoff-https-socket</string><string>" + socket_id + "</string></array>\n"
         "<key>RunAtLoad</key><true/><key>LaunchOnlyOnce</key><true/>\n"
         "<key>Sockets</key><dict><key>HTTPS</key><dict><key>SockFamily</key><string>IPv6</string>\n"
         "<key>SockNodeName</key><string>" + address +
         "</string><key>SockServiceName</key><string>443</string>\n"
         "<key>SockType</key><string>stream</string></dict></dict></dict></plist>";
}

// Collects every descriptor before judging the first, so that none stays open by accident. With 7,
// 8 and 9 received, 8 and 9 are closed and 7 is returned, owned by the caller.
Result<int> take_handoff_descriptor(const msghdr& message) {
  std::vector<int> received;
  bool rights = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    rights = true;
    // Taking off the header length leaves the payload, so 8 bytes of payload mean two 4-byte
    // descriptors.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      // Copied bytewise because the payload need not be aligned for int.
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.push_back(fd);
    }
  }
  if (!rights) return Error(kNoListenerRightsText);
  // Runs before the check of the first entry, so the extras are closed even when that entry is -1.
  for (size_t i = 1; i < received.size(); ++i)
    if (received[i] >= 0) ::close(received[i]);
  if (received.empty() || received[0] < 0) return Error(kMissingHttpsSocketText);
  int fd = received[0];
  if (!os::set_cloexec(fd)) {
    // close() may overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  return fd;
}

Result<int> acquire_https_listener(const HandoffSetup& setup, const boost::asio::ip::tcp::endpoint& address) {
  if (!address.address().is_v6() || address.port() != kHttpsPort) return Error(kInvalidHttpsSocketText);
  sockaddr_in6 want{};
  // The is_v6() check above guarantees that the endpoint holds a sockaddr_in6 of this size.
  std::memcpy(&want, address.data(), sizeof want);
  // The address's text without brackets, as launchd's SockNodeName takes it.
  const std::string address_text = address.address().to_string();

  const std::string id = uuid_v4();
  const std::string dir = https_socket_dir(setup.private_tmp, id);
  if (::mkdir(dir.c_str(), 0777) != 0) return errno_error();

  // Kept in a variable so that success and failure both pass through the cleanup. The received
  // descriptor is this process's own reference to the socket, so it outlives the job and the
  // directory.
  Result<int> listener = receive_listener(setup, dir, id, want, address_text);
  launchctl_bootout_https_job(setup.launchctl, id);
  std::error_code ec;
  // The error_code overload does not throw, and `ec` is ignored so that a failed removal cannot
  // replace the result.
  std::filesystem::remove_all(dir, ec);
  return listener;
}

Status handoff_https_socket(const HandoffSetup& setup, const std::string& socket_id) {
  // A lambda, so that each early return inside it, CV_TRY included, still reaches the bootout
  // below.
  auto send = [&]() -> Status {
    std::optional<std::vector<int>> fds;
    int err = setup.activate ? setup.activate(kSocketName, fds) : launch_activate_socket(kSocketName, fds);
    // Outside a launchd job there is nothing to ask for: the same answer as no list.
    if (err == ESRCH) return Error(kMissingLaunchdSocketText);
    if (err != 0) return errno_error(err);
    if (!fds) return Error(kMissingLaunchdSocketText);
    if (fds->size() != 1) {
      for (int fd : *fds) ::close(fd);
      return Error(kExpectedOneListenerText);
    }
    OwnedFd listener((*fds)[0]);
    OwnedFd channel(os::open_socket(AF_UNIX, SOCK_DGRAM, 0));
    if (channel.fd < 0) return errno_error();
    // Derived from the id alone; it has to give the path that receive_listener() bound.
    sockaddr_un to = CV_TRY(unix_address(https_socket_dir(setup.private_tmp, socket_id) + "/handoff"));
    if (::connect(channel.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return errno_error();
    // Only a carrier for the descriptor: receive_listener() does not look at the value.
    char byte = 'H';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener.fd, sizeof(int));
    // The kernel holds its own reference while the message is in transit, so closing `listener` on
    // return does not close the socket for the receiver.
    if (::sendmsg(channel.fd, &msg, 0) < 0) return errno_error();
    return {};
  };
  Status sent = send();
  launchctl_bootout_https_job(setup.launchctl, socket_id);
  return sent;
}

// Both sides call this for the same job, so the later call may find it gone; that is why the
// result is dropped.
void launchctl_bootout_https_job(const std::string& launchctl, const std::string& socket_id) {
  SpawnOptions o;
  o.argv = {launchctl, "bootout", gui_domain() + "/" + https_job_label(socket_id)};
  o.in = StdioSpec::null();
  (void)run_command(o);
}

// Tells three outcomes apart: an error code, success with a list, and success with `fds` left
// empty, which handoff_https_socket() reports as a missing socket.
int launch_activate_socket(const std::string& name, std::optional<std::vector<int>>& fds) {
  fds.reset();
#if defined(__APPLE__)
  int* list = nullptr;
  size_t count = 0;
  // The leading :: selects launchd's function over this one. It allocates the list, and the caller
  // must free it.
  int err = ::launch_activate_socket(name.c_str(), &list, &count);
  if (err != 0) return err;
  if (list != nullptr) {
    fds.emplace(list, list + count);
    std::free(list);
  }
  return 0;
#else
  (void)name;
  return ESRCH;
#endif
}

}  // namespace cv
