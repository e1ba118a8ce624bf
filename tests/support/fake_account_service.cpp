#include "support/fake_account_service.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace cv::test {
namespace {

ScriptedResponse json_reply(int status, const nlohmann::json& body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

// The bearer credential of a request, "" when it has none.
std::string bearer(const ScriptedRequest& request) {
  std::string value = request.header("authorization");
  const std::string prefix = "Bearer ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // scheme's case must match exactly.
  return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
}

}  // namespace

FakeAccountService::FakeAccountService()
    : server_([this](const ScriptedRequest& request) { return answer(request); }, 0,
              ScriptedHttpServer::Serving::kConcurrent) {}

std::string FakeAccountService::origin() const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
}

void FakeAccountService::set_gateway(std::optional<std::string> gateway) {
  std::lock_guard lock(mu_);
  gateway_ = std::move(gateway);
}

std::string FakeAccountService::confirm_pairing(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = pending_codes_.find(code);
  if (it == pending_codes_.end()) return "";
  std::string key = it->second;
  pending_codes_.erase(it);
  char id[40];
  // The product wraps at 32 bits, and the odd multiplier keeps ids distinct for distinct counters:
  // counter 1 gives conn-9e3779b1, counter 2 gives conn-3c6ef362.
  std::snprintf(id, sizeof id, "conn-%08x", static_cast<unsigned>(++counter_ * 2654435761u));
  // Overwrites an earlier connection of the same key, so an installation has at most one.
  connections_[key] = id;
  return id;
}

std::string FakeAccountService::pair_directly(const std::string& key) {
  std::string code;
  {
    std::lock_guard lock(mu_);
    code = "DIRECT-" + std::to_string(++counter_);
    pending_codes_[code] = key;
  }
  // Called after the block above has released mu_, since confirm_pairing() locks it again and the
  // mutex is not recursive.
  return confirm_pairing(code);
}

void FakeAccountService::end_connections() {
  std::lock_guard lock(mu_);
  connections_.clear();
}

void FakeAccountService::override_entitlement(std::optional<ScriptedResponse> reply) {
  std::lock_guard lock(mu_);
  entitlement_override_ = std::move(reply);
}

void FakeAccountService::override_connection(std::optional<ScriptedResponse> reply) {
  std::lock_guard lock(mu_);
  connection_override_ = std::move(reply);
}

std::vector<ScriptedRequest> FakeAccountService::requests_to(const std::string& path) const {
  std::vector<ScriptedRequest> out;
  for (auto& r : server_.requests())
    if (r.target == path) out.push_back(r);
  return out;
}

ScriptedResponse FakeAccountService::answer(const ScriptedRequest& request) {
  // Held for the whole reply; entitlement() and connection() rely on it and must not lock mu_
  // themselves.
  std::lock_guard lock(mu_);
  if (request.method != "POST") return json_reply(405, {{"error", "method"}});
  std::string key = bearer(request);
  if (request.target == "/api/local-proxy/entitlement") {
    // Comes before the credential check, so a scripted reply also goes to requests without a
    // bearer key.
    if (entitlement_override_) return *entitlement_override_;
    if (key.empty()) return json_reply(401, {{"error", "no credential"}});
    return entitlement(key);
  }
  if (request.target == "/api/local-proxy/connection") {
    if (connection_override_) return *connection_override_;
    if (key.empty()) return json_reply(401, {{"error", "no credential"}});
    return connection(key, request.body);
  }
  return json_reply(404, {{"error", "not found"}});
}

ScriptedResponse FakeAccountService::entitlement(const std::string& key) {
  nlohmann::json plan = nlohmann::json::object();
  // Without a gateway the field is still sent, as JSON null.
  plan["gateway"] = gateway_ ? nlohmann::json(*gateway_) : nlohmann::json(nullptr);
  auto it = connections_.find(key);
  if (it != connections_.end()) {
    plan["account"] = kAccountLabel;
    plan["connection"] = it->second;
  }
  return json_reply(200, plan);
}

ScriptedResponse FakeAccountService::connection(const std::string& key, const std::string& body) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so gets the 400 below.
  auto change = nlohmann::json::parse(body, nullptr, false);
  if (!change.is_object() || !change.contains("action") || !change["action"].is_string())
    return json_reply(400, {{"error", "bad change"}});
  std::string action = change["action"];
  if (action == "pair") {
    // The counter is shared with connection ids, so codes can skip numbers; the first on a fresh
    // service is PAIR-1001. Earlier codes of the same key stay pending.
    std::string code = "PAIR-" + std::to_string(1000 + ++counter_);
    pending_codes_[code] = key;
    return json_reply(200, {{"code", code}});
  }
  if (action == "disconnect") {
    auto it = connections_.find(key);
    // Naming the connection is optional: without a string there, whichever connection the key
    // currently has is ended.
    bool named = change.contains("connection") && change["connection"].is_string();
    // Only the installation's own current connection can be ended.
    if (it == connections_.end() || (named && change["connection"] != it->second))
      return json_reply(409, {{"error", "no such connection"}});
    connections_.erase(it);
    return json_reply(200, {{"ok", true}});
  }
  return json_reply(400, {{"error", "unknown action"}});
}

}  // namespace cv::test
