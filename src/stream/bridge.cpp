#include "stream/bridge.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth/sessions.h"
#include "common/detached.h"
#include "common/limits.h"
#include "common/stream_token.h"
#include "frame/guard.h"
#include "runtime/agent_client.h"
#include "store/data_dir.h"
#include "store/projects.h"

namespace cv {

namespace websocket = boost::beast::websocket;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::use_awaitable;
constexpr const char* kAgentStreamBase = "ws://127.0.0.1:18742/ws/";
// A session token is 64 hex characters; anything else cannot be one.
constexpr size_t kSessionTokenLength = 64;

// Drops a connection without a close message: pending operations fail and the peer
// sees the TCP connection end.
void drop(StreamSocket& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(http::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).close();
}

// The framework's refusal of a request that is not a WebSocket upgrade, or nullopt.
std::optional<http::Response> upgrade_refusal(const http::Request& req) {
  auto has_token = [](std::string_view value, std::string_view token) {
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view part = value.substr(pos, comma - pos);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (beast::iequals(part, token)) return true;
      pos = comma + 1;
    }
    return false;
  };
  if (!has_token(http::header_value(req, "connection"), "upgrade"))
    return http::text_response(400, "Connection header did not include 'upgrade'");
  if (!beast::iequals(http::header_value(req, "upgrade"), "websocket"))
    return http::text_response(400, "`Upgrade` header did not include 'websocket'");
  if (http::header_value(req, "sec-websocket-version") != "13")
    return http::text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!http::has_header(req, "sec-websocket-key"))
    return http::text_response(400, "`Sec-WebSocket-Key` header missing");
  if (req.version() < 11) return http::text_response(426, "WebSocket upgrade requires HTTP/1.1");
  return std::nullopt;
}

// Opens `ws` as a WebSocket client on "ws://host:port/target" (an IP literal host).
// No time limit of its own: the agent is on loopback and its absence fails at once;
// an agent that accepts and then stalls is left to the caller, which drops `ws` to
// abandon the attempt.
Task<Status> connect_agent_socket(StreamSocket& ws, std::string url) {
  constexpr std::string_view kScheme = "ws://";
  std::string_view rest(url);
  if (!rest.starts_with(kScheme)) co_return Error("not a ws:// address");
  rest.remove_prefix(kScheme.size());
  size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) co_return Error("no port in the agent stream address");
  error_code ec;
  auto address = asio::ip::make_address(authority.substr(0, colon), ec);
  if (ec) co_return Error("bad agent stream address");
  auto port = static_cast<uint16_t>(std::stoul(authority.substr(colon + 1)));

  co_await beast::get_lowest_layer(ws).async_connect(http::tcp::endpoint(address, port),
                                                     asio::redirect_error(kAwait, ec));
  if (ec) co_return Error(ec.message());
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), ec);
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
  co_await ws.async_handshake(authority, target, asio::redirect_error(kAwait, ec));
  if (ec) co_return Error(ec.message());
  co_return ok_status();
}

// The header map a browser's first message stands for, or nullopt when the text
// cannot be a header value.
std::optional<http::Request> bearer_headers(const std::string& text) {
  std::string value = "Bearer " + text;
  if (!http::is_visible_ascii(value)) return std::nullopt;
  http::Request headers;
  headers.set("authorization", value);
  return headers;
}

// The session and the project access, each a store job.
Task<Result<SessionUser>> check_access(const AppState& state, const http::Request& headers,
                                       const std::string& project_id) {
  auto user = co_await authenticate(state, headers);
  if (!user) co_return user;
  auto root = co_await find_project_root(state.fixed->data_dir, *user, project_id);
  if (!root) co_return std::move(root).error();
  co_return user;
}

// Waits for the browser's first message within the limit: the session token text,
// or nullopt (time passed, stream ended, not text, not exactly 64 bytes).
Task<std::optional<std::string>> first_message(StreamSocket& ws) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limits().stream_first_message);
  beast::flat_buffer buffer;
  error_code ec;
  auto read = [&]() -> Task<void> {
    co_await ws.async_read(buffer, asio::redirect_error(kAwait, ec));
    timer.cancel();
  };
  auto watch = [&]() -> Task<void> {
    error_code waited;
    co_await timer.async_wait(asio::redirect_error(kAwait, waited));
    if (!waited) drop(ws);
  };
  Task<void> reading = read();
  Task<void> watching = watch();
  co_await (std::move(reading) && std::move(watching));
  if (ec || !ws.got_text()) co_return std::nullopt;
  std::string text = beast::buffers_to_string(buffer.data());
  if (text.size() != kSessionTokenLength) co_return std::nullopt;
  co_return text;
}

