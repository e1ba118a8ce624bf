#include "proxy/account_routes.h"

#include "api_error.h"
#include "proxy/account_client.h"
#include "proxy/origin.h"
#include "proxy/plan.h"
#include "proxy/rules.h"
#include "store/settings.h"

namespace cv {
namespace {

constexpr const char* kConnectionChangeTypeName = "struct ConnectionChange";

struct ConnectionChange {
  std::string action;
  std::optional<std::string> connection;
};

Result<ConnectionChange> read_connection_change(const Json& value) {
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(value, kConnectionChangeTypeName));
  ConnectionChange change;
  change.action = CV_TRY(r.string("action"));
  change.connection = CV_TRY(r.optional_string("connection"));
  return change;
}

// Runs the handler's own reader and drops the value, so the body check and the handler accept the
// same bodies.
Status check_connection_change(const Json& body) {
  auto change = read_connection_change(body);
  if (!change) return std::move(change).error();
  return {};
}

// The account service's part of a connection change: the parsed JSON reply, or the
// failure as the dashboard is to read it.
Task<Result<Json>> post_connection_change(boost::urls::url origin, std::string key,
                                          const ConnectionChange& change) {
  Result<std::shared_ptr<const ProxyHttpClient>> client = proxy_http_client();
  if (!client) co_return std::move(client).error();
  Json body = Json::object();
  body["action"] = change.action;
  body["connection"] = change.connection ? Json(*change.connection) : Json(nullptr);
  Result<AccountReply> reply =
      co_await (*client)->post(std::move(origin), "/api/local-proxy/connection", std::move(key),
                               to_compact(body), CancellationToken());
  if (!reply) co_return std::move(reply).error();
  // A redirect is not followed, so it lands here as a refusal too.
  if (reply->status < 200 || reply->status > 299) co_return Error(kConnectionRefusedText);
  // A body too large to be a connection reply is no answer at all.
  if (reply->body_state == AccountReply::Body::kTooLarge) co_return Error(kProxyUnreachableText);
  if (reply->body_state == AccountReply::Body::kBroken) co_return Error(reply->body_error);
  co_return parse_json_strict(reply->body);
}

// Every rule removed, then the binding set; a failed removal keeps the old binding.
Task<Status> replace_binding(const AppState& state, std::string binding) {
  // If the save below fails instead, the rules are gone but the old binding remains, so a later
  // refresh still sees the difference and can try again.
  if (Status removed = co_await remove_proxy_rules(state); !removed) co_return removed;
  co_return co_await save_setting(state.fixed->data_dir, kProxyBindingSetting, std::move(binding));
}

// The refresh's steps after proxy.key: the plan, then the binding it implies.
Task<Status> follow_plan(const AppState& state, std::string key) {
  auto fetched = co_await fetch_proxy_plan(state, std::move(key));
  if (!fetched) co_return std::move(fetched).error();
  // No connection in the plan counts as "", the value a disconnect stores, so a refresh after a
  // disconnect finds nothing to change.
  std::string binding = fetched->plan.connection.value_or("");
  auto stored = co_await load_setting(state.fixed->data_dir, kProxyBindingSetting);
  if (!stored) co_return std::move(stored).error();
  // An unchanged binding returns here, which is what lets the rules survive an ordinary refresh.
  if (*stored == binding) co_return ok_status();
  co_return co_await replace_binding(state, std::move(binding));
}

}  // namespace

const BodyType kConnectionChangeBody{kConnectionChangeTypeName, &check_connection_change};

Task<RouteReply> proxy_connection_handler(RequestContext& ctx) {
  AppState& state = ctx.state;
  auto read = read_connection_change(ctx.body);
  if (!read) co_return std::move(read).error();
  ConnectionChange change = std::move(*read);
  AsyncMutex::Guard guard = co_await state.locks.change_lock->lock();
  auto origin = proxy_origin();
  if (!origin) co_return std::move(origin).error();
  if (!*origin) co_return err_bad_request(kAccountUnavailableText);
  auto key = co_await load_proxy_key(state);
  if (!key) co_return std::move(key).error();
  if (change.action != "pair" && change.action != "disconnect")
    co_return err_bad_request(kUnknownConnectionActionText);
  Result<Json> reply = co_await post_connection_change(**origin, *key, change);
  if (!reply) co_return std::move(reply).error();
  if (change.action == "disconnect") {
    if (Status cleared = co_await replace_binding(state, ""); !cleared)
      co_return std::move(cleared).error();
    clear_relay_plan(state);
  }
  co_return http::json_response(200, to_compact(*reply));
}

Task<RouteReply> proxy_refresh_handler(RequestContext& ctx) {
  AppState& state = ctx.state;
  AsyncMutex::Guard guard = co_await state.locks.change_lock->lock();
  auto key = co_await load_proxy_key(state);
  if (!key) co_return std::move(key).error();
  Status followed = co_await follow_plan(state, *key);
  if (!followed) {
    clear_relay_plan(state);
    co_return std::move(followed).error();
  }
  co_return http::json_response(200, R"({"ok":true})");
}

}  // namespace cv
