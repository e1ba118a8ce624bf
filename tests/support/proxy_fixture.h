// A running service wired to the account-service stand-in, with an owner session:
//
//   auto p = cv::test::ProxyService::start();         // CORVANTIS_PROXY_ORIGIN set
//   std::string connection = p->pair();               // pair, confirm, refresh
//   auto r = p->post("/api/proxy", R"({"target":8080,"protocol":"tcp"})");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "support/fake_account_service.h"
#include "support/service_fixture.h"

namespace cv::test {

struct ProxyService {
  struct Options {
    bool with_origin = true;      // false: CORVANTIS_PROXY_ORIGIN removed
    std::string origin;           // "" : the stand-in's origin
    std::string proxy_key;        // "" : none written before the start
    uint16_t port = 0;            // the dashboard port; 0: a free one
  };
  static std::unique_ptr<ProxyService> start(Options options);
  static std::unique_ptr<ProxyService> start() { return start(Options{}); }

  HttpResult get(std::string_view path) const;
  HttpResult post(std::string_view path, std::string_view body = "{}") const;
  // The body of a reply as JSON (null when it is not JSON).
  static Json json(const HttpResult& reply);
  // The "error" text of a reply ("" when it has none).
  static std::string error(const HttpResult& reply);

  // Stops the service and starts it again on the same data directory, port and
  // environment (false with a test failure when it does not come up).
  bool restart();

  // Pairs through the dashboard routes: asks for a code, confirms it at the account
  // service, refreshes. Returns the connection id ("" with a test failure).
  std::string pair();
  // The proxy.key text ("" when missing) and setting proxy-binding (nullopt: absent).
  std::string proxy_key() const;
  std::optional<std::string> binding() const;

  FakeAccountService account;
  std::unique_ptr<TempDir> scratch;  // holds the data directory; outlives svc
  std::unique_ptr<Service> svc;
  std::string owner_auth;  // "Bearer <token>" of the owner

 private:
  Service::Options service_options_;
};

}  // namespace cv::test
