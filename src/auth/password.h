// Password hashing: Argon2id (m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte hash) in
// the standard PHC string form, and verification under a string's own parameters.
// Both are blocking: the service runs them on the short-job pool.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace cv {

inline constexpr size_t kMinPassword = 12;   // bytes
inline constexpr size_t kMaxPassword = 256;  // bytes
inline constexpr const char* kPasswordMessage = "Use a password between 12 and 256 bytes.";

// The PHC string of `password`; kPasswordMessage outside kMinPassword..kMaxPassword.
Result<std::string> hash_password(const std::string& password);
// False on a parse failure or mismatch.
bool verify_password_blocking(const std::string& phc, const std::string& password);

}  // namespace cv
