// The "{user}@{host}" an SSH client on another computer would use to reach this
// machine: shown in the headless tunnel instructions and in the host report.
#pragma once

#include <optional>
#include <string>

namespace cv {

// What the destination is made of; nullopt means "not set".
struct SshDestinationInputs {
  std::optional<std::string> user;            // USER
  std::optional<std::string> username;        // USERNAME
  std::optional<std::string> ssh_connection;  // SSH_CONNECTION
  std::optional<std::string> host_name;       // the machine's host name
};

// User: USER when set and valid UTF-8, else USERNAME likewise, else "user". Host: the
// third whitespace-separated field of SSH_CONNECTION (the server address), else the
// host name, else "server".
std::string ssh_destination_from(const SshDestinationInputs& inputs);

// ssh_destination_from over this process's environment and host name.
std::string ssh_destination();

}  // namespace cv
