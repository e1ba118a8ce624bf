// Listen sessions and their flows against the test relay gateway (python3-websockets)
// and a scripted account service, all on loopback: the service's side runs in this
// process on a real runtime; relayed clients and local targets are plain sockets. The
// last test drives the same through the real service and its rule routes.
#include "proxy/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "proxy/flow.h"
#include "proxy/gateway_socket.h"
#include "proxy/origin.h"
#include "proxy/plan.h"
#include "store/database.h"
#include "support/await_task.h"
#include "support/eventually.h"
#include "support/proxy_fixture.h"
#include "support/relay_gateway.h"
#include "support/sanitized.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// A test starts a session through the service's own start function, which fetches the plan from
// the scripted account service, checks it against the stored binding and opens a listen socket at
// the test gateway. The test thread then plays the relayed client on the gateway's public port;
// the gateway announces the flow, the session opens a flow socket for it, and bytes pass between
// that and the local target. Results are read from three places: what the client receives, the
// session's status snapshot, and the gateway's counters and list of violations. Time limits and
// the account service's address are process-wide, so the fixture sets them before a session starts
// and puts them back once the sessions have been stopped.
const std::string kKey(64, 'a');
// The id has to agree in two places, the stored "proxy-binding" setting and the plan's
// "connection" field; a session whose ids differ goes offline.
constexpr const char* kConnection = "conn-1";

// Takes the port in host byte order. Port 0 asks the kernel to choose one at bind.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Turns a hanging read into a failed one: after the limit recv returns -1. The time is split into
// seconds and microseconds, so 1500 ms becomes 1 s and 500,000 µs. A limit of zero would mean
// waiting without end.
void set_receive_limit(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A socket of `type` bound to 127.0.0.1 on a port outside the project range
// 32000-32999 (a bound port 0 may land there and would be refused as a target).
int bind_outside_project_range(int type, uint16_t& port) {
  // Binds until the kernel's choice falls outside the range, closing each unsuitable socket first.
  // `port` then holds the port of the returned socket, which the caller must close.
  for (;;) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // After a bind to port 0 the chosen port is known only to the kernel, so it is read back from
    // the socket.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    if (port < 32000 || port > 32999) return fd;
    ::close(fd);
  }
}

// A relayed client: connects to the gateway's public TCP port.
int connect_client(uint16_t port) {
  // The caller owns the returned descriptor. Its reads give up after ten seconds, so a flow that
  // carries nothing fails its test instead of blocking it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  set_receive_limit(fd, 10s);
  return fd;
}

