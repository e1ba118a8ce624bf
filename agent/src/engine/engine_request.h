// The one HTTP request layer of the agent's container-engine traffic: the engine's
// Unix socket (opened close-on-exec), requests built as Beast messages with the API
// prefix and the headers the engine expects, and the errors of the transport. The
// engine client, the streamed reply bodies and the blocking archive transfers all
// go through it; nothing in the agent writes HTTP text by hand.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/result.h"
#include "common/runtime.h"

namespace cv::agent::engine {

using Verb = boost::beast::http::verb;
using LocalSocket = boost::asio::local::stream_protocol::socket;

// The API version every path is sent with.
inline constexpr char kApiPrefix[] = "/v1.41";

// A request for `target` (a path without the API prefix, with its query) carrying
// the Host and User-Agent headers; the caller sets the body and its headers.
template <class Body>
boost::beast::http::request<Body> engine_request(Verb method, std::string_view target) {
  boost::beast::http::request<Body> req{method, std::string(kApiPrefix) + std::string(target), 11};
  req.set(boost::beast::http::field::host, "docker");
  req.set(boost::beast::http::field::user_agent, "corvantis-agent");
  return req;
}

// Connects to the engine's socket without blocking; a failure names the path.
Task<Result<LocalSocket>> connect_engine(const std::string& socket_path);
// The same for the blocking pool, on the caller's own io_context.
Result<LocalSocket> connect_engine_blocking(boost::asio::io_context& io, const std::string& socket_path);

// The error of a failed socket operation: "container engine <what> failed" with the
// system's message as its cause, code() 0.
Error engine_io_error(std::string_view what, const boost::system::error_code& ec);

// Percent-encodes a query value.
std::string query_escape(std::string_view text);

// The target of the engine's archive interface for `path` inside `container`.
std::string archive_target(std::string_view container, std::string_view path);

}  // namespace cv::agent::engine
