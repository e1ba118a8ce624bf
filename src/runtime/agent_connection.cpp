#include "runtime/agent_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/agent_contract.h"
#include "common/os/descriptors.h"
#include "http_client.h"

namespace cv {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const std::string kAgentHost = "127.0.0.1:" + std::to_string(kAgentPort);

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A transport failure in the exchange's own words. A time-out names the limit, since
// the stream's own text ("closed due to a timeout") tells the user nothing.
Error transport_error(const char* what, const error_code& ec, Millis limit, int code) {
  if (ec == beast::error::timeout)
    return Error(std::string(kAgentTimedOut) + std::to_string(limit.count()) + " ms", code);
  return Error(what + ec.message(), code);
}

// The exchange itself, on a strand of its own: the stream's time-out timer and its
// socket then never run handlers on both workers at once.
Task<std::optional<Result<AgentHttpReply>>> run_exchange(AgentHttpRequest request) {
  using Out = std::optional<Result<AgentHttpReply>>;
  const auto deadline = Clock::now() + request.limit;
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  error_code ec;

  // Opened here close-on-exec, not by connect, so that no child started meanwhile
  // inherits it.
  int fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) ec = error_code(errno, boost::system::system_category());
  else stream.socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    if (fd >= 0 && !stream.socket().is_open()) ::close(fd);
    co_return Out(transport_error(kAgentConnectFailed, ec, request.limit, kAgentNoReply));
  }

  const Millis connect_limit = std::min(request.limit, limits().http_connect);
  stream.expires_after(connect_limit);
  const tcp::endpoint agent(asio::ip::make_address_v4("127.0.0.1"), kAgentPort);
  co_await stream.async_connect(agent, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Out(transport_error(kAgentConnectFailed, ec, connect_limit, kAgentNoReply));
  stream.expires_at(deadline);

  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(request.method);
  out.target(request.target);
  out.set(bhttp::field::host, kAgentHost);
  out.set(bhttp::field::user_agent, HttpClient::kUserAgent);
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  out.body() = std::move(request.body);
  out.prepare_payload();
  co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Out(transport_error(kAgentSendFailed, ec, request.limit, kAgentNoReply));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // The limit is set before the head is read: a body whose announced length is over
  // it is refused with the head, before any of it is read.
  if (request.read == AgentReplyBody::kSkip)
    parser.body_limit(boost::none);
  else
    parser.body_limit(request.max_body);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == bhttp::error::body_limit) co_return Out(Error(kAgentReplyTooLong, kAgentBodyTooLong));
  if (ec) co_return Out(transport_error(kAgentNoAnswer, ec, request.limit, kAgentNoReply));

  AgentHttpReply reply;
  const auto& head = parser.get();
  reply.status = static_cast<int>(head.result_int());
  for (const auto& field : head) reply.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  if (auto length = parser.content_length()) reply.content_length = *length;

  bool wanted = request.read == AgentReplyBody::kRead ||
                (request.read == AgentReplyBody::kReadIfExact && reply.content_length == request.max_body);
  if (wanted) {
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) co_return Out(Error(kAgentReplyTooLong, kAgentBodyTooLong));
    if (ec) co_return Out(transport_error(kAgentBodyBroken, ec, request.limit, kAgentBodyUnreadable));
    reply.body = std::move(parser.get().body());
    reply.body_read = true;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return Out(std::move(reply));
}

}  // namespace

const std::string* AgentHttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

Task<Result<AgentHttpReply>> exchange_with_agent(AgentHttpRequest request) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Task<std::optional<Result<AgentHttpReply>>> spawned =
      asio::co_spawn(strand, run_exchange(std::move(request)), asio::use_awaitable);
  std::optional<Result<AgentHttpReply>> outcome = co_await std::move(spawned);
  co_return std::move(*outcome);
}

}  // namespace cv
