#include "frame/guard.h"

#include <charconv>

#include "api_error.h"
#include "common/crypto.h"
#include "address/public_host.h"

namespace cv {
namespace {

// A header's first value when it is visible ASCII (tab and 32..126), else "".
std::string visible_header(const http::Request& req, std::string_view name) {
  std::string value = http::header_value(req, name);
  return http::is_visible_ascii(value) ? value : std::string();
}

// "127.0.0.1:" and a port 1..65535 in canonical decimal (no sign, no leading zero).
bool is_loopback_host(std::string_view host) {
  constexpr std::string_view prefix = "127.0.0.1:";
  if (!host.starts_with(prefix)) return false;
  std::string_view digits = host.substr(prefix.size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
}

http::Response refuse(const ApiError& e) { return api_error_response(e); }

}  // namespace

std::optional<http::Response> guard_dashboard_request(const AppState& state,
                                                      const http::Request& request) {
  const std::string expected_host = "127.0.0.1:" + std::to_string(state.fixed->port);
  const std::string host = visible_header(request, "host");
  if (!is_loopback_host(host)) return refuse(err_forbidden());

  const bool edge = http::has_header(request, "x-corvantis-edge");
  if (edge && host != expected_host) return refuse(err_forbidden());

  const std::string authority = visible_header(request, "x-corvantis-authority");
  if (edge) {
    std::string edge_value = http::header_value(request, "x-corvantis-edge");
    // Both checks run whatever the first one says, and the key comparison takes the
    // same time wherever the first difference lies.
    const bool visible = http::is_visible_ascii(edge_value);
    const bool same_key = constant_time_equal(edge_value, state.fixed->edge_key);
    if (!visible || !same_key || !is_public_host(authority)) return refuse(err_forbidden());
  }

  std::string expected_origin;
  if (edge) {
    expected_origin = authority.find(':') != std::string::npos ? "https://[" + authority + "]"
                                                               : "https://" + authority;
  } else {
    expected_origin = "http://" + host;
  }
  if (http::has_header(request, "origin") &&
      http::header_value(request, "origin") != expected_origin)
    return refuse(err_forbidden());

  // The raw, undecoded path: "/%69nstance/..." is no way round this refusal, and
  // the route table matches the same raw path.
  if (edge && http::raw_path(request.target()).starts_with("/instance/"))
    return refuse(err_forbidden());

  if (request.method() == http::bhttp::verb::post) {
    std::string type = visible_header(request, "content-type");
    if (std::string_view(type).substr(0, type.find(';')) != "application/json")
      return refuse(err_bad_request(kExpectedJsonMessage));
  }
  return std::nullopt;
}

void add_guard_response_headers(http::Response& response) {
  response.set("cache-control", "no-store");
  response.set("x-content-type-options", "nosniff");
  response.set("referrer-policy", "no-referrer");
  response.set("x-frame-options", "DENY");
  response.set("content-security-policy", kContentSecurityPolicy);
}

}  // namespace cv
