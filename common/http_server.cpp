#include "common/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/descriptor_budget.h"
#include "common/detached.h"
#include "common/os/descriptors.h"
#include "common/utf8.h"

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

std::optional<Response> framing_refusal(const Request& header) {
  if (header.count(bhttp::field::host) > 1) return text_response(400, kAmbiguousFramingText);
  auto codings_fields = header.equal_range(bhttp::field::transfer_encoding);
  if (codings_fields.first == codings_fields.second) return std::nullopt;
  // Either framing alone is sound; both, or a coding list the body length cannot be
  // read from, let the bytes after an empty body pass for a second request.
  if (header.count(bhttp::field::content_length) > 0 || header.version() < 11)
    return text_response(400, kAmbiguousFramingText);
  std::vector<std::string_view> codings;
  for (auto it = codings_fields.first; it != codings_fields.second; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  auto is_chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
  if (codings.empty() || !is_chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), is_chunked) != 1 || !header.chunked())
    return text_response(400, kAmbiguousFramingText);
  if (codings.size() > 1) return text_response(501, kUnsupportedCodingText);
  return std::nullopt;
}

size_t connection_cap(uint64_t descriptor_limit) {
  const Limits& lim = limits();
  uint64_t room = descriptor_limit > 2 * lim.http_descriptor_reserve
                      ? descriptor_limit - lim.http_descriptor_reserve
                      : descriptor_limit / 2;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(lim.http_max_connections, room)));
}

namespace {

using ErrorCode = boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr size_t kReadChunk = 16 * 1024;
// What a closing connection reads and drops at most before it gives up on the client.
constexpr size_t kLingerBytes = 1 << 20;

// A served connection's place under the cap, given back when the connection ends.
// The connections one accept loop serves, and the order in which they began to
// wait for their current request. The loop, on its own thread, picks the longest
// waiter to make room; each connection, on its own strand, moves itself in and out
// of the waiting order. Closing a chosen connection is posted to its strand.
class ConnectionTable {
 public:
  struct Entry {
    Strand strand;
    std::weak_ptr<beast::tcp_stream> stream;
    bool waiting = false;
    bool evicted = false;
    std::list<std::shared_ptr<Entry>>::iterator position;
  };

  size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // Registers an accepted connection; it waits for its first request from now.
  std::shared_ptr<Entry> add(Strand strand) {
    auto entry = std::make_shared<Entry>(Entry{std::move(strand), {}, false, false, {}});
    std::lock_guard lock(mutex_);
    ++count_;
    enqueue(entry);
    return entry;
  }

  void remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    dequeue(*entry);
    --count_;
  }

  // The connection waits for a request (again), or has one in hand.
  void set_waiting(const std::shared_ptr<Entry>& entry, bool waiting) {
    std::lock_guard lock(mutex_);
    if (entry->evicted || entry->waiting == waiting) return;
    if (waiting) enqueue(entry);
    else dequeue(*entry);
  }

  // Closes the connection that has waited longest without a complete request;
  // false when every connection is busy with a request or taken over.
  bool evict_longest_waiting() {
    std::shared_ptr<Entry> victim;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) return false;
      victim = waiting_.front();
      dequeue(*victim);
      victim->evicted = true;
    }
    asio::post(victim->strand, [stream = victim->stream] {
      if (auto held = stream.lock()) held->close();
    });
    return true;
  }

 private:
  void enqueue(const std::shared_ptr<Entry>& entry) {
    entry->waiting = true;
    entry->position = waiting_.insert(waiting_.end(), entry);
  }
  void dequeue(Entry& entry) {
    if (!entry.waiting) return;
    waiting_.erase(entry.position);
    entry.waiting = false;
  }

  mutable std::mutex mutex_;
  size_t count_ = 0;
  // Oldest waiter first: a connection joins at the back whenever it starts waiting.
  std::list<std::shared_ptr<Entry>> waiting_;
};

// One connection's place in its accept loop's table and in the descriptor budget,
// held for as long as the connection is served. A connection served on its own
// (serve_connection) has neither.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionTable::Entry> entry,
                 DescriptorLease lease)
      : table_(std::move(table)), entry_(std::move(entry)), lease_(std::move(lease)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (table_) table_->remove(entry_);
  }

  void attach(const std::shared_ptr<beast::tcp_stream>& stream) {
    if (entry_) entry_->stream = stream;
  }
  void set_waiting(bool waiting) {
    if (table_) table_->set_waiting(entry_, waiting);
  }

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<ConnectionTable::Entry> entry_;
  DescriptorLease lease_;
};

// How one request ended the frame's part in its connection.
enum class Next {
  kReadNext,   // replied; the connection stays open for the next request
  kClose,      // replied; the connection ends
  kDrop,       // the client is gone or out of time: nothing more to say
  kTakenOver,  // the handler owns the stream now
};

