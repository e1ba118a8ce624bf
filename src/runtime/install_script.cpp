/*
 * Assembles what the install script receives: its argument list, its standard input, and the two
 * short identifiers among the arguments. The credential itself travels only in the input, because
 * arguments can be seen in a process listing; the identifier made from it is a shortened hash.
 */
#include "runtime/install_script.h"

#include "common/crypto.h"
#include "runtime/install_files.h"

namespace cv {

std::string_view install_script() { return install_files::embedded_install_file("install.sh"); }

std::vector<std::string> install_script_arguments(uint32_t disk_gib, std::string_view agent_version,
                                                  std::string_view installation) {
  return {std::string(install_script()), "install", std::to_string(disk_gib),
          std::string(agent_version), std::string(installation), ""};
}

std::string install_script_input(std::string_view agent_key, std::string_view agent_archive) {
  std::string input;
  std::string encoded = base64_encode(agent_archive);
  // The extra 2 is for the two line feeds: a 64-byte key and a 3-byte archive, encoded as 4
  // characters, need 70 bytes.
  input.reserve(agent_key.size() + encoded.size() + 2);
  input.append(agent_key).append("\n").append(encoded).append("\n");
  return input;
}

std::string installation_identifier(std::string_view agent_key) {
  return sha256_hex(agent_key).substr(0, 24);
}

std::string agent_version_from_digest(std::string_view archive_sha256) {
  return hex_encode(archive_sha256).substr(0, 16);
}

}  // namespace cv
