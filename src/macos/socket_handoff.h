// The HTTPS socket hand-off through launchd, both sides. The service registers a
// one-shot job in the user's GUI domain whose Sockets entry makes launchd bind
// [address]:443; launchd starts this executable in the `--handoff-https-socket ID`
// mode, which passes the socket back over a Unix datagram socket with SCM_RIGHTS.
// Everything is named after one fresh UUID: the directory
// <private_tmp>/corvantis-socket-ID, its datagram socket "handoff", its job file
// "socket.plist" and the job dev.corvantis.https.ID.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "platform/platform.h"

namespace cv {

inline constexpr const char* kInvalidHttpsSocketText = "Invalid HTTPS socket";
inline constexpr const char* kInvalidLauncherPathText = "Invalid launcher path";
inline constexpr const char* kNoListenerRightsText = "launchd did not supply the HTTPS listener";
inline constexpr const char* kMissingHttpsSocketText = "Missing HTTPS socket";
inline constexpr const char* kUnexpectedHttpsAddressText = "Unexpected HTTPS address";
inline constexpr const char* kExpectedOneListenerText = "Expected one IPv6 listener";
// The helper without a socket list is platform/host_texts.h's kMissingLaunchdSocketText.

// What a hand-off takes from its platform.
struct HandoffSetup {
  std::string launchctl;
  std::string private_tmp;
  std::string executable;         // "" : the running executable
  LaunchActivateSocket activate;  // empty: launch_activate_socket below
};

// <private_tmp>/corvantis-socket-ID.
std::string https_socket_dir(const std::string& private_tmp, const std::string& socket_id);
// dev.corvantis.https.ID.
std::string https_job_label(const std::string& socket_id);

// The job file: seven lines joined by line feeds, none at the end; `executable` is
// XML-escaped, `address` is the IPv6 address's text without brackets.
std::string https_socket_plist(const std::string& executable, const std::string& socket_id,
                               const std::string& address);

// The service side. `address` must be IPv6 with port 443 (else kInvalidHttpsSocketText).
// Creates the directory, binds the datagram socket (receive limit
// limits().https_handoff_receive), writes the job file, bootstraps the job into
// gui/EUID and waits for one datagram; the descriptor it carries must be bound to
// exactly `address` (bytes, flow information, scope). Every outcome after the
// directory exists boots the job out and removes the directory. Blocking.
Result<int> acquire_https_listener(const HandoffSetup& setup, const boost::asio::ip::tcp::endpoint& address);

// The descriptor a received hand-off message carries: the first of its SCM_RIGHTS
// message, marked close-on-exec; every other descriptor in the message is closed.
// kNoListenerRightsText without SCM_RIGHTS, kMissingHttpsSocketText when the rights
// hold no descriptor or -1.
Result<int> take_handoff_descriptor(const msghdr& message);

// The helper side: asks launchd for the sockets named "HTTPS" (ESRCH, outside a
// launchd job, or no list: kMissingLaunchdSocketText; another error as that system
// error), expects exactly one (else all are closed and kExpectedOneListenerText) and
// sends it as one datagram "H" to the directory's socket. Always boots its job out.
Status handoff_https_socket(const HandoffSetup& setup, const std::string& socket_id);

// "launchctl bootout gui/EUID/dev.corvantis.https.ID", output captured, result ignored.
void launchctl_bootout_https_job(const std::string& launchctl, const std::string& socket_id);

// launchd's launch_activate_socket on macOS; ESRCH on every other build.
int launch_activate_socket(const std::string& name, std::optional<std::vector<int>>& fds);

}  // namespace cv
