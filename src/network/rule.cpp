/*
 * Turns publication rules between JSON and Rule, validates them and matches clients against their
 * source networks. Stored text and request bodies both go through read_rule, which checks only
 * shape and types; the meaning is judged by validate_publication, which runs check_rule_ports,
 * then the store lookup for project rules, then check_rule_target. That last step may rewrite the
 * rule's target and returns the parsed networks, the form source_admitted later tests a client
 * against.
 */
#include "network/rule.h"

#include <arpa/inet.h>

#include <cstring>

#include "address/public_host.h"
#include "store/publications.h"

namespace cv {

namespace ip = boost::asio::ip;

namespace {

constexpr const char* kRuleTypeName = "struct Rule";

// The address a client is matched as: an IPv4-mapped IPv6 address is its IPv4 form.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Address text to address, strictly (inet_pton: no blanks, no scope, no brackets).
std::optional<ip::address> parse_address(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a4;
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a4, 4);
    return ip::address(ip::address_v4(b));
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, buf, &a6) == 1) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a6, 16);
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

// A prefix length: one to three decimal digits, at most `max`.
std::optional<int> parse_prefix(std::string_view text, int max) {
  // Three digits at most keep value at 999 or below, so the sum can't overflow. Leading zeros are
  // accepted: "024" reads as 24.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

template <size_t N>
bool prefix_matches(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                    int prefix) {
  // Whole bytes are compared first, then the leftover bits. Prefix 20 gives full 2 and rest 4, so
  // two bytes must be equal and the third is compared under mask 0xf0. Prefix 0 compares nothing
  // and matches every address of the family.
  int full = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = prefix % 8;
  // This return also guards the indexing below: with prefix 32 on IPv4, full is 4 and a[4] would
  // lie past the end.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

Result<std::vector<std::string>> read_sources(const JsonObjectReader& r) {
  std::vector<std::string> out;
  const Json* v = r.find("sources");
  // An absent or null list comes back empty, which source_admitted takes as open to every client;
  // a value of another type is an error instead of being read as empty.
  if (!v || v->is_null()) return out;
  if (!v->is_array())
    return json_data_error("invalid type for field `sources`: " + json_kind(*v) +
                           ", expected a sequence");
  for (const Json& item : *v) {
    if (!item.is_string())
      return json_data_error("invalid type for an entry of field `sources`: " + json_kind(item) +
                             ", expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Runs the complete read and drops the rule, so a body passes this check exactly when
// read_rule_body can read it.
Status check_rule(const Json& body) {
  auto rule = read_rule(body);
  if (!rule) return std::move(rule).error();
  return {};
}

}  // namespace

bool SourceNetwork::contains(const ip::address& client) const {
  ip::address c = unmapped(client);
  // The families must agree before the conversions below, since to_v4 and to_v6 throw on an
  // address of the other family.
  if (c.is_v4() != address.is_v4()) return false;
  if (c.is_v4()) return prefix_matches(c.to_v4().to_bytes(), address.to_v4().to_bytes(), prefix);
  return prefix_matches(c.to_v6().to_bytes(), address.to_v6().to_bytes(), prefix);
}

bool source_admitted(const std::vector<SourceNetwork>& sources, const ip::address& client) {
  if (sources.empty()) return true;
  for (const auto& net : sources)
    if (net.contains(client)) return true;
  return false;
}

Result<SourceNetwork> parse_source_filters(std::string_view entry) {
  size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    auto address = parse_address(entry.substr(0, slash));
    if (address) {
      auto prefix = parse_prefix(entry.substr(slash + 1), address->is_v4() ? 32 : 128);
      if (prefix) return SourceNetwork{*address, *prefix};
    }
    return Error(kRuleSourceText);
  }
  auto address = parse_address(entry);
  if (!address) return Error(kRuleSourceText);
  return SourceNetwork{*address, address->is_v4() ? 32 : 128};
}

bool is_reserved_local_port(uint16_t port, uint16_t dashboard_port) {
  if (port == dashboard_port) return true;
  if (port >= 18741 && port <= 18745) return true;
  if (port == 2019 || port == 2375 || port == 2376) return true;
  return port >= 32000 && port <= 32999;
}

Result<Rule> read_rule(const Json& value) {
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(value, kRuleTypeName));
  Rule rule;
  rule.kind = CV_TRY(r.string("kind"));
  rule.project = CV_TRY(r.optional_string("project")).value_or("");
  rule.target = CV_TRY(r.u16("target"));
  rule.listen = CV_TRY(r.u16("listen"));
  rule.external = CV_TRY(r.u16("external"));
  rule.protocol = CV_TRY(r.string("protocol"));
  rule.automatic = CV_TRY(r.boolean("automatic"));
  rule.firewall = CV_TRY(r.boolean("firewall"));
  rule.sources = CV_TRY(read_sources(r));
  rule.hostname = CV_TRY(r.optional_string("hostname")).value_or("");
  rule.ipv6 = CV_TRY(r.optional_boolean("ipv6")).value_or(false);
  rule.bind = CV_TRY(r.optional_string("bind")).value_or("");
  rule.removing = CV_TRY(r.optional_boolean("removing")).value_or(false);
  return rule;
}

Result<Rule> deserialize_rule(std::string_view text) {
  Json value = CV_TRY(parse_json_strict(text));
  return read_rule(value);
}

const BodyType kRuleBody{kRuleTypeName, &check_rule};

Result<Rule> read_rule_body(const Json& body) { return read_rule(body); }

// A field added to Rule needs a line here, in read_rule and in rule_to_value; otherwise it falls
// back to its default after a round trip through storage.
std::string serialize_rule(const Rule& rule) {
  Json out = Json::object();
  out["kind"] = rule.kind;
  out["project"] = rule.project;
  out["target"] = rule.target;
  out["listen"] = rule.listen;
  out["external"] = rule.external;
  out["protocol"] = rule.protocol;
  out["automatic"] = rule.automatic;
  out["firewall"] = rule.firewall;
  out["sources"] = rule.sources;
  out["hostname"] = rule.hostname;
  out["ipv6"] = rule.ipv6;
  out["bind"] = rule.bind;
  out["removing"] = rule.removing;
  return to_compact(out);
}

JsonMap rule_to_value(const Rule& rule) {
  return JsonMap{{"kind", rule.kind},         {"project", rule.project},
                 {"target", rule.target},     {"listen", rule.listen},
                 {"external", rule.external}, {"protocol", rule.protocol},
                 {"automatic", rule.automatic}, {"firewall", rule.firewall},
                 {"sources", rule.sources},   {"hostname", rule.hostname},
                 {"ipv6", rule.ipv6},         {"bind", rule.bind},
                 {"removing", rule.removing}};
}

Status check_rule_ports(const Rule& rule, uint16_t dashboard_port) {
  bool ipv6_dashboard = false;
  if (rule.ipv6) {
    if (rule.listen != rule.external) return Error(kRuleIpv6PortsText);
    if (rule.kind == "dashboard") {
      // Port 443 is the one low port let through. Another port such as 8443 passes here, but
      // external must equal it, and check_rule_target then refuses a dashboard whose external port
      // isn't 443.
      if (rule.listen != 443 && rule.listen <= 1023) return Error(kRulePortsText);
      ipv6_dashboard = true;
    }
  }
  // An IPv6 dashboard skips this test because its listen port was checked above and external,
  // being equal to it, can't be zero.
  if (!ipv6_dashboard && (rule.listen <= 1023 || rule.external == 0)) return Error(kRulePortsText);
  if ((rule.protocol != "tcp" && rule.protocol != "udp") || rule.sources.size() > kMaxRuleSources)
    return Error(kRulePortsText);
  if (is_reserved_local_port(rule.listen, dashboard_port)) return Error(kRuleReservedText);
  return {};
}

Result<std::vector<SourceNetwork>> check_rule_target(Rule& rule, uint16_t dashboard_port,
                                                     bool project_port_found) {
  if (rule.kind == "project") {
    if (!project_port_found) return Error(kRuleProjectPortText);
  } else if (rule.kind == "service") {
    // Keeps a service rule from exposing the dashboard, the reserved control ports or a port in
    // the project range, which is reachable through kind "project" alone.
    if (rule.target == 0 || is_reserved_local_port(rule.target, dashboard_port))
      return Error(kRuleServicePortText);
  } else if (rule.kind == "dashboard") {
    if (rule.protocol != "tcp" || rule.external != 443) return Error(kRuleDashboardText);
    // The hostname may stay empty only on an automatic rule; when given, it must be a public host
    // in either mode.
    if (!rule.hostname.empty()) {
      if (!is_public_host(rule.hostname)) return Error(kRuleDashboardText);
    } else if (!rule.automatic) {
      return Error(kRuleManualHostText);
    }
    // Overwrites whatever target the caller sent, in the caller's own rule, and the change stays
    // even if a source entry below fails to parse.
    rule.target = kEdgeInternalPort;
  } else {
    return Error(kRuleUnknownKindText);
  }
  std::vector<SourceNetwork> networks;
  networks.reserve(rule.sources.size());
  // One bad entry fails the whole rule, so a mistyped network is never silently dropped from the
  // allow-list.
  for (const auto& entry : rule.sources) networks.push_back(CV_TRY(parse_source_filters(entry)));
  return networks;
}

Task<Result<std::vector<SourceNetwork>>> validate_publication(const AppState& state, Rule& rule) {
  // Runs before the store is asked, so a rule with bad ports costs no query. For kinds other than
  // "project", found stays false and check_rule_target doesn't look at it.
  if (Status s = check_rule_ports(rule, state.fixed->port); !s) co_return std::move(s).error();
  bool found = false;
  if (rule.kind == "project") {
    Result<bool> exists = co_await project_port_exists(state, rule.project, rule.target, rule.protocol);
    if (!exists) co_return std::move(exists).error();
    found = *exists;
  }
  co_return check_rule_target(rule, state.fixed->port, found);
}

}  // namespace cv
