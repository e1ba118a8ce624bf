/*
 * Talks to the workload agent in two exchanges per request: an identity proof first, then the
 * request with its credential. agent_request stops at the first failure and maps transport codes,
 * reply status and JSON content to one message for the user.
 */
#include "runtime/agent_client.h"

#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/limits.h"

namespace cv {
namespace {

// An HMAC-SHA256 is 32 bytes, which makes 64 hex characters.
constexpr size_t kProofLength = 64;

}  // namespace

std::string utf8_prefix(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx and are not counted. For the bytes C3 A9 78 with a
    // limit of 1, the cut falls at index 2, keeping both bytes of the first character.
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

Task<Status> probe_agent_identity(const AppState& state) {
  // A fresh nonce for each probe means a proof recorded earlier does not match.
  const std::string nonce = random_hex_token();
  const std::string expected =
      hmac_sha256_hex(state.fixed->agent_key, std::string(kAgentIdentityPrefix) + nonce);
  AgentHttpRequest request;
  request.method = "GET";
  request.target = "/local/identity/" + nonce;
  request.limit = limits().agent_identity_probe;
  // The body is read only when it is announced as long as a proof, so a foreign
  // service's page is never waited for.
  request.read = AgentReplyBody::kReadIfExact;
  request.max_body = kProofLength;
  auto reply = co_await exchange_with_agent(std::move(request));
  if (!reply) {
    // An announced body over 64 bytes cannot be a proof, so something else answered. A body that
    // broke off midway keeps its own message, and the remaining failures count as offline.
    switch (reply.error().code()) {
      case kAgentBodyTooLong:
        co_return Error(kAgentForeignService);
      case kAgentBodyUnreadable:
        co_return std::move(reply).error();
      default:
        co_return std::move(reply).error().context(kAgentIdentityOffline);
    }
  }
  // The status is not looked at. The expected answer is ASCII hex, so comparing the
  // raw bytes is the same as comparing their lossy UTF-8 decoding.
  if (reply->content_length != kProofLength || !reply->body_read || reply->body.size() != kProofLength ||
      !constant_time_equal(reply->body, expected))
    co_return Error(kAgentForeignService);
  co_return ok_status();
}

Task<Result<Json>> agent_request(const AppState& state, std::string method, std::string path,
                                 std::optional<Json> body) {
  AgentHttpRequest request;
  request.method = std::move(method);
  request.target = std::move(path);
  request.headers.emplace_back("authorization", "Bearer " + state.fixed->agent_key);
  request.limit = limits().agent_request;
  request.max_body = kAgentReplyMaxBytes;
  if (body) {
    request.body = to_compact(*body);
    request.headers.emplace_back("content-type", "application/json");
  }
  // The request above is only built; nothing carrying the bearer token is sent unless this proof
  // succeeds.
  CV_CO_TRY_STATUS(co_await probe_agent_identity(state));

  auto reply = co_await exchange_with_agent(std::move(request));
  if (!reply) {
    if (reply.error().code() == kAgentBodyTooLong) co_return Error(kAgentInvalidReply);
    co_return std::move(reply).error().context(kAgentRequestOffline);
  }

  auto parsed = parse_json_strict(reply->body);
  if (!parsed) co_return Error(kAgentInvalidReply);
  // The body is parsed before the status is looked at, because a refusal carries its reason in
  // JSON too.
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(parsed).value();

  const Json& value = *parsed;
  if (value.is_object()) {
    auto it = value.find("error");
    // A missing or non-string "error" falls through to the general failure text.
    if (it != value.end() && it->is_string())
      co_return Error(utf8_prefix(it->get_ref<const std::string&>(), kAgentErrorMaxChars));
  }
  co_return Error(kAgentOperationFailed);
}

}  // namespace cv
