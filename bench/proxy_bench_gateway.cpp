// A fast relay gateway for the relay proxy benchmark: the subset of the listen and
// flow protocol that tests/support/relay_gateway.py speaks (which stays the test
// suite's independent peer), on Beast with several threads, so that the benchmark
// measures the service rather than a single-threaded Python gateway.
//
//   * /v1/listen/{slot}/{protocol}: opens a public listener on 127.0.0.1 (TCP or UDP),
//     announces it with {"host": "127.0.0.1", "port": P}, and sends {"open": <64 hex>}
//     for every TCP client and every new UDP client address; pings every 10 s (or as
//     told), so the listen socket never meets the service's silence limit.
//   * /v1/flow (Authorization: Bearer <flow id>): paired with the waiting client.
//     Binary messages carry bytes (TCP) or one datagram each (UDP); for TCP the text
//     "fin" ends one direction.
//
// Control, as the Python gateway's: the first line on standard output is
// {"gateway": port, "control": port}; the control port takes one JSON line per
// command ("wait_listen" with "timeout", "auto_ping" with "listen" and "interval")
// and answers one line each. Ends with its standard input.
//
//   proxy_bench_gateway [THREADS]   (default 4)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;
template <class T>
using Task = asio::awaitable<T>;
using Ws = websocket::stream<tcp::socket>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 65536;
constexpr auto kFlowWait = std::chrono::seconds(10);

using Datagram = std::vector<char>;
using DatagramChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Datagram)>;

// A client waiting for its flow socket: a TCP connection, or a UDP client address
// with the datagrams it sent meanwhile.
struct UdpClient {
  std::shared_ptr<udp::socket> socket;  // the listen's public socket, sent from directly
  udp::endpoint peer;
  std::shared_ptr<DatagramChannel> datagrams;
};
using Waiting = std::variant<std::shared_ptr<tcp::socket>, UdpClient>;

struct Listen {
  int number = 0;
  std::string slot, protocol, auth;
  uint16_t port = 0;
};

class Gateway {
 public:
  explicit Gateway(asio::io_context& io) : io_(io) {}

  // Flow ids handed out and not yet claimed; an unclaimed one is dropped after 10 s.
  std::string wait_for_flow(Waiting client) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char id[65];
    for (int i = 0; i < 4; ++i)
      std::snprintf(id + 16 * i, 17, "%016llx", static_cast<unsigned long long>(random()));
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.first > kFlowWait) it = pending_.erase(it);
      else ++it;
    }
    pending_.emplace(id, std::make_pair(now, std::move(client)));
    return id;
  }
  std::optional<Waiting> claim(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    Waiting w = std::move(it->second.second);
    pending_.erase(it);
    return w;
  }

  void announce(const Listen& l) {
    std::lock_guard lock(mu_);
    unreported_.push_back(l);
    changed_.notify_all();
  }
  std::optional<Listen> next_listen(double timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::duration<double>(timeout),
                           [&] { return !unreported_.empty(); }))
      return std::nullopt;
    Listen l = unreported_.front();
    unreported_.pop_front();
    return l;
  }
  void set_ping_interval(int listen, double seconds) {
    std::lock_guard lock(mu_);
    ping_interval_[listen] = seconds;
  }
  double ping_interval(int listen) {
    std::lock_guard lock(mu_);
    auto it = ping_interval_.find(listen);
    return it == ping_interval_.end() ? 10.0 : it->second;
  }
  int next_number() {
    std::lock_guard lock(mu_);
    return ++counter_;
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context& io_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Waiting>> pending_;
  std::deque<Listen> unreported_;
  std::map<int, double> ping_interval_;
  int counter_ = 0;
};

void no_delay(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

// ---- listen sockets ---------------------------------------------------------

// Everything the gateway writes on one listen socket goes through this queue, since
// a WebSocket takes one write at a time: texts, and pings on their interval.
struct ListenWriter {
  explicit ListenWriter(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::string> texts;
  asio::steady_timer wake;
  bool ended = false;
  void send(std::string text) {
    texts.push_back(std::move(text));
    wake.cancel();
  }
};

Task<void> write_listen(Ws& ws, std::shared_ptr<ListenWriter> w, Gateway& gw, int number) {
  auto next_ping = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(gw.ping_interval(number)));
  while (!w->ended) {
    if (w->texts.empty()) {
      w->wake.expires_at(next_ping);
      co_await w->wake.async_wait(kAwait);
    }
    if (w->ended) break;
    if (!w->texts.empty()) {
      std::string text = std::move(w->texts.front());
      w->texts.pop_front();
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAwait);
      if (ec) break;
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_ping) {
      auto [ec] = co_await ws.async_ping({}, kAwait);
      if (ec) break;
      next_ping = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(gw.ping_interval(number)));
    }
  }
  w->ended = true;
}

