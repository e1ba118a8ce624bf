// Sealing of project plans under the installation's vault key. A plan holds the
// template's secrets, so it only ever reaches the store sealed; a blob that was
// changed, or sealed under another key, is refused instead of being opened.
//
// Blob layout: 24-byte random nonce, then the XChaCha20-Poly1305 ciphertext of the
// plan's compact JSON (same length as the plaintext), then the 16-byte tag. No
// associated data.
#pragma once

#include <cstddef>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace cv {

inline constexpr const char* kVaultKeyFile = "vault.key";
inline constexpr size_t kVaultNonceBytes = 24;
inline constexpr size_t kVaultTagBytes = 16;
inline constexpr size_t kVaultMinBlobBytes = kVaultNonceBytes + kVaultTagBytes;

inline constexpr const char* kSealFailedMessage = "Could not encrypt settings";
inline constexpr const char* kInvalidSealedProjectMessage = "Invalid encrypted project";
inline constexpr const char* kOpenFailedMessage = "Could not decrypt project settings";
// The key file held something that is not a 32-byte key.
inline constexpr const char* kVaultKeyLengthMessage = "Invalid vault key length";

// Seals `plan` (written as compact JSON) under vault.key of `data_dir`, with a fresh
// nonce on every call. vault.key is read on every call and created when missing;
// its errors are the key file's own.
Result<std::string> encrypt_with_vault_key(const std::string& data_dir, const Json& plan);

// Opens a blob made by encrypt_with_vault_key. Fails with
// kInvalidSealedProjectMessage for a blob under 40 bytes, kOpenFailedMessage when
// the tag does not verify (changed blob, other key), or the JSON reader's error.
// Never changes anything stored.
Result<Json> decrypt_with_vault_key(const std::string& data_dir, const std::string& blob);

}  // namespace cv