// One send may take just a part of the bytes, so the loop continues from where it stopped. An
// error ends it quietly and the caller notices by what it reads afterwards. MSG_NOSIGNAL makes a
// closed peer an error return; without it SIGPIPE would end the whole test process.
void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Everything until the end of stream (or the receive limit, or an error).
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string read_exactly(int fd, size_t size) {
  std::string out;
  char buf[65536];
  // Asks for no more than is still missing, so that later bytes or the end of the stream stay in
  // the socket for the caller's next read. The result is shorter than `size` when the stream ends
  // first.
  while (out.size() < size) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A local TCP target: each connection is handed to `serve` on a thread of its own.
class TcpTarget {
 public:
  // The socket is bound and listening before the accept thread starts, so port() can be connected
  // to as soon as the constructor returns. Each accepted descriptor belongs to its worker, which
  // closes it after `serve` returns.
  explicit TcpTarget(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = bind_outside_project_range(SOCK_STREAM, port_);
    ::listen(fd_, 128);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the thread: the destructor's shutdown makes the blocked accept fail.
        if (c < 0) return;
        connections_++;
        // Bounds how long a worker can wait for a silent peer, and with it how long the destructor
        // can wait for the worker.
        set_receive_limit(c, 15s);
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~TcpTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread is joined before the workers, so that no worker can be added while the
    // list is being walked.
    thread_.join();
    std::lock_guard lock(mu_);
    // Destroying the target thus waits until each connection has been served to its end. A test
    // can rely on this to know that the handler has finished writing its results.
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Echoes until the end of stream, then shuts its write side down.
void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Each piece goes back as it arrives, so the size of what is echoed is not bound by the
    // buffer.
    send_all(fd, std::string(buf, static_cast<size_t>(n)));
  }
  ::shutdown(fd, SHUT_WR);
}

// A local UDP target that echoes every datagram to its sender.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = bind_outside_project_range(SOCK_DGRAM, port_);
    // One thread serves any number of senders, since each answer goes to the address the datagram
    // came from.
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only a negative result is an error. Zero is an empty datagram, which is valid and must
        // be echoed too.
        if (n < 0) return;
        // The destructor's stop signal. A test must therefore not send a single "Q" as its own
        // data.
        if (n == 1 && buf[0] == 'Q') return;
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    // The thread blocks in recvfrom without a limit, so a datagram from a throwaway socket wakes
    // it. The echo socket is closed after the join, so that the thread does not use a closed
    // descriptor.
    int q = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(port_);
    ::sendto(q, "Q", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(q);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A session of one rule with its account service, gateway and store.
class ProxySessionTest : public ::testing::Test {
 protected:
  // The handler calls back into this fixture and uses `mu_` and `plan_body_`. Both are declared
  // before `account_`, so they exist before the server does and outlive it.
  ProxySessionTest()
      : account_([this](const test::ScriptedRequest& r) { return answer(r); }) {}

  void SetUp() override {
    // The limits are shared by the whole process; the copy lets TearDown undo what this test or
    // SetUp changes.
    saved_ = limits();
    Limits& l = mutable_limits();
    // A short pause keeps the tests with several attempts quick, yet leaves await_state, which
    // looks every 20 ms, ample time to see an offline status between two attempts.
    l.proxy_retry_pause = 400ms;
    ::setenv(kProxyOriginVariable, account_.url("/").c_str(), 1);
    state_.setup().data_dir = dir_.path();
    ASSERT_TRUE(init_database(dir_.path()).ok());
    // Binding and plan name the same connection, so by default a started session gets through to
    // the gateway. Tests of failures change one or the other.
    test::set_setting(dir_.path(), "proxy-binding", kConnection);
    set_plan(R"({"gateway":")" + gateway_.origin() + R"(","account":"a","connection":"conn-1"})");
  }
  void TearDown() override {
    while (!sessions_.empty()) stop(sessions_.begin()->first);
    ::unsetenv(kProxyOriginVariable);
    // Comes after the sessions have been stopped, so that none of them runs on with limits changed
    // under it.
    mutable_limits() = saved_;
  }

  // Affects plan requests from now on. The lock is needed because a session may be asking for the
  // plan while the test replaces it.
  void set_plan(std::string body) {
    std::lock_guard lock(mu_);
    plan_body_ = std::move(body);
  }
  // The request is ignored: whatever is asked, the answer is the current plan body as JSON.
  test::ScriptedResponse answer(const test::ScriptedRequest&) {
    std::lock_guard lock(mu_);
    test::ScriptedResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = plan_body_;
    return r;
  }

  // Runs the service's start function to its end and then looks up the entry it left in the task
  // table. If the slot is already taken, the entry found is the older session. Keeping it in
  // `sessions_` is what makes TearDown stop it.
  std::shared_ptr<ProxySession> start(uint8_t slot, const std::string& protocol, uint16_t target) {
    Resource resource;
    resource.target = target;
    resource.protocol = protocol;
    test::await_task(rt_, start_proxy_session(state_, slot, resource, kKey));
    auto session = entry(slot);
    sessions_[slot] = session;
    return session;
  }
  std::shared_ptr<ProxySession> entry(uint8_t slot) {
    // The table is guarded by a lock that has to be awaited, so the lookup is a coroutine. State
    // and slot are parameters and not captures because parameters are kept in the coroutine's own
    // frame, while captures live in the lambda object. A slot without an entry gives nullptr.
    return test::await_task(rt_, [](AppState s, uint8_t slot) -> Task<std::shared_ptr<ProxySession>> {
      auto guard = co_await s.proxy_tasks->lock.lock();
      auto it = s.proxy_tasks->entries.find(slot);
      co_return it == s.proxy_tasks->entries.end() ? nullptr : it->second;
    }(state_, slot));
  }
  // What removing the rule does: take the entry out, abort and await its task.
  void stop(uint8_t slot) {
    // Returns when the session's task has ended, so whatever a test checks next is the state after
    // the removal. TearDown's loop relies on the erase to come to an end.
    test::await_task(rt_, end_proxy_session(state_, slot));
    sessions_.erase(slot);
  }

  // Waits until the status's "state" satisfies `want`; returns the last status.
  Json await_state(const ProxySession& session, const std::function<bool(const std::string&)>& want,
                   std::chrono::milliseconds limit = 15s) {
    // Polls the snapshot every 20 ms. When the time runs out the last status is returned all the
    // same, so the caller's own comparison fails and prints the state that was really there.
    auto until = std::chrono::steady_clock::now() + limit;
    Json status = proxy_status_snapshot(session);
    while (!want(status["state"].get<std::string>()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      status = proxy_status_snapshot(session);
    }
    return status;
  }
  Json await_state(const ProxySession& session, const std::string& state,
                   std::chrono::milliseconds limit = 15s) {
    return await_state(session, [&](const std::string& s) { return s == state; }, limit);
  }
  // True when the text starts with the prefix: rfind from position 0 can match nowhere else.
  static bool offline(const std::string& s) { return s.rfind(kOfflinePrefix, 0) == 0; }

  Limits saved_;
  Runtime rt_;
  test::TempDir dir_;
  // Built from the runtime's executor, so `rt_` has to be declared before it.
  AppState state_ = make_app_state(rt_.executor());
  test::RelayGateway gateway_;
  std::mutex mu_;
  std::string plan_body_;
  test::ScriptedHttpServer account_;
  std::map<uint8_t, std::shared_ptr<ProxySession>> sessions_;
};

TEST_F(ProxySessionTest, TcpFlowCarriesBytesBothWaysWithHalfCloses) {
  TcpTarget target(echo);
  auto session = start(0, "tcp", target.port());
  EXPECT_EQ(proxy_status_snapshot(*session)["state"], "Connecting");
  // A listen id of 0 stands for no new listen socket within the wait, so it is tested before the
  // other fields are used.
  auto listen = gateway_.wait_listen();
  ASSERT_NE(listen.id, 0);
  EXPECT_EQ(listen.slot, "0");
  EXPECT_EQ(listen.protocol, "tcp");
  EXPECT_EQ(listen.auth, "Bearer " + kKey);
  Json status = await_state(*session, "Connected");
  EXPECT_EQ(to_compact(status),
            R"({"state":"Connected","host":"127.0.0.1","port":)" + std::to_string(listen.port) + "}");

  // The client sends and half-closes; the echo's answer and end come back.
  std::string bulk(300'000, 'x');
  // At 300,000 bytes the data is more than twice the 131,072 that one message may hold, so it must
  // be split. Byte i holds i * 7 modulo 256 (byte 37 is 259 - 256 = 3), so every byte value occurs
  // and swapped or lost pieces show up in the comparison.
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7);
  int client = connect_client(listen.port);
  send_all(client, bulk);
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(read_to_end(client), bulk);
  ::close(client);

  // A target that finishes first keeps receiving until the client finishes.
  std::string late;
  // `late` is written by the target's worker thread and read by the test thread.
  std::mutex late_mu;
  auto first = std::make_unique<TcpTarget>([&](int fd) {
    send_all(fd, "hello");
    ::shutdown(fd, SHUT_WR);
    std::string got = read_to_end(fd);
    std::lock_guard lock(late_mu);
    late = got;
  });
  auto second = start(1, "tcp", first->port());
  auto listen2 = gateway_.wait_listen();
  await_state(*second, "Connected");
  client = connect_client(listen2.port);
  // Reads just the five bytes, so that the next recv can see the end of the stream by itself.
  EXPECT_EQ(read_exactly(client, 5), "hello");
  char c;
  // Exactly 0 is wanted: an orderly end, while -1 would be a reset or a timeout.
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // the target's end arrived
  send_all(client, "after the target's end");
  ::shutdown(client, SHUT_WR);
  // Must come before the client is closed and `late` is compared, since the handler stores its
  // text as its last step.
  first.reset();  // waits until the target has read to its end
  ::close(client);
  stop(1);
  {
    std::lock_guard lock(late_mu);
    EXPECT_EQ(late, "after the target's end");
  }
  Json stats = gateway_.stats();
  // One flow for each of the two clients. Both ended by half-closes from either side, and neither
  // needed a close frame.
  EXPECT_EQ(stats["flows_total"], 2);
  EXPECT_EQ(stats["flow_close_frames"], 0);
  EXPECT_EQ(stats["listen_close_frames"], 0);
  EXPECT_EQ(stats["client_messages_on_listen"], 0);
  EXPECT_EQ(stats["violations"], Json::array());
}

TEST_F(ProxySessionTest, FinRulesOfTheGateway) {
  // The target answers a little after the client's end, so that a flow the gateway's
  // message ended has nothing to carry it back.
  TcpTarget target([](int fd) {
    // The reply is sent only after the client's end has come through, so receiving it proves that
    // the flow stayed open in the other direction.
    std::string got = read_to_end(fd);
    std::this_thread::sleep_for(300ms);
    send_all(fd, "reply:" + got);
  });
  auto session = start(0, "tcp", target.port());
  auto listen = gateway_.wait_listen();
  await_state(*session, "Connected");
  struct Case {
    const char* name;
    std::string fin_text;
    std::string after_fin;  // hex of a binary message after it
    std::string reply;      // what the client gets back
  };
  // Only the exact text "fin" is a half-close, after which the reply still returns. Any other
  // text, or data after the fin, ends the flow, and the client reads nothing.
  std::vector<Case> cases = {
      {"exact fin", "fin", "", "reply:abc"},
      {"capital letters", "FIN", "", ""},
      {"trailing space", "fin ", "", ""},
      {"data after fin", "fin", "6c617465", ""},
  };
  for (const auto& c : cases) {
    // Sets what the gateway sends when the client finishes. The cases share one session, so a flow
    // that is ended by a bad message must leave the listen socket working for the next client.
    gateway_.configure({{"fin_text", c.fin_text}, {"after_fin", c.after_fin}});
    int client = connect_client(listen.port);
    send_all(client, "abc");
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(read_to_end(client), c.reply) << c.name;
    ::close(client);
  }
  EXPECT_EQ(gateway_.stats()["flow_close_frames"], 0);
  EXPECT_EQ(gateway_.stats()["violations"], Json::array());
}

TEST_F(ProxySessionTest, UdpFlowCarriesDatagramsBothWays) {
  UdpEcho target;
  auto session = start(2, "udp", target.port());
  auto listen = gateway_.wait_listen();
  EXPECT_EQ(listen.protocol, "udp");
  await_state(*session, "Connected");
  int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  set_receive_limit(client, 10s);
  sockaddr_in sa = loopback(listen.port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The sizes cover a small datagram, one of 60,000 bytes that must not be split, and an empty one
  // that must not be dropped or taken for an end.
  std::vector<std::string> datagrams = {"one", std::string(60'000, 'u'), "", "last"};
  char buf[65536];
  for (const auto& d : datagrams) {
    ASSERT_EQ(::send(client, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    // Zero is the right answer to the empty datagram, so only a negative result counts as no
    // answer.
    ASSERT_GE(n, 0) << "no answer to a datagram of " << d.size() << " bytes";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), d);
  }
  ::close(client);
  // The four datagrams come from one source address and so share one flow.
  EXPECT_EQ(gateway_.stats()["flows_total"], 1);
  EXPECT_EQ(gateway_.stats()["violations"], Json::array());
}

TEST_F(ProxySessionTest, AtMost64FlowsAndRemovalAbortsThem) {
  TcpTarget target(echo);
  auto session = start(0, "tcp", target.port());
  auto listen = gateway_.wait_listen();
  await_state(*session, "Connected");
  // Shortens the time the gateway waits for a flow socket, so that the client of the refused flow
  // is given up well before its own ten-second read limit.
  gateway_.configure({{"open_wait", 1.5}});
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    int c = connect_client(listen.port);
    send_all(c, "k");
    // The echoed byte proves that this flow is open before the next client connects, so the count
    // of 64 is exact.
    ASSERT_EQ(read_exactly(c, 1), "k") << "flow " << i;
    clients.push_back(c);
  }
  // The 65th "open" is dropped: the gateway gives its client up.
  int extra = connect_client(listen.port);
  send_all(extra, "k");
  EXPECT_EQ(read_to_end(extra), "");
  ::close(extra);
  // Once one flow has ended, the next one is carried.
  ::close(clients.back());
  // The closed descriptor leaves the list, or the loop at the end would read and close it a second
  // time.
  clients.pop_back();
  // Waits up to five seconds (100 times 50 ms) until the gateway counts 63 open flows. A client
  // that came sooner could still be the 65th and be dropped.
  for (int i = 0; i < 100 && gateway_.stats()["flows_open"] != 63; ++i)
    std::this_thread::sleep_for(50ms);
  int next = connect_client(listen.port);
  send_all(next, "n");
  EXPECT_EQ(read_exactly(next, 1), "n");
  clients.push_back(next);
  // The 64 flows and the one opened later. The dropped client adds nothing, as no flow socket was
  // opened for it.
  EXPECT_EQ(gateway_.stats()["flows_total"], 65);

  // Removing the rule cuts every flow and the listen socket, without close frames.
  stop(0);
  for (int c : clients) {
    char b;
    // A cut flow may reach the client as an end (0) or as a reset (-1), so both are accepted; a
    // byte of data is not.
    EXPECT_LE(::recv(c, &b, 1, 0), 0);
    ::close(c);
  }
  auto end = gateway_.wait_end(listen.id, 5s);
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.close_received);
  EXPECT_EQ(gateway_.wait_listen(1s).id, 0);  // no further attempt
  Json stats = gateway_.stats();
  EXPECT_EQ(stats["flow_close_frames"], 0);
  EXPECT_EQ(stats["listen_close_frames"], 0);
  EXPECT_EQ(stats["violations"], Json::array());
}

TEST_F(ProxySessionTest, FaultyGatewayEndsOnlyThatAttempt) {
  struct Case {
    const char* name;
    // Receives the gateway and the id of the attempt's listen socket, and commits one fault on it.
    std::function<void(test::RelayGateway&, int)> act;
    std::string reason;
  };
  // A frame put together by hand: a final text frame with the mask bit set and length 2, a
  // four-byte mask, and two payload bytes XORed with the first two mask bytes. In the WebSocket
  // protocol only clients mask, so a masked frame from the gateway is an error.
  std::string masked = std::string("\x81\x82\x01\x02\x03\x04", 6) + std::string{'h' ^ 1, 'i' ^ 2};
  // A broken frame and an oversized message have reasons of their own, while a binary message, a
  // close frame and a lost connection all read as a disconnected relay. The expected text for bad
  // JSON comes from the same strict parser, so it follows that parser's wording.
  std::vector<Case> cases = {
      {"masked frame", [&](test::RelayGateway& g, int l) { g.send_raw(l, masked); },
       "The WebSocket frame was masked"},
      {"oversized message",
       [](test::RelayGateway& g, int l) { g.send_text(l, std::string(kGatewayMessageLimit + 1, ' ')); },
       "The WebSocket message exceeded the locally configured limit"},
      {"binary message", [](test::RelayGateway& g, int l) { g.send_binary(l, "x"); },
       kRelayDisconnectedText},
      {"close frame", [](test::RelayGateway& g, int l) { g.close_frame(l); }, kRelayDisconnectedText},
      {"dropped connection", [](test::RelayGateway& g, int l) { g.command({{"cmd", "drop"}, {"listen", l}}); },
       kRelayDisconnectedText},
      {"not JSON", [](test::RelayGateway& g, int l) { g.send_text(l, "{\"host\":"); },
       parse_json_strict("{\"host\":").error().message()},
  };
  TcpTarget target(echo);
  auto session = start(5, "tcp", target.port());
  // The same session goes through all the cases. Each fault ends one attempt, and the wait_listen
  // at the top of the next round picks up the attempt that follows the pause.
  for (const auto& c : cases) {
    auto listen = gateway_.wait_listen();
    ASSERT_NE(listen.id, 0) << c.name;
    await_state(*session, "Connected");
    // A flow of the attempt is cut with it.
    int client = connect_client(listen.port);
    send_all(client, "k");
    ASSERT_EQ(read_exactly(client, 1), "k");
    // The answered ping shows that the attempt was healthy, so its end below is due to the fault.
    EXPECT_TRUE(gateway_.ping(listen.id)) << c.name << ": a ping is answered";
    c.act(gateway_, listen.id);
    // The reason stays visible until the next attempt is announced, which cannot happen before the
    // 400 ms pause is over.
    Json status = await_state(*session, offline);
    EXPECT_EQ(status["state"], kOfflinePrefix + c.reason) << c.name;
    char b;
    EXPECT_LE(::recv(client, &b, 1, 0), 0) << c.name;
    ::close(client);
    auto end = gateway_.wait_end(listen.id, 5s);
    EXPECT_TRUE(end.ended) << c.name;
    EXPECT_FALSE(end.close_received) << c.name;
    // The session sends no messages on its listen socket, not even when it gives an attempt up.
    EXPECT_EQ(end.messages_received, 0) << c.name;
  }
  Json stats = gateway_.stats();
  EXPECT_EQ(stats["listen_close_frames"], 0);
  EXPECT_EQ(stats["flow_close_frames"], 0);
  EXPECT_EQ(stats["violations"], Json::array());
}

TEST_F(ProxySessionTest, MessagesThatChangeNothing) {
  TcpTarget target(echo);
  auto session = start(0, "tcp", target.port());
  auto listen = gateway_.wait_listen();
  Json connected = await_state(*session, "Connected");
  std::string id(64, 'b');
  // JSON that is well-formed but does not fit is skipped and does not end the attempt: ports that
  // are negative, fractional or text, a host that is a number, and values that are no objects. A
  // flow id needs exactly 64 hexadecimal digits, so 63 or 65 characters or a "g" are ignored.
  std::vector<std::string> ignored = {
      R"({"host":"h","port":-1})",
      R"({"host":"h","port":"80"})",
      R"({"host":7,"port":80})",
      R"({"host":"h","port":1.5})",
      R"({"open":")" + std::string(63, 'a') + R"("})",
      R"({"open":")" + std::string(65, 'a') + R"("})",
      R"({"open":")" + std::string(63, 'a') + R"(g"})",
      R"({"open":5})",
      R"([1,2])",
      R"("text")",
  };
  for (const auto& m : ignored) gateway_.send_text(listen.id, m);
  // Host, port and open together only update the status.
  gateway_.send_text(listen.id, R"({"host":"relay.example","port":70000,"open":")" + id + R"("})");
  Json status = await_state(*session, [](const std::string& s) { return s == "Connected"; });
  // The state was "Connected" before these messages, so waiting for it proves nothing; the sleep
  // gives the session time to handle them.
  std::this_thread::sleep_for(300ms);
  status = proxy_status_snapshot(*session);
  // The address is only shown, so even port 70000, which no socket can have, appears as it was
  // sent.
  EXPECT_EQ(to_compact(status), R"({"state":"Connected","host":"relay.example","port":70000})");
  Json stats = gateway_.stats();
  EXPECT_EQ(stats["flows_refused"], 0);  // no flow socket was opened for any of them
  EXPECT_FALSE(gateway_.wait_end(listen.id, 200ms).ended);
  // Starting the slot again changes nothing.
  Resource other;
  // A different target and protocol make the check meaningful: the occupied slot must keep its
  // first session, and no new listen socket may appear.
  other.target = 40999;
  other.protocol = "udp";
  test::await_task(rt_, start_proxy_session(state_, 0, other, kKey));
  EXPECT_EQ(entry(0), session);
  EXPECT_EQ(gateway_.wait_listen(300ms).id, 0);
}

// The gateway's messages at the edges of what a flow takes: a TCP flow writes a
// message of the socket's full 131,072 bytes to its target and ends on one byte
// more; a UDP flow sends a 65,507-byte message as one datagram and ends on 65,508.
TEST_F(ProxySessionTest, FlowMessagesAtTheSizeLimits) {
  std::mutex got_mu;
  std::vector<std::string> got;
  // Answers nothing and records what arrived on each connection. The list is shared between worker
  // threads and the test, hence the lock.
  TcpTarget keeper([&](int fd) {
    std::string bytes = read_to_end(fd);
    std::lock_guard lock(got_mu);
    got.push_back(std::move(bytes));
  });
  auto session = start(0, "tcp", keeper.port());
  auto listen = gateway_.wait_listen();
  await_state(*session, "Connected");
  // Matches the bytes the gateway fills its messages with: byte i holds i modulo 256.
  std::string pattern(kGatewayMessageLimit, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 256);

  int client = connect_client(listen.port);
  // The gateway knows of the flow once the session has opened its socket, and the id is needed to
  // send a message on just that flow.
  int flow = gateway_.wait_flow();
  ASSERT_NE(flow, 0);
  gateway_.flow_send_filled(flow, kGatewayMessageLimit);
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(read_to_end(client), "");  // the target answers nothing, then closes
  ::close(client);
  auto end = gateway_.wait_flow_end(flow, 5s);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.violation, "");

  client = connect_client(listen.port);
  flow = gateway_.wait_flow();
  ASSERT_NE(flow, 0);
  // One byte over the limit. The flow must end without passing on any part of the message.
  gateway_.flow_send_filled(flow, kGatewayMessageLimit + 1);
  end = gateway_.wait_flow_end(flow, 5s);
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.close_received);
  char b;
  EXPECT_LE(::recv(client, &b, 1, 0), 0);
  ::close(client);
  // The target records its bytes only after its connection has ended, which may be a little later
  // than the end seen by the client.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(got_mu);
    return got.size() == 2;
  }));
  {
    std::lock_guard lock(got_mu);
    // One connection got the whole message and the other nothing. Counting leaves the order open,
    // since the two workers may store their results in either order.
    EXPECT_EQ(std::count(got.begin(), got.end(), pattern), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), ""), 1);
  }
  EXPECT_FALSE(gateway_.wait_end(listen.id, 10ms).ended);

  UdpEcho echo_target;
  auto udp = start(1, "udp", echo_target.port());
  auto udp_listen = gateway_.wait_listen();
  await_state(*udp, "Connected");
  int datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  set_receive_limit(datagrams, 10s);
  sockaddr_in sa = loopback(udp_listen.port);
  ASSERT_EQ(::connect(datagrams, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Larger than the biggest datagram expected, so that recv cannot cut one short unnoticed.
  std::vector<char> buf(65536);
  // A UDP client opens its flow by sending, so a first round trip is needed before there is a flow
  // to wait for.
  ASSERT_EQ(::send(datagrams, "hi", 2, 0), 2);
  ASSERT_EQ(::recv(datagrams, buf.data(), buf.size(), 0), 2);
  flow = gateway_.wait_flow();
  ASSERT_NE(flow, 0);
  // The target echoes it, so it comes back whole through the flow.
  gateway_.flow_send_filled(flow, kFlowDatagramLimit);
  ssize_t n = ::recv(datagrams, buf.data(), buf.size(), 0);
  // 65,507 bytes is the most an IPv4 UDP datagram carries: 65,535 less 20 bytes of IP header and 8
  // of UDP header.
  ASSERT_EQ(n, static_cast<ssize_t>(kFlowDatagramLimit));
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), pattern.substr(0, kFlowDatagramLimit));
  // One byte more fits no datagram, so the flow ends instead of cutting or splitting the message.
  gateway_.flow_send_filled(flow, kFlowDatagramLimit + 1);
  end = gateway_.wait_flow_end(flow, 5s);
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.close_received);
  ::close(datagrams);
  Json stats = gateway_.stats();
  EXPECT_EQ(stats["flow_close_frames"], 0);
  EXPECT_EQ(stats["violations"], Json::array());
}

