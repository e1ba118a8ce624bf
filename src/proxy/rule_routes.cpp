/*
 * Serves the proxy routes: listing, adding and removing rules. Handlers that may change stored
 * state hold the change lock, while the listing also takes the registry lock to pair stored rules
 * with their sessions. Adding a rule runs from local checks through the account service to the
 * store, and starts the session last.
 */
#include "proxy/rule_routes.h"

#include "api_error.h"
#include "proxy/account_routes.h"
#include "proxy/origin.h"
#include "proxy/plan.h"
#include "proxy/rules.h"
#include "proxy/session.h"
#include "store/settings.h"

namespace cv {

namespace urls = boost::urls;

Task<RouteReply> proxy_overview_handler(RequestContext& ctx) {
  const AppState& state = ctx.state;
  auto origin = proxy_origin();
  if (!origin) co_return std::move(origin).error();
  Json billing = nullptr;
  if (*origin) {
    // Loading the key may create its file, so this counts as a change; the lock is released before
    // the rules are read.
    AsyncMutex::Guard change = co_await state.locks.change_lock->lock();
    auto key = co_await load_proxy_key(state);
    if (!key) co_return std::move(key).error();
    billing = account_page_link(**origin, *key);
  }
  Json rules;
  {
    auto registry = state.proxy_tasks;
    auto guard = co_await registry->lock.lock();
    // Read under the registry lock. Removal deletes the stored rule before it takes this lock, so
    // a rule whose session is already gone is not listed.
    auto stored = co_await load_proxy_rules(state);
    if (!stored) co_return std::move(stored).error();
    rules = proxy_slot_views(*stored, *registry);
  }
  Json plan = nullptr;
  {
    std::lock_guard lock(state.relay_plan->mu);
    if (state.relay_plan->plan) plan = *state.relay_plan->plan;
  }
  Json reply = Json::object();
  reply["billing"] = std::move(billing);
  reply["rules"] = std::move(rules);
  reply["plan"] = std::move(plan);
  co_return http::json_response(200, to_compact(reply));
}

Task<RouteReply> add_proxy_rule_handler(RequestContext& ctx) {
  AppState& state = ctx.state;
  auto read = read_resource(ctx.body);
  if (!read) co_return std::move(read).error();
  Resource resource = std::move(*read);
  // Held to the end, so two adds can't both find the same slot free or both miss a duplicate.
  AsyncMutex::Guard change = co_await state.locks.change_lock->lock();
  // Checked first because it needs no request to the account service.
  if (Status valid = co_await validate_proxy_rule(state, resource); !valid)
    co_return std::move(valid).error();
  auto key = co_await load_proxy_key(state);
  if (!key) co_return std::move(key).error();
  // This replaces the shared plan even when the rule is refused further down.
  auto fetched = co_await fetch_proxy_plan(state, *key);
  if (!fetched) co_return std::move(fetched).error();
  if (!fetched->plan.connection) co_return err_bad_request(kProxyRefreshFirstText);
  auto binding = co_await load_setting(state.fixed->data_dir, kProxyBindingSetting);
  if (!binding) co_return std::move(binding).error();
  // The stored rules belong to one account connection, so a plan for another connection must not
  // add to them.
  if (*binding != fetched->plan.connection) co_return err_bad_request(kProxyRefreshFirstText);
  auto rules = co_await load_proxy_rules(state);
  if (!rules) co_return std::move(rules).error();
  // Compares the whole resource: tcp and udp on the same port are two different rules.
  if (proxy_rule_exists(*rules, resource)) co_return err_bad_request(kProxyDuplicateText);
  std::optional<uint8_t> slot = free_proxy_slot(*rules);
  if (!slot) co_return err_bad_request(kProxySlotsFullText);
  // Stored before the session starts, so a failed store leaves no session running without a rule.
  if (Status stored = co_await insert_proxy_rule(state, *slot, resource); !stored)
    co_return std::move(stored).error();
  co_await start_proxy_session(state, *slot, resource, *key);
  Json reply = Json::object();
  reply["slot"] = *slot;
  co_return http::json_response(200, to_compact(reply));
}

Task<RouteReply> remove_proxy_rule_handler(RequestContext& ctx) {
  AppState& state = ctx.state;
  // The route table admits only an unsigned 8-bit slot.
  auto slot = static_cast<uint8_t>(std::stoi(ctx.params["slot"]));
  // The same lock as adding, so a removal can't fall between an add's slot choice and its session
  // start.
  AsyncMutex::Guard change = co_await state.locks.change_lock->lock();
  if (Status removed = co_await remove_proxy_rule(state, slot); !removed)
    co_return std::move(removed).error();
  co_return http::json_response(200, R"({"ok":true})");
}

}  // namespace cv
