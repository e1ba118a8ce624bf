#include "proxy/rules.h"

#include "network/rule.h"
#include "proxy/plan.h"
#include "proxy/session.h"
#include "store/publications.h"

namespace cv {

Task<Status> validate_proxy_rule(const AppState& state, const Resource& resource) {
  if (resource.protocol != "tcp" && resource.protocol != "udp") co_return Error(kProxyProtocolText);
  if (!resource.project) {
    // The reserved list of direct publishing, plus everything below 1024.
    if (resource.target < 1024 || is_reserved_local_port(resource.target, state.fixed->port))
      co_return Error(kProxyServicePortText);
    co_return ok_status();
  }
  // A project rule skips the port limits above; what counts is whether the project has this port
  // with this protocol.
  auto found = co_await project_port_exists(state, *resource.project, resource.target,
                                            resource.protocol);
  if (!found) co_return std::move(found).error();
  if (!*found) co_return Error(kProxyProjectPortText);
  co_return ok_status();
}

bool proxy_rule_exists(const std::vector<ProxyRule>& rules, const Resource& resource) {
  for (const ProxyRule& rule : rules)
    if (rule.resource == resource) return true;
  return false;
}

std::optional<uint8_t> free_proxy_slot(const std::vector<ProxyRule>& rules) {
  // Takes the smallest gap whatever the order of the rules: with slots 0, 1 and 3 used it returns
  // 2.
  for (int slot = 0; slot < kProxySlots; ++slot) {
    bool used = false;
    for (const ProxyRule& rule : rules) used = used || rule.slot == slot;
    if (!used) return static_cast<uint8_t>(slot);
  }
  return std::nullopt;
}

Task<Status> remove_proxy_rule(AppState state, uint8_t slot) {
  if (Status deleted = co_await delete_proxy_rule(state, slot); !deleted) co_return deleted;
  co_await end_proxy_session(state, slot);
  co_return ok_status();
}

Task<Status> remove_proxy_rules(AppState state, std::optional<std::string> project) {
  auto rules = co_await load_proxy_rules(state);
  if (!rules) co_return std::move(rules).error();
  for (const ProxyRule& rule : *rules) {
    // A local service has no project and so never equals a given one; without a given project
    // every rule is removed.
    if (project && rule.resource.project != project) continue;
    // Stops at the first failure; rules removed before it stay removed.
    if (Status removed = co_await remove_proxy_rule(state, rule.slot); !removed) co_return removed;
  }
  co_return ok_status();
}

Json proxy_slot_views(const std::vector<ProxyRule>& rules,
                      const Registry<uint8_t, ProxySession>& registry) {
  Json views = Json::array();
  for (const ProxyRule& rule : rules) {
    Json view = Json::object();
    view["slot"] = rule.slot;
    view["resource"] = resource_to_json(rule.resource);
    auto it = registry.entries.find(rule.slot);
    // Null marks a stored rule without a session.
    view["status"] = it != registry.entries.end() ? proxy_status_snapshot(*it->second) : Json(nullptr);
    views.push_back(std::move(view));
  }
  return views;
}

Task<void> resume_proxy_rules(AppState state) {
  AsyncMutex::Guard change = co_await state.locks.change_lock->lock();
  auto rules = co_await load_proxy_rules(state);
  // Leaves before the key is loaded, so an installation without rules does not get a key file
  // here.
  if (!rules || rules->empty()) co_return;
  Result<std::string> key = co_await load_proxy_key(state);
  // Without the key no session can start, but the rules remain stored.
  if (!key) co_return;
  for (const ProxyRule& rule : *rules) {
    // An invalid rule stays stored, without a session, until it is removed.
    if (!co_await validate_proxy_rule(state, rule.resource)) continue;
    co_await start_proxy_session(state, rule.slot, rule.resource, *key);
  }
}

}  // namespace cv
