/*
 * Turns byte strings into hex and base64 and back, makes and parses UUIDs, and wraps OpenSSL for
 * hashing, HMAC, HKDF and AES-256-GCM; libsodium supplies randomness, base64 and the constant-time
 * compare. Binary data travels in std::string, so results may contain zero bytes and only their
 * size gives the length. The one state shared between calls is libsodium's start-up, which must
 * come before any use of that library. Malformed input is answered with nullopt, false or an
 * Error.
 */
#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace cv {
namespace {

// Threads that arrive together wait until the one call has finished. sodium_init returns 1 if the
// library was already set up, so only a negative result is fatal.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) abort();  // no usable random source: nothing is safe
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string b64(std::string_view bytes, int variant) {
  ensure_sodium();
  // This length includes the terminating zero. One byte with padding needs 5, four characters and
  // the zero, which the resize below cuts off.
  size_t cap = sodium_base64_encoded_len(bytes.size(), variant);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> unb64(std::string_view text, int variant) {
  ensure_sodium();
  // Four characters give 3 bytes, and the extra 3 cover an unpadded tail: seven characters reserve
  // 6 bytes and decode to 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, variant) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium reports success even when it stopped at a character outside
  // the alphabet, so trailing junk shows only as an end short of the input.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::string hex_encode(const uint8_t* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    // High digit first: "4F" gives 4 and 15, so 4 << 4 | 15 = 79. Empty input has no pairs and
    // decodes to an empty string, not nullopt.
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Empty text passes, so a caller that needs digits must check the length too.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

std::string sha256_raw(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_raw(bytes)); }

std::string hmac_sha256_raw(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hex_encode(hmac_sha256_raw(key, message));
}

std::string random_bytes(size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_hex_token() { return hex_encode(random_bytes(32)); }

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The low four bits stay random under version 4: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // The low six bits stay random under the variant bits 10: 0xFF becomes 0xBF, and the first hex
  // digit is always 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : hex_value(t[i]) < 0) return false;
  }
  return true;
}

bool is_uuid_v4_lower(std::string_view t) {
  // Positions 14 and 19 open the third and fourth groups, where uuid_v4 puts the version and
  // variant digits. is_uuid must run first, as it proves the length these indexes rely on.
  if (!is_uuid(t) || t[14] != '4') return false;
  if (t[19] != '8' && t[19] != '9' && t[19] != 'a' && t[19] != 'b') return false;
  for (char c : t)
    if (c >= 'A' && c <= 'F') return false;
  return true;
}

// Whichever form came in, success returns lower-case hyphenated text. When no form fits, the
// second half walks the input again only to choose a message, and it always ends in an Error.
Result<std::string> parse_uuid(std::string_view t) {
  // Accepted: simple (32 hex), hyphenated (36), braced hyphenated (38) and
  // "urn:uuid:" hyphenated (45).
  auto hyphenated = [](std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? s[i] != '-' : hex_value(s[i]) < 0) return false;
    }
    return true;
  };
  std::string_view body;
  if (t.size() == 32 && is_hex(t)) body = t;
  else if (hyphenated(t)) body = t;
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}' && hyphenated(t.substr(1, 36)))
    body = t.substr(1, 36);
  else if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:" && hyphenated(t.substr(9)))
    body = t.substr(9);
  if (!body.empty()) {
    std::string h;
    for (char c : body)
      if (c != '-') h.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
           h.substr(16, 4) + "-" + h.substr(20);
  }

  // Explain the failure in the order a UUID parser does: a bad character first
  // (1-based position in the whole input), then the length of a simple form, the
  // number of groups, and the length of the first wrong group.
  size_t offset = 0;
  bool simple = false;
  std::string_view s = t;
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    s = t.substr(1, t.size() - 2);
    offset = 1;
  } else if (t.substr(0, 9) == "urn:uuid:") {
    s = t.substr(9);
    offset = 9;
  } else {
    simple = true;
  }
  size_t hyphens = 0;
  size_t bounds[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Valid characters are all ASCII, so a byte from 0x80 up always fails; its leading bits tell
    // how many bytes to quote. 0xC3 begins with 110, so two are shown. A stray continuation byte
    // or a cut-off sequence gets the non-UTF8 message.
    if (c >= 0x80) {
      // A multi-byte character is named whole.
      size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      if (i + n > s.size()) return Error("non-UTF8 input");
      for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return Error("non-UTF8 input");
      if (n == 1) return Error("non-UTF8 input");
      // The index counts within s, so offset adds back what was stripped: in "{g}" the g has i = 0
      // and offset 1 and is reported at 2.
      return Error("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                   "[0-9a-fA-F-], found `" + std::string(s.substr(i, n)) + "` at " +
                   std::to_string(i + offset + 1));
    }
    if (c == '-') {
      // There are four slots, but further hyphens are still counted for the group count message.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      return Error("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                   "[0-9a-fA-F-], found `" + std::string(1, static_cast<char>(c)) + "` at " +
                   std::to_string(i + offset + 1));
    }
    ++i;
  }
  if (hyphens == 0 && simple)
    return Error("invalid length: expected length 32 for simple format, found " +
                 std::to_string(t.size()));
  if (hyphens != 4)
    return Error("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
  static constexpr size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < 4; ++g) {
    // The hyphen after group 0 belongs at 9 - 1 = 8; one at 7 reports 7 found. Checking from left
    // to right means each earlier hyphen is in place, so bounds[g] is at least kStarts[g] and the
    // subtraction cannot wrap.
    if (bounds[g] != kStarts[g + 1] - 1)
      return Error("invalid group length in group " + std::to_string(g) + ": expected " +
                   std::to_string(kLengths[g]) + ", found " +
                   std::to_string(bounds[g] - kStarts[g]));
  }
  return Error("invalid group length in group 4: expected 12, found " +
               std::to_string(t.size() - kStarts[4]));
}

