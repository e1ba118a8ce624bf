// Password hashing: the stored PHC form, verification under a string's own
// parameters, and the credential body type.
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "auth/password.h"
#include "auth/routes.h"
#include "common/json.h"

namespace cv {
namespace {

TEST(PasswordHash, IsTheStandardArgon2idPhcString) {
  auto phc = hash_password("correct horse battery");
  ASSERT_TRUE(phc.ok()) << phc.error().message();
  // 16-byte salt (22 characters) and 32-byte hash (43 characters), unpadded base64.
  static const std::regex kForm(
      R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
  EXPECT_TRUE(std::regex_match(*phc, kForm)) << *phc;

  auto again = hash_password("correct horse battery");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*phc, *again) << "every hash needs a fresh salt";

  EXPECT_TRUE(verify_password_blocking(*phc, "correct horse battery"));
  EXPECT_TRUE(verify_password_blocking(*again, "correct horse battery"));
  EXPECT_FALSE(verify_password_blocking(*phc, "correct horse batterY"));
  EXPECT_FALSE(verify_password_blocking(*phc, ""));
}

TEST(PasswordHash, RefusesPasswordsOutsideTheLengthRange) {
  struct Case {
    size_t length;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {11, false}, {257, false}, {12, true},
                                         {256, true}}) {
    auto phc = hash_password(std::string(c.length, 'x'));
    EXPECT_EQ(phc.ok(), c.ok) << c.length;
    if (!phc.ok()) {
      EXPECT_EQ(phc.error().message(), "Use a password between 12 and 256 bytes.");
    }
  }
}

TEST(PasswordHash, VerifiesUnderTheParametersTheStringCarries) {
  // A string written with other costs (as an older or foreign writer might) still
  // verifies: the parameters come from the string, not from our constants.
  ASSERT_GE(sodium_init(), 0);
  char out[crypto_pwhash_STRBYTES];
  const std::string password = "another password";
  ASSERT_EQ(crypto_pwhash_str_alg(out, password.data(), password.size(), 1, 8192 * 1024,
                                  crypto_pwhash_ALG_ARGON2ID13),
            0);
  std::string phc(out);
  ASSERT_TRUE(phc.starts_with("$argon2id$v=19$m=8192,t=1,p=1$")) << phc;
  EXPECT_TRUE(verify_password_blocking(phc, password));
  EXPECT_FALSE(verify_password_blocking(phc, password + "!"));

  // Changing a parameter in the string changes the result: it is really read.
  std::string altered = phc;
  altered.replace(altered.find("t=1"), 3, "t=2");
  EXPECT_FALSE(verify_password_blocking(altered, password));
}

TEST(PasswordHash, UnparsableStringsNeverVerify) {
  auto phc = hash_password("correct horse battery");
  ASSERT_TRUE(phc.ok());
  std::string argon2i = *phc;
  argon2i.replace(0, 10, "$argon2i$");
  std::string truncated = phc->substr(0, phc->size() - 10);
  std::string with_nul = *phc;
  with_nul.insert(20, 1, '\0');
  for (const std::string& bad : {std::string(), std::string("garbage"), std::string("$argon2id$"),
                                 argon2i, truncated, with_nul, *phc + "$extra"}) {
    EXPECT_FALSE(verify_password_blocking(bad, "correct horse battery")) << bad;
  }
}

TEST(CredentialBody, ChecksTypesAndRequiredKeys) {
  struct Case {
    const char* body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"username":"alice","password":"pw"})", true},
      {R"({"username":"alice","password":"pw","token":"abc"})", true},
      {R"({"username":"alice","password":"pw","token":null})", true},
      {R"({"username":"alice","password":"pw","extra":[1,2],"more":{}})", true},
      {R"({"username":"","password":""})", true},  // lengths are the handlers' concern
      {R"({"password":"pw"})", false},
      {R"({"username":"alice"})", false},
      {R"({"username":1,"password":"pw"})", false},
      {R"({"username":"alice","password":null})", false},
      {R"({"username":"alice","password":"pw","token":7})", false},
      {R"(["alice","pw"])", false},
      {R"("alice")", false},
      {R"(null)", false},
  };
  EXPECT_STREQ(kCredentialBody.name, "struct Credential");
  for (const Case& c : cases) {
    auto body = parse_json_strict(c.body);
    ASSERT_TRUE(body.ok()) << c.body;
    Status s = kCredentialBody.check(*body);
    EXPECT_EQ(s.ok(), c.ok) << c.body;
    if (!s.ok()) {
      EXPECT_EQ(s.error().code(), kJsonDataError) << c.body;
      // The message never echoes submitted values (they may be secrets).
      EXPECT_EQ(s.error().message().find("alice"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace cv
