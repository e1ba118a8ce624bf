// What a dashboard route handler sees and returns. The frame matches the route on the
// raw path, runs the request guard, decodes a declared body type (answering 400 or
// 422 itself when the body does not fit), checks the access the route declares and
// only then calls the handler with its own clone of AppState and the session user.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "api_error.h"
#include "app_state.h"
#include "auth/session_user.h"
#include "common/http_server.h"
#include "common/json.h"

namespace cv {

// Who may call a route. The frame checks it after the body type and before the
// handler, and answers a refusal itself (401, 403, or 400 for a store failure).
enum class Access {
  kPublic,           // anybody; the handler checks any credential of its own
  kOptionalSession,  // anybody; a request with "authorization" must hold a valid session
  kMember,           // a valid session, owner or member
  kOwner,            // a valid session of the owner
  kStreamMessage,    // a WebSocket whose first message carries the session token
};

struct RequestContext {
  AppState state;  // the handler's own clone
  const http::Request& request;
  std::map<std::string, std::string, std::less<>> params;  // percent-decoded path parameters
  Json body;  // the parsed body, for routes that declare a body type; null otherwise
  http::beast::tcp_stream* stream = nullptr;  // the connection, for WebSocket upgrades
  // The caller: always set for kMember and kOwner routes, set for kOptionalSession
  // routes when the request carried a session.
  std::optional<SessionUser> user;
};

// A handler's answer: a response, a failure that the frame answers as its ApiError
// (api_error_from), or nothing when the handler took the connection over.
class RouteReply {
 public:
  RouteReply(http::Response response) : response_(std::move(response)) {}
  RouteReply(Error failure) : failure_(std::move(failure)) {}
  RouteReply(const ApiError& failure) : failure_(Error(failure)) {}
  // The handler owns the connection now (a WebSocket); no reply is written.
  static RouteReply taken_over() { return RouteReply(); }

  // The reply to write: the response, or the failure's ApiError reply; nullopt when
  // taken over.
  std::optional<http::Response> into_response() && {
    if (failure_) return api_error_response(api_error_from(*failure_));
    return std::move(response_);
  }

 private:
  RouteReply() = default;
  std::optional<http::Response> response_;
  std::optional<Error> failure_;
};

using RouteHandler = Task<RouteReply> (*)(RequestContext&);

// A request body type: its name for messages ("struct Credential") and the check
// that the parsed JSON fits it (a kJsonDataError when not).
struct BodyType {
  const char* name;
  Status (*check)(const Json& body);
};

struct RouteSpec {
  http::bhttp::verb method;
  const char* path;  // with {param} segments
  Access access;
  RouteHandler handler;
  const BodyType* body = nullptr;  // nullptr: the body is not read
};

}  // namespace cv
