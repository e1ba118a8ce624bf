/*
 * Keeps each project's secrets in one encrypted file. Opening the vault derives a single key from
 * the agent token, and both saving and reading use it. Saving serialises the list to JSON, seals
 * it and swaps the finished file into place; reading undoes those steps and checks the result of
 * each. The methods take no lock, so timing decides which of two overlapping saves for one project
 * wins.
 */
#include "secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/crypto.h"
#include "common/json.h"

namespace cv::agent {

namespace {

// Fixed salt of the vault key derivation (9 ASCII characters) and its context.
constexpr std::string_view kVaultSalt = "corvantis";
constexpr std::string_view kVaultInfo = "agent-vault-v1";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// A project id as a file name: nothing that could name another directory.
bool safe_file_stem(std::string_view id) {
  // The length limit also leaves room for the suffixes: 128 characters plus ".secrets", ".tmp-"
  // and 12 hex digits make 153, below the usual 255-byte limit for a file name.
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status ensure_directory(const std::string& dir) {
  // An existing directory is accepted as it is, and its mode is not changed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_error().context("Could not create the secret directory");
  }
  return ok_status();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    // write may take only part of the data, so the loop drops what was written and goes on with
    // the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gives nullopt, which callers can tell apart from an empty file, which gives
    // an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_error();
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return errno_error(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

// The result depends only on the token, so files saved under one token cannot be opened by a vault
// made with another.
Result<std::string> derive_vault_key(std::string_view agentToken) {
  return hkdf_sha256(agentToken, kVaultSalt, kVaultInfo, 32);
}

Result<SecretVault> SecretVault::open(std::string_view agentToken, std::string state_dir) {
  auto key = derive_vault_key(agentToken);
  if (!key.ok()) return std::move(key).error().context("Could not derive the vault key");
  return SecretVault(std::move(key).value(), std::move(state_dir));
}

std::string SecretVault::secret_path(std::string_view id) const {
  return dir_ + "/" + std::string(id) + ".secrets";
}

Status SecretVault::save_secrets(std::string_view id, const SecretList& secrets) const {
  if (!safe_file_stem(id)) return Error("Invalid project ID", 400);
  CV_TRY_STATUS(ensure_directory(dir_));
  Json object = Json::object();
  // When a name occurs twice in the list, the later value replaces the earlier one.
  for (const auto& [name, value] : secrets) object[name] = value;
  // One key serves all projects and saves, and GCM must not see a nonce twice under the same key,
  // so each save draws a new one.
  std::string nonce = random_bytes(kNonceSize);
  auto sealed = aes256gcm_seal(key_, nonce, to_compact(object), id);
  if (!sealed.ok()) return std::move(sealed).error().context("Could not encrypt the secrets");
  // seal gives ciphertext || tag; the file keeps nonce || tag || ciphertext.
  std::string_view ct(sealed->data(), sealed->size() - kTagSize);
  // For the 9-byte JSON {"A":"b"} the sealed text is 25 bytes: 9 of ciphertext, then 16 of tag.
  // The file is then 12 + 16 + 9 = 37 bytes.
  std::string_view tag(sealed->data() + ct.size(), kTagSize);
  std::string content = nonce;
  content.append(tag);
  content.append(ct);

  const std::string path = secret_path(id);
  // The temporary file sits in the same directory because rename cannot cross file systems; the
  // random suffix keeps overlapping saves from sharing a file.
  const std::string temp = path + ".tmp-" + hex_encode(random_bytes(6));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error().context("Could not write the secret file");
  Status wrote = write_all(fd, content);
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at incomplete content.
  if (wrote.ok() && ::fsync(fd) != 0) wrote = errno_error();
  ::close(fd);
  if (wrote.ok() && ::rename(temp.c_str(), path.c_str()) != 0) wrote = errno_error();
  if (!wrote.ok()) {
    ::unlink(temp.c_str());
    return std::move(wrote).error().context("Could not write the secret file");
  }
  // Syncing the directory makes the rename itself last through a crash. It is best effort: the new
  // file is already in place, so a failure here does not fail the save.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

Result<std::optional<SecretList>> SecretVault::read_secrets(std::string_view id) const {
  if (!safe_file_stem(id)) return Error("Invalid project ID", 400);
  auto data = read_whole_file(secret_path(id));
  if (!data.ok()) return std::move(data).error().context("Could not read the secret file");
  if (!data->has_value()) return std::optional<SecretList>();
  const std::string& file = **data;
  // Files under 28 bytes cannot hold a nonce and a tag, and substr below would throw on them.
  if (file.size() < kNonceSize + kTagSize) return Error("The secret file is damaged");
  std::string nonce = file.substr(0, kNonceSize);
  std::string sealed = file.substr(kNonceSize + kTagSize);
  // The tag goes back behind the ciphertext, the order in which aes256gcm_seal produced it.
  sealed.append(file, kNonceSize, kTagSize);
  auto plain = aes256gcm_open(key_, nonce, sealed, id);
  if (!plain.ok()) return Error("The secret file could not be decrypted");
  auto json = parse_json_strict(*plain);
  if (!json.ok() || !json->is_object()) return Error("The secret file is damaged");
  SecretList list;
  for (auto it = json->begin(); it != json->end(); ++it) {
    if (!it.value().is_string()) return Error("The secret file is damaged");
    list.emplace_back(it.key(), it.value().get<std::string>());
  }
  return std::optional<SecretList>(std::move(list));
}

Status SecretVault::remove_secrets(std::string_view id) const {
  if (!safe_file_stem(id)) return Error("Invalid project ID", 400);
  // A missing file counts as removed, so the call can be repeated.
  if (::unlink(secret_path(id).c_str()) != 0 && errno != ENOENT) {
    return errno_error().context("Could not remove the secret file");
  }
  return ok_status();
}

}  // namespace cv::agent
