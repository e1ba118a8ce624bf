// The shared outbound HTTP client (libcurl): ignores proxy settings, sends the user
// agent "Corvantis-Local/0.1", connects within 5 s, follows at most 10 redirects and
// has no overall time-out of its own: every request states its own total limit.
// Requests block the calling thread, so callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace cv {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds total_limit{0};  // 0: none (callers should always set one)
  bool follow_redirects = true;
  // When set, the body is streamed to this sink instead of being collected; returning
  // an error from it stops the transfer with that error.
  std::function<Status(std::string_view chunk)> sink;
  // When set, a transfer that fails after a final response's headers have arrived
  // still yields that reply, with the body received so far and body_failed set.
  bool keep_reply_on_body_failure = false;
  bool send_user_agent = true;  // false: no User-Agent header at all
};

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  bool body_failed = false;  // see HttpRequest::keep_reply_on_body_failure
  std::string body_error;    // libcurl's words for that failure
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> build();
  // Performs one request. Transport failures (connect, time-out, TLS) are errors in
  // libcurl's words; any HTTP status is a reply.
  Result<HttpReply> perform(const HttpRequest& request) const;

  static constexpr const char* kUserAgent = "Corvantis-Local/0.1";
};

}  // namespace cv
