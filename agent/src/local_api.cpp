/*
 * Answers the local edition's requests from the request itself and the agent's configuration; the
 * handlers capture nothing and keep no state between calls. The routes are returned as a table for
 * the server, and the identity route is the one that uses the agent's token, as the key of its
 * proof.
 */
#include "local_api.h"

#include "catalog.h"
#include "common/agent_contract.h"
#include "common/crypto.h"
#include "server.h"

namespace cv::agent {
namespace bhttp = http::bhttp;

// The token is only the HMAC key and does not appear in the text. A caller that holds the same
// token can compute the value for its own nonce and compare.
std::string identity_proof(std::string_view token, std::string_view nonce) {
  return hmac_sha256_hex(token, std::string(kAgentIdentityPrefix) + std::string(nonce));
}

std::vector<AgentRoute> local_api_routes() {
  std::vector<AgentRoute> routes;
  routes.push_back({bhttp::verb::get, "/local/identity/{nonce}",
                    [](AgentRequest& r) -> Task<HandlerResult> {
                      const std::string& nonce = r.params.at("nonce");
                      // The nonce is put back into its full path for the shared check, so one that
                      // does not fit gets an empty 400 and no proof is computed.
                      if (!is_identity_target("/local/identity/" + nonce))
                        co_return std::optional<http::Response>(http::empty_response(400));
                      co_return std::optional<http::Response>(http::make_response(
                          200, identity_proof(r.config.token, nonce), "text/plain; charset=utf-8"));
                    }});
  routes.push_back({bhttp::verb::get, "/local/transport",
                    [](AgentRequest& r) -> Task<HandlerResult> {
                      Json j = Json::object();
                      j["mode"] = r.config.local_transport.empty() ? "none" : r.config.local_transport;
                      co_return std::optional<http::Response>(json_reply(j));
                    }});
  routes.push_back({bhttp::verb::get, "/local/catalog",
                    [](AgentRequest& r) -> Task<HandlerResult> {
                      co_return std::optional<http::Response>(json_reply(catalog_json(r.config.arch)));
                    }});
  routes.push_back({bhttp::verb::post, "/local/resolve",
                    [](AgentRequest& r) -> Task<HandlerResult> {
                      auto plan = resolve_plan(r.body, r.config.arch);
                      if (!plan) co_return std::move(plan).error();
                      co_return std::optional<http::Response>(json_reply(*plan));
                    }});
  return routes;
}

}  // namespace cv::agent