// What one browser socket shares from the moment its token is accepted: the
// re-check runs beside the agent proof, the agent connection and the relaying.
// Everything runs on the socket's strand, so no field needs a lock.
struct Relay {
  AppState& state;
  StreamSocket& browser;
  const http::Request& headers;
  const std::string& project_id;
  asio::steady_timer interval;
  std::shared_ptr<StreamSocket> agent;                  // terminal and logs, also while connecting
  std::unique_ptr<StatsBroadcast::Receiver> receiver;  // stats
  bool ended = false;

  // Ends every direction: the sockets are dropped, the interval and the receiver
  // stopped, so each loop's pending wait completes.
  void end() {
    if (ended) return;
    ended = true;
    drop(browser);
    if (agent) drop(*agent);
    if (receiver) receiver->stop();
    interval.cancel();
  }
};

// Step 6's interval: the first tick at once, then every stream_recheck.
Task<void> recheck_loop(Relay& r) {
  r.interval.expires_at(std::chrono::steady_clock::now());
  for (;;) {
    error_code ec;
    co_await r.interval.async_wait(asio::redirect_error(kAwait, ec));
    if (ec || r.ended) break;
    auto still = co_await check_access(r.state, r.headers, r.project_id);
    if (!still || r.ended) break;
    r.interval.expires_at(r.interval.expiry() + limits().stream_recheck);
  }
  r.end();
}

Task<void> agent_to_browser(Relay& r) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await r.agent->async_read(buffer, asio::redirect_error(kAwait, ec));
    if (ec || r.ended) break;
    r.browser.text(r.agent->got_text());
    co_await r.browser.async_write(buffer.data(), asio::redirect_error(kAwait, ec));
    if (ec) break;
  }
  r.end();
}

Task<void> browser_to_agent(Relay& r, bool forward) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await r.browser.async_read(buffer, asio::redirect_error(kAwait, ec));
    if (ec || r.ended) break;
    // Binary messages carry nothing for the agent; a log stream takes no input.
    if (!forward || !r.browser.got_text()) continue;
    r.agent->text(true);
    co_await r.agent->async_write(buffer.data(), asio::redirect_error(kAwait, ec));
    if (ec) break;
  }
  r.end();
}

Task<void> broadcast_to_browser(Relay& r) {
  for (;;) {
    std::optional<std::string> message = co_await r.receiver->receive();
    if (!message || r.ended) break;
    r.browser.text(true);
    error_code ec;
    co_await r.browser.async_write(asio::buffer(*message), asio::redirect_error(kAwait, ec));
    if (ec) break;
  }
  r.end();
}

// The browser's own messages on a statistics socket only tell when it has gone.
Task<void> drain_browser(Relay& r) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await r.browser.async_read(buffer, asio::redirect_error(kAwait, ec));
    if (ec || r.ended) break;
  }
  r.end();
}

// Terminal and logs: one agent stream of the browser's own.
Task<void> relay_agent_stream(Relay& r, std::string url, bool forward) {
  r.agent = std::make_shared<StreamSocket>(co_await asio::this_coro::executor);
  // An ended relay has dropped the socket, so a pending connect fails at once.
  Status connected = co_await connect_agent_socket(*r.agent, std::move(url));
  if (!connected || r.ended) co_return r.end();
  Task<void> from_agent = agent_to_browser(r);
  Task<void> from_browser = browser_to_agent(r, forward);
  co_await (std::move(from_agent) && std::move(from_browser));
}

// Statistics: a receiver of the project's shared pump, started here when none runs.
Task<void> relay_shared_stats(Relay& r, std::string url) {
  auto ex = co_await asio::this_coro::executor;
  {
    AsyncMutex::Guard guard = co_await r.state.streams->lock.lock();
    auto& entries = r.state.streams->entries;
    auto found = entries.find(r.project_id);
    if (found != entries.end()) {
      r.receiver = found->second->subscribe(ex);
    } else {
      // The pump's own strand over the workers, not nested in this socket's strand,
      // so it never waits on this browser.
      Strand pump_strand = new_strand(beast::get_lowest_layer(r.browser).get_executor());
      std::shared_ptr<StatsBroadcast> channel = StatsBroadcast::create(pump_strand);
      r.receiver = channel->subscribe(ex);
      entries[r.project_id] = channel;
      Task<void> pump = pump_agent_stream(std::move(url), channel, r.state, r.project_id);
      spawn_on(pump_strand, std::move(pump));
    }
  }
  // The re-check may have ended the socket while the lock was awaited.
  if (r.ended) co_return r.end();
  Task<void> from_channel = broadcast_to_browser(r);
  Task<void> from_browser = drain_browser(r);
  co_await (std::move(from_channel) && std::move(from_browser));
}

