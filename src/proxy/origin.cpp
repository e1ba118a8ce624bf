/*
 * Checks origin URLs and builds the account-service links from them. The environment variable's
 * text goes through the same check that a plan's gateway does, and the links are made by putting a
 * new path on a copy of a checked origin.
 */
#include "proxy/origin.h"

#include <boost/url/parse.hpp>

#include "common/crypto.h"
#include "common/utf8.h"
#include "os/environment.h"

namespace cv {

namespace urls = boost::urls;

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
  if (url.scheme_id() == urls::scheme::https) return url;
  if (allow_loopback_http && url.scheme_id() == urls::scheme::http &&
      (url.host() == "127.0.0.1" || url.host() == "localhost"))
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
