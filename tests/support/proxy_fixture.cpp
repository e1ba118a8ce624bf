#include "support/proxy_fixture.h"

#include <gtest/gtest.h>

#include "store/data_dir.h"
#include "store/settings.h"

namespace cv::test {

std::unique_ptr<ProxyService> ProxyService::start(Options options) {
  auto p = std::make_unique<ProxyService>();
  Service::Options& service = p->service_options_;
  service.port = options.port;
  std::string origin = options.origin.empty() ? p->account.origin() : options.origin;
  // An entry without "=" takes the variable out of the service's environment instead of setting
  // it.
  service.env = {options.with_origin ? "CORVANTIS_PROXY_ORIGIN=" + origin : "CORVANTIS_PROXY_ORIGIN"};
  // A data directory of this fixture's own, so that it outlives a restart.
  p->scratch = std::make_unique<TempDir>();
  service.data_dir = p->scratch->file("data");
  if (!options.proxy_key.empty()) {
    // The data directory must exist, private, before the key file goes in.
    Status prepared = prepare_data_dir(service.data_dir);
    EXPECT_TRUE(prepared.ok());
    EXPECT_TRUE(write_new_private_file(service.data_dir + "/proxy.key", options.proxy_key).ok());
  }
  p->svc = Service::start(service);
  if (!p->svc) return nullptr;
  std::string owner = insert_user(p->svc->data_dir(), "owner", true);
  p->owner_auth = "Bearer " + insert_session(p->svc->data_dir(), owner);
  return p;
}

// The data directory belongs to `scratch`, not to the service, so what was stored there is still
// present for the new one.
bool ProxyService::restart() {
  svc->stop();
  svc = Service::start(service_options_);
  return svc != nullptr;
}

HttpResult ProxyService::get(std::string_view path) const {
  return svc->request("GET", path, {}, {{"authorization", owner_auth}});
}

HttpResult ProxyService::post(std::string_view path, std::string_view body) const {
  return svc->request("POST", path, body, {{"authorization", owner_auth}});
}

Json ProxyService::json(const HttpResult& reply) {
  auto parsed = parse_json_strict(reply.body);
  // Null for unreadable text lets error() and pair() reject it with the same is_object() test they
  // use for other replies.
  return parsed ? *parsed : Json(nullptr);
}

std::string ProxyService::error(const HttpResult& reply) {
  Json body = json(reply);
  return body.is_object() && body.contains("error") && body["error"].is_string()
             ? body["error"].get<std::string>()
             : std::string();
}

std::string ProxyService::pair() {
  HttpResult asked = post("/api/proxy/connection", R"({"action":"pair"})");
  EXPECT_EQ(asked.status, 200) << asked.body;
  Json reply = json(asked);
  if (!reply.is_object() || !reply.contains("code") || !reply["code"].is_string()) {
    ADD_FAILURE() << "no pairing code in " << asked.body;
    return "";
  }
  std::string connection = account.confirm_pairing(reply["code"].get<std::string>());
  // The code was confirmed at the account service, so the service under test is asked to refresh
  // before the caller looks at its state.
  HttpResult refreshed = post("/api/proxy/refresh");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  return connection;
}

std::string ProxyService::proxy_key() const { return read_file(svc->data_dir() + "/proxy.key"); }

std::optional<std::string> ProxyService::binding() const {
  auto value = get_setting(svc->data_dir(), "proxy-binding");
  EXPECT_TRUE(value.ok());
  // A failed read also returns nullopt, but the expectation above marks the test as failed, unlike
  // for an absent setting.
  return value.ok() ? *value : std::nullopt;
}

}  // namespace cv::test
