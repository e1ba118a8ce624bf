// The stream token: the short-lived credential with which the service opens a
// terminal, log or statistics stream on the workload agent. A JWT signed with
// HS256 under the agent credential: base64url(header) "." base64url(claims) "."
// base64url(HMAC-SHA256(key, first two parts)), base64url without padding. The
// service issues it; the agent verifies it. Both sides use this one definition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cv {

// The header every token carries, byte for byte.
inline constexpr char kStreamTokenHeader[] = R"({"alg":"HS256","typ":"JWT"})";
// How long an issued token may be used to open a stream.
inline constexpr int64_t kStreamTokenLifetimeSeconds = 30;

// The claims. Written compactly with the members in the order exp, iat, project,
// scope, sub.
struct StreamTokenClaims {
  int64_t exp = 0;      // Unix seconds; iat + kStreamTokenLifetimeSeconds when issued
  int64_t iat = 0;      // Unix seconds
  std::string project;  // the project id
  std::string scope;    // "terminal", "logs" or "stats"
  std::string sub;      // the signed-in user's id
};

// The claims of a token issued now (`now` in Unix seconds).
StreamTokenClaims make_stream_token_claims(std::string project, std::string scope,
                                           std::string sub, int64_t now);

// The claims' JSON text exactly as it is signed.
std::string stream_token_claims_json(const StreamTokenClaims& claims);

// A signed token for `claims` under `key` (the bytes of the agent credential).
std::string issue_stream_token(std::string_view key, const StreamTokenClaims& claims);

// What a verified token names.
struct VerifiedStreamToken {
  std::string project;
  std::string user;  // "sub" (its JSON text when it is not a string)
};

// Checks `token` for a stream of `scope` at time `now` (Unix seconds): three
// base64url parts; a JSON header whose "alg" is exactly "HS256"; a signature under
// `key` that matches, compared in constant time; JSON claims with a numeric "exp"
// later than `now`, "scope" equal to `scope`, "project" a text and "sub" present.
// Any failure is an Error saying which check failed (never echoing the token).
Result<VerifiedStreamToken> verify_stream_token(std::string_view key, std::string_view token,
                                                std::string_view scope, int64_t now);

// The same at the current time.
Result<VerifiedStreamToken> verify_stream_token(std::string_view key, std::string_view token,
                                                std::string_view scope);

}  // namespace cv
