/*
 * Builds the Caddy configuration as a JSON tree from the inside out: proxy handler, routes,
 * server, certificate issuer, then the whole. The headers set here are the ones
 * guard_dashboard_request checks, so the two must change together. The result is text; the caller
 * writes it to disk.
 */
#include "edge/caddy_config.h"

#include <boost/asio/ip/address.hpp>

#include "common/json.h"
#include "common/utf8.h"
#include "network/rule.h"

namespace cv {

Result<std::string> caddy_config_text(const EdgeConfigInput& in) {
  if (!is_valid_utf8(in.data_dir)) return Error(kEdgePathNotUtf8Text);
  const std::string internal = "127.0.0.1:" + std::to_string(kEdgeInternalPort);
  const std::string upstream = "127.0.0.1:" + std::to_string(in.dashboard_port);

  // "set" replaces whatever the client sent under these names. Host becomes the dashboard's
  // loopback address because the guard refuses edge requests with another host.
  JsonMap proxy = {
      {"handler", "reverse_proxy"},
      {"headers",
       {{"request",
         {{"set",
           {{"Host", {upstream}},
            {"X-Corvantis-Authority", {in.host}},
            {"X-Corvantis-Edge", {in.edge_key}}}}}}}},
      {"upstreams", JsonMap::array({{{"dial", upstream}}})},
  };
  JsonMap match = {{"host", {in.host}}};
  if (!in.sources.empty()) match["remote_ip"] = {{"ranges", in.sources}};
  JsonMap routes = JsonMap::array();
  routes.push_back({{"handle", JsonMap::array({proxy})}, {"match", JsonMap::array({match})}});
  // Routes are tried in order, and this one has no match, so it catches what the first did not
  // take: a client outside the sources gets 403.
  if (!in.sources.empty()) {
    JsonMap deny = {{"handler", "static_response"}, {"status_code", 403}};
    routes.push_back({{"handle", JsonMap::array({deny})}});
  }

  // The PROXY line precedes the TLS handshake, so proxy_protocol must be listed before tls.
  // default_sni covers clients that send no server name, as when they connect to an IP literal.
  JsonMap server = {
      {"automatic_https", {{"disable_redirects", true}}},
      {"listen", {internal}},
      {"listener_wrappers",
       JsonMap::array({{{"allow", {"127.0.0.1/32"}}, {"wrapper", "proxy_protocol"}},
                       {{"wrapper", "tls"}}})},
      {"routes", routes},
      {"tls_connection_policies", JsonMap::array({{{"default_sni", in.host}}})},
  };

  JsonMap issuer = {
      {"ca", in.acme_directory},
      {"challenges",
       {{"http", {{"disabled", true}}}, {"tls-alpn", {{"alternate_port", kEdgeInternalPort}}}}},
      {"module", "acme"},
  };
  // Parsing is the test: an IP literal leaves ec clear, while example.com sets it and gets no
  // profile.
  boost::system::error_code ec;
  boost::asio::ip::make_address(in.host, ec);
  if (!ec) issuer["profile"] = "shortlived";  // short-lived certificates for IP hosts

  JsonMap config = {
      {"admin", {{"disabled", true}}},
      {"apps",
       {{"http", {{"https_port", kEdgeInternalPort}, {"servers", {{"dashboard", server}}}}},
        {"tls",
         {{"automation",
           {{"policies",
             JsonMap::array({{{"issuers", JsonMap::array({issuer})}, {"subjects", {in.host}}}})}}},
          {"certificates", {{"automate", {in.host}}}}}}}},
      {"logging",
       {{"logs",
         {{"default",
           {{"writer",
             {{"filename", in.data_dir + "/tls/https.log"},
              {"output", "file"},
              {"roll_keep", 2},
              {"roll_size_mb", 2}}}}}}}}},
      {"storage", {{"module", "file_system"}, {"root", in.data_dir + "/tls/certificates"}}},
  };
  return to_compact(config);
}

}  // namespace cv