// A target with nothing listening: the flow socket opens, then ends without a close
// frame; the rule itself stays connected.
TEST_F(ProxySessionTest, AFlowWhoseTargetHasNothingListening) {
  // Binding and closing at once yields a port that is allowed as a target but has no listener, so
  // the connection to it is refused.
  uint16_t port = 0;
  ::close(bind_outside_project_range(SOCK_STREAM, port));
  auto session = start(0, "tcp", port);
  auto listen = gateway_.wait_listen();
  await_state(*session, "Connected");
  int client = connect_client(listen.port);
  int flow = gateway_.wait_flow();
  ASSERT_NE(flow, 0);
  auto end = gateway_.wait_flow_end(flow, 5s);
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.close_received);
  EXPECT_EQ(end.violation, "");
  EXPECT_EQ(read_to_end(client), "");
  ::close(client);
  // A failed flow is the flow's own affair: the listen socket stays open and the status does not
  // change.
  EXPECT_FALSE(gateway_.wait_end(listen.id, 300ms).ended);
  EXPECT_EQ(proxy_status_snapshot(*session)["state"], "Connected");
  Json stats = gateway_.stats();
  EXPECT_EQ(stats["flows_total"], 1);
  EXPECT_EQ(stats["violations"], Json::array());
}

// On a flow socket a gateway ping is answered (the flow goes on) and a pong from the
// gateway ends the flow, for TCP and UDP alike.
TEST_F(ProxySessionTest, AFlowAnswersAPingAndEndsOnAPong) {
  TcpTarget tcp_target(echo);
  UdpEcho udp_target;
  struct Case {
    std::string protocol;
    uint16_t target;
  };
  const std::vector<Case> cases = {{"tcp", tcp_target.port()}, {"udp", udp_target.port()}};
  // Each case takes a slot of its own, so the TCP session is still running beside the UDP one.
  uint8_t slot = 0;
  for (const Case& c : cases) {
    const bool tcp = c.protocol == "tcp";
    auto session = start(slot++, c.protocol, c.target);
    auto listen = gateway_.wait_listen();
    await_state(*session, "Connected");
    int client = -1;
    if (tcp) {
      client = connect_client(listen.port);
    } else {
      client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      set_receive_limit(client, 10s);
      sockaddr_in sa = loopback(listen.port);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    // One round trip through the flow. TCP reads until the full length is back, as it may come in
    // pieces; UDP reads a single datagram. A failed read gives a shorter or empty text, which the
    // comparison catches.
    auto echoed = [&](const std::string& text) {
      ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
      if (tcp) return read_exactly(client, text.size());
      char buf[64];
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    };
    // Has to come before wait_flow: for UDP it is the first datagram that opens the flow.
    ASSERT_EQ(echoed("one"), "one") << c.protocol;
    int flow = gateway_.wait_flow();
    ASSERT_NE(flow, 0) << c.protocol;
    EXPECT_TRUE(gateway_.flow_ping(flow)) << c.protocol;
    EXPECT_EQ(echoed("two"), "two") << c.protocol;
    gateway_.flow_pong(flow);
    auto end = gateway_.wait_flow_end(flow, 5s);
    EXPECT_TRUE(end.ended) << c.protocol;
    EXPECT_FALSE(end.close_received) << c.protocol;
    EXPECT_EQ(end.violation, "") << c.protocol;
    // Only a TCP client can see its flow end. UDP has no end of stream, so there the gateway's
    // view of the flow has to do.
    if (tcp) {
      char b;
      EXPECT_LE(::recv(client, &b, 1, 0), 0);
    }
    ::close(client);
    EXPECT_FALSE(gateway_.wait_end(listen.id, 100ms).ended) << c.protocol;
  }
  Json stats = gateway_.stats();
  EXPECT_EQ(stats["flows_total"], 2);
  EXPECT_EQ(stats["violations"], Json::array());
}

// What the test gateway does with a service that breaks the rules of the sockets,
// played here by gateway sockets of our own: it ends that socket and names the
// misdeed, so every other test's empty list of violations means something.
enum class Misdeed {
  kMessageOnListen, kEmptyBinary, kOverALocalRead, kOtherText, kSecondFin, kDataAfterFin,
  kPing, kUnaskedPong, kOversized, kUdpText, kUdpOverADatagram,
};

// Commits one misdeed and then reads until the gateway ends the socket. The shared pointer is
// taken by value so that the socket lives as long as the coroutine. The result is true in every
// case and only gives the caller a value to wait for.
Task<bool> misbehave(std::shared_ptr<GatewaySocket> s, Misdeed m) {
  // Kept outside the switch because the writes refer to these bytes while the coroutine is
  // suspended.
  std::string bytes;
  boost::system::error_code ec;
  switch (m) {
    case Misdeed::kMessageOnListen:
      co_await s->write_text(R"({"hello":1})");
      break;
    case Misdeed::kEmptyBinary:
      co_await s->write_binary(asio::const_buffer());
      break;
    case Misdeed::kOverALocalRead:
    case Misdeed::kUdpOverADatagram:
      // 65,536 bytes is one more than the 65,535 allowed. The same message counts as too large a
      // read on a TCP flow and as too large a datagram on a UDP flow.
      bytes.assign(65'536, 'x');
      co_await s->write_binary(asio::buffer(bytes));
      break;
    case Misdeed::kOtherText:
      co_await s->write_text("FIN");
      break;
    case Misdeed::kSecondFin:
      co_await s->write_text("fin");
      co_await s->write_text("fin");
      break;
    case Misdeed::kDataAfterFin:
      co_await s->write_text("fin");
      co_await s->write_binary(asio::buffer("x", 1));
      break;
    case Misdeed::kPing:
      // Goes to the stream beneath the socket wrapper. A failure lands in `ec` instead of being
      // thrown, so the loop below still runs and sees the end.
      co_await s->stream().async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      break;
    case Misdeed::kUnaskedPong:
      co_await s->stream().async_pong({}, asio::redirect_error(asio::use_awaitable, ec));
      break;
    case Misdeed::kOversized:
      bytes.assign(kGatewayMessageLimit + 1, 'x');
      co_await s->write_binary(asio::buffer(bytes));
      break;
    case Misdeed::kUdpText:
      co_await s->write_text("fin");
      break;
  }
  // Until the gateway ends the socket.
  boost::beast::flat_buffer buffer;
  // Whatever else arrives is skipped; an end or an error are the two ways out.
  for (;;) {
    GatewayRead got = co_await s->read(buffer);
    if (got.kind == GatewayRead::kEnded || got.kind == GatewayRead::kError) co_return true;
  }
}

// Reads the listen socket up to the next "open" and opens that flow socket.
Task<std::shared_ptr<GatewaySocket>> open_flow(boost::urls::url gateway,
                                               std::shared_ptr<GatewaySocket> listen) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    GatewayRead got = co_await listen->read(buffer);
    // Anything but text means that the listen socket is no longer usable, so there is no flow to
    // return.
    if (got.kind != GatewayRead::kText) co_return nullptr;
    Json message = Json::parse(boost::beast::buffers_to_string(buffer.data()));
    // Address announcements arrive on the same socket and are passed over.
    if (!message.contains("open")) continue;
    // The id from the message stands where a listen socket passes the key: it is what ties this
    // socket to the waiting client.
    auto flow = co_await connect_gateway_socket(gateway, kFlowPath, message["open"].get<std::string>(),
                                                CancellationToken());
    co_return flow ? *flow : nullptr;
  }
}

