#include "runtime/agent_client.h"

#include <memory>

#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/limits.h"

namespace cv {
namespace {

constexpr size_t kProofLength = 64;

// Stops a transfer whose body is longer than a proof can be.
constexpr int kProofTooLong = 1;

const std::string* find_header(const HttpReply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers)
    if (n == name) return &v;
  return nullptr;
}

struct ProofOutcome {
  enum Kind { kGood, kOffline, kForeign, kClientError } kind = kOffline;
  Error error;
};

// The blocking part of the proof: one GET without credential, the body kept only
// while it can still be a proof.
ProofOutcome exchange_proof(const HttpClient& client, const std::string& nonce,
                            const std::string& expected) {
  std::string body;
  bool too_long = false;
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(kAgentBaseUrl) + "/local/identity/" + nonce;
  request.total_limit = limits().agent_identity_probe;
  request.follow_redirects = false;
  request.sink = [&](std::string_view chunk) -> Status {
    if (body.size() + chunk.size() > kProofLength) {
      too_long = true;
      return Error("identity reply too long", kProofTooLong);
    }
    body.append(chunk);
    return ok_status();
  };
  auto reply = client.perform(request);
  if (too_long) return {ProofOutcome::kForeign, {}};
  if (!reply) {
    // Part of a body arrived: the answer came, reading it failed.
    if (!body.empty()) return {ProofOutcome::kClientError, std::move(reply).error()};
    return {ProofOutcome::kOffline, std::move(reply).error()};
  }
  const std::string* length = find_header(*reply, "content-length");
  if (!length || *length != "64") return {ProofOutcome::kForeign, {}};
  // The expected answer is ASCII hex, so comparing the raw bytes is the same as
  // comparing their lossy UTF-8 decoding.
  if (body.size() != kProofLength || !constant_time_equal(body, expected))
    return {ProofOutcome::kForeign, {}};
  return {ProofOutcome::kGood, {}};
}

struct RequestOutcome {
  bool sent = false;
  Error error;
  HttpReply reply;
};

}  // namespace

std::string utf8_prefix(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

Task<Status> probe_agent_identity(const AppState& state) {
  std::shared_ptr<HttpClient> client = state.http_client;
  const std::string nonce = random_hex_token();
  const std::string expected =
      hmac_sha256_hex(state.fixed->agent_key, std::string(kAgentIdentityPrefix) + nonce);
  auto job = [client, nonce, expected] { return exchange_proof(*client, nonce, expected); };
  auto outcome = co_await run_blocking(std::move(job));
  switch (outcome.kind) {
    case ProofOutcome::kGood:
      co_return ok_status();
    case ProofOutcome::kForeign:
      co_return Error(kAgentForeignService);
    case ProofOutcome::kClientError:
      co_return std::move(outcome.error);
    case ProofOutcome::kOffline:
      break;
  }
  co_return std::move(outcome.error).context(kAgentIdentityOffline);
}

Task<Result<Json>> agent_request(const AppState& state, std::string method, std::string path,
                                 std::optional<Json> body) {
  std::shared_ptr<HttpClient> client = state.http_client;
  std::string bearer = "Bearer " + state.fixed->agent_key;
  CV_CO_TRY_STATUS(co_await probe_agent_identity(state));

  HttpRequest request;
  request.method = std::move(method);
  request.url = std::string(kAgentBaseUrl) + path;
  request.headers.emplace_back("authorization", std::move(bearer));
  request.total_limit = limits().agent_request;
  request.follow_redirects = false;
  if (body) {
    request.body = to_compact(*body);
    request.headers.emplace_back("content-type", "application/json");
  }
  auto job = [client, request = std::move(request)] {
    RequestOutcome out;
    auto reply = client->perform(request);
    if (!reply) {
      out.error = std::move(reply).error();
      return out;
    }
    out.sent = true;
    out.reply = std::move(reply).value();
    return out;
  };
  auto outcome = co_await run_blocking(std::move(job));
  if (!outcome.sent) co_return std::move(outcome.error).context(kAgentRequestOffline);

  auto parsed = parse_json_strict(outcome.reply.body);
  if (!parsed) co_return Error(kAgentInvalidReply);
  if (outcome.reply.status >= 200 && outcome.reply.status <= 299) co_return std::move(parsed).value();

  const Json& value = *parsed;
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string())
      co_return Error(utf8_prefix(it->get_ref<const std::string&>(), kAgentErrorMaxChars));
  }
  co_return Error(kAgentOperationFailed);
}

}  // namespace cv
