#include "auth/password.h"

#include <sodium.h>

namespace cv {
namespace {

constexpr const char* kHashFailedMessage = "Password hashing failed";

// Argon2id cost: 19,456 KiB of memory and two passes, one lane (libsodium's only).
constexpr unsigned long long kHashOps = 2;
constexpr size_t kHashMemory = 19456u * 1024u;

}  // namespace

Result<std::string> hash_password(const std::string& password) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword)
    return Error(kPasswordMessage);
  if (sodium_init() < 0) return Error(kHashFailedMessage);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kHashOps, kHashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Error(kHashFailedMessage);
  return std::string(out);
}

bool verify_password_blocking(const std::string& phc, const std::string& password) {
  if (sodium_init() < 0) return false;
  // Only Argon2id strings are ours; libsodium reads the parameters from the string.
  if (!phc.starts_with("$argon2id$") || phc.find('\0') != std::string::npos)
    return false;
  return crypto_pwhash_argon2id_str_verify(phc.c_str(), password.data(), password.size()) == 0;
}

}  // namespace cv
