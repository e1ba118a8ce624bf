/*
 * Lists, creates and retires publications by keeping the stored rules and the registry of running
 * ones in step. Creating and removing hold `change_lock` from before the rules are read until the
 * reply is ready, while listing takes only the registry's lock. A new rule is stored first and
 * activated second; if activation fails, the row stays, marked `removing`, and its error text is
 * kept for the listing. Retiring goes the other way: mark, stop, release the host rule, and delete
 * the row last.
 */
#include "network/api.h"

#include "common/crypto.h"
#include "network/activation.h"
#include "network/host_firewall.h"
#include "network/socket_address.h"
#include "network/status.h"
#include "os/source_address.h"
#include "store/jobs.h"
#include "store/settings.h"
#include "store/publications.h"

namespace cv {

namespace ip = boost::asio::ip;

namespace {

// The last activation failure of `id`; a missing setting or a store failure is nullopt.
Task<std::optional<std::string>> read_failure_text(std::string data_dir, std::string id) {
  auto value = co_await load_setting(std::move(data_dir), net_setting_key(id));
  co_return value ? *value : std::nullopt;
}

// A failed activation: its text in "net-{id}", the rule stored again marked
// `removing`, in one connection. The failure of that store work, if any.
Task<Status> record_failed_activation(std::string data_dir, std::string id, Rule rule,
                                      std::string text) {
  // A marked rule no longer counts in sync_host_rule as one that needs the shared firewall rule,
  // so it cannot block another publication's release.
  rule.removing = true;
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    // The text is written first: if that fails, the rule is not stored again and keeps its
    // unmarked form.
    CV_TRY_STATUS(put_setting(db, net_setting_key(id), text));
    return store_publication(db, id, rule);
  });
}

// A failed lookup becomes JSON null, so a host without IPv6 still gets its list, with "ipv6" set
// to null.
JsonMap optional_address(bool ipv6) {
  auto a = detect_local_address(ipv6);
  return a ? JsonMap(ip_text(*a)) : JsonMap(nullptr);
}

}  // namespace

std::string net_setting_key(const std::string& id) { return "net-" + id; }

Result<ip::address> detect_local_address(bool ipv6) {
  // Well-known public resolvers; nothing is sent to them.
  static const ip::address v4 = ip::make_address("1.1.1.1");
  static const ip::address v6 = ip::make_address("2001:4860:4860::8888");
  return os::source_address_towards(ipv6 ? v6 : v4, 53);
}

Task<RouteReply> get_network(RequestContext& ctx) {
  const AppState& state = ctx.state;
  auto registry = state.running_publications;
  // Held across the database read and the lookups, so that no entry is registered or erased in
  // between. A retirement holds the same lock while its monitor tears down, and the listing waits
  // for that.
  auto guard = co_await registry->lock.lock();
  auto listed = co_await list_publications(state);
  if (!listed) co_return std::move(listed).error();
  JsonMap rules = JsonMap::array();
  for (const auto& [id, rule] : *listed) {
    JsonMap status;
    if (auto it = registry->entries.find(id); it != registry->entries.end()) {
      status = it->second->status->snapshot();
    } else {
      // A stored rule without an entry is not running. Its last error, for example "Local service
      // did not respond", is shown in the "router" field; without one the retry hint takes its
      // place.
      auto text = co_await read_failure_text(state.fixed->data_dir, id);
      status = JsonMap{{"host", "Inactive"}, {"router", text.value_or(kInactiveRetryText)}};
    }
    rules.push_back(JsonMap{{"id", id}, {"rule", rule_to_value(rule)}, {"status", status}});
  }
  JsonMap reply{{"rules", std::move(rules)},
                {"lan", optional_address(false)},
                {"ipv6", optional_address(true)}};
  // Only local data is used from here on, so other tasks need not wait while the reply is put
  // together.
  guard.release();
  co_return http::json_response(200, to_compact(reply));
}

