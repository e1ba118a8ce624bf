/*
 * Turns a project plan into one binary string and back, using a key kept as hex text in the data
 * directory. Both directions load the key through the same helper first, so a bad key file is
 * reported before the blob is looked at. The key is overwritten right after the cipher call.
 */
#include "projects/vault.h"

#include <sodium.h>

#include "common/crypto.h"
#include "store/data_dir.h"

namespace cv {
namespace {

Result<std::string> load_vault_key(const std::string& data_dir) {
  std::string hex = CV_TRY(load_or_create_key_file(data_dir, kVaultKeyFile));
  std::optional<std::string> key = hex_decode(hex);
  // The cipher takes the key as a bare pointer and reads a fixed number of bytes, so a shorter key
  // would be read past its end.
  if (!key || key->size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
    return Error(kVaultKeyLengthMessage);
  return std::move(*key);
}

// A header constant that differs from libsodium's size stops the build here instead of shifting
// the offsets used below.
static_assert(kVaultNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kVaultTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

}  // namespace

Result<std::string> encrypt_with_vault_key(const std::string& data_dir, const Json& plan) {
  std::string key = CV_TRY(load_vault_key(data_dir));
  std::string nonce = random_bytes(kVaultNonceBytes);
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0 || nonce.size() != kVaultNonceBytes) return Error(kSealFailedMessage);
  std::string text = to_compact(plan);
  // A plan of 100 bytes gives a blob of 24 + 100 + 16 = 140 bytes, with `out` starting at byte 24.
  std::string blob(kVaultNonceBytes + text.size() + kVaultTagBytes, '\0');
  blob.replace(0, kVaultNonceBytes, nonce);
  unsigned long long written = 0;
  auto* out = reinterpret_cast<unsigned char*>(blob.data() + kVaultNonceBytes);
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out, &written, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0,
      nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
      reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(key.data(), key.size());
  sodium_memzero(text.data(), text.size());
  if (rc != 0 || written != text.size() + kVaultTagBytes) return Error(kSealFailedMessage);
  return blob;
}

Result<Json> decrypt_with_vault_key(const std::string& data_dir, const std::string& blob) {
  std::string key = CV_TRY(load_vault_key(data_dir));
  // Must come before the subtractions below: they are unsigned and would wrap to a huge length for
  // a short blob.
  if (blob.size() < kVaultMinBlobBytes) return Error(kInvalidSealedProjectMessage);
  if (sodium_init() < 0) return Error(kOpenFailedMessage);
  const size_t sealed = blob.size() - kVaultNonceBytes;
  std::string text(sealed - kVaultTagBytes, '\0');
  unsigned long long read = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(text.data()), &read, nullptr,
      reinterpret_cast<const unsigned char*>(blob.data() + kVaultNonceBytes), sealed, nullptr, 0,
      reinterpret_cast<const unsigned char*>(blob.data()),
      reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return Error(kOpenFailedMessage);
  text.resize(read);
  Result<Json> plan = parse_json_strict(text);
  // The parse result is held in `plan` rather than returned directly, so the plaintext is
  // overwritten after a parse error too.
  sodium_memzero(text.data(), text.size());
  return plan;
}

}  // namespace cv
