#include "common/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace cv::http {

Response make_response(unsigned status, std::string body, std::string_view content_type) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response text_response(unsigned status, std::string body) {
  return make_response(status, std::move(body), "text/plain; charset=utf-8");
}

Response empty_response(unsigned status) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.prepare_payload();
  return res;
}

Response json_response(unsigned status, std::string body) {
  return make_response(status, std::move(body), "application/json");
}

std::string header_value(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  return std::string(it->value());
}

bool has_header(const Request& req, std::string_view name) {
  return req.find(beast::string_view(name.data(), name.size())) != req.end();
}

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServerHooks> hooks) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    // The limit is applied only after the guard has seen the header, so that a
    // refused request is refused for its header whatever its size.
    parser.body_limit(boost::none);
    co_await bhttp::async_read_header(stream, buffer, parser, token);
    if (ec) break;
    const Request& header = parser.get();
    bool keep_alive = header.keep_alive();
    unsigned version = header.version();
    if (hooks->admit) {
      if (auto refused = hooks->admit(header)) {
        refused->version(version);
        refused->keep_alive(false);
        refused->prepare_payload();
        co_await bhttp::async_write(stream, *refused, token);
        break;
      }
    }
    auto length = parser.content_length();
    bool too_large = length && *length > hooks->body_limit;
    if (!too_large && !parser.is_done()) {
      // A client that announced its body waits for this before sending it (curl
      // does, for a second, on larger bodies).
      if (version >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue") &&
          buffer.size() == 0) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), token);
        if (ec) break;
      }
      parser.body_limit(hooks->body_limit);
      co_await bhttp::async_read(stream, buffer, parser, token);
      if (ec == bhttp::error::body_limit) too_large = true;
      else if (ec) break;
    }
    if (too_large) {
      Response res = text_response(413, "Failed to buffer the request body");
      if (hooks->finish) hooks->finish(res);
      res.version(version);
      res.keep_alive(false);
      co_await bhttp::async_write(stream, res, token);
      break;
    }
    Request req = parser.release();
    std::optional<Response> res = co_await hooks->handle(req, stream);
    if (!res) co_return;  // the handler took the stream over
    if (hooks->finish) hooks->finish(*res);
    res->version(version);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    co_await bhttp::async_write(stream, *res, token);
    if (ec || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

Task<boost::system::error_code> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor workers,
                                            std::shared_ptr<const ServerHooks> hooks) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(workers);
#if defined(__linux__)
    // accept4 marks the connection close-on-exec atomically, so a child spawned on
    // another thread at that moment never inherits it.
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
      } else {
        boost::system::error_code ignored;
        socket.assign(acceptor.local_endpoint(ignored).protocol(), fd, ec);
        if (ec) { ::close(fd); continue; }
      }
    }
#else
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
#endif
    if (ec) {
      // Running out of descriptors or a connection reset before accept are passing
      // conditions; anything else ends the server.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == boost::system::errc::too_many_files_open_in_system ||
          ec == asio::error::connection_reset || ec == asio::error::interrupted) {
        asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return ec;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(workers, serve_connection(std::move(socket), hooks), asio::detached);
  }
}

namespace {
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { n = 0; cp = c; }
    else if ((c >> 5) == 6) { n = 1; cp = c & 0x1f; }
    else if ((c >> 4) == 14) { n = 2; cp = c & 0x0f; }
    else if ((c >> 3) == 30) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size() && n) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

std::string_view raw_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string_view raw_query(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(boost::core::string_view(text.data(), text.size()));
  if (!pct) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char c : pct->decode()) out.push_back(c);
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

int RouteTable::add(bhttp::verb method, std::string pattern) {
  Route r{method, {}};
  for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
  routes_.push_back(std::move(r));
  return static_cast<int>(routes_.size()) - 1;
}

RouteMatch RouteTable::match(bhttp::verb method, std::string_view target) const {
  RouteMatch m;
  auto segs = split_path(raw_path(target));
  bool path_known = false;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.segments.size() != segs.size()) continue;
    bool hit = true;
    for (size_t k = 0; k < segs.size() && hit; ++k) {
      const std::string& p = r.segments[k];
      bool param = p.size() > 2 && p.front() == '{' && p.back() == '}';
      hit = param ? !segs[k].empty() : p == segs[k];
    }
    if (!hit) continue;
    path_known = true;
    if (r.method != method && !(method == bhttp::verb::head && r.method == bhttp::verb::get))
      continue;
    m.index = static_cast<int>(i);
    for (size_t k = 0; k < segs.size(); ++k) {
      const std::string& p = r.segments[k];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        auto decoded = percent_decode(segs[k]);
        if (!decoded) {
          m.index = -1;
          m.status = 400;
          m.reason = "Invalid URL: Cannot parse `" + p.substr(1, p.size() - 2) +
                     "` with value `" + std::string(segs[k]) + "` to a `String`";
          m.params.clear();
          return m;
        }
        m.params.emplace(p.substr(1, p.size() - 2), std::move(*decoded));
      }
    }
    return m;
  }
  m.status = path_known ? 405 : 404;
  return m;
}

}  // namespace cv::http
