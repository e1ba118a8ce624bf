/*
 * Fetches the account service's plan and publishes the part the dashboard may see. A request runs
 * as one blocking job that finds the origin, posts the key, parses the reply and checks the
 * gateway; the coroutine then stores the plan in the shared state. The HTTP client is shared by
 * the whole process, and both it and the stored plan are guarded by mutexes.
 */
#include "proxy/plan.h"

#include <mutex>

#include "common/limits.h"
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

Result<HttpReply> ProxyHttpClient::post(const std::string& url, const std::string& key,
                                        const std::optional<std::string>& json_body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + key);
  if (json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *json_body;
  }
  req.total_limit = limits().proxy_request;
  // With redirects off, the bearer key goes to this URL and not to wherever a reply might point.
  req.follow_redirects = false;
  // Keeps the status of a reply whose body broke off, which the plan request looks at before the
  // body.
  req.keep_reply_on_body_failure = true;
  req.send_user_agent = false;
  return http_->perform(req);
}

Result<std::shared_ptr<const ProxyHttpClient>> proxy_http_client() {
  static std::mutex mu;
  static std::shared_ptr<const ProxyHttpClient> client;
  {
    std::lock_guard lock(mu);
    // A failed build below stores nothing, so the next call tries again.
    if (client) return client;
  }
  // Built outside the lock; when two first uses race, the first one stored stays.
  std::shared_ptr<HttpClient> http = CV_TRY(HttpClient::build());
  auto built = std::make_shared<const ProxyHttpClient>(std::move(http));
  std::lock_guard lock(mu);
  // The loser of the race drops its own client and returns the stored one, so all callers share
  // one.
  if (!client) client = std::move(built);
  return client;
}

void set_relay_plan(const AppState& state, std::optional<Json> plan) {
  // The overview route copies the plan under this same mutex, so it sees the old plan or the new
  // one, not a mixture.
  std::lock_guard lock(state.relay_plan->mu);
  state.relay_plan->plan = std::move(plan);
}

Task<Result<std::string>> load_proxy_key(const AppState& state) {
  // File work blocks, so it runs off the strand; the job holds its own copy of the directory.
  auto job = [dir = state.fixed->data_dir]() { return load_or_create_key_file(dir, "proxy.key"); };
  co_return co_await run_blocking(std::move(job));
}

namespace {

// The blocking part of a plan request, for the long-job pool.
Result<FetchedPlan> fetch_plan_blocking(const std::string& key) {
  std::optional<urls::url> origin = CV_TRY(proxy_origin());
  if (!origin) return Error(kProxyNotConfiguredText);
  std::shared_ptr<const ProxyHttpClient> client = CV_TRY(proxy_http_client());
  const std::string url = join_origin(*origin, "/api/local-proxy/entitlement");
  auto reply = client->post(url, key, std::nullopt);
  // The cause is not shown: it would only repeat libcurl's words about the network.
  if (!reply) return Error(kProxyUnreachableText);
  // The status comes before the body check: a 403 with a broken body is reported as a 403, not as
  // a transfer failure.
  if (reply->status >= 400) return http_status_error(reply->status, url);
  if (reply->body_failed) return Error(reply->body_error);
  FetchedPlan out;
  out.plan = CV_TRY(parse_plan(reply->body));
  out.gateway = CV_TRY(plan_gateway(out.plan, *origin));
  return out;
}

}  // namespace

Task<Result<FetchedPlan>> fetch_proxy_plan(AppState state, std::string key) {
  auto job = [key = std::move(key)]() { return fetch_plan_blocking(key); };
  Result<FetchedPlan> fetched = co_await run_long(std::move(job));
  // Reached with a parsed plan and a checked gateway only, so a reply naming a bad gateway leaves
  // the previous plan in place.
  if (fetched) set_relay_plan(state, plan_json(fetched->plan));
  co_return fetched;
}

}  // namespace cv
