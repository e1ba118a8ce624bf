// Sealing of project plans: fresh nonces, the blob layout, and refusal of short,
// changed or foreign blobs without touching anything stored.
#include "projects/vault.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>

#include "common/crypto.h"

#include "store/data_dir.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

const Json kPlan = parse_json_strict(
    R"({"presetKey":"static-site","secrets":{"TOKEN":"s3cr\u00e9t"},"memLimitMb":256,"ports":{"80":32000}})")
                       .value();

TEST(Vault, SealsWithAFreshNonceAndOpensToThePlan) {
  test::TempDir dir;
  auto a = encrypt_with_vault_key(dir.path(), kPlan);
  auto b = encrypt_with_vault_key(dir.path(), kPlan);
  ASSERT_TRUE(a) << a.error().joined();
  ASSERT_TRUE(b) << b.error().joined();
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->substr(0, kVaultNonceBytes), b->substr(0, kVaultNonceBytes));
  // Nonce, ciphertext as long as the compact JSON, tag.
  EXPECT_EQ(a->size(), kVaultNonceBytes + to_compact(kPlan).size() + kVaultTagBytes);
  EXPECT_EQ(a->find("s3cr"), std::string::npos) << "the plan must not be stored in clear";
  for (const std::string* blob : {&*a, &*b}) {
    auto opened = decrypt_with_vault_key(dir.path(), *blob);
    ASSERT_TRUE(opened) << opened.error().joined();
    EXPECT_EQ(to_compact(*opened), to_compact(kPlan));
  }
  // The key was created on first use, as a key file.
  EXPECT_EQ(test::file_mode(dir.file(kVaultKeyFile)), 0600);
  EXPECT_EQ(test::read_file(dir.file(kVaultKeyFile)).size(), 64u);
}

TEST(Vault, RefusesShortChangedAndForeignBlobs) {
  test::TempDir dir;
  const std::string blob = encrypt_with_vault_key(dir.path(), kPlan).value();
  struct Case {
    std::string name;
    std::string blob;
    const char* message;
  };
  std::vector<Case> cases = {
      {"39 bytes", std::string(39, '\0'), kInvalidSealedProjectMessage},
      {"empty", "", kInvalidSealedProjectMessage},
      {"40 zero bytes", std::string(40, '\0'), kOpenFailedMessage},
      {"truncated tag", blob.substr(0, blob.size() - 1), kOpenFailedMessage},
  };
  // Every single bit of the nonce, the ciphertext and the tag.
  for (size_t i = 0; i < blob.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = blob;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      cases.push_back({"bit " + std::to_string(bit) + " of byte " + std::to_string(i), changed,
                       kOpenFailedMessage});
    }
  for (const auto& c : cases) {
    auto r = decrypt_with_vault_key(dir.path(), c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(decrypt_with_vault_key(dir.path(), blob)) << "the original still opens";
}

TEST(Vault, AnotherKeyOpensNothing) {
  test::TempDir dir;
  const std::string blob = encrypt_with_vault_key(dir.path(), kPlan).value();
  const std::string key_path = dir.file(kVaultKeyFile);

  // Replaced by another valid key.
  ASSERT_EQ(std::remove(key_path.c_str()), 0);
  ASSERT_TRUE(write_new_private_file(key_path, std::string(64, 'a')));
  auto replaced = decrypt_with_vault_key(dir.path(), blob);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), kOpenFailedMessage);

  // Deleted: the next call makes a new key, with the same result.
  ASSERT_EQ(std::remove(key_path.c_str()), 0);
  auto deleted = decrypt_with_vault_key(dir.path(), blob);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), kOpenFailedMessage);
  EXPECT_EQ(test::read_file(key_path).size(), 64u);

  // A key file that is not a key is the key file's own error, for both directions.
  ASSERT_EQ(std::remove(key_path.c_str()), 0);
  ASSERT_TRUE(write_new_private_file(key_path, "short"));
  auto sealed = encrypt_with_vault_key(dir.path(), kPlan);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), kInvalidKeyMessage);
  auto opened = decrypt_with_vault_key(dir.path(), blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), kInvalidKeyMessage);
}

TEST(Vault, AuthenticPlaintextThatIsNotJsonIsTheReadersError) {
  test::TempDir dir;
  ASSERT_TRUE(encrypt_with_vault_key(dir.path(), kPlan));  // creates the key
  std::string key = hex_decode(test::read_file(dir.file(kVaultKeyFile))).value();
  const std::string text = "{\"id\":";
  std::string nonce = random_bytes(kVaultNonceBytes);
  std::string blob = nonce + std::string(text.size() + kVaultTagBytes, '\0');
  unsigned long long n = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                reinterpret_cast<unsigned char*>(blob.data() + kVaultNonceBytes), &n,
                reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0, nullptr,
                reinterpret_cast<const unsigned char*>(nonce.data()),
                reinterpret_cast<const unsigned char*>(key.data())),
            0);
  auto opened = decrypt_with_vault_key(dir.path(), blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), kJsonSyntaxError) << opened.error().message();
  EXPECT_EQ(opened.error().message(), parse_json_strict(text).error().message());
}

}  // namespace
}  // namespace cv
