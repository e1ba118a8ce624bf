/*
 * Connects and upgrades a WebSocket on the calling thread, then hands the stream to a background
 * thread that runs the io_context. Completed reads become events in a queue guarded by mu_, which
 * next() and await_end() drain. Sends, resumed reads and the drop are posted to that thread, so
 * the stream is not touched from two threads once it runs.
 */
#include "support/ws_test_client.h"

#include <sys/socket.h>

#include <future>

namespace cv::test {

namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;

WsTestClient::WsTestClient(uint16_t port, const std::string& target, Options options)
    : paused_(options.paused) {
  boost::system::error_code ec;
  auto& sock = ws_.next_layer();
  sock.open(asio::ip::tcp::v4(), ec);
  // The size must be set between open and connect, because TCP fixes its window scaling during the
  // connection handshake.
  if (options.receive_buffer > 0) {
    int size = options.receive_buffer;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  std::string origin = options.origin;
  ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set("origin", origin);
  }));
  websocket::response_type res;
  ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // Stored before the error check, so a refused upgrade still reports its HTTP status.
  status_ = res.result_int();
  if (ec) return;
  ok_ = true;
  thread_ = std::thread([this] {
    // Without the guard, run() would return at once for a paused client, and later posts would
    // never execute.
    auto work = asio::make_work_guard(io_);
    if (!paused_) read_loop();
    io_.run();
  });
}

// stop() ends run() despite the work guard; the join then keeps the thread from outliving the
// members it uses. After a failed connect there is no thread to join.
WsTestClient::~WsTestClient() {
  drop();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void WsTestClient::read_loop() {
  // The handler's copy of the pointer keeps the buffer alive until the read completes.
  auto buffer = std::make_shared<boost::beast::flat_buffer>();
  ws_.async_read(*buffer, [this, buffer](boost::system::error_code ec, size_t) {
    WsEvent e;
    if (ec == websocket::error::closed) {
      e.kind = WsEvent::kCloseFrame;
    } else if (ec) {
      e.kind = WsEvent::kDropped;
      e.data = ec.message();
    } else {
      e.kind = ws_.got_text() ? WsEvent::kText : WsEvent::kBinary;
      e.data = boost::beast::buffers_to_string(buffer->data());
    }
    bool again = false;
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      if (ec) ended_ = true;
      again = !ec && !paused_;
    }
    cv_.notify_all();
    if (again) read_loop();
  });
}

void WsTestClient::resume() {
  {
    std::lock_guard lock(mu_);
    if (!paused_ || ended_) return;
    paused_ = false;
  }
  asio::post(io_, [this] { read_loop(); });
}

namespace {
bool post_write(asio::io_context& io, websocket::stream<asio::ip::tcp::socket>& ws, std::string payload,
                bool text) {
  // Promise and payload are shared with the handler, since the write may still be pending when the
  // caller gives up after 10 s.
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  auto data = std::make_shared<std::string>(std::move(payload));
  asio::post(io, [&ws, data, done, text] {
    ws.text(text);
    ws.async_write(asio::buffer(*data),
                   [data, done](boost::system::error_code ec, size_t) { done->set_value(!ec); });
  });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return fut.get();
}
}  // namespace

bool WsTestClient::send_text(const std::string& text) {
  return ok_ && post_write(io_, ws_, text, true);
}
bool WsTestClient::send_binary(const std::string& bytes) {
  return ok_ && post_write(io_, ws_, bytes, false);
}

std::optional<WsEvent> WsTestClient::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !events_.empty(); })) return std::nullopt;
  WsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<WsEvent> WsTestClient::await_end(std::chrono::milliseconds limit) {
  // One deadline covers all skipped messages: with a 1000 ms limit, a text at 300 ms leaves 700 ms
  // for the next wait. Skipped messages are discarded.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = next(left);
    if (!e) return std::nullopt;
    if (e->kind == WsEvent::kCloseFrame || e->kind == WsEvent::kDropped) return e;
  }
}

void WsTestClient::drop() {
  if (!ok_) return;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(io_, [this, done] {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    done->set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}

}  // namespace cv::test