Task<RouteReply> create_publication(RequestContext& ctx) {
  AppState& state = ctx.state;
  // The body is parsed before the lock is taken, so a malformed request is refused without waiting
  // for a change in progress.
  auto read = read_rule_body(ctx.body);
  if (!read) co_return std::move(read).error();
  Rule rule = std::move(*read);
  AsyncMutex::Guard change = co_await state.locks.change_lock->lock();
  // Neither `removing` nor `bind` is left to the request: both are overwritten, the address with
  // the one detected for the chosen family.
  rule.removing = false;
  auto bind = detect_local_address(rule.ipv6);
  if (!bind) co_return std::move(bind).error();
  rule.bind = ip_text(*bind);
  // Activation validates again, but checking here keeps a refused rule from leaving a row behind.
  auto validated = co_await validate_publication(state, rule);
  if (!validated) co_return std::move(validated).error();
  auto listed = co_await list_publications(state);
  if (!listed) co_return std::move(listed).error();
  // TCP and UDP on the same address and port can coexist, but two dashboards cannot, even on
  // different ports. Rows marked `removing` count as well, so a failed publication must be removed
  // before its endpoint can be used again.
  for (const auto& [other_id, other] : *listed) {
    bool both_dashboards = other.kind == "dashboard" && rule.kind == "dashboard";
    bool same_endpoint = other.bind == rule.bind && other.listen == rule.listen &&
                         other.protocol == rule.protocol;
    if (both_dashboards || same_endpoint) co_return err_bad_request(kEndpointTakenText);
  }
  std::string id = uuid_v4();
  // Stored before activation, so that whatever activation sets up belongs to a row that a removal
  // can find by its id.
  if (Status stored = co_await store_publication(state, id, rule); !stored)
    co_return std::move(stored).error();
  Status active = co_await activate_publication(state, id, rule);
  if (!active) {
    std::string text = active.error().message();
    Status recorded = co_await record_failed_activation(state.fixed->data_dir, id, rule, text);
    // If the failure cannot be recorded, the caller gets the store's error instead of the
    // activation's.
    if (!recorded) co_return std::move(recorded).error();
    co_return err_bad_request(text);
  }
  co_return http::json_response(200, to_compact(JsonMap{{"id", id}}));
}

Task<RouteReply> remove_publication(RequestContext& ctx) {
  AppState& state = ctx.state;
  AsyncMutex::Guard change = co_await state.locks.change_lock->lock();
  auto listed = co_await list_publications(state);
  if (!listed) co_return std::move(listed).error();
  // `found` points into `listed`, which therefore has to stay alive; retire_publication receives
  // its own copies.
  const StoredPublication* found = find_publication(*listed, ctx.params["id"]);
  if (!found) co_return err_not_found();
  if (Status retired = co_await retire_publication(state, found->first, found->second); !retired)
    co_return std::move(retired).error();
  co_return http::json_response(200, R"({"ok":true})");
}

Task<Status> retire_publication(AppState state, std::string id, Rule rule) {
  rule.removing = true;
  // Marking comes before anything is stopped, so an early return further down leaves a row that
  // can be retired again. A second attempt finds no registry entry and goes straight on to the
  // firewall.
  if (Status stored = co_await store_publication(state, id, rule); !stored) co_return stored;
  {
    auto registry = state.running_publications;
    auto guard = co_await registry->lock.lock();
    if (auto it = registry->entries.find(id); it != registry->entries.end()) {
      // The pointer is taken out before the erase, which destroys the map's own; the token and the
      // completion mark are still needed.
      std::shared_ptr<RunningPublication> entry = std::move(it->second);
      registry->entries.erase(it);
      entry->token.cancel();
      // The wait must follow the cancel, or it would last until the monitor ended by itself.
      // Afterwards the router mapping and worker have been dealt with, and the host rule is left
      // to the code below.
      co_await entry->monitor->wait();
    }
  }
  if (rule.firewall) {
    boost::system::error_code ec;
    // Uses the address stored with the rule, not a fresh detection, since the host's address may
    // have changed in the meantime.
    ip::address address = ip::make_address(rule.bind, ec);
    if (ec) co_return Error(ec.message());
    Status released = co_await sync_host_rule(state, id, address, rule.listen,
                                              rule.protocol == "udp", false);
    if (!released) co_return released;
  }
  // The failure text of its last activation goes with it: nothing shows it any more.
  co_return co_await with_write(state.fixed->data_dir, [&](Db& db) -> Status {
    CV_TRY(delete_publication(db, id));
    return delete_setting(db, net_setting_key(id));
  });
}

Task<Status> retire_project_publications(AppState state, std::string project_id) {
  auto listed = co_await list_publications(state);
  if (!listed) co_return std::move(listed).error();
  // The loop walks a list read beforehand, so deleting rows during retirement does not disturb it.
  // No lock is taken here: the caller's `change_lock` covers the whole run.
  for (auto& [id, rule] : *listed) {
    if (rule.kind != "project" || rule.project != project_id) continue;
    Status retired = co_await retire_publication(state, id, rule);
    // Publications retired before the failure stay retired, so another run continues with those
    // that are left.
    if (!retired) co_return retired;
  }
  co_return Status{};
}

}  // namespace cv
