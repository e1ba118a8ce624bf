#include "proxy/plan.h"

#include <mutex>

#include "common/limits.h"
#include "proxy/account_client.h"
#include "proxy/origin.h"
#include "runtime/download.h"
#include "store/data_dir.h"

namespace cv {

namespace urls = boost::urls;

Result<Plan> parse_plan(std::string_view body) {
  Json value = CV_TRY(parse_json_strict(body));
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(value, "struct Plan"));
  Plan plan;
  plan.gateway = CV_TRY(r.optional_string("gateway"));
  plan.account = CV_TRY(r.optional_string("account"));
  plan.connection = CV_TRY(r.optional_string("connection"));
  return plan;
}

Result<std::optional<urls::url>> plan_gateway(const Plan& plan, const urls::url& origin) {
  if (!plan.gateway) return std::optional<urls::url>();
  // So an HTTPS account service can only name an HTTPS gateway.
  bool loopback_origin = origin.scheme_id() == urls::scheme::http;
  urls::url gateway = CV_TRY(parse_proxy_origin(*plan.gateway, loopback_origin));
  return std::optional<urls::url>(std::move(gateway));
}

Json plan_json(const Plan& plan) {
  Json out = Json::object();
  out["account"] = plan.account ? Json(*plan.account) : Json(nullptr);
  out["connection"] = plan.connection ? Json(*plan.connection) : Json(nullptr);
  return out;
}

void clear_relay_plan(const AppState& state) {
  std::lock_guard lock(state.relay_plan->mu);
  state.relay_plan->plan.reset();
  state.relay_plan->settled = state.relay_plan->started;
}

Task<Result<std::string>> load_proxy_key(const AppState& state) {
  // File work blocks, so it runs off the strand; the job holds its own copy of the directory.
  auto job = [dir = state.fixed->data_dir]() { return load_or_create_key_file(dir, "proxy.key"); };
  co_return co_await run_blocking(std::move(job));
}

namespace {

// A plan request's number, taken as it starts (see RelayPlanSlot).
uint64_t begin_plan_request(const AppState& state) {
  std::lock_guard lock(state.relay_plan->mu);
  return ++state.relay_plan->started;
}

// Keeps the reply of request `ticket` unless a newer one or a clearing came first.
void offer_relay_plan(const AppState& state, uint64_t ticket, Json plan) {
  std::lock_guard lock(state.relay_plan->mu);
  if (ticket <= state.relay_plan->settled) return;
  state.relay_plan->settled = ticket;
  state.relay_plan->plan = std::move(plan);
}

Task<Result<FetchedPlan>> request_plan(std::string key, CancellationToken cancel) {
  Result<std::optional<urls::url>> configured = proxy_origin();
  if (!configured) co_return std::move(configured).error();
  if (!*configured) co_return Error(kProxyNotConfiguredText);
  const urls::url origin = std::move(**configured);
  Result<std::shared_ptr<const ProxyHttpClient>> client = proxy_http_client();
  if (!client) co_return std::move(client).error();
  const std::string path = "/api/local-proxy/entitlement";
  Result<AccountReply> reply =
      co_await (*client)->post(origin, path, std::move(key), std::nullopt, std::move(cancel));
  // The cause is not shown: it would only repeat the network's words. A body too
  // large to be a plan is no answer either.
  if (!reply) co_return Error(kProxyUnreachableText);
  if (reply->status >= 400) co_return http_status_error(reply->status, join_origin(origin, path));
  if (reply->body_state == AccountReply::Body::kTooLarge) co_return Error(kProxyUnreachableText);
  if (reply->body_state == AccountReply::Body::kBroken) co_return Error(reply->body_error);
  Result<Plan> plan = parse_plan(reply->body);
  if (!plan) co_return std::move(plan).error();
  Result<std::optional<urls::url>> gateway = plan_gateway(*plan, origin);
  if (!gateway) co_return std::move(gateway).error();
  co_return FetchedPlan{std::move(*plan), std::move(*gateway)};
}

}  // namespace

Task<Result<FetchedPlan>> fetch_proxy_plan(AppState state, std::string key,
                                           CancellationToken cancel) {
  const uint64_t ticket = begin_plan_request(state);
  Result<FetchedPlan> fetched = co_await request_plan(std::move(key), cancel);
  if (fetched && !cancel.cancelled()) offer_relay_plan(state, ticket, plan_json(fetched->plan));
  co_return fetched;
}

}  // namespace cv