// Everything after the token check, beside the re-check: the agent proof, the agent
// stream URL and the relaying of the scope. Always ends the relay.
Task<void> serve_stream(Relay& r, std::string user_id, std::string scope) {
  Status proven = co_await probe_agent_identity(r.state);
  if (!proven || r.ended) co_return r.end();
  std::string url = issue_agent_jwt(r.state, user_id, r.project_id, scope);
  if (scope == "stats") {
    co_await relay_shared_stats(r, std::move(url));
  } else {
    co_await relay_agent_stream(r, std::move(url), scope == "terminal");
  }
  r.end();
}

}  // namespace

bool is_stream_scope(std::string_view scope) {
  return scope == "terminal" || scope == "logs" || scope == "stats";
}

std::string issue_agent_jwt(const AppState& state, const std::string& user_id,
                            const std::string& project_id, const std::string& scope) {
  StreamTokenClaims claims = make_stream_token_claims(project_id, scope, user_id, unix_now());
  return kAgentStreamBase + scope + "?token=" + issue_stream_token(state.fixed->agent_key, claims);
}

Task<RouteReply> get_stream(RequestContext& ctx) {
  if (auto refused = upgrade_refusal(ctx.request)) co_return std::move(*refused);
  if (!ctx.stream) co_return http::text_response(426, "WebSocket upgrade requires a connection");
  auto ws = std::make_shared<StreamSocket>(std::move(*ctx.stream));
  error_code ec;
  beast::get_lowest_layer(*ws).expires_never();
  beast::get_lowest_layer(*ws).socket().set_option(asio::ip::tcp::no_delay(true), ec);
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { add_guard_response_headers(res); }));
  co_await ws->async_accept(ctx.request, asio::redirect_error(kAwait, ec));
  if (ec) co_return RouteReply::taken_over();
  std::string project_id = ctx.params["id"];
  std::string scope = ctx.params["scope"];
  // The connection already runs on its own strand, which is also the executor of
  // the socket's time-outs: both directions of the browser socket and of its agent
  // socket stay on it, so no socket is ever used from two workers at once.
  Task<void> session = bridge_stream_socket(ctx.state, ws, std::move(project_id), std::move(scope));
  co_await std::move(session);
  co_return RouteReply::taken_over();
}

Task<void> bridge_stream_socket(AppState state, std::shared_ptr<StreamSocket> socket,
                                std::string project_id, std::string scope) {
  StreamSocket& ws = *socket;
  if (!is_stream_scope(scope)) co_return drop(ws);

  std::optional<std::string> token = co_await first_message(ws);
  if (!token) co_return drop(ws);
  std::optional<http::Request> headers = bearer_headers(*token);
  if (!headers) co_return drop(ws);
  Result<SessionUser> user = co_await check_access(state, *headers, project_id);
  if (!user) co_return drop(ws);

  auto ex = co_await asio::this_coro::executor;
  Relay relay{state, ws, *headers, project_id, asio::steady_timer(ex), nullptr, nullptr};
  Task<void> checking = recheck_loop(relay);
  Task<void> serving = serve_stream(relay, user->id, scope);
  co_await (std::move(checking) && std::move(serving));
}

Task<void> pump_agent_stream(std::string url, std::shared_ptr<StatsBroadcast> sender, AppState state,
                             std::string project_id) {
  auto agent = std::make_shared<StreamSocket>(co_await asio::this_coro::executor);
  bool agent_ended = false;

  // The connection is made beside the receiver watch, so a pump whose agent never
  // completes the connection still ends with its last viewer: later viewers then
  // start a pump of their own instead of joining a silent channel.
  auto read_agent = [&]() -> Task<void> {
    Status connected = co_await connect_agent_socket(*agent, url);
    while (connected && !sender->closed()) {
      beast::flat_buffer buffer;
      error_code ec;
      co_await agent->async_read(buffer, asio::redirect_error(kAwait, ec));
      if (ec) break;
      if (agent->got_text()) sender->send(beast::buffers_to_string(buffer.data()));
    }
    agent_ended = true;
    sender->notify_pump();
  };
  // Ends the pump only when, under the registry lock, the agent stream has ended or
  // no receiver remains. A browser subscribes under the same lock, so it either
  // counts here or finds no entry and starts a pump of its own.
  auto watch_receivers = [&]() -> Task<void> {
    sender->notify_pump();  // the first browser may already be gone
    for (;;) {
      co_await sender->wait_for_change();
      AsyncMutex::Guard guard = co_await state.streams->lock.lock();
      if (!agent_ended && sender->receiver_count() > 0) continue;
      auto& entries = state.streams->entries;
      auto found = entries.find(project_id);
      if (found != entries.end() && found->second == sender) entries.erase(found);
      sender->close();
      guard.release();
      drop(*agent);
      break;
    }
  };
  Task<void> reading = read_agent();
  Task<void> watching = watch_receivers();
  co_await (std::move(reading) && std::move(watching));
}

}  // namespace cv
