// A stand-in for the account service of the relay proxy, on a loopback port over
// plain HTTP. It answers the two requests the service makes:
//   POST /api/local-proxy/entitlement  -> {"gateway", "account", "connection"}
//   POST /api/local-proxy/connection   -> {"code": ...} for "pair", {"ok": true} for
//                                          "disconnect"
// Installations are told apart by their bearer credential (the proxy.key text). A
// pairing code becomes a connection once the test confirms it, as the owner would in
// the account. Tests may replace either reply with a scripted one. Requests are
// served side by side, so a scripted pause holds up only its own request.
//
//   cv::test::FakeAccountService account;
//   account.set_gateway("http://127.0.0.1:9000/");
//   svc = Service::start({.env = {"CORVANTIS_PROXY_ORIGIN=" + account.origin()}});
//   ... POST /api/proxy/connection {"action":"pair"} -> code
//   std::string connection = account.confirm_pairing(code);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_http_server.h"

namespace cv::test {

class FakeAccountService {
 public:
  FakeAccountService();

  // "http://127.0.0.1:PORT/"
  std::string origin() const;

  // The gateway every plan names (none: the plan has no "gateway").
  void set_gateway(std::optional<std::string> gateway);

  // Pairs the installation that asked for `code` with a fresh connection id and
  // returns it; "" for an unknown code. A code is used once.
  std::string confirm_pairing(const std::string& code);
  // Pairs `key` directly with a fresh connection id (re-pairing gives a new id).
  std::string pair_directly(const std::string& key);
  // Ends every connection at the account side, as if ended elsewhere.
  void end_connections();

  // Replaces the replies to entitlement or connection requests until reset with
  // nullopt; the requests are still recorded.
  void override_entitlement(std::optional<ScriptedResponse> reply);
  void override_connection(std::optional<ScriptedResponse> reply);

  std::vector<ScriptedRequest> requests() const { return server_.requests(); }
  // The recorded requests to `path`.
  std::vector<ScriptedRequest> requests_to(const std::string& path) const;

  static constexpr const char* kAccountLabel = "owner@example.test";

 private:
  ScriptedResponse answer(const ScriptedRequest& request);
  ScriptedResponse entitlement(const std::string& key);
  ScriptedResponse connection(const std::string& key, const std::string& body);

  mutable std::mutex mu_;
  std::optional<std::string> gateway_;
  std::map<std::string, std::string> pending_codes_;  // code -> installation key
  std::map<std::string, std::string> connections_;    // installation key -> connection id
  std::optional<ScriptedResponse> entitlement_override_;
  std::optional<ScriptedResponse> connection_override_;
  int counter_ = 0;
  ScriptedHttpServer server_;  // last: its thread may call answer() at once
};

}  // namespace cv::test
