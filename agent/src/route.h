// What an agent route handler sees and returns. The server authenticates the
// request, matches the route, checks a project id path parameter, queues changing
// requests on their project's operation chain and then calls the handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "common/json.h"
#include "common/result.h"
#include "config.h"

namespace cv::agent {

struct AgentRequest {
  const AgentConfig& config;
  const http::Request& request;
  // Percent-decoded path parameters; "id", when the route has one, is already known
  // to be a lower-case version-4 UUID.
  std::map<std::string, std::string, std::less<>> params;
  // The parsed body when the content type is "application/json" (null for an empty
  // body); the raw bytes are always in request.body().
  Json body;
  http::beast::tcp_stream* stream = nullptr;  // for WebSocket upgrades
  // Work a handler leaves for after its reply: the server starts it once the
  // handler has returned and keeps the request's place in the project's operation
  // chain until it ends, so the project's next changing request waits for it.
  std::optional<Task<void>> after_reply;
};

// A handler answers with a response, or takes the stream over (WebSocket) and
// returns nullopt. A failure becomes {"error": message} with the error's code as the
// status when it lies in 400..599, else 500 (use http_error to give one).
using HandlerResult = Result<std::optional<http::Response>>;
using AgentHandler = std::function<Task<HandlerResult>(AgentRequest&)>;

// A failure that carries an HTTP status.
inline Error http_error(unsigned status, std::string message) {
  return Error(std::move(message), static_cast<int>(status));
}

// A JSON reply (members in the value's own order).
inline http::Response json_reply(const Json& body, unsigned status = 200) {
  return http::json_response(status, to_compact(body));
}

struct AgentRoute {
  http::bhttp::verb method;
  std::string path;  // with {param} segments
  AgentHandler handler;
  // Reached without the bearer credential; honoured only for "/health" and the
  // stream routes "/ws/terminal", "/ws/logs" and "/ws/stats" (they check their own
  // token).
  bool open = false;
};

}  // namespace cv::agent