TEST_F(ProxySessionTest, TheTestGatewayEndsASocketThatBreaksTheRules) {
  // The sockets' operations all run on this strand, since the runtime may use several threads and
  // a WebSocket stream must not be used from two at once.
  auto strand = asio::make_strand(rt_.io());
  auto on_strand = [&]<class T>(Task<T> task) {
    // The result travels in an optional because co_spawn needs a result type with a default
    // constructor. The task is a parameter, so it stays alive in the coroutine's frame. The test
    // thread blocks on the future until the task is done.
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(strand, wrapped(std::move(task)), asio::use_future).get());
  };
  auto gateway = parse_proxy_origin(gateway_.origin(), true);
  ASSERT_TRUE(gateway);
  auto listen_socket = [&](const std::string& protocol) {
    auto opened = on_strand(connect_gateway_socket(*gateway, listen_path(0, protocol), kKey,
                                                   CancellationToken()));
    EXPECT_TRUE(opened) << protocol;
    return opened ? *opened : nullptr;
  };
  auto tcp_listen = listen_socket("tcp");
  ASSERT_TRUE(tcp_listen);
  // Fetched before the UDP socket is opened, so that each description belongs to the right listen
  // socket.
  auto tcp_info = gateway_.wait_listen();
  auto udp_listen = listen_socket("udp");
  ASSERT_TRUE(udp_listen);
  auto udp_info = gateway_.wait_listen();

  struct Case {
    const char* name;
    Misdeed misdeed;
    bool udp;
    std::string violation;
  };
  // The wording is the test gateway's own and is compared in full, so a case passes only if its
  // own misdeed was noticed, not some other one.
  const std::vector<Case> cases = {
      {"empty binary message", Misdeed::kEmptyBinary, false, "an empty binary message"},
      {"more than a local read", Misdeed::kOverALocalRead, false, "a binary message of 65536 bytes"},
      {"other text", Misdeed::kOtherText, false, "the text 'FIN' on a TCP flow"},
      {"second fin", Misdeed::kSecondFin, false, "a second fin"},
      {"data after fin", Misdeed::kDataAfterFin, false, "data after the service's fin"},
      {"ping", Misdeed::kPing, false, "a ping from the service"},
      {"pong without a ping", Misdeed::kUnaskedPong, false, "a pong without a ping"},
      {"message over the limit", Misdeed::kOversized, false, "a message over 131072 bytes"},
      {"text on a UDP flow", Misdeed::kUdpText, true, "a text message on a UDP flow"},
      {"datagram over 65535 bytes", Misdeed::kUdpOverADatagram, true, "a datagram of 65536 bytes"},
  };
  // The clients stay open until the end, so that a flow ends because of the misdeed and not
  // because its client left.
  std::vector<int> clients;
  for (const Case& c : cases) {
    int client = -1;
    if (c.udp) {
      client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = loopback(udp_info.port);
      // A new source address each time: a new flow.
      sockaddr_in any = loopback(0);
      ::bind(client, reinterpret_cast<sockaddr*>(&any), sizeof any);
      ::sendto(client, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      client = connect_client(tcp_info.port);
    }
    clients.push_back(client);
    // Reading the listen socket yields the flow of the client just made, as no other client is
    // waiting; wait_flow then gives the gateway's id for the same flow.
    auto flow_socket = on_strand(open_flow(*gateway, c.udp ? udp_listen : tcp_listen));
    ASSERT_TRUE(flow_socket) << c.name;
    int flow = gateway_.wait_flow();
    ASSERT_NE(flow, 0) << c.name;
    on_strand(misbehave(flow_socket, c.misdeed));
    auto end = gateway_.wait_flow_end(flow, 5s);
    EXPECT_TRUE(end.ended) << c.name;
    EXPECT_EQ(end.violation, c.violation) << c.name;
  }
  // The listen socket must stay silent.
  on_strand(misbehave(tcp_listen, Misdeed::kMessageOnListen));
  EXPECT_TRUE(gateway_.wait_end(tcp_info.id, 5s).ended);
  Json violations = gateway_.stats()["violations"];
  // Ten flows and the listen socket make eleven entries: one for each misdeed and none besides.
  ASSERT_EQ(violations.size(), cases.size() + 1);
  EXPECT_EQ(violations.back(), "listen " + std::to_string(tcp_info.id) + ": a message on the listen socket");
  for (int c : clients) ::close(c);
}

