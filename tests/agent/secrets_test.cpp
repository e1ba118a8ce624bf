// The secret vault's file format (read back independently of the vault), its file
// modes and atomic replacement, and the rendering delivered into containers.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "agent/src/containers.h"
#include "agent/src/secrets.h"
#include "common/crypto.h"
#include "common/json.h"

namespace cv::agent {
namespace {

constexpr char kToken[] = "a-long-agent-credential-for-the-vault-tests";

// Gives each test a new temporary directory and removes it afterwards. The vault's own directory
// is one level below and is not created here, so the tests see the mode that the vault gives it.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cv-vault-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    dir_ = base_ + "/state";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // A file that cannot be opened reads as an empty string, so callers check the size or contents
  // before relying on it.
  static std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Hidden names are listed too, so a leftover temporary file would show up whatever its name.
  // Sorting is needed because readdir promises no order.
  std::vector<std::string> list_dir() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string base_, dir_;
};

TEST_F(VaultTest, FileIsNonceTagCiphertextBoundToTheProject) {
  auto vault = SecretVault::open(kToken, dir_);
  ASSERT_TRUE(vault.ok());
  const std::string id = uuid_v4();
  // The values hold both kinds of quote and a line feed to exercise the JSON escaping. The names
  // are out of alphabetical order, so the checks below also show that list order is kept.
  SecretList secrets = {{"DB_PASSWORD", "p'w\"d\n"}, {"API_KEY", "k"}};
  ASSERT_TRUE(vault->save_secrets(id, secrets).ok());

  // Decrypt by hand: HKDF-SHA256(token, 9-character salt, "agent-vault-v1") keys
  // AES-256-GCM over nonce(12) | tag(16) | ciphertext with the id as AAD.
  std::string file = file_text(vault->secret_path(id));
  // 28 is the 12-byte nonce plus the 16-byte tag, so a longer file has at least one byte of
  // ciphertext.
  ASSERT_GT(file.size(), 28u);
  auto key = hkdf_sha256(kToken, "corvantis", "agent-vault-v1", 32);
  ASSERT_TRUE(key.ok());
  // aes256gcm_open takes the tag after the ciphertext, while the file stores it before. In a
  // 40-byte file, bytes 28 to 39 come first here, then bytes 12 to 27.
  std::string sealed = file.substr(28) + file.substr(12, 16);
  auto plain = aes256gcm_open(*key, file.substr(0, 12), sealed, id);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, R"({"DB_PASSWORD":"p'w\"d\n","API_KEY":"k"})");
  // Key, nonce and sealed bytes are unchanged and just the id differs, so the failure comes from
  // the binding to the project.
  EXPECT_FALSE(aes256gcm_open(*key, file.substr(0, 12), sealed, uuid_v4()).ok());

  auto back = vault->read_secrets(id);
  ASSERT_TRUE(back.ok()) << back.error().joined();
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // the project has a file.
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, secrets);

