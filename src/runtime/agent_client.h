// The service's only HTTP road to the workload agent in the VM (127.0.0.1:18742).
// Every call first proves that the process on that port is this installation's
// agent; only then does the credential leave the service as a bearer token. Every
// failure is one sentence for the user. Calls are asynchronous on the workers (no
// thread waits on the agent) and any number may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "runtime/agent_connection.h"

namespace cv {

inline constexpr const char* kAgentIdentityOffline = "Workload engine is offline.";
inline constexpr const char* kAgentForeignService = "A different service is using the workload port.";
inline constexpr const char* kAgentRequestOffline =
    "The workload engine is offline. Open Machine to resume installation.";
inline constexpr const char* kAgentInvalidReply = "The workload engine returned an invalid reply";
inline constexpr const char* kAgentOperationFailed = "Workload operation failed";
// An agent's own error text is cut to this many characters (not bytes).
inline constexpr size_t kAgentErrorMaxChars = 500;
// Largest reply body read from the agent; a longer one is kAgentInvalidReply.
inline constexpr size_t kAgentReplyMaxBytes = 64u << 20;

// Proves that the agent answering on the agent port holds this installation's
// credential: a fresh nonce is sent without any credential, and the reply must be
// exactly the 64-hex HMAC-SHA256, keyed with `state.fixed->agent_key`, of the identity
// prefix followed by the nonce (limit: limits().agent_identity_probe). Fails with
// kAgentIdentityOffline when nothing answers in time and with kAgentForeignService
// for any other answer. `state` must outlive the call (await it directly).
Task<Status> probe_agent_identity(const AppState& state);

// Sends one authenticated request (method GET, POST or DELETE; `path` begins with
// "/") after a good identity proof, with `body` as compact JSON when given (limit:
// limits().agent_request), and returns the reply parsed as JSON. Errors: the proof's,
// kAgentRequestOffline (transport failure, its cause attached), kAgentInvalidReply
// (a body that is not JSON, whatever the status, or one over kAgentReplyMaxBytes),
// or for a status outside 200..299 the agent's {"error": text} cut to 500
// characters, else kAgentOperationFailed.
// Redirects are never followed, so the credential only goes to the proven address.
Task<Result<Json>> agent_request(const AppState& state, std::string method, std::string path,
                                 std::optional<Json> body = std::nullopt);

// The first `max_chars` Unicode scalar values of the UTF-8 text `text`, never
// splitting a character.
std::string utf8_prefix(std::string_view text, size_t max_chars);

}  // namespace cv
