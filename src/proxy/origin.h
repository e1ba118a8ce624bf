// Where the account service is: the origin URL in CORVANTIS_PROXY_ORIGIN (there is no
// built-in one), and the check every account-service and relay-gateway origin passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "common/result.h"

namespace cv {

inline constexpr const char* kProxyOriginVariable = "CORVANTIS_PROXY_ORIGIN";
inline constexpr const char* kProxyOriginText =
    "Proxy needs an HTTPS origin or a loopback test server.";

// Accepts a bare origin: an absolute URL without user name, password, query or
// fragment, whose path is "/" (or empty) and whose port, when it has one, is a
// number from 1 to 65535. "https" is accepted; "http" only when
// `allow_loopback_http` and the host is "127.0.0.1" or "localhost" (in any case).
// Fails with the URL parser's message or kProxyOriginText. The result's path is "/"
// and its port, when given, is written without leading zeros, so that
// `port_number()` of the result is always the checked port.
Result<boost::urls::url> parse_proxy_origin(std::string_view text, bool allow_loopback_http);

// The account service origin: none when the variable is unset, empty or not valid
// UTF-8; otherwise parse_proxy_origin(text, true), whose failure is returned.
Result<std::optional<boost::urls::url>> proxy_origin();

// The port `url` names, or its scheme's default (443 for https and wss, 80 for http
// and ws); none when the port is not a number from 1 to 65535 or the scheme has no
// default.
std::optional<uint16_t> origin_port(const boost::urls::url& url);

// `origin` with its path replaced by `path` ("/api/local-proxy/entitlement").
std::string join_origin(const boost::urls::url& origin, std::string_view path);

// The account page of this installation: `origin` with the path "/local/proxy" and
// the one query parameter "installation", the lower-case hex SHA-256 of `key` (the
// proxy.key text).
std::string account_page_link(const boost::urls::url& origin, std::string_view key);

}  // namespace cv