Task<void> read_listen(Ws& ws, std::shared_ptr<ListenWriter> w) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    if (ec) break;
    buffer.clear();
  }
  w->ended = true;
  w->wake.cancel();
}

Task<void> accept_tcp_clients(tcp::acceptor& acceptor, std::shared_ptr<ListenWriter> w,
                              Gateway& gw) {
  for (;;) {
    auto client = std::make_shared<tcp::socket>(gw.io());
    auto [ec] = co_await acceptor.async_accept(*client, kAwait);
    if (ec) co_return;
    no_delay(*client);
    std::string id = gw.wait_for_flow(client);
    w->send(Json{{"open", id}}.dump());
  }
}

Task<void> receive_udp_clients(std::shared_ptr<udp::socket> socket,
                               std::shared_ptr<ListenWriter> w, Gateway& gw) {
  std::map<udp::endpoint, std::weak_ptr<DatagramChannel>> flows;
  std::vector<char> buf(65536);
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), peer, kAwait);
    if (ec) co_return;
    auto channel = flows[peer].lock();
    if (!channel || !channel->is_open()) {
      channel = std::make_shared<DatagramChannel>(gw.io(), 64);
      flows[peer] = channel;
      std::string id = gw.wait_for_flow(UdpClient{socket, peer, channel});
      w->send(Json{{"open", id}}.dump());
    }
    (void)channel->try_send(boost::system::error_code{}, Datagram(buf.begin(), buf.begin() + n));
  }
}

Task<void> serve_listen(Ws& ws, Gateway& gw, std::string slot, std::string protocol,
                        std::string auth) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = std::make_shared<ListenWriter>(ex);
  Listen l{gw.next_number(), slot, protocol, auth, 0};
  if (protocol == "udp") {
    auto socket = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    l.port = socket->local_endpoint().port();
    gw.announce(l);
    writer->send(Json{{"host", "127.0.0.1"}, {"port", l.port}}.dump());
    co_await (write_listen(ws, writer, gw, l.number) || read_listen(ws, writer) ||
              receive_udp_clients(socket, writer, gw));
    socket->close();
  } else {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    l.port = acceptor.local_endpoint().port();
    gw.announce(l);
    writer->send(Json{{"host", "127.0.0.1"}, {"port", l.port}}.dump());
    co_await (write_listen(ws, writer, gw, l.number) || read_listen(ws, writer) ||
              accept_tcp_clients(acceptor, writer, gw));
  }
}

// ---- flow sockets -----------------------------------------------------------

Task<void> client_to_flow(Ws& ws, tcp::socket& client) {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kAwait);
    if (ec == asio::error::eof) {
      ws.text(true);
      auto [wec, w] = co_await ws.async_write(asio::buffer(std::string_view("fin")), kAwait);
      (void)wec;
      (void)w;
      // The other direction goes on until the flow socket ends.
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
      co_await forever.async_wait(kAwait);
      co_return;
    }
    if (ec) co_return;
    ws.binary(true);
    auto [wec, w] = co_await ws.async_write(asio::buffer(buf.data(), n), kAwait);
    (void)w;
    if (wec) co_return;
  }
}

Task<void> flow_to_client(Ws& ws, tcp::socket& client) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    if (ec) co_return;
    if (ws.got_text()) {
      if (beast::buffers_to_string(buffer.data()) == "fin") {
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
      }
    } else {
      auto [wec, w] = co_await asio::async_write(client, buffer.data(), kAwait);
      (void)w;
      if (wec) co_return;
    }
    buffer.clear();
  }
}

Task<void> datagrams_to_flow(Ws& ws, DatagramChannel& channel) {
  for (;;) {
    auto [ec, d] = co_await channel.async_receive(kAwait);
    if (ec) co_return;
    ws.binary(true);
    auto [wec, w] = co_await ws.async_write(asio::buffer(d), kAwait);
    (void)w;
    if (wec) co_return;
  }
}

