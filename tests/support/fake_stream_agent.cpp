/*
 * Serves plain HTTP and WebSocket connections from one io_context run by a single thread, with a
 * coroutine for each accepted socket. A session reads one request and then either answers it over
 * HTTP, holds the connection while stalling, or upgrades it, checks the token and runs a writer
 * and a reader side by side until both end. Test threads read the records under mu_; work on a
 * connection is posted to the io thread. conns_ holds weak pointers, so being listed there does
 * not keep a finished connection alive.
 */
#include "support/fake_stream_agent.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/stream_token.h"

namespace cv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// `scope` stays empty until the token verifies, so end_terminals() and end_stats() pass over
// stalled connections. Both `scope` and `ending` are touched on the io thread only.
struct FakeStreamAgent::Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::string scope;
  bool ending = false;
};

FakeStreamAgent::FakeStreamAgent(std::string key, FakeStreamAgentOptions options)
    : key_(std::move(key)), options_(options), acceptor_(io_) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), kAgentPort);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  // The first accept is queued before the thread starts; without pending work io_.run() would
  // return at once. A port already in use makes bind throw from the constructor.
  run_accept();
  thread_ = std::thread([this] { io_.run(); });
}

FakeStreamAgent::~FakeStreamAgent() {
  asio::post(io_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard lock(mu_);
    for (auto& w : conns_)
      if (auto c = w.lock()) c->ws.next_layer().close(ignored);
  });
  io_.stop();
  thread_.join();
}

void FakeStreamAgent::run_accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket s) {
    // Closing the acceptor completes the pending accept with an error, and not queuing another
    // ends the chain.
    if (ec) return;
    s.set_option(tcp::no_delay(true), ec);
    serve(std::make_shared<Conn>(std::move(s)));
    run_accept();
  });
}

std::vector<FakeStreamAgent::Opened> FakeStreamAgent::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
int FakeStreamAgent::open_now(const std::string& scope) const {
  std::lock_guard lock(mu_);
  auto it = open_now_.find(scope);
  return it == open_now_.end() ? 0 : it->second;
}
int FakeStreamAgent::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}
std::vector<std::string> FakeStreamAgent::received(const std::string& scope) const {
  std::lock_guard lock(mu_);
  auto it = received_.find(scope);
  return it == received_.end() ? std::vector<std::string>{} : it->second;
}

namespace {
Task<void> close_ws(websocket::stream<tcp::socket>& ws, uint16_t code) {
  error_code ec;
  co_await ws.async_close(websocket::close_reason(code), asio::redirect_error(kAwait, ec));
}
}  // namespace

void FakeStreamAgent::end_terminals() {
  asio::post(io_, [this] {
    std::lock_guard lock(mu_);
    for (auto& w : conns_)
      if (auto c = w.lock(); c && c->scope == "terminal" && !c->ending) {
        // Keeps a second call from starting another close on the same stream.
        c->ending = true;
        // Spawned, since this handler holds mu_ and cannot wait for the closing handshake. The
        // captured `c` keeps the connection alive until that is over.
        asio::co_spawn(io_, [c]() -> Task<void> { co_await close_ws(c->ws, 1000); }, asio::detached);
      }
  });
}

// Only raises a flag. The writer in serve() sees it after its current timer wait and closes the
// stream itself, so the end can come about one stats_interval later.
void FakeStreamAgent::end_stats() {
  asio::post(io_, [this] {
    std::lock_guard lock(mu_);
    for (auto& w : conns_)
      if (auto c = w.lock(); c && c->scope == "stats") c->ending = true;
  });
}

void FakeStreamAgent::stall_upgrades(bool stall) { stall_ = stall; }
int FakeStreamAgent::stalled_now() const { return stalled_.load(); }