// The frame's reply to a request it could not read, or nullopt when the failure is
// the connection's own (closed, reset, out of time) and nobody is left to answer.
std::optional<Response> unreadable_reply(const ErrorCode& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
      ec == bhttp::error::end_of_stream)
    return std::nullopt;
  if (ec == bhttp::error::header_limit) return text_response(431, kHeaderTooLargeText);
  return text_response(400, kMalformedRequestText);
}

// Writes `res` as the reply to a request of HTTP `version`; every write must make
// progress within the limit, so a client that stops reading is dropped. The reply
// to a HEAD request (`head_only`) carries the headers of its GET, Content-Length
// included, and none of the body, or the next reply would be read from its middle.
Task<bool> write_reply(beast::tcp_stream& stream, Response& res, unsigned version, bool keep_alive,
                       bool head_only = false) {
  res.version(version);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> serializer(res);
  serializer.split(head_only);
  ErrorCode ec;
  while (head_only ? !serializer.is_header_done() : !serializer.is_done()) {
    stream.expires_after(limits().http_write_progress);
    co_await bhttp::async_write_some(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

// A reply that ends the connection.
Task<Next> refuse(beast::tcp_stream& stream, Response res, unsigned version) {
  bool written = co_await write_reply(stream, res, version, false);
  co_return written ? Next::kClose : Next::kDrop;
}

// Reads the rest of the body. The body must keep coming: each read within
// `http_body_read`, and overall at `http_body_min_rate` once that first allowance is
// spent, so that neither a stalled nor a trickling client holds the connection.
Task<ErrorCode> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  const Limits& lim = limits();
  const auto start = std::chrono::steady_clock::now();
  const uint64_t rate = std::max<uint64_t>(1, lim.http_body_min_rate);
  uint64_t received = 0;
  ErrorCode ec;
  while (!parser.is_done()) {
    auto earned = start + lim.http_body_read + Millis(received * 1000 / rate);
    stream.expires_at(std::min(earned, std::chrono::steady_clock::now() + lim.http_body_read));
    received += co_await bhttp::async_read_some(stream, buffer, parser,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  co_return ec;
}

Task<Next> serve_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                         const ServerHooks& hooks, bool first, ConnectionSlot& slot) {
  const Limits& lim = limits();
  ErrorCode ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (!first && buffer.size() == 0) {
    // A kept-alive connection waits under the idle limit; the header's own limit
    // starts with the next request's first byte.
    stream.expires_after(lim.http_keep_alive_idle);
    size_t n = co_await stream.async_read_some(buffer.prepare(kReadChunk), token);
    if (ec) co_return Next::kDrop;
    buffer.commit(n);
  }
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(lim.http_header_size));
  // The limit is applied only after the guard has seen the header, so that a
  // refused request is refused for its header whatever its size.
  parser.body_limit(boost::none);
  stream.expires_after(lim.http_header_read);
  co_await bhttp::async_read_header(stream, buffer, parser, token);
  if (ec) {
    std::optional<Response> reply = unreadable_reply(ec);
    if (!reply) co_return Next::kDrop;
    co_return co_await refuse(stream, std::move(*reply), 11);
  }
  const Request& header = parser.get();
  const bool keep_alive = header.keep_alive();
  const unsigned version = header.version();
  if (auto refused = framing_refusal(header)) co_return co_await refuse(stream, std::move(*refused), version);
  if (hooks.admit) {
    if (auto refused = hooks.admit(header)) co_return co_await refuse(stream, std::move(*refused), version);
  }
  // Every reply from here on is to an admitted request.
  auto admitted_refusal = [&](unsigned status, std::string text) {
    Response res = text_response(status, std::move(text));
    if (hooks.finish) hooks.finish(res);
    return res;
  };
  auto length = parser.content_length();
  if (length && *length > hooks.body_limit)
    co_return co_await refuse(stream, admitted_refusal(413, kBodyTooLargeText), version);
  if (!parser.is_done()) {
    // A client that announced its body waits for this before sending it (curl
    // does, for a second, on larger bodies).
    if (version >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue") &&
        buffer.size() == 0) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(lim.http_write_progress);
      co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), token);
      if (ec) co_return Next::kDrop;
    }
    parser.body_limit(hooks.body_limit);
    ec = co_await read_body(stream, buffer, parser);
    if (ec == bhttp::error::body_limit)
      co_return co_await refuse(stream, admitted_refusal(413, kBodyTooLargeText), version);
    if (ec) {
      std::optional<Response> reply = unreadable_reply(ec);
      if (!reply) co_return Next::kDrop;
      if (hooks.finish) hooks.finish(*reply);
      co_return co_await refuse(stream, std::move(*reply), version);
    }
  }
  Request req = parser.release();
  // A connection with a request in hand is never closed to make room for another.
  slot.set_waiting(false);
  // The handler's time is its own, and a stream it takes over (a WebSocket upgrade)
  // keeps none of the frame's limits.
  stream.expires_never();
  std::optional<Response> res = co_await hooks.handle(req, stream);
  if (!res) co_return Next::kTakenOver;
  if (hooks.finish) hooks.finish(*res);
  const bool head_only = req.method() == bhttp::verb::head;
  if (!co_await write_reply(stream, *res, version, keep_alive, head_only)) co_return Next::kDrop;
  if (keep_alive) slot.set_waiting(true);
  co_return keep_alive ? Next::kReadNext : Next::kClose;
}