Task<void> flow_to_datagrams(Ws& ws, const UdpClient& c) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    if (ec) co_return;
    if (!ws.got_text()) {
      auto data = buffer.data();
      // Straight from the shared public socket: sendto is safe from any thread.
      ::sendto(c.socket->native_handle(), data.data(), data.size(), MSG_DONTWAIT,
               c.peer.data(), static_cast<socklen_t>(c.peer.size()));
    }
    buffer.clear();
  }
}

Task<void> serve_flow(Ws& ws, Gateway& gw, std::string auth) {
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.compare(0, kBearer.size(), kBearer) != 0) co_return;
  auto waiting = gw.claim(auth.substr(kBearer.size()));
  if (!waiting) co_return;
  if (auto* client = std::get_if<std::shared_ptr<tcp::socket>>(&*waiting)) {
    co_await (client_to_flow(ws, **client) || flow_to_client(ws, **client));
    boost::system::error_code ignored;
    (*client)->close(ignored);
  } else {
    auto& c = std::get<UdpClient>(*waiting);
    co_await (datagrams_to_flow(ws, *c.datagrams) || flow_to_datagrams(ws, c));
    c.datagrams->close();
  }
}

Task<void> serve_connection(tcp::socket socket, Gateway& gw) {
  no_delay(socket);
  Ws ws(std::move(socket));
  ws.auto_fragment(false);
  ws.read_message_max(1 << 20);
  ws.write_buffer_bytes(1 << 17);
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [rec, rn] = co_await beast::http::async_read(ws.next_layer(), buffer, request, kAwait);
  if (rec || !websocket::is_upgrade(request)) co_return;
  auto [aec] = co_await ws.async_accept(request, kAwait);
  if (aec) co_return;
  std::string target(request.target());
  std::string auth(request[beast::http::field::authorization]);
  std::vector<std::string> parts;
  for (size_t at = 0; at <= target.size();) {
    size_t slash = target.find('/', at);
    if (slash == std::string::npos) slash = target.size();
    parts.push_back(target.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.size() == 5 && parts[1] == "v1" && parts[2] == "listen")
    co_await serve_listen(ws, gw, parts[3], parts[4], auth);
  else if (target == "/v1/flow")
    co_await serve_flow(ws, gw, auth);
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

Task<void> accept_gateway(tcp::acceptor& acceptor, Gateway& gw) {
  for (;;) {
    auto strand = asio::make_strand(gw.io());
    tcp::socket socket(strand);
    auto [ec] = co_await acceptor.async_accept(socket, kAwait);
    if (ec) co_return;
    asio::co_spawn(strand, serve_connection(std::move(socket), gw), asio::detached);
  }
}

// ---- control ----------------------------------------------------------------

void serve_control(int listener, Gateway& gw) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd, &gw] {
      std::string pending;
      char buf[4096];
      for (;;) {
        size_t nl;
        while ((nl = pending.find('\n')) == std::string::npos) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(fd);
            return;
          }
          pending.append(buf, static_cast<size_t>(n));
        }
        Json c = Json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        Json reply = {{"error", "unknown command"}};
        if (c.is_object() && c.value("cmd", "") == "wait_listen") {
          auto l = gw.next_listen(c.value("timeout", 10.0));
          if (!l) reply = {{"listen", nullptr}};
          else
            reply = {{"listen", l->number}, {"slot", l->slot}, {"protocol", l->protocol},
                     {"auth", l->auth}, {"port", l->port}};
        } else if (c.is_object() && c.value("cmd", "") == "auto_ping") {
          gw.set_ping_interval(c.value("listen", 0), c.value("interval", 10.0));
          reply = {{"ok", true}};
        }
        std::string line = reply.dump() + "\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      }
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  if (threads < 1 || threads > 64) {
    std::fprintf(stderr, "usage: proxy_bench_gateway [THREADS 1-64]\n");
    return 2;
  }
  asio::io_context io(threads);
  Gateway gw(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(control, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(control, 16) != 0 ||
      ::getsockname(control, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("control socket");
    return 1;
  }
  std::printf("%s\n", Json{{"gateway", acceptor.local_endpoint().port()},
                           {"control", ntohs(sa.sin_port)}}
                          .dump()
                          .c_str());
  std::fflush(stdout);
  asio::co_spawn(io, accept_gateway(acceptor, gw), asio::detached);
  std::thread(serve_control, control, std::ref(gw)).detach();
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  // Ends with its standard input (the benchmark's end).
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
