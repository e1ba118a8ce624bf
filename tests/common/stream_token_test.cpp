// The stream token as the service issues it and the agent checks it: the exact
// wire form, the round trip, and every kind of forged or stale token refused.
#include "common/stream_token.h"

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace cv {
namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
// Passed in as the current time, so expiry does not depend on the real clock. The literal claims
// below repeat it: iat is kNow and exp 1800000030 is kNow + 30.
constexpr int64_t kNow = 1'800'000'000;

// Builds a token independently of issue_stream_token, from any header and claims text, even
// malformed ones. The HMAC covers the two encoded parts joined by a dot, not the raw JSON, so the
// signature matches exactly what is sent.
std::string sign(std::string_view key, const std::string& header, const std::string& claims) {
  std::string input = base64url_encode(header) + "." + base64url_encode(claims);
  return input + "." + base64url_encode(hmac_sha256_raw(key, input));
}

TEST(StreamToken, IssuedTokenHasTheFixedHeaderAndOrderedClaims) {
  auto claims = make_stream_token_claims("p-1", "logs", "u-7", kNow);
  EXPECT_EQ(claims.exp, kNow + 30);
  EXPECT_EQ(stream_token_claims_json(claims),
            R"({"exp":1800000030,"iat":1800000000,"project":"p-1","scope":"logs","sub":"u-7"})");
  std::string token = issue_stream_token(kKey, claims);
  EXPECT_EQ(std::string(kStreamTokenHeader).size(), 27u);
  // The same key, header and claims must give the same bytes as the hand-built token, which pins
  // the wire form and not just the round trip.
  EXPECT_EQ(token, sign(kKey, kStreamTokenHeader, stream_token_claims_json(claims)));
  // Base64url parts are written without padding.
  EXPECT_EQ(token.find('='), std::string::npos);
}

TEST(StreamToken, RoundTrip) {
  std::string token = issue_stream_token(kKey, make_stream_token_claims("proj", "terminal", "user", kNow));
  // The last second that is accepted: exp is kNow + 30, and the expired case below shows that a
  // token is already refused when now equals exp.
  auto verified = verify_stream_token(kKey, token, "terminal", kNow + 29);
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(verified->project, "proj");
  EXPECT_EQ(verified->user, "user");
}

TEST(StreamToken, RefusedTokens) {
  const std::string header = kStreamTokenHeader;
  const std::string good_claims = R"({"exp":1800000030,"iat":1800000000,"project":"p","scope":"stats","sub":"u"})";
  std::string good = sign(kKey, header, good_claims);
  std::string tampered = good;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string token;
    std::string scope;
    int64_t now;
  };
  // Entries made with sign(kKey, ...) carry a correct signature, so their refusal has to come from
  // the header or claims checks, not from the HMAC comparison.
  std::vector<Case> cases = {
      {"wrong scope", good, "logs", kNow},
      {"expired", good, "stats", kNow + 30},
      {"long expired", good, "stats", kNow + 3600},
      {"other key", sign("another key", header, good_claims), "stats", kNow},
      {"tampered signature", tampered, "stats", kNow},
      {"alg none, no signature",
       base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base64url_encode(good_claims) + ".",
       "stats", kNow},
      {"alg none, signed", sign(kKey, R"({"alg":"none","typ":"JWT"})", good_claims), "stats", kNow},
      {"alg hs256 lower case", sign(kKey, R"({"alg":"hs256","typ":"JWT"})", good_claims), "stats", kNow},
      {"no alg", sign(kKey, R"({"typ":"JWT"})", good_claims), "stats", kNow},
      {"exp a string",
       sign(kKey, header, R"({"exp":"1800000030","project":"p","scope":"stats","sub":"u"})"), "stats", kNow},
      {"exp missing", sign(kKey, header, R"({"project":"p","scope":"stats","sub":"u"})"), "stats", kNow},
      {"project not text", sign(kKey, header, R"({"exp":1800000030,"project":1,"scope":"stats","sub":"u"})"),
       "stats", kNow},
      {"sub missing", sign(kKey, header, R"({"exp":1800000030,"project":"p","scope":"stats"})"), "stats", kNow},
      {"claims not JSON", sign(kKey, header, "not json"), "stats", kNow},
      {"two parts", base64url_encode(header) + "." + base64url_encode(good_claims), "stats", kNow},
      {"four parts", good + ".x", "stats", kNow},
      {"empty", "", "stats", kNow},
  };
  for (const auto& c : cases) {
    auto verified = verify_stream_token(kKey, c.token, c.scope, c.now);
    EXPECT_FALSE(verified.ok()) << c.what;
  }
  // The control: the unmodified token passes with its own scope and time, so the refusals of it
  // above are due to the changed scope, time or text.
  EXPECT_TRUE(verify_stream_token(kKey, good, "stats", kNow).ok());
}

}  // namespace
}  // namespace cv
