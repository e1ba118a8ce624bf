// Publication rules: the record that says what one publication makes reachable from
// the internet, its JSON forms (stored, request body, API view), the client
// allow-list and the validation every rule passes before it is stored or activated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app_state.h"
#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "frame/route.h"

namespace cv {

// One publication rule. Field order is the order of the stored JSON.
struct Rule {
  std::string kind;      // "project", "service" or "dashboard"
  std::string project;   // project id, for kind "project"
  uint16_t target = 0;   // local port on 127.0.0.1 the connections are carried to
  uint16_t listen = 0;   // port of the public listener on the host
  uint16_t external = 0; // internet port the router forwards to `listen`
  std::string protocol;  // "tcp" or "udp"
  bool automatic = false;
  bool firewall = false;
  std::vector<std::string> sources;  // allowed client networks; empty admits everyone
  std::string hostname;  // public DNS name or IP address used for HTTPS
  bool ipv6 = false;
  std::string bind;      // the listener's address, set by the service, never by the user
  bool removing = false; // set before any removal work starts

  bool operator==(const Rule&) const = default;
};

// The internal listener of the HTTPS edge, the target of every dashboard rule.
inline constexpr uint16_t kEdgeInternalPort = 18743;
inline constexpr size_t kMaxRuleSources = 32;

// Validation messages, shown as the reply of POST /api/network or stored as a
// publication's failure text.
inline constexpr const char* kRuleIpv6PortsText =
    "IPv6 opens the host port directly. Choose the same host and external port.";
inline constexpr const char* kRulePortsText =
    "Use an available listening port above 1023 and a valid external port and protocol.";
inline constexpr const char* kRuleReservedText =
    "The listening port is reserved for the local runtime.";
inline constexpr const char* kRuleProjectPortText = "Select an existing project port.";
inline constexpr const char* kRuleServicePortText =
    "Select a service port outside the private control and project ranges.";
inline constexpr const char* kRuleDashboardText =
    "Dashboard HTTPS requires external TCP 443 and a public IP or domain.";
inline constexpr const char* kRuleManualHostText =
    "Enter the public IP or domain for manual routing.";
inline constexpr const char* kRuleUnknownKindText = "Unknown publication target.";
inline constexpr const char* kRuleSourceText = "Invalid source IP or CIDR";

// One allowed client network: an address and a prefix length (32 or 128 for a
// single address). Host bits below the prefix are ignored when matching.
struct SourceNetwork {
  boost::asio::ip::address address;
  int prefix = 0;
  // Whether `client` lies in this network. An IPv4-mapped IPv6 client is matched as
  // the IPv4 address it carries.
  bool contains(const boost::asio::ip::address& client) const;
};

// Admitted when `sources` is empty or one network contains the client.
bool source_admitted(const std::vector<SourceNetwork>& sources,
                     const boost::asio::ip::address& client);

// One `sources` entry as CIDR notation, else as a single address; the error
// kRuleSourceText otherwise. The text is not trimmed.
Result<SourceNetwork> parse_source_filters(std::string_view entry);

// Whether `port` is a reserved local port for a dashboard on `dashboard_port`: the
// dashboard port, 18741-18745, 2019, 2375, 2376 and the project range 32000-32999.
bool is_reserved_local_port(uint16_t port, uint16_t dashboard_port);

// Reads a rule from a JSON value: an object with the seven required keys, the rest
// defaulted, unknown keys ignored, ports within 16 bits (kJsonDataError otherwise).
Result<Rule> read_rule(const Json& value);
// The stored text: strict parse, then read_rule.
Result<Rule> deserialize_rule(std::string_view text);
// The body type of POST /api/network.
extern const BodyType kRuleBody;
// The request body (already checked by the frame against kRuleBody).
Result<Rule> read_rule_body(const Json& body);

// Compact JSON with all 13 keys in field order, for storage.
std::string serialize_rule(const Rule& rule);
// The API view: the same 13 keys, written in byte order.
JsonMap rule_to_value(const Rule& rule);

// Validation in two halves around the one store query: the port, protocol and
// source-count checks, then the target checks by kind (given whether the project
// port exists, for kind "project") and the parsing of the sources. A dashboard rule
// comes back with `target` 18743.
Status check_rule_ports(const Rule& rule, uint16_t dashboard_port);
Result<std::vector<SourceNetwork>> check_rule_target(Rule& rule, uint16_t dashboard_port,
                                                     bool project_port_found);

// The full validation, in its fixed order, with the project-port check against the
// store (a store failure ends it with that failure).
Task<Result<std::vector<SourceNetwork>>> validate_publication(const AppState& state, Rule& rule);

}  // namespace cv
