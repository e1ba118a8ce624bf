/*
 * Relays HTTP requests between two Unix sockets on one background thread, answering those the
 * predicate picks with a canned 500. Each accepted connection carries a single request and is
 * closed before the next accept, so a slow engine reply holds up later clients.
 */
#include "support/engine_interposer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace cv::test {

namespace bhttp = boost::beast::http;
using boost::asio::local::stream_protocol;

EngineInterposer::EngineInterposer(std::string engine_socket, std::string path, Refuse refuse)
    : engine_(std::move(engine_socket)), path_(std::move(path)), refuse_(std::move(refuse)),
      acceptor_(io_, stream_protocol::endpoint(path_)) {
  // Started last, once the acceptor is listening. refuse_ runs on this thread, so state it shares
  // with the test needs its own synchronisation.
  thread_ = std::thread([this] { serve(); });
}

EngineInterposer::~EngineInterposer() {
  // Wakes the blocked accept (closing alone would not).
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joined before the close below, because serve() uses acceptor_ until its accept fails.
  thread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
  ::unlink(path_.c_str());
}

void EngineInterposer::serve() {
  for (;;) {
    stream_protocol::socket client(io_);
    boost::system::error_code ec;
    acceptor_.accept(client, ec);
    if (ec) return;
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(client, buf, req, ec);
    if (ec) continue;
    bhttp::response<bhttp::string_body> res;
    if (refuse_(req.method(), std::string(req.target()))) {
      res = bhttp::response<bhttp::string_body>(bhttp::status::internal_server_error, 11);
      res.body() = R"({"message":"injected failure"})";
    } else {
      stream_protocol::socket upstream(io_);
      upstream.connect(stream_protocol::endpoint(engine_), ec);
      if (ec) continue;
      bhttp::write(upstream, req, ec);
      boost::beast::flat_buffer ubuf;
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      bhttp::read(upstream, ubuf, parser, ec);
      if (ec) continue;
      res = parser.release();
      // The body is already whole here, so chunking is dropped and prepare_payload() sets
      // Content-Length instead.
      res.chunked(false);
    }
    res.prepare_payload();
    bhttp::write(client, res, ec);
  }
}

}  // namespace cv::test