TEST_F(ProxySessionTest, SilenceEndsTheAttemptAndTheNextWaitsThePause) {
  // Its pings come a fifth of a second inside the silence limit: a margin that holds
  // for the product, not for an instrumented build.
  if (test::kSanitized) GTEST_SKIP() << "timing margins too fine for a sanitizer build";
  // Set before the session starts, so that its first attempt already runs under the short limit.
  mutable_limits().proxy_listen_silence = 1200ms;
  mutable_limits().proxy_retry_pause = 1500ms;
  TcpTarget target(echo);
  auto session = start(0, "tcp", target.port());
  auto listen = gateway_.wait_listen();
  await_state(*session, "Connected");
  // Pings closer than the limit keep the attempt alive past it.
  gateway_.auto_ping(listen.id, 0.8);
  // More than twice the silence limit of 1.2 s, so without the pings at 0.8 s intervals the
  // attempt would have ended during the sleep.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(proxy_status_snapshot(*session)["state"], "Connected");
  EXPECT_FALSE(gateway_.wait_end(listen.id, 10ms).ended);

  // Without pings, the silence ends it even while a flow carries data.
  gateway_.configure({{"announce", false}});
  auto second = start(1, "tcp", target.port());
  auto listen2 = gateway_.wait_listen();
  int client = connect_client(listen2.port);
  send_all(client, "k");
  ASSERT_EQ(read_exactly(client, 1), "k");
  Json status = await_state(*second, offline, 5s);
  auto ended_at = std::chrono::steady_clock::now();
  // Bytes on the flow socket do not count as a sign of life for the listen socket.
  EXPECT_EQ(status["state"], std::string(kOfflinePrefix) + kDeadlineText);
  char b;
  EXPECT_LE(::recv(client, &b, 1, 0), 0);
  ::close(client);
  // The next attempt begins after the pause; the old reason stays until an announcement.
  auto listen3 = gateway_.wait_listen();
  ASSERT_NE(listen3.id, 0);
  auto pause = std::chrono::steady_clock::now() - ended_at;
  // The configured pause is 1.5 s, but the count starts when the poll noticed the end, which is a
  // little after it happened; hence the slightly lower bound.
  EXPECT_GE(pause, 1400ms);
  EXPECT_LT(pause, 4000ms);
  EXPECT_EQ(proxy_status_snapshot(*second)["state"], std::string(kOfflinePrefix) + kDeadlineText);
  // An announcement sent by hand replaces the old reason, which shows that the announcement and
  // not the open socket makes the status "Connected".
  gateway_.send_text(listen3.id, R"({"host":"127.0.0.1","port":1})");
  await_state(*second, "Connected");
}

