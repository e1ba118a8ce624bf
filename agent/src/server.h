// The agent's HTTP frame: authentication before routing, the project-id check,
// JSON bodies, the per-project operation chain and the error reply
// {"error": message}. Request bodies and query strings are never logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "operation_chain.h"
#include "route.h"

namespace cv::agent {

inline constexpr char kUnauthorized[] = "unauthorized";
inline constexpr char kInternalError[] = "internal error";
// The refusal of a malformed project id in a path (the service only sends
// lower-case version-4 UUIDs).
inline constexpr char kBadProjectIdInPath[] = "Invalid project ID";
// The largest request body (file contents are limited to 5 MiB).
inline constexpr size_t kAgentBodyLimit = 5 * 1024 * 1024;

// Where log lines go; one line each, without a line feed. Defaults to stderr.
using LogSink = std::function<void(const std::string&)>;
LogSink stderr_log();

class AgentServer {
 public:
  // The table is `routes` plus GET "/health"; the first matching route wins.
  AgentServer(AgentConfig config, std::vector<AgentRoute> routes, LogSink log = stderr_log());

  // Answers one request (nullopt when a handler took the stream over).
  Task<std::optional<http::Response>> handle(http::Request& req, http::beast::tcp_stream& stream);

  // Hooks for http::serve_connection / http::accept_loop; the server must outlive them.
  std::shared_ptr<const http::ServerHooks> hooks();

  const AgentConfig& config() const { return config_; }
  OperationChain& operations() { return chain_; }
  void log(const std::string& line) const { log_(line); }

 private:
  bool authorised(const http::Request& req, const http::RouteMatch& match) const;
  // Starts a handler's after-reply work detached; what escapes it is logged.
  void spawn_after_reply(asio::any_io_executor ex, Task<void> work, OperationChain::Release held,
                         std::string line);

  AgentConfig config_;
  std::vector<AgentRoute> routes_;
  http::RouteTable table_;
  OperationChain chain_;
  LogSink log_;
};

// True when `target` is "/local/identity/" followed by exactly 64 characters of
// a-f and 0-9 and nothing more.
bool is_identity_target(std::string_view target);

// The error reply for a handler failure: the error's code as the status when it is
// 400..599 (else 500), its message (or "internal error" when empty).
http::Response error_reply(const Error& error);

}  // namespace cv::agent