std::string base64_encode(std::string_view bytes) {
  return b64(bytes, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<std::string> base64_decode(std::string_view text) {
  return unb64(text, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64url_encode(std::string_view bytes) {
  return b64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<std::string> base64url_decode(std::string_view text) {
  return unb64(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  // Looks at all the bytes wherever the first difference is, so the time taken does not tell how
  // much matched.
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                                size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(length, '\0');
  size_t outlen = length;
  // The chain stops at the first failure, and its order matters: the context must be in derive
  // mode before it takes the digest, salt, key and info. HKDF-SHA256 yields at most 255 * 32 =
  // 8160 bytes, so a greater length ends in the Error.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                  static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                 static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outlen) <= 0)
    return Error("Key derivation failed");
  return out;
}

namespace {
// Serves both directions, which differ in the flag given to OpenSSL and in the handling of the
// tag. The nonce is not part of the output: the caller must keep it for opening and never use it
// twice with one key.
Result<std::string> gcm(bool seal, std::string_view key, std::string_view nonce,
                        std::string_view in, std::string_view aad) {
  if (key.size() != 32 || nonce.size() != 12) return Error("Invalid AES-256-GCM key or nonce");
  if (!seal && in.size() < 16) return Error("Sealed data is too short");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Opening splits the tag off the end: 21 sealed bytes are 5 of ciphertext and 16 of tag. The
  // size check above keeps the subtraction from wrapping.
  std::string_view body = seal ? in : in.substr(0, in.size() - 16);
  std::string out(body.size() + 16, '\0');
  int len = 0, fin = 0;
  bool okay = ctx &&
              EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce), seal) == 1;
  // A null output pointer marks these bytes as authenticated but not encrypted. GCM takes them
  // before the body.
  if (okay && !aad.empty())
    okay = EVP_CipherUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1;
  okay = okay && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                  u(body), static_cast<int>(body.size())) == 1;
  if (okay && !seal) {
    // The expected tag must be set before the final call, which does the comparison.
    std::string tag(in.substr(in.size() - 16));
    okay = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  }
  okay = okay && EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len,
                                    &fin) == 1;
  // When opening, out already holds decrypted bytes here, so a failed tag check must return
  // without them.
  if (!okay) return Error(seal ? "Encryption failed" : "Decryption failed");
  if (seal) {
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + body.size()) != 1)
      return Error("Encryption failed");
    return out;
  }
  out.resize(body.size());
  return out;
}
}  // namespace

Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext, std::string_view aad) {
  return gcm(true, key, nonce, plaintext, aad);
}
Result<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                   std::string_view sealed, std::string_view aad) {
  return gcm(false, key, nonce, sealed, aad);
}

}  // namespace cv