  // Modes: directory 700, file 600; no temporary file is left behind.
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(vault->secret_path(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(list_dir(), std::vector<std::string>{id + ".secrets"});

  // Replacing keeps one file; nonces differ between writes.
  ASSERT_TRUE(vault->save_secrets(id, {}).ok());
  std::string replaced = file_text(vault->secret_path(id));
  // AES-GCM loses its protection when a nonce repeats under one key, and the key here stays the
  // same for the same token.
  EXPECT_NE(replaced.substr(0, 12), file.substr(0, 12));
  // A saved empty list is still a value, unlike a project with no file, which reads as no value.
  EXPECT_EQ(vault->read_secrets(id)->value(), SecretList{});
  EXPECT_EQ(list_dir(), std::vector<std::string>{id + ".secrets"});
}

TEST_F(VaultTest, WrongKeyOrProjectOrDamageIsAnError) {
  auto vault = SecretVault::open(kToken, dir_).value();
  const std::string id = uuid_v4(), other = uuid_v4();
  ASSERT_TRUE(vault.save_secrets(id, {{"A", "1"}}).ok());

  // The second vault opens the same directory and finds the same file, but its token derives
  // another key.
  auto otherKey = SecretVault::open("another-credential-entirely-0000", dir_).value();
  EXPECT_FALSE(otherKey.read_secrets(id).ok());

  // A file moved to another project's name does not decrypt (the id is bound in).
  ASSERT_EQ(::rename(vault.secret_path(id).c_str(), vault.secret_path(other).c_str()), 0);
  EXPECT_FALSE(vault.read_secrets(other).ok());

  // The rename left this name free, so a new file is made. Its 5 bytes cannot hold the 28 bytes of
  // nonce and tag.
  std::ofstream(vault.secret_path(id), std::ios::binary) << "short";
  EXPECT_FALSE(vault.read_secrets(id).ok());

  // No file: no secrets; removing twice is fine.
  const std::string none = uuid_v4();
  auto missing = vault.read_secrets(none);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // The first call deletes the damaged file and the second finds nothing, yet both succeed.
  EXPECT_TRUE(vault.remove_secrets(id).ok());
  EXPECT_TRUE(vault.remove_secrets(id).ok());
}

// The id becomes part of a file name, so saving, reading and removing each have to refuse it
// themselves. With ../x the path would land beside the vault's directory.
TEST_F(VaultTest, IdsThatCouldLeaveTheDirectoryAreRefused) {
  auto vault = SecretVault::open(kToken, dir_).value();
  for (const std::string bad : {"../x", "", "a/b", ".hidden", "-rf", "x\ny"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(vault.save_secrets(bad, {{"A", "1"}}).ok());
    EXPECT_FALSE(vault.read_secrets(bad).ok());
    EXPECT_FALSE(vault.remove_secrets(bad).ok());
  }
  EXPECT_TRUE(list_dir().empty());
}

TEST(RenderSecrets, QuotesEveryValueForTheShell) {
  struct Case {
    SecretList secrets;
    std::string rendered;
  };
  // Everything but a single quote passes through unchanged, so $(...), backticks and line feeds
  // stay literal inside the quotes. For the value '' the result is an opening quote, '\'' twice,
  // and a closing quote.
  const std::vector<Case> cases = {
      {{{"A", "plain"}}, "A='plain'\n"},
      {{{"A", "it's"}}, "A='it'\\''s'\n"},
      {{{"A", "''"}}, "A=''\\'''\\'''\n"},
      {{{"A", "$(rm -rf /) `x` \"q\""}}, "A='$(rm -rf /) `x` \"q\"'\n"},
      {{{"A", "line1\nline2"}, {"B", ""}}, "A='line1\nline2'\nB=''\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_secrets(c.secrets), c.rendered);
}

TEST(ProjectNames, DerivedFromTheId) {
  const std::string id = "0b3c5d9e-8a7f-4c21-9e3d-5f6a7b8c9d0e";
  EXPECT_EQ(container_name(id), "cv-" + id);
  EXPECT_EQ(volume_name(id), "cv-vol-" + id);
  EXPECT_EQ(network_name(id), "cv-net-" + id);
  // The quota number is the big-endian head of SHA-256(id).
  std::string digest = sha256_raw(id);
  uint32_t expected = 0;
  // Digest bytes 01 02 03 04 would give 0x01020304. The cast matters where char is signed: a byte
  // of 0x80 or more would otherwise extend its sign over the bits already gathered.
  for (int i = 0; i < 4; ++i) expected = (expected << 8) | static_cast<unsigned char>(digest[i]);
  EXPECT_EQ(quota_project_number(id), expected);
  EXPECT_TRUE(validate_project_id(id).ok());
  // The rows include upper-case hex, a version digit of 1 instead of 4, and an id without hyphens.
  for (const char* bad : {"0B3C5D9E-8A7F-4C21-9E3D-5F6A7B8C9D0E", "0b3c5d9e-8a7f-1c21-9e3d-5f6a7b8c9d0e",
                          "0b3c5d9e8a7f4c219e3d5f6a7b8c9d0e", "x", ""}) {
    auto st = validate_project_id(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message(), kInvalidProjectId);
    EXPECT_EQ(st.error().code(), 400);
  }
}

}  // namespace
}  // namespace cv::agent
