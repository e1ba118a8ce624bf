/*
 * Picks a user and a host from optional inputs with fixed fallbacks, keeping that choice apart
 * from reading the environment so it depends on its arguments alone.
 */
#include "os/ssh_destination.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "common/utf8.h"
#include "os/environment.h"

namespace cv {
namespace {

std::optional<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The size passed leaves out the last, zeroed byte, so a cut name is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string ssh_destination_from(const SshDestinationInputs& in) {
  std::string user = "user";
  if (in.user && is_valid_utf8(*in.user)) {
    user = *in.user;
  } else if (in.username && is_valid_utf8(*in.username)) {
    user = *in.username;
  }

  std::optional<std::string> host;
  if (in.ssh_connection) {
    std::istringstream fields(*in.ssh_connection);
    std::vector<std::string> parts;
    // "a 50000 b 22" gives the host b; with fewer than three fields host stays unset and the host
    // name is tried.
    for (std::string f; fields >> f && parts.size() < 3;) parts.push_back(f);
    if (parts.size() >= 3) host = parts[2];
  }
  if (!host && in.host_name && !in.host_name->empty()) host = in.host_name;
  return user + "@" + host.value_or("server");
}

std::string ssh_destination() {
  return ssh_destination_from({env_text("USER"), env_text("USERNAME"), env_text("SSH_CONNECTION"),
                               system_host_name()});
}

}  // namespace cv
