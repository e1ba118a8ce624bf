/*
 * Checks the crypto helpers against published test vectors, and by round trips and refusals where
 * the output is random or chosen here. Most tests are tables that run one helper, or an encoder
 * with its decoder, over inputs and compare whole results, including the exact error text for
 * UUIDs. The tests share no state, only a small hex helper for writing binary inputs. Malformed
 * input must come back as an empty or failed result, which the tests look at before they use a
 * value.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/crypto.h"

namespace cv {
namespace {

// For literals known to be valid hex: it takes the decoded value without looking for a refusal.
std::string unhex(std::string_view h) { return hex_decode(h).value(); }

TEST(Crypto, HexRoundTripAndRefusals) {
  std::string all;
  // All 256 byte values give 512 digits, two for each byte, so the ends of the string show bytes
  // 00 to 03 and fe, ff.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string h = hex_encode(all);
  EXPECT_EQ(h.substr(0, 8), "00010203");
  EXPECT_EQ(h.substr(h.size() - 4), "feff");
  EXPECT_EQ(hex_decode(h), all);
  EXPECT_EQ(hex_decode("DEADbeef"), std::string("\xde\xad\xbe\xef"));
  EXPECT_EQ(hex_decode(""), std::string());
  // An odd number of digits, a non-hex letter, a leading space and a 0x prefix are refused as a
  // whole; nothing is skipped or half decoded.
  for (std::string bad : {"abc", "zz", "0g", " 0", "0x00"}) EXPECT_FALSE(hex_decode(bad)) << bad;
  EXPECT_TRUE(is_hex("09afAF"));
  EXPECT_FALSE(is_hex("09ag"));
}

TEST(Crypto, Sha256AndHmacKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_raw("abc").size(), 32u);

  struct Case {
    std::string key, message, mac;
  };
  // RFC 4231 test cases 1, 2, 4, 6 and 7 (6 and 7 use a 131-byte key, hashed first).
  std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Empty key and message.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The hex and the raw function have to agree on the same expected code.
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.mac) << c.message;
    EXPECT_EQ(hex_encode(hmac_sha256_raw(c.key, c.message)), c.mac);
  }
  // A 65-byte key equals HMAC under its SHA-256, a 64-byte key is used as is.
  std::string k65(65, 'k'), k64(64, 'k');
  EXPECT_EQ(hmac_sha256_hex(k65, "m"), hmac_sha256_hex(sha256_raw(k65), "m"));
  EXPECT_NE(hmac_sha256_hex(k64, "m"), hmac_sha256_hex(sha256_raw(k64), "m"));
}

TEST(Crypto, RandomTokensAndUuids) {
  // One set for both kinds is enough: tokens have 64 characters and UUIDs 36, so the two can't
  // collide with each other, and a failed insert means that a generator repeated itself.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = random_hex_token();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_TRUE(is_hex(t));
    EXPECT_EQ(t.find_first_of("ABCDEF"), std::string::npos);
    std::string u = uuid_v4();
    EXPECT_TRUE(is_uuid_v4_lower(u)) << u;
    EXPECT_TRUE(is_uuid(u));
    EXPECT_TRUE(seen.insert(t).second);
    EXPECT_TRUE(seen.insert(u).second);
  }
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(100).size(), 100u);
  // Version and variant are right here (the third group starts with 4, the fourth with 8), so the
  // capitals alone cause the refusal.
  EXPECT_FALSE(is_uuid_v4_lower("6BA7B810-9DAD-41D1-80B4-00C04FD430C8"));
  EXPECT_FALSE(is_uuid_v4_lower("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));  // version 1
  // The fourth group has to start with 8, 9, a or b; here it starts with c.
  EXPECT_FALSE(is_uuid_v4_lower("6ba7b810-9dad-41d1-c0b4-00c04fd430c8"));  // variant
  // The looser check takes any version and either case, but still insists on the hyphens.
  EXPECT_TRUE(is_uuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
  EXPECT_FALSE(is_uuid("6ba7b8109dad11d180b400c04fd430c8"));
}

TEST(Crypto, ParseUuidFormsAndMessages) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Five spellings of one value: the parser accepts either case, no hyphens, braces and the URN
  // prefix, and gives back the lower-case hyphenated form for each.
  for (std::string form : {"67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto r = parse_uuid(form);
    ASSERT_TRUE(r.ok()) << form << ": " << r.error().message();
    EXPECT_EQ(*r, canonical);
  }
  const std::string chars = "invalid character: expected an optional prefix of `urn:uuid:` "
                            "followed by [0-9a-fA-F-], found ";
  struct Case {
    std::string input, message;
  };
  // A bad character is reported before any count or length, which is why `not-a-uuid` complains
  // about its first letter. Positions start at 1 and include what precedes the digits: `urn:uuid:`
  // is 9 characters and the first group 8, so the space is at 18. A character of two bytes is
  // shown whole. Without hyphens or braces the total length is checked; otherwise first the number
  // of groups and then their lengths, naming the first wrong group, counted from 0.
  std::vector<Case> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"not-a-uuid", chars + "`n` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", chars + "`g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cX}", chars + "`X` at 37"},
      {"urn:uuid:67e55044 10b1", chars + "` ` at 18"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", chars + "`\xc3\xa9` at 36"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
  };
  for (const auto& c : cases) {
    auto r = parse_uuid(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

TEST(Crypto, Base64BothVariants) {
  struct Case {
    std::string bytes, standard, url;
  };
  // RFC 4648 vectors, plus the two characters the alphabets differ in.
  std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
  }
  // The standard decoder wants full padding and its own alphabet, and doesn't skip a newline. A
  // lone Z carries six bits, less than one byte.
  for (std::string bad : {"Zg", "Zm9v!", "Zm9v\n", "-_-_", "Zg=", "Z"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // The URL form is the reverse: padding and the characters + and / are refused.
  for (std::string bad : {"Zg==", "+/+/", "Zm9v!", "Z"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  // The explicit lengths keep the bytes after the NUL in both strings, so a comparison that
  // stopped there would wrongly report equality.
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Crypto, HkdfRfc5869TestCase1) {
  // 42 bytes are more than one SHA-256 output, so the expansion needs a second block and uses 10
  // of its 32 bytes.
  auto okm = hkdf_sha256(std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"),
                         unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok()) << okm.error().message();
  EXPECT_EQ(hex_encode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  auto okm3 = hkdf_sha256(std::string(22, '\x0b'), "", "", 42);
  ASSERT_TRUE(okm3.ok());
  EXPECT_EQ(hex_encode(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, AesGcmRoundTripAndTamper) {
  std::string key(32, 'K'), nonce(12, 'N');
  for (std::string plain : {std::string(), std::string("hello"), std::string(1000, 'p')}) {
    auto sealed = aes256gcm_seal(key, nonce, plain, "aad");
    ASSERT_TRUE(sealed.ok());
    // The sealed text is as long as the plain text plus a 16-byte tag, so an empty plain text
    // still gives 16 bytes to open.
    EXPECT_EQ(sealed->size(), plain.size() + 16);
    auto opened = aes256gcm_open(key, nonce, *sealed, "aad");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, plain);
    EXPECT_FALSE(aes256gcm_open(key, nonce, *sealed, "other aad").ok());
    // Flips one bit at about eight places spread over the ciphertext and the tag. For `hello` the
    // sealed size is 21, the step 3 and the places 0, 3, up to 18; the 1016-byte case steps by 145
    // and ends on the last tag byte.
    for (size_t i = 0; i < sealed->size(); i += std::max<size_t>(1, sealed->size() / 7)) {
      std::string bad = *sealed;
      bad[i] ^= 1;
      EXPECT_FALSE(aes256gcm_open(key, nonce, bad, "aad").ok()) << i;
    }
    std::string other_key = key;
    other_key[0] ^= 1;
    EXPECT_FALSE(aes256gcm_open(other_key, nonce, *sealed, "aad").ok());
  }
  // NIST GCM test case 13 (zero key and IV, empty plaintext): only the tag.
  auto tag = aes256gcm_seal(std::string(32, '\0'), std::string(12, '\0'), "");
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(hex_encode(*tag), "530f8afbc74536b9a963b4f1c4cb738b");
  // One byte short each time: a key below 32 bytes, a nonce below 12, and sealed data too short to
  // hold a tag. Each must be an error result.
  EXPECT_FALSE(aes256gcm_seal(std::string(31, 'k'), nonce, "x").ok());
  EXPECT_FALSE(aes256gcm_seal(key, std::string(11, 'n'), "x").ok());
  EXPECT_FALSE(aes256gcm_open(key, nonce, std::string(15, 's')).ok());
}

}  // namespace
}  // namespace cv
