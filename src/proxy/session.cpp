#include "proxy/session.h"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/url/url.hpp>

#include "common/crypto.h"
#include "common/detached.h"
#include "common/limits.h"
#include "proxy/flow.h"
#include "proxy/gateway_socket.h"
#include "proxy/plan.h"
#include "store/settings.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kSessionAbortedText = "aborted";

bool is_flow_id(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& id = value.get_ref<const std::string&>();
  return id.size() == 64 && is_hex(id);
}

bool is_non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<int64_t>() >= 0;
}

// One listen attempt from the open socket on: what its receive loop, the silence
// limit, the socket's ping callback and the ends of its flows share. Everything runs
// on the session's strand.
struct Attempt {
  Attempt(asio::any_io_executor strand, std::shared_ptr<GatewaySocket> s,
          CancellationToken session_abort)
      : ex(strand), socket(std::move(s)), silence(strand), flows_cancel(session_abort.child()),
        flows_gone(strand, asio::steady_timer::time_point::max()) {}

  // Ends the attempt with `why` (the first reason wins): the socket is dropped, which
  // ends the receive loop's read.
  void fail(Error why) {
    if (ended) return;
    ended = true;
    reason = std::move(why);
    ++silence_generation;
    silence.cancel();
    socket->drop();
  }

  // Starts the silence limit afresh (a new pass of the receive loop).
  void restart_silence(const std::shared_ptr<Attempt>& self) {
    if (ended) return;
    uint64_t generation = ++silence_generation;
    silence.expires_after(limits().proxy_listen_silence);
    silence.async_wait([self, generation](boost::system::error_code ec) {
      // A wait replaced by a later restart may still come back without an error.
      if (ec || generation != self->silence_generation) return;
      self->fail(Error(kDeadlineText));
    });
  }

  void flow_ended(const std::shared_ptr<Attempt>& self) {
    --flows;
    if (flows == 0) flows_gone.cancel();
    restart_silence(self);
  }

  asio::any_io_executor ex;
  std::shared_ptr<GatewaySocket> socket;
  asio::steady_timer silence;
  uint64_t silence_generation = 0;
  CancellationToken flows_cancel;  // the flow set: cancelling it aborts every flow
  size_t flows = 0;                // flows started and not yet ended
  asio::steady_timer flows_gone;   // cancelled when the last flow has ended
  bool ended = false;
  std::optional<Error> reason;
};

void start_flow(const std::shared_ptr<Attempt>& attempt, const boost::urls::url& gateway,
                std::string id, const Resource& resource) {
  ++attempt->flows;
  auto flow = run_proxy_flow(gateway, std::move(id), resource, attempt->flows_cancel);
  spawn_detached(Runtime::current()->executor(), std::move(flow), [attempt](std::exception_ptr) {
    asio::post(attempt->ex, [attempt] { attempt->flow_ended(attempt); });
  });
}

// Acts on one text message of the listen socket; a message that is not JSON ends
// the attempt.
void handle_listen_text(const std::shared_ptr<Attempt>& attempt, const std::string& text,
                        const boost::urls::url& gateway, const Resource& resource,
                        ProxyStatus& status) {
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed) {
    attempt->fail(std::move(parsed).error());
    return;
  }
  const Json& message = *parsed;
  if (!message.is_object()) return;
  auto host = message.find("host");
  auto port = message.find("port");
  if (host != message.end() && host->is_string() && port != message.end() &&
      is_non_negative_integer(*port)) {
    status.set(connected_status(host->get<std::string>(), *port));
    return;
  }
  auto open = message.find("open");
  if (open != message.end() && is_flow_id(*open) && attempt->flows < kFlowsPerRule)
    start_flow(attempt, gateway, open->get<std::string>(), resource);
}

// The receive loop of an open listen socket, until the attempt ends.
Task<void> receive_loop(std::shared_ptr<Attempt> attempt, boost::urls::url gateway,
                        Resource resource, std::shared_ptr<ProxyStatus> status) {
  std::weak_ptr<Attempt> weak = attempt;
  attempt->socket->on_control([weak](GatewaySocket::Control) {
    // The read has answered a ping (or met a pong): a new pass begins.
    if (auto a = weak.lock()) a->restart_silence(a);
  });
  boost::beast::flat_buffer buffer;
  attempt->restart_silence(attempt);
  while (!attempt->ended) {
    GatewayRead got = co_await attempt->socket->read(buffer);
    if (attempt->ended) break;
    switch (got.kind) {
      case GatewayRead::kText:
        handle_listen_text(attempt, boost::beast::buffers_to_string(buffer.data()), gateway,
                           resource, *status);
        attempt->restart_silence(attempt);
        break;
      case GatewayRead::kBinary:
      case GatewayRead::kEnded:
        attempt->fail(Error(kRelayDisconnectedText));
        break;
      case GatewayRead::kError:
        attempt->fail(Error(got.error.message()));
        break;
    }
  }
  attempt->socket->on_control(nullptr);
}

// Steps 1 to 5 of an attempt: the plan, the binding, the gateway and the listen socket.
struct OpenedListen {
  boost::urls::url gateway;
  std::shared_ptr<GatewaySocket> socket;
};

