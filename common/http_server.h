// The HTTP/1.1 server frame shared by the service and the workload agent, on
// Boost.Beast with one coroutine per connection. A request passes three hooks:
// `admit` sees the header before the body is read (the request guard), `handle`
// answers the full request or takes over the stream (WebSocket upgrades), and
// `finish` touches every response of an admitted request, framework replies included.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/limits.h"
#include "common/runtime.h"

namespace cv::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// A complete response with the body and content type given.
Response make_response(unsigned status, std::string body, std::string_view content_type);
// Plain-text reply of the server framework itself (for example 405, 413, 422).
Response text_response(unsigned status, std::string body);
// An empty-bodied reply (for example the 404 of a path outside the route table).
Response empty_response(unsigned status);
// A reply with content type "application/json".
Response json_response(unsigned status, std::string body);

// The first value of header `name` as text, or "" when missing.
std::string header_value(const Request& req, std::string_view name);
// True when the header is present (with any value).
bool has_header(const Request& req, std::string_view name);
// True when every byte is a tab or in 32..126.
bool is_visible_ascii(std::string_view text);

// Texts of the frame's own refusals.
inline constexpr const char* kBodyTooLargeText = "Failed to buffer the request body";
inline constexpr const char* kMalformedRequestText = "Failed to parse the request";
inline constexpr const char* kHeaderTooLargeText = "Request header fields too large";
inline constexpr const char* kAmbiguousFramingText = "Ambiguous request framing";
inline constexpr const char* kUnsupportedCodingText = "Unsupported transfer coding";

// The refusal of a header whose body length cannot be read unambiguously, so that
// bytes after it could pass for another request: a Transfer-Encoding that does not
// end in "chunked" or applies it twice (400), other codings before "chunked" (501),
// Transfer-Encoding together with Content-Length or in an HTTP/1.0 request, a second
// Host (400). nullopt when the framing is sound. (Differing Content-Length values
// never get this far: the parser refuses them.)
std::optional<Response> framing_refusal(const Request& header);

// The number of connections a process allowed `descriptor_limit` open descriptors
// may serve at once: the limits table's cap, lowered to keep its descriptor reserve.
size_t connection_cap(uint64_t descriptor_limit);

struct ServerHooks {
  size_t body_limit = 1 << 20;
  // Header-only check; a response ends the request there (and the connection closes).
  std::function<std::optional<Response>(const Request&)> admit;
  // Answers a fully read request. A handler that upgrades the connection takes the
  // stream over and returns nullopt; the frame then forgets the connection.
  std::function<Task<std::optional<Response>>(Request&, beast::tcp_stream&)> handle;
  // Applied to every response of an admitted request.
  std::function<void(Response&)> finish;
};

// Serves one connection until it closes (keep-alive aware), under the time and size
// limits of the limits table: the header, the body's progress, the idle time between
// requests and every write are bounded, and a stream taken over by a handler keeps
// none of them. A request that cannot be read gets 400 (431 for a header over the
// size limit) and one with ambiguous framing its `framing_refusal` before the
// connection closes.
Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServerHooks> hooks);

// Accepts connections forever on `acceptor` and serves each one on a strand of its
// own on `workers`, at most `max_connections` at once and within the process's
// descriptor budget (taken-over streams count until they end). When either is
// spent, the connection that has waited longest without a complete request is
// closed to make room for the new one; only when every connection is busy with a
// request is the new one closed instead. Returns only when the acceptor fails.
Task<boost::system::error_code> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor workers,
                                            std::shared_ptr<const ServerHooks> hooks,
                                            size_t max_connections = limits().http_max_connections);

// Route matching on the raw (still percent-encoded) path, with {name} segments as
// parameters; a "{name:u8}" segment must hold a number from 0 to 255 (400 otherwise)
// and is passed as "name". Parameter values are percent-decoded after matching.
struct RouteMatch {
  int index = -1;  // the route's position in the table, -1 when none matched
  unsigned status = 200;  // 404 no such path, 405 path known but not the method, 400 bad parameter
  std::string reason;     // framework text for a 400
  std::map<std::string, std::string, std::less<>> params;
};

class RouteTable {
 public:
  // Adds a route; returns its index.
  int add(bhttp::verb method, std::string pattern);
  RouteMatch match(bhttp::verb method, std::string_view target) const;
  size_t size() const { return routes_.size(); }

 private:
  struct Route {
    bhttp::verb method;
    std::vector<std::string> segments;
  };
  std::vector<Route> routes_;
};

// The path part of a request target (before "?"), undecoded.
std::string_view raw_path(std::string_view target);
// The query part of a request target (after "?"), or "".
std::string_view raw_query(std::string_view target);
// Percent-decodes `text` as a path segment; nullopt on malformed escapes or
// invalid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace cv::http
