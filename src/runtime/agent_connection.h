// One HTTP/1.1 exchange with the workload agent on the host's loopback
// (127.0.0.1:18742), asynchronous on the awaiting coroutine's workers: while the
// agent is slow no thread waits, so a stalled agent holds up nothing but its callers.
// Every exchange has a fresh connection and one time limit for all of it; a redirect
// is a reply like any other and is never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/limits.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv {

// What an exchange reads of the reply's body.
enum class AgentReplyBody {
  kRead,         // the whole body, at most `max_body` bytes
  kSkip,         // nothing: the exchange ends with the reply's head
  kReadIfExact,  // only when the reply announces a length of exactly `max_body` bytes
};

struct AgentHttpRequest {
  std::string method = "GET";  // GET, POST or DELETE
  std::string target;          // path and query, beginning with "/"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its length (a POST always states one)
  Millis limit{0};   // connect, send and reply together; must be positive
  AgentReplyBody read = AgentReplyBody::kRead;
  size_t max_body = 0;
};

struct AgentHttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::optional<uint64_t> content_length;                     // as announced
  bool body_read = false;
  std::string body;
  // The first value of header `name` (lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Error codes of a failed exchange, so that callers can tell the kinds apart.
inline constexpr int kAgentNoReply = 1;         // not connected, not sent, or no head in time
inline constexpr int kAgentBodyUnreadable = 2;  // the head came; the body broke off or was late
inline constexpr int kAgentBodyTooLong = 3;     // the body is longer than `max_body`

// Texts of those errors; the first four are followed by the transport's own words.
inline constexpr const char* kAgentConnectFailed = "Could not connect to the workload agent: ";
inline constexpr const char* kAgentSendFailed = "Could not send the request to the workload agent: ";
inline constexpr const char* kAgentNoAnswer = "The workload agent sent no valid reply: ";
inline constexpr const char* kAgentBodyBroken = "The workload agent's reply broke off: ";
inline constexpr const char* kAgentTimedOut = "The workload agent did not answer within ";
inline constexpr const char* kAgentReplyTooLong = "The workload agent's reply is too long";

// Performs `request` against the agent port. Any HTTP status is a reply; the error
// codes above are the failures. The connection is closed before this returns.
Task<Result<AgentHttpReply>> exchange_with_agent(AgentHttpRequest request);

}  // namespace cv
