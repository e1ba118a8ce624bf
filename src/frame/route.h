// What a dashboard route handler sees and returns. The frame matches the route on the
// raw path, runs the request guard, decodes a declared body type (answering 400 or
// 422 itself when the body does not fit) and then calls the handler with its own
// clone of AppState.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app_state.h"
#include "common/http_server.h"
#include "common/json.h"

namespace cv {

struct RequestContext {
  AppState state;  // the handler's own clone
  const http::Request& request;
  std::map<std::string, std::string, std::less<>> params;  // percent-decoded path parameters
  Json body;  // the parsed body, for routes that declare a body type; null otherwise
  http::beast::tcp_stream* stream = nullptr;  // the connection, for WebSocket upgrades
};

// A handler answers with a response, or takes the stream over (WebSocket) and
// returns nullopt.
using RouteHandler = std::function<Task<std::optional<http::Response>>(RequestContext&)>;

// A request body type: its name for messages ("struct Credential") and the check
// that the parsed JSON fits it (a kJsonDataError when not).
struct BodyType {
  const char* name;
  Status (*check)(const Json& body);
};

struct RouteSpec {
  http::bhttp::verb method;
  const char* path;  // with {param} segments
  RouteHandler handler;
  const BodyType* body = nullptr;  // nullptr: the body is not read
};

}  // namespace cv
