#include "proxy/origin.h"

#include <cctype>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "common/crypto.h"
#include "common/utf8.h"
#include "os/environment.h"

namespace cv {

namespace urls = boost::urls;

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The port as written, when it is a number from 1 to 65535 (leading zeros allowed);
// the URL parser takes any run of digits, and an empty port.
std::optional<uint16_t> port_in_range(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<urls::url> parse_proxy_origin(std::string_view text, bool allow_loopback_http) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return Error(parsed.error().message());
  urls::url url(*parsed);
  // A bare origin: nothing but a scheme, a host and perhaps a port.
  if (!url.has_authority() || url.host().empty() || !url.user().empty() ||
      url.has_password() || url.has_query() || url.has_fragment())
    return Error(kProxyOriginText);
  // (set_path("/") would write "/./" here.)
  if (url.path().empty()) url.set_path_absolute(true);
  if (url.path() != "/") return Error(kProxyOriginText);
  if (url.has_port()) {
    std::optional<uint16_t> port = port_in_range(url.port());
    if (!port) return Error(kProxyOriginText);
    // Written plainly, so that every later use reads the number it was checked as.
    url.set_port_number(*port);
  }
  if (url.scheme_id() == urls::scheme::https) return url;
  if (allow_loopback_http && url.scheme_id() == urls::scheme::http &&
      (url.host() == "127.0.0.1" || equals_ignoring_case(url.host(), "localhost")))
    return url;
  return Error(kProxyOriginText);
}

Result<std::optional<urls::url>> proxy_origin() {
  std::optional<std::string> text = env_text(kProxyOriginVariable);
  // An unusable value counts as no origin at all, whereas readable text that fails the check below
  // is returned as an error.
  if (!text || text->empty() || !is_valid_utf8(*text)) return std::optional<urls::url>();
  urls::url url = CV_TRY(parse_proxy_origin(*text, true));
  return std::optional<urls::url>(std::move(url));
}

std::optional<uint16_t> origin_port(const urls::url& url) {
  if (url.has_port()) return port_in_range(url.port());
  switch (url.scheme_id()) {
    case urls::scheme::https:
    case urls::scheme::wss:
      return 443;
    case urls::scheme::http:
    case urls::scheme::ws:
      return 80;
    default:
      return std::nullopt;
  }
}

std::string join_origin(const urls::url& origin, std::string_view path) {
  urls::url joined = origin;
  joined.set_path(urls::string_view(path.data(), path.size()));
  return std::string(joined.buffer());
}

std::string account_page_link(const urls::url& origin, std::string_view key) {
  urls::url link = origin;
  link.set_path("/local/proxy");
  // The link carries a hash, so the key itself, which is the bearer credential, does not show in
  // it.
  link.params().assign({{"installation", sha256_hex(key)}});
  return std::string(link.buffer());
}

}  // namespace cv
