// The secret vault: each project's secrets stored encrypted in the agent's state
// directory, one file per project ("<dir>/<id>.secrets"). A file holds a 12-byte
// random nonce, the 16-byte GCM tag, then the AES-256-GCM ciphertext of the JSON
// object of secrets, with the project id as additional data; the key is derived with
// HKDF-SHA256 from the agent credential. Files are written with mode 600 to a
// temporary name and renamed into place; the directory is made with mode 700.
//
// Calls do blocking file work: run them on the blocking pool. Ids must already be
// checked by the caller (containers.h `validate_project_id`); the vault refuses any
// id that could leave its directory all the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace cv::agent {

// Name -> value, in the order they were given.
using SecretList = std::vector<std::pair<std::string, std::string>>;

class SecretVault {
 public:
  // A vault in `state_dir`, keyed from the agent credential.
  static Result<SecretVault> open(std::string_view agentToken, std::string state_dir);

  // Replaces the project's stored secrets (an empty list stores an empty object).
  Status save_secrets(std::string_view id, const SecretList& secrets) const;
  // The stored secrets; nullopt when the project has no secret file. A file that
  // does not decrypt (wrong key, wrong project, damage) is an error.
  Result<std::optional<SecretList>> read_secrets(std::string_view id) const;
  // Removes the project's secret file (missing is fine).
  Status remove_secrets(std::string_view id) const;

  // The path of the project's secret file.
  std::string secret_path(std::string_view id) const;
  const std::string& state_dir() const { return dir_; }

 private:
  SecretVault(std::string key, std::string dir) : key_(std::move(key)), dir_(std::move(dir)) {}
  std::string key_;
  std::string dir_;
};

// The vault key for an agent credential (32 bytes), exposed for tests.
Result<std::string> derive_vault_key(std::string_view agentToken);

}  // namespace cv::agent