Task<Result<OpenedListen>> open_listen_socket(const AppState& state, const Resource& resource,
                                              const std::string& key, uint8_t slot,
                                              const CancellationToken& abort) {
  // An abort ends the request at once; its reply, should one come, is dropped.
  Result<FetchedPlan> fetched = co_await fetch_proxy_plan(state, key, abort);
  if (abort.cancelled()) co_return Error(kSessionAbortedText);
  if (!fetched) co_return std::move(fetched).error();
  FetchedPlan plan = std::move(*fetched);

  std::string data_dir = state.fixed->data_dir;
  std::string setting = kProxyBindingSetting;
  Result<std::optional<std::string>> binding = co_await load_setting(data_dir, setting);
  if (!binding) co_return std::move(binding).error();
  if (!plan.plan.connection || !*binding || **binding != *plan.plan.connection)
    co_return Error(kAccountConnectionChangedText);
  if (!plan.gateway) co_return Error(kMissingRelayText);

  std::string path = listen_path(slot, resource.protocol);
  Result<std::shared_ptr<GatewaySocket>> socket =
      co_await connect_gateway_socket(*plan.gateway, path, key, abort);
  if (!socket) co_return std::move(socket).error();
  co_return OpenedListen{std::move(*plan.gateway), std::move(*socket)};
}

// One attempt; returns the reason it ended.
Task<Error> run_attempt(const AppState& state, const Resource& resource, const std::string& key,
                        const std::shared_ptr<ProxyStatus>& status, uint8_t slot,
                        const CancellationToken& abort) {
  Result<OpenedListen> opened = co_await open_listen_socket(state, resource, key, slot, abort);
  if (!opened) co_return std::move(opened).error();

  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(ex, opened->socket, abort);
  auto on_abort = abort.on_cancel([attempt] {
    asio::post(attempt->ex, [attempt] { attempt->fail(Error(kSessionAbortedText)); });
  });
  co_await receive_loop(attempt, opened->gateway, resource, status);

  // The flow set goes with the attempt: abort every flow and wait for their ends.
  attempt->flows_cancel.cancel();
  if (attempt->flows > 0)
    co_await attempt->flows_gone.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return attempt->reason.value_or(Error(kRelayDisconnectedText));
}

}  // namespace

void ProxyStatus::set(Json value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

Json ProxyStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

Json connecting_status() {
  Json out = Json::object();
  out["state"] = "Connecting";
  return out;
}

Json connected_status(const std::string& host, const Json& port) {
  Json out = Json::object();
  out["state"] = "Connected";
  out["host"] = host;
  out["port"] = port;
  return out;
}

Json offline_status(std::string_view reason) {
  Json out = Json::object();
  out["state"] = std::string(kOfflinePrefix) + std::string(reason);
  return out;
}

std::string listen_path(uint8_t slot, std::string_view protocol) {
  std::string path = "/v1/listen/";
  path += std::to_string(slot);
  path += '/';
  path += protocol;
  return path;
}

Task<void> run_proxy_session(AppState state, Resource resource, std::string key,
                             std::shared_ptr<ProxyStatus> status, uint8_t slot,
                             CancellationToken abort) {
  auto ex = co_await asio::this_coro::executor;
  while (!abort.cancelled()) {
    // An attempt that throws is a failed attempt like any other: the session says
    // so and tries again after the pause.
    std::optional<Error> failed;
    try {
      failed.emplace(co_await run_attempt(state, resource, key, status, slot, abort));
    } catch (const std::exception& e) {
      failed.emplace(Error(e.what()));
    }
    Error reason = std::move(*failed);
    if (abort.cancelled()) break;
    status->set(offline_status(reason.message()));
    asio::steady_timer pause(ex, limits().proxy_retry_pause);
    auto waited = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto aborted = abort.wait();
    co_await (std::move(waited) || std::move(aborted));
  }
}

Task<void> start_proxy_session(AppState state, uint8_t slot, Resource resource, std::string key) {
  {
    AsyncMutex::Guard guard = co_await state.proxy_tasks->lock.lock();
    if (state.proxy_tasks->entries.count(slot)) co_return;
  }
  auto session = std::make_shared<ProxySession>();
  session->status = std::make_shared<ProxyStatus>(connecting_status());
  auto task = run_proxy_session(state, std::move(resource), std::move(key), session->status, slot,
                                session->abort);
  CancellationToken ended = session->ended;
  std::shared_ptr<ProxyStatus> shown = session->status;
  // Whatever ends the session, its remover's wait ends with it.
  spawn_detached(Runtime::current()->executor(), std::move(task),
                 [ended, shown](std::exception_ptr error) {
                   if (error) shown->set(offline_status(describe_exception(error)));
                   ended.cancel();
                 });
  AsyncMutex::Guard guard = co_await state.proxy_tasks->lock.lock();
  state.proxy_tasks->entries[slot] = session;
}

Task<void> abort_proxy_session(std::shared_ptr<ProxySession> session) {
  if (!session) co_return;
  session->abort.cancel();
  co_await session->ended.wait();
}

Task<void> end_proxy_session(AppState state, uint8_t slot) {
  auto registry = state.proxy_tasks;
  auto guard = co_await registry->lock.lock();
  auto it = registry->entries.find(slot);
  if (it == registry->entries.end()) co_return;
  std::shared_ptr<ProxySession> session = std::move(it->second);
  registry->entries.erase(it);
  co_await abort_proxy_session(std::move(session));
}

Json proxy_status_snapshot(const ProxySession& session) { return session.status->snapshot(); }

}  // namespace cv
