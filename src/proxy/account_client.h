// The account-service HTTP client of the relay proxy: asynchronous HTTP/1.1 on the
// workers (plain TCP for a loopback test origin, TLS otherwise; see tls_client.h),
// so that any number of listen sessions can wait on a slow account service without
// holding up each other or the dashboard. Each request, from name resolution to the
// last byte of the reply, ends within the account request limit; it follows no
// redirects, asks for no compression and decodes none, sends no user agent, and reads
// at most the reply-body limit. Cancelling a request ends it at once: nothing of its
// reply is seen afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "common/cancel.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv {

inline constexpr const char* kAccountDeadlineText = "deadline has elapsed";
inline constexpr const char* kAccountCancelledText = "cancelled";

// A reply whose status line and header arrived.
struct AccountReply {
  unsigned status = 0;
  enum class Body {
    kWhole,     // `body` is the whole body
    kBroken,    // the body broke off: `body_error` says why
    kTooLarge,  // the body is longer than the reply-body limit (nothing of it is kept)
  } body_state = Body::kWhole;
  std::string body;
  std::string body_error;
};

class ProxyHttpClient {
 public:
  // POSTs to `origin` (an origin accepted by parse_proxy_origin) with its path
  // replaced by `path`, with "Authorization: Bearer <key>" and, when given,
  // `json_body` as application/json. A failure before the reply's header is complete
  // (resolution, connect, TLS, sending, the time limit, cancellation) is an error in
  // the client's words. Await it from any executor.
  Task<Result<AccountReply>> post(boost::urls::url origin, std::string path, std::string key,
                                  std::optional<std::string> json_body,
                                  CancellationToken cancel) const;
};

// The process's one account-service client, built on first use.
Result<std::shared_ptr<const ProxyHttpClient>> proxy_http_client();

}  // namespace cv