TEST_F(ProxySessionTest, PingsTwentySecondsApartKeepTheRealLimitAlive) {
  TcpTarget target(echo);
  auto session = start(0, "tcp", target.port());
  auto listen = gateway_.wait_listen();
  await_state(*session, "Connected");
  // Runs with the silence limit that the service itself uses, as neither SetUp nor this test
  // changes it. Pings at 20 and 40 seconds fall within the 45 seconds of waiting.
  gateway_.auto_ping(listen.id, 20.0);
  std::this_thread::sleep_for(45s);
  EXPECT_EQ(proxy_status_snapshot(*session)["state"], "Connected");
  EXPECT_FALSE(gateway_.wait_end(listen.id, 10ms).ended);
  EXPECT_EQ(gateway_.wait_listen(10ms).id, 0);
  EXPECT_EQ(gateway_.stats()["violations"], Json::array());
}

TEST_F(ProxySessionTest, PlanAndBindingFailuresNameTheirReason) {
  struct Case {
    const char* name;
    std::string plan;
    std::string binding;
    std::string reason;
  };
  std::string gw = gateway_.origin();
  // Each case spoils one thing: the plan's connection, the stored binding, the gateway's address
  // or the JSON itself. Ports that are out of range, zero or empty get the same text as a gateway
  // with a path. The parser's own message is expected for the text that is not JSON.
  std::vector<Case> cases = {
      {"no connection", R"({"gateway":")" + gw + R"("})", kConnection, kAccountConnectionChangedText},
      {"other connection", R"({"gateway":")" + gw + R"(","connection":"conn-2"})", kConnection,
       kAccountConnectionChangedText},
      {"binding cleared", R"({"gateway":")" + gw + R"(","connection":"conn-1"})", "",
       kAccountConnectionChangedText},
      {"no gateway", R"({"connection":"conn-1"})", kConnection, kMissingRelayText},
      {"gateway with a path", R"({"gateway":")" + gw + R"(x","connection":"conn-1"})", kConnection,
       kProxyOriginText},
      // A port the URL parser takes but no socket has (once cast to 16 bits, 99999
      // was port 34463; the longer one threw inside the session).
      {"gateway port 99999", R"({"gateway":"http://127.0.0.1:99999/","connection":"conn-1"})",
       kConnection, kProxyOriginText},
      {"gateway port of 20 digits",
       R"({"gateway":"http://127.0.0.1:99999999999999999999/","connection":"conn-1"})", kConnection,
       kProxyOriginText},
      {"gateway port 0", R"({"gateway":"http://127.0.0.1:0/","connection":"conn-1"})", kConnection,
       kProxyOriginText},
      {"gateway port empty", R"({"gateway":"http://127.0.0.1:/","connection":"conn-1"})",
       kConnection, kProxyOriginText},
      {"plan not JSON", "nope", kConnection, parse_plan("nope").error().message()},
  };
  uint8_t slot = 0;
  for (const auto& c : cases) {
    // Plan and binding must be in place before the session starts, since its first attempt reads
    // both. Target port 40000 is not dialled, as no client connects.
    set_plan(c.plan);
    test::set_setting(dir_.path(), "proxy-binding", c.binding);
    auto session = start(slot++, "tcp", 40000);
    Json status = await_state(*session, offline);
    EXPECT_EQ(status["state"], kOfflinePrefix + c.reason) << c.name;
  }
  // Every one of them keeps trying: a good plan brings the last one in.
  set_plan(R"({"gateway":")" + gw + R"(","account":"a","connection":"conn-1"})");
  test::set_setting(dir_.path(), "proxy-binding", kConnection);
  for (uint8_t s = 0; s < slot; ++s)
    EXPECT_EQ(await_state(*entry(s), "Connected")["state"], "Connected") << cases[s].name;
  // Stopped before the plan changes again, so that only the next session meets the silent gateway.
  for (uint8_t s = 0; s < slot; ++s) stop(s);
  // A gateway that never answers the upgrade: the connect limit.
  mutable_limits().proxy_gateway_connect = 500ms;
  uint16_t port = 0;
  // Listens but does not accept: the kernel completes the TCP connection from the backlog, so it
  // is the WebSocket upgrade that stays unanswered and runs into the 500 ms limit.
  int silent = bind_outside_project_range(SOCK_STREAM, port);
  ::listen(silent, 8);
  set_plan(R"({"gateway":"http://127.0.0.1:)" + std::to_string(port) + R"(/","connection":"conn-1"})");
  test::set_setting(dir_.path(), "proxy-binding", kConnection);
  auto session = start(slot++, "tcp", 40000);
  EXPECT_EQ(await_state(*session, offline)["state"], std::string(kOfflinePrefix) + kDeadlineText);
  ::close(silent);
  // No account service configured.
  ::unsetenv(kProxyOriginVariable);
  // Started once the variable is gone, so this session fails before it can ask for a plan.
  auto last = start(slot++, "tcp", 40000);
  EXPECT_EQ(await_state(*last, offline)["state"], std::string(kOfflinePrefix) + kProxyNotConfiguredText);
}

TEST(GatewaySocketUrl, SchemeFollowsTheGatewayAndThePathIsReplaced) {
  struct Case {
    std::string gateway;
    std::string path;
    std::string url;
  };
  // https becomes wss and http becomes ws. A port in the address is kept, and the path is put in
  // place of the gateway's single slash without doubling it.
  std::vector<Case> cases = {
      {"https://relay.example/", listen_path(3, "udp"), "wss://relay.example/v1/listen/3/udp"},
      {"https://relay.example:8443/", "/v1/flow", "wss://relay.example:8443/v1/flow"},
      {"http://127.0.0.1:9000/", listen_path(3, "udp"), "ws://127.0.0.1:9000/v1/listen/3/udp"},
      {"http://127.0.0.1:9000/", listen_path(0, "tcp"), "ws://127.0.0.1:9000/v1/listen/0/tcp"},
      {"http://localhost/", listen_path(31, "tcp"), "ws://localhost/v1/listen/31/tcp"},
  };
  for (const auto& c : cases) {
    auto gateway = parse_proxy_origin(c.gateway, true);
    ASSERT_TRUE(gateway) << c.gateway;
    auto url = gateway_socket_url(*gateway, c.path);
    ASSERT_TRUE(url) << c.gateway;
    EXPECT_EQ(std::string(url->buffer()), c.url);
  }
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// Through the real service: a local TCP service and a UDP service published by the
// rule routes side by side, both listed connected and reached through the gateway's
// public ports; removing one cuts its open flow and leaves the other carrying.
// (Every other way a rule goes is in the road test.)
TEST(ProxyThroughTheService, TcpAndUdpRulesSideBySide) {
  // Declared before the service, so that it is destroyed after it and the sessions do not lose
  // their gateway first.
  test::RelayGateway gateway;
  auto p = test::ProxyService::start();
  p->account.set_gateway(gateway.origin());
  ASSERT_FALSE(p->pair().empty());
  TcpTarget tcp_target(echo);
  UdpEcho udp_target;

  // The target's port was chosen outside 32000-32999; a local service inside that range would be
  // refused by the rule route.
  auto added = p->post("/api/proxy", R"({"target":)" + std::to_string(tcp_target.port()) +
                                         R"(,"protocol":"tcp"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(test::ProxyService::json(added)["slot"], 0);
  // Waited for before the second rule is added, so that each listen description is matched to its
  // rule.
  auto tcp_listen = gateway.wait_listen();
  ASSERT_NE(tcp_listen.id, 0);
  EXPECT_EQ(tcp_listen.auth, "Bearer " + p->proxy_key());
  EXPECT_EQ(tcp_listen.slot, "0");
  added = p->post("/api/proxy", R"({"target":)" + std::to_string(udp_target.port()) +
                                    R"(,"protocol":"udp"})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto udp_listen = gateway.wait_listen();
  ASSERT_NE(udp_listen.id, 0);
  EXPECT_EQ(udp_listen.protocol, "udp");

  // The overview shows both rules connected at their public addresses.
  Json rules;
  // Waits at most ten seconds (200 times 50 ms) for both sessions. The size is checked first, so
  // that the entries are looked at only when both exist; the assertions after the loop decide the
  // outcome.
  for (int i = 0; i < 200; ++i) {
    rules = test::ProxyService::json(p->get("/api/proxy"))["rules"];
    if (rules.size() == 2 && rules[0]["status"]["state"] == "Connected" &&
        rules[1]["status"]["state"] == "Connected")
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(to_compact(rules[0]["status"]), R"({"state":"Connected","host":"127.0.0.1","port":)" +
                                                std::to_string(tcp_listen.port) + "}");
  EXPECT_EQ(rules[1]["status"]["port"], udp_listen.port);

  int client = connect_client(tcp_listen.port);
  send_all(client, "through the service");
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(read_to_end(client), "through the service");
  ::close(client);
  int datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  set_receive_limit(datagrams, 10s);
  sockaddr_in sa = loopback(udp_listen.port);
  ASSERT_EQ(::connect(datagrams, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::send(datagrams, "dgram", 5, 0), 5);
  char buf[64];
  ASSERT_EQ(::recv(datagrams, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "dgram");
  ::close(datagrams);

  // Removing the TCP rule ends its listen socket (and a flow still open) at once.
  int held = connect_client(tcp_listen.port);
  send_all(held, "k");
  // The echo proves that the flow is open and carrying before the rule is removed; without it the
  // cut could hit a connection that had not got that far.
  ASSERT_EQ(read_exactly(held, 1), "k");
  ASSERT_EQ(p->post("/api/proxy/0/remove").status, 200);
  auto end = gateway.wait_end(tcp_listen.id, 5s);
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.close_received);
  char b;
  EXPECT_LE(::recv(held, &b, 1, 0), 0);
  ::close(held);
  // The UDP rule still carries.
  datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A new client socket means a new flow, so this checks that the UDP rule still opens flows after
  // its neighbour has gone.
  set_receive_limit(datagrams, 10s);
  ASSERT_EQ(::connect(datagrams, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::send(datagrams, "again", 5, 0), 5);
  ASSERT_EQ(::recv(datagrams, buf, sizeof buf, 0), 5);
  ::close(datagrams);
  EXPECT_FALSE(gateway.wait_end(udp_listen.id, 100ms).ended);
  Json stats = gateway.stats();
  EXPECT_EQ(stats["listen_close_frames"], 0);
  EXPECT_EQ(stats["flow_close_frames"], 0);
  EXPECT_EQ(stats["violations"], Json::array());
}

}  // namespace
}  // namespace cv
