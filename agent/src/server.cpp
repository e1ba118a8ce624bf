#include "server.h"

#include <iostream>

#include "common/detached.h"
#include "common/crypto.h"

namespace cv::agent {
namespace bhttp = http::bhttp;

namespace {

Json error_body(const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  return j;
}

// Lists the methods that only read, so any other verb counts as changing and gets queued.
bool changes_state(bhttp::verb v) {
  return v != bhttp::verb::get && v != bhttp::verb::head && v != bhttp::verb::options;
}

bool is_lower_hex(std::string_view s) {
  // An empty string passes, so the caller has to check the length itself.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Parameters and letter case do not matter: "Application/JSON ; charset=utf-8" is cut at the
// semicolon, loses its trailing space and is lower-cased before the comparison.
bool is_json_content(const http::Request& req) {
  std::string type = http::header_value(req, "content-type");
  auto semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/json";
}

// The rest of an operation after its reply, holding the operation's place in the
// chain until it ends.
Task<void> run_after_reply(Task<void> work, OperationChain::Release held) {
  co_await std::move(work);
  held.release();
}

}  // namespace

void AgentServer::spawn_after_reply(asio::any_io_executor ex, Task<void> work, OperationChain::Release held,
                                    std::string line) {
  // A strand of its own on the worker pool, never one wrapped in the connection's.
  auto ended = [log = log_, line = std::move(line)](std::exception_ptr error) {
    if (error) log(line + " after the reply failed: " + describe_exception(error));
  };
  spawn_detached(ex, run_after_reply(std::move(work), std::move(held)), std::move(ended));
}

LogSink stderr_log() {
  return [](const std::string& line) { std::cerr << line << std::endl; };
}

bool is_identity_target(std::string_view target) {
  constexpr std::string_view prefix = "/local/identity/";
  if (target.substr(0, prefix.size()) != prefix) return false;
  auto nonce = target.substr(prefix.size());
  return nonce.size() == 64 && is_lower_hex(nonce);
}

http::Response error_reply(const Error& error) {
  unsigned status = 500;
  if (error.code() >= 400 && error.code() <= 599) status = static_cast<unsigned>(error.code());
  const std::string& message = error.message().empty() ? std::string(kInternalError) : error.message();
  return json_reply(error_body(message), status);
}

AgentServer::AgentServer(AgentConfig config, std::vector<AgentRoute> routes, LogSink log)
    : config_(std::move(config)), routes_(std::move(routes)), log_(std::move(log)) {
  routes_.push_back({bhttp::verb::get, "/health",
                     [](AgentRequest&) -> Task<HandlerResult> {
                       Json j = Json::object();
                       j["ok"] = true;
                       j["deploymentProtocol"] = 2;
                       co_return std::optional<http::Response>(json_reply(j));
                     },
                     /*open=*/true});
  // Only the health check and the three stream routes (which check their own
  // token) may be reached without the credential, whatever a route asks for.
  for (auto& r : routes_) {
    if (r.open && r.path != "/health" && r.path != "/ws/terminal" && r.path != "/ws/logs" &&
        r.path != "/ws/stats")
      r.open = false;
    // Rows are added in the order of routes_, because handle and authorised use the match index to
    // look up routes_.
    table_.add(r.method, r.path);
  }
}

bool AgentServer::authorised(const http::Request& req, const http::RouteMatch& match) const {
  // This exemption looks at the target alone, so a GET for an identity path passes even when no
  // route matched; handle then answers 404.
  if (config_.local_edition() && req.method() == bhttp::verb::get &&
      is_identity_target(std::string_view(req.target().data(), req.target().size())))
    return true;
  // Exempt only what the router itself resolves to an open route (the health check
  // and the stream routes, which check their own token), so that no spelling of a
  // path can reach a protected handler without the credential.
  if (match.index >= 0 && routes_[static_cast<size_t>(match.index)].open) return true;
  auto it = req.find(bhttp::field::authorization);
  if (it == req.end()) return false;
  std::string_view given(it->value().data(), it->value().size());
  // The comparison takes constant time so that its duration does not tell how much of the
  // credential matched. The scheme must be spelled exactly "Bearer " with one space.
  return constant_time_equal(given, "Bearer " + config_.token);
}

Task<std::optional<http::Response>> AgentServer::handle(http::Request& req,
                                                        http::beast::tcp_stream& stream) {
  std::string_view target(req.target().data(), req.target().size());
  std::string line = std::string(req.method_string()) + " " + std::string(http::raw_path(target));
  auto answer = [&](http::Response res) -> std::optional<http::Response> {
    log_(line + " " + std::to_string(res.result_int()));
    return res;
  };

  http::RouteMatch match = table_.match(req.method(), target);
  if (!authorised(req, match)) co_return answer(json_reply(error_body(kUnauthorized), 401));
  if (match.index < 0) {
    if (match.status == 400) co_return answer(json_reply(error_body("Invalid path parameter."), 400));
    if (match.status == 405) co_return answer(json_reply(error_body("Method not allowed"), 405));
    co_return answer(json_reply(error_body("Not found"), 404));
  }
  if (auto id = match.params.find("id"); id != match.params.end() && !is_uuid_v4_lower(id->second))
    co_return answer(json_reply(error_body(kBadProjectIdInPath), 400));

  const AgentRoute& route = routes_[static_cast<size_t>(match.index)];
  AgentRequest request{config_, req, std::move(match.params), nullptr, &stream};
  if (is_json_content(req) && !req.body().empty()) {
    auto parsed = parse_json_strict(req.body());
    if (!parsed) co_return answer(json_reply(error_body("The request body is not valid JSON."), 400));
    request.body = std::move(*parsed);
  }

  OperationChain::Release held;
  if (changes_state(req.method())) {
    std::string key;
    if (auto id = request.params.find("id"); id != request.params.end()) key = id->second;
    else if (request.body.is_object() && request.body.contains("id") && request.body["id"].is_string())
      key = request.body["id"].get<std::string>();
    if (!key.empty()) held = co_await chain_.acquire("project:" + key);
  }

  HandlerResult result = co_await route.handler(request);
  if (request.after_reply) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    spawn_after_reply(std::move(ex), std::move(*request.after_reply), std::move(held), line);
  }
  held.release();
  if (!result) {
    log_(line + " failed: " + result.error().joined());
    co_return answer(error_reply(result.error()));
  }
  if (!*result) {
    log_(line + " upgraded");
    co_return std::nullopt;
  }
  co_return answer(std::move(**result));
}

std::shared_ptr<const http::ServerHooks> AgentServer::hooks() {
  auto hooks = std::make_shared<http::ServerHooks>();
  hooks->body_limit = kAgentBodyLimit;
  // The hook keeps a plain pointer to this server, and shared ownership of the hooks does not
  // extend the server's life.
  hooks->handle = [this](http::Request& req, http::beast::tcp_stream& stream) {
    return handle(req, stream);
  };
  return hooks;
}

}  // namespace cv::agent