void FakeStreamAgent::serve(std::shared_ptr<Conn> conn) {
  auto session = [this, conn]() -> Task<void> {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    co_await bhttp::async_read(conn->ws.next_layer(), buffer, req, asio::redirect_error(kAwait, ec));
    if (ec) co_return;
    std::string target(req.target());
    const std::string kIdentity = "/local/identity/";
    if (!websocket::is_upgrade(req)) {
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.keep_alive(false);
      if (target.rfind(kIdentity, 0) == 0) {
        std::string nonce = target.substr(kIdentity.size());
        res.result(200);
        res.body() = hmac_sha256_hex(key_, std::string(kAgentIdentityPrefix) + nonce);
        // Changing the first hex digit keeps the length and alphabet right but the value wrong:
        // "0" becomes "1", anything else becomes "0".
        if (options_.foreign) res.body()[0] = res.body()[0] == '0' ? '1' : '0';
      } else {
        res.result(404);
      }
      res.prepare_payload();
      co_await bhttp::async_write(conn->ws.next_layer(), res, asio::redirect_error(kAwait, ec));
      co_return;
    }
    // Tested after the plain HTTP branch, so the identity proof is still answered while stalling,
    // and streams already open carry on.
    if (stall_) {
      {
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
      }
      ++stalled_;
      char byte;
      // The bytes read are thrown away; the read is there to fail when the client drops the
      // connection.
      while (!ec) {
        co_await conn->ws.next_layer().async_read_some(asio::buffer(&byte, 1),
                                                       asio::redirect_error(kAwait, ec));
      }
      --stalled_;
      co_return;
    }
    // The upgrade is completed before the token is checked, so a client with a bad token sees
    // close code 4401 and not an HTTP error.
    co_await conn->ws.async_accept(req, asio::redirect_error(kAwait, ec));
    if (ec) co_return;
    // For "/ws/logs?token=abc" the path is "/ws/logs", the scope "logs" and the token "abc", with
    // the 7 skipping "?token=". Without a "?" the whole target is the path and the token is empty.
    std::string path = target.substr(0, target.find('?'));
    std::string scope = path.rfind("/ws/", 0) == 0 ? path.substr(4) : "";
    size_t at = target.find("?token=");
    std::string token = at == std::string::npos ? "" : target.substr(at + 7);
    auto verified = verify_stream_token(key_, token, scope);
    if (!verified) {
      {
        std::lock_guard lock(mu_);
        ++refused_;
      }
      co_await close_ws(conn->ws, 4401);
      co_return;
    }
    conn->scope = scope;
    {
      // Recorded before the first message goes out, so a test that has received something already
      // finds the stream in opened() and open_now().
      std::lock_guard lock(mu_);
      opened_.push_back({scope, verified->project, verified->user});
      ++open_now_[scope];
      conns_.push_back(conn);
    }
    auto& ws = conn->ws;
    // `data` is taken by value so that the coroutine owns the bytes until the write has finished.
    auto send = [&ws](std::string data, bool text) -> Task<bool> {
      ws.text(text);
      error_code wec;
      co_await ws.async_write(asio::buffer(data), asio::redirect_error(kAwait, wec));
      co_return !wec;
    };
    bool reading = true;
    // For terminals and logs this ends after the greeting, and the reader alone keeps the stream
    // open. Any other verified scope gets samples.
    auto writer = [&]() -> Task<void> {
      if (scope == "terminal") {
        co_await send("ready$ ", false);
      } else if (scope == "logs") {
        co_await send("log line 1\n", true);
        co_await send("log line 2\n", true);
      } else {
        asio::steady_timer timer(io_);
        for (uint64_t seq = 0; reading && !conn->ending; ++seq) {
          Json sample = Json::object();
          sample["seq"] = seq;
          sample["pad"] = std::string(options_.stats_pad, 'x');
          if (!co_await send(to_compact(sample), true)) break;
          timer.expires_after(options_.stats_interval);
          co_await timer.async_wait(asio::redirect_error(kAwait, ec));
        }
        // Once the reader has stopped the stream is already closed or broken, so there is nothing
        // left to close.
        if (conn->ending && reading) co_await close_ws(ws, 1000);
      }
    };
    auto reader = [&]() -> Task<void> {
      for (;;) {
        beast::flat_buffer in;
        error_code rec;
        co_await ws.async_read(in, asio::redirect_error(kAwait, rec));
        if (rec) break;
        if (!ws.got_text()) continue;
        std::string text = beast::buffers_to_string(in.data());
        {
          // Recorded before parsing and for every scope, so malformed text shows up in received()
          // too; binary messages do not.
          std::lock_guard lock(mu_);
          received_[scope].push_back(text);
        }
        if (scope != "terminal") continue;
        auto msg = parse_json_strict(text);
        if (!msg || !msg->is_object() || !msg->contains("t")) continue;
        if ((*msg)["t"] == "input" && (*msg)["d"].is_string()) {
          std::string d = (*msg)["d"].get<std::string>();
          if (!co_await send(d, false)) break;
          // The input has been echoed by now, so the client receives "exit\r" before the close.
          if (d == "exit\r") {
            co_await close_ws(ws, 1000);
            break;
          }
        } else if ((*msg)["t"] == "resize") {
          // With cols 80 and rows 24 the reply is "resized 80x24".
          std::string size = (*msg)["cols"].dump() + "x" + (*msg)["rows"].dump();
          if (!co_await send("resized " + size, false)) break;
        }
      }
      reading = false;
    };
    Task<void> w = writer();
    Task<void> r = reader();
    // Both coroutines refer to locals of this session, so it must wait for both. One ending
    // normally does not cancel the other, which is why the reader clears `reading` to stop the
    // samples.
    co_await (std::move(w) && std::move(r));
    std::lock_guard lock(mu_);
    // Refused and stalled connections returned earlier, so this matches the increment made at
    // opening.
    --open_now_[scope];
  };
  asio::co_spawn(io_, std::move(session), asio::detached);
}

}  // namespace cv::test
