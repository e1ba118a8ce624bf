/*
 * Issues and verifies the HMAC-signed tokens that open a stream. For issuing, claims are built
 * from a start time, written as JSON text, then encoded and signed together with the fixed header.
 * Verification goes in a strict order of split, header algorithm, signature and claims, and the
 * first failed check ends it with an Error. Nothing is kept between calls, so both sides need only
 * the same key and roughly agreeing clocks.
 */
#include "common/stream_token.h"

#include <chrono>

#include "common/crypto.h"
#include "common/json.h"

namespace cv {

namespace {

// Wall-clock time, because the value is compared with times written by another process. A verifier
// whose clock runs 30 seconds ahead of the issuer's refuses even a fresh token.
int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<Json> decode_part(std::string_view part, const char* what) {
  auto bytes = base64url_decode(part);
  if (!bytes) return Error(std::string("the token's ") + what + " is not base64url");
  auto json = parse_json_strict(*bytes);
  if (!json || !json->is_object()) return Error(std::string("the token's ") + what + " is not a JSON object");
  return std::move(json).value();
}

}  // namespace

StreamTokenClaims make_stream_token_claims(std::string project, std::string scope,
                                           std::string sub, int64_t now) {
  // Positional initialisation, so the values must follow the member order of StreamTokenClaims.
  return {now + kStreamTokenLifetimeSeconds, now, std::move(project), std::move(scope),
          std::move(sub)};
}

std::string stream_token_claims_json(const StreamTokenClaims& claims) {
  Json j = Json::object();
  j["exp"] = claims.exp;
  j["iat"] = claims.iat;
  j["project"] = claims.project;
  j["scope"] = claims.scope;
  j["sub"] = claims.sub;
  return to_compact(j);
}

std::string issue_stream_token(std::string_view key, const StreamTokenClaims& claims) {
  std::string signing_input =
      base64url_encode(kStreamTokenHeader) + "." + base64url_encode(stream_token_claims_json(claims));
  return signing_input + "." + base64url_encode(hmac_sha256_raw(key, signing_input));
}

Result<VerifiedStreamToken> verify_stream_token(std::string_view key, std::string_view token,
                                                std::string_view scope, int64_t now) {
  auto first = token.find('.');
  // Without a first dot the search must not go on, since npos + 1 wraps to 0. In "a.b.c" the dots
  // are at 1 and 3 and none follows; "a.b" has no second dot and is refused.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Error("the token does not have three parts");
  std::string_view header_part = token.substr(0, first);
  std::string_view claims_part = token.substr(first + 1, second - first - 1);
  std::string_view signature_part = token.substr(second + 1);

  // The algorithm is fixed rather than taken from the header, so "none" or any
  // other choice by the bearer is refused before the signature is looked at.
  auto header = decode_part(header_part, "header");
  if (!header) return std::move(header).error();
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return Error("the token is not signed with HS256");

  auto signature = base64url_decode(signature_part);
  if (!signature) return Error("the token's signature is not base64url");
  // The MAC covers the received text up to the second dot, not a re-encoding, so spacing or member
  // order inside the JSON cannot affect the match.
  std::string signing_input(token.substr(0, second));
  if (!constant_time_equal(*signature, hmac_sha256_raw(key, signing_input)))
    return Error("the token's signature does not match");

  auto claims = decode_part(claims_part, "claims");
  if (!claims) return std::move(claims).error();
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return Error("the token's exp is not a number");
  // The expiry second itself is already too late: with exp 1030 a token passes at 1029 and fails
  // at 1030.
  if (exp->get<double>() <= static_cast<double>(now)) return Error("the token has expired");
  auto token_scope = claims->find("scope");
  if (token_scope == claims->end() || !token_scope->is_string() ||
      token_scope->get<std::string>() != scope)
    return Error("the token is for another stream");
  auto project = claims->find("project");
  if (project == claims->end() || !project->is_string()) return Error("the token names no project");
  auto sub = claims->find("sub");
  if (sub == claims->end() || sub->is_null()) return Error("the token names no user");
  // A numeric sub such as 7 is returned as the text "7". The project is handed back without being
  // compared with anything here.
  return VerifiedStreamToken{project->get<std::string>(),
                             sub->is_string() ? sub->get<std::string>() : to_compact(*sub)};
}

Result<VerifiedStreamToken> verify_stream_token(std::string_view key, std::string_view token,
                                                std::string_view scope) {
  return verify_stream_token(key, token, scope, unix_seconds_now());
}

}  // namespace cv
