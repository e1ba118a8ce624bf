// Encoding and crypto helpers shared by the service and the workload agent:
// hex, SHA-256, HMAC-SHA256, random tokens, UUIDs, base64 and constant-time compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace cv {

using Bytes = std::vector<uint8_t>;

// Lower-case hex of the bytes.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const uint8_t* data, size_t len);
// Decodes hex (either case); nullopt on odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view hex);
// True when every character is an ASCII hex digit (either case).
bool is_hex(std::string_view text);

// SHA-256 of the bytes: raw 32 bytes, or 64 lower-case hex characters.
std::string sha256_raw(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 of `message` under `key` (a key over 64 bytes is hashed first, as
// HMAC prescribes): raw 32 bytes, or 64 lower-case hex characters.
std::string hmac_sha256_raw(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// `n` bytes from the operating system's random source.
std::string random_bytes(size_t n);
// 32 random bytes as 64 lower-case hex characters.
std::string random_hex_token();

// A fresh version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();
// True for a UUID in hyphenated form (8-4-4-4-12 hex, either case).
bool is_uuid(std::string_view text);
// True for a lower-case hyphenated version-4 UUID, the only form the system issues.
bool is_uuid_v4_lower(std::string_view text);
// Parses a UUID in the accepted textual forms (hyphenated, simple, braced, urn);
// the error message says what is wrong, in the manner of a UUID parser.
Result<std::string> parse_uuid(std::string_view text);

// Base64 in the standard alphabet with padding, and the URL-safe alphabet without
// padding. Decoders return nullopt on malformed input.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// Constant-time equality; inputs of different lengths never match (the length is
// not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// HKDF-SHA256 (RFC 5869) producing `length` bytes.
Result<std::string> hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                                size_t length);

// AES-256-GCM with a 12-byte nonce; the output of seal is ciphertext followed by the
// 16-byte tag, and open refuses a bad tag.
Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext, std::string_view aad = {});
Result<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                   std::string_view sealed, std::string_view aad = {});

}  // namespace cv