// Ends a connection after its last reply: no more output, then whatever the client
// still sends (the rest of a refused body) is read and dropped for a short while, so
// that its kernel does not answer the reply with a reset before the client read it.
Task<void> close_after_reply(beast::tcp_stream& stream) {
  ErrorCode ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(limits().http_linger);
  std::vector<char> sink(kReadChunk);
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    dropped += co_await stream.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

Task<void> serve_in_slot(tcp::socket socket, std::shared_ptr<const ServerHooks> hooks,
                         ConnectionSlot slot) {
  // Held in this frame for as long as the connection is served.
  ConnectionSlot held = std::move(slot);
  // Shared only so that the accept loop can close it (on this strand) to make room.
  auto owned = std::make_shared<beast::tcp_stream>(std::move(socket));
  beast::tcp_stream& stream = *owned;
  held.attach(owned);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    switch (co_await serve_request(stream, buffer, *hooks, first, held)) {
      case Next::kReadNext:
        continue;
      case Next::kClose:
        co_await close_after_reply(stream);
        co_return;
      case Next::kDrop:
      case Next::kTakenOver:
        co_return;
    }
  }
}

}  // namespace

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServerHooks> hooks) {
  co_await serve_in_slot(std::move(socket), std::move(hooks), ConnectionSlot());
}

Task<boost::system::error_code> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor workers,
                                            std::shared_ptr<const ServerHooks> hooks,
                                            size_t max_connections) {
  auto table = std::make_shared<ConnectionTable>();
  DescriptorBudget& budget = descriptor_budget();
  for (;;) {
    boost::system::error_code ec;
    // Each connection lives on a strand of its own: its stream's time-out handler
    // and the coroutine it wakes must never run on two workers at once.
    Strand strand = new_strand(workers);
    tcp::socket socket(strand);
    // Accepted close-on-exec (atomically where the host allows), so a child spawned
    // on another thread at that moment never inherits it.
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      int fd = os::accept_connection(acceptor.native_handle());
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
      } else {
        boost::system::error_code ignored;
        socket.assign(acceptor.local_endpoint(ignored).protocol(), fd, ec);
        if (ec) { ::close(fd); continue; }
      }
    }
    if (ec) {
      // Running out of descriptors or a connection reset before accept are passing
      // conditions; anything else ends the server. Out of descriptors, the longest
      // waiting connection makes room.
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
        table->evict_longest_waiting();
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == boost::system::errc::too_many_files_open_in_system ||
          ec == asio::error::connection_reset || ec == asio::error::interrupted) {
        asio::steady_timer t(acceptor.get_executor(), limits().accept_pause);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return ec;
    }
    // Past the cap, or with the descriptor budget spent, the connection that has
    // waited longest without a complete request is closed to make room; only when
    // every connection is busy with a request is the new one turned away.
    DescriptorLease lease;
    if (table->size() < max_connections && budget.take_dashboard(1)) {
      lease = DescriptorLease(budget, 1);
    } else if (table->evict_longest_waiting()) {
      budget.take_anyway(1);
      lease = DescriptorLease(budget, 1);
    } else {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto entry = table->add(strand);
    spawn_on(strand, serve_in_slot(std::move(socket), hooks, ConnectionSlot(table, entry, std::move(lease))));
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
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

namespace {

bool is_u8_text(std::string_view text) {
  if (text.empty()) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 255) return false;
  }
  return true;
}

}  // namespace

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
          // The refusal names the parameter, never the bytes that were sent.
          m.reason = "Invalid URL: Cannot parse `" + p.substr(1, p.size() - 2) + "` to a `String`";
          m.params.clear();
          return m;
        }
        std::string name = p.substr(1, p.size() - 2);
        // A "{name:u8}" segment admits only a decimal number from 0 to 255.
        if (name.ends_with(":u8")) {
          name.resize(name.size() - 3);
          if (!is_u8_text(*decoded)) {
            m.index = -1;
            m.status = 400;
            m.reason = "Invalid URL: Cannot parse `" + name + "` to a `u8`";
            m.params.clear();
            return m;
          }
        }
        m.params.emplace(std::move(name), std::move(*decoded));
      }
    }
    return m;
  }
  m.status = path_known ? 405 : 404;
  return m;
}

}  // namespace cv::http
