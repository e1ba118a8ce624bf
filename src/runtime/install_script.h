// The in-VM install script the executable carries, and its calling contract:
// bash -c <script> install DISK VERSION INSTALLATION BASE, with the agent credential
// and the agent's source archive on standard input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The script's text (bash).
std::string_view install_script();

// The arguments that follow bash's "-c": the script, "install" (its $0), the
// workload disk size in GiB, the agent version, the installation identifier and an
// empty storage base (the script's default).
std::vector<std::string> install_script_arguments(uint32_t disk_gib, std::string_view agent_version,
                                                  std::string_view installation);

// The script's standard input: the credential, a line feed, the archive in standard
// base64 with padding as one line, and a final line feed.
std::string install_script_input(std::string_view agent_key, std::string_view agent_archive);

// The installation identifier: the first 24 lower-case hex characters of the
// SHA-256 of the agent credential's text.
std::string installation_identifier(std::string_view agent_key);

// The agent version: the first 16 lower-case hex characters of the archive digest
// (32 raw bytes).
std::string agent_version_from_digest(std::string_view archive_sha256);

}  // namespace cv
