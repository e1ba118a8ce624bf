#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "common/http_server.h"
#include "common/limits.h"
#include "common/runtime.h"
#include "os/descriptor_limit.h"
#include "support/sanitized.h"

namespace cv::http {
namespace {

using bhttp::verb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Registers a small table whose routes overlap on purpose: the same project path has GET and
// DELETE, and a longer one takes POST. `add` returns the index that a later match reports, so the
// tests compare with the saved indices and not with fixed numbers.
class RouteTableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = table_.add(verb::get, "/");
    instance_ = table_.add(verb::get, "/instance/{nonce}");
    overview_ = table_.add(verb::get, "/api/overview");
    login_ = table_.add(verb::post, "/api/login");
    project_get_ = table_.add(verb::get, "/api/projects/{id}");
    project_action_ = table_.add(verb::post, "/api/projects/{id}/{action}");
    project_delete_ = table_.add(verb::delete_, "/api/projects/{id}");
  }
  RouteTable table_;
  int root_, instance_, overview_, login_, project_get_, project_action_, project_delete_;
};

TEST_F(RouteTableFixture, MatchesMethodsAndPaths) {
  struct Case {
    verb method;
    std::string target;
    int index;  // -1 when refused
    unsigned status;
  };
  // A HEAD request is matched by the GET route. Status 200 here only means that a route was found;
  // no handler runs.
  std::vector<Case> cases = {
      {verb::get, "/", root_, 200},
      {verb::head, "/", root_, 200},
      {verb::get, "/api/overview", overview_, 200},
      {verb::get, "/api/overview?x=1&y", overview_, 200},
      {verb::post, "/api/login", login_, 200},
      {verb::get, "/api/projects/abc", project_get_, 200},
      {verb::delete_, "/api/projects/abc", project_delete_, 200},
      {verb::post, "/api/projects/abc/start", project_action_, 200},
      // Known path, other method: 405; unknown path: 404.
      {verb::post, "/api/overview", -1, 405},
      {verb::get, "/api/login", -1, 405},
      {verb::put, "/api/projects/abc", -1, 405},
      {verb::get, "/api/projects/abc/start", -1, 405},
      {verb::get, "/api/nothing", -1, 404},
      {verb::post, "/api/nothing", -1, 404},
      // Empty segments never fill a parameter, and trailing slashes are other paths.
      {verb::get, "/instance/", -1, 404},
      {verb::get, "/instance", -1, 404},
      {verb::get, "/api/overview/", -1, 404},
      {verb::get, "//api/overview", -1, 404},
      {verb::get, "/api/projects//start", -1, 404},
      {verb::post, "/api/projects//start", -1, 404},
      // Literal segments are compared undecoded: an encoded path is another path.
      {verb::get, "/api/%6Fverview", -1, 404},
      {verb::get, "/%69nstance/abc", -1, 404},
      {verb::get, "/instance%2Fabc", -1, 404},
      // Not an origin-form path.
      {verb::get, "http://127.0.0.1/api/overview", -1, 404},
      {verb::get, "*", -1, 404},
      {verb::get, "", -1, 404},
  };
  for (const auto& c : cases) {
    auto m = table_.match(c.method, c.target);
    EXPECT_EQ(m.index, c.index) << c.target;
    EXPECT_EQ(m.status, c.status) << c.target;
  }
}

TEST_F(RouteTableFixture, ParametersArePercentDecodedAfterMatching) {
  struct Case {
    std::string target;
    std::string id, action;
  };
  // The path is split at its literal slashes before decoding, so `a%2Fb` stays one segment and
  // becomes the value `a/b`. A plus sign is left alone, since it means a space only in form data.
  std::vector<Case> cases = {
      {"/api/projects/abc/start", "abc", "start"},
      {"/api/projects/a%20b/st%61rt", "a b", "start"},
      {"/api/projects/a%2Fb/x", "a/b", "x"},
      {"/api/projects/%E2%80%93/x?q=1", "\xe2\x80\x93", "x"},
      {"/api/projects/a+b/x", "a+b", "x"},
  };
  for (const auto& c : cases) {
    auto m = table_.match(verb::post, c.target);
    ASSERT_EQ(m.index, project_action_) << c.target;
    EXPECT_EQ(m.params.at("id"), c.id) << c.target;
    EXPECT_EQ(m.params.at("action"), c.action) << c.target;
  }
  std::string nonce(64, 'a');
  auto m = table_.match(verb::get, "/instance/" + nonce);
  ASSERT_EQ(m.index, instance_);
  EXPECT_EQ(m.params.at("nonce"), nonce);
}

TEST_F(RouteTableFixture, MalformedParameterIsABadRequest) {
  // The first three are broken escapes. The last two decode to bytes that aren't valid UTF-8: ff
  // can't occur in it, and C3 must be followed by a continuation byte, which 28 isn't.
  for (std::string target : {"/api/projects/%zz", "/api/projects/%4", "/api/projects/%",
                             "/api/projects/%ff", "/api/projects/%C3%28"}) {
    auto m = table_.match(verb::get, target);
    EXPECT_EQ(m.index, -1) << target;
    EXPECT_EQ(m.status, 400u) << target;
    EXPECT_FALSE(m.reason.empty());
    // The refusal names the parameter but never repeats what was sent.
    EXPECT_EQ(m.reason.find(target.substr(std::string("/api/projects/").size())), std::string::npos)
        << m.reason;
    EXPECT_TRUE(m.params.empty());
  }
  // A malformed segment of an unknown path is still just unknown.
  EXPECT_EQ(table_.match(verb::get, "/nothing/%zz").status, 404u);
}

TEST(Http, TargetPartsAndHeaders) {
  EXPECT_EQ(raw_path("/a/b?c=d?e"), "/a/b");
  // Only the first question mark separates path and query; a later one belongs to the query.
  EXPECT_EQ(raw_query("/a/b?c=d?e"), "c=d?e");
  EXPECT_EQ(raw_query("/a/b"), "");
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_FALSE(percent_decode("%G1"));
  // A tab counts as acceptable although it is a control character; DEL and bytes above 7f don't.
  EXPECT_TRUE(is_visible_ascii("a\tb ~"));
  EXPECT_FALSE(is_visible_ascii("a\x7f"));
  EXPECT_FALSE(is_visible_ascii("\xc3\xa9"));

  Request req{verb::get, "/", 11};
  req.set("Host", "127.0.0.1:1");
  req.insert("X-Multi", "first");
  // `insert` adds a second field of the same name where `set` would replace the first, so this
  // shows that a lookup returns the first value.
  req.insert("X-Multi", "second");
  EXPECT_EQ(header_value(req, "host"), "127.0.0.1:1");
  EXPECT_EQ(header_value(req, "x-multi"), "first");
  // An absent header reads as an empty string, so only `has_header` can tell absent from empty.
  EXPECT_EQ(header_value(req, "origin"), "");
  EXPECT_TRUE(has_header(req, "X-MULTI"));
  EXPECT_FALSE(has_header(req, "origin"));

  auto res = json_response(422, "{}");
  EXPECT_EQ(res.result_int(), 422u);
  EXPECT_EQ(res[bhttp::field::content_type], "application/json");
  EXPECT_EQ(res[bhttp::field::content_length], "2");
  auto empty = empty_response(404);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(empty[bhttp::field::content_length], "0");
}

TEST(Http, ConnectionCapKeepsTheDescriptorReserve) {
  struct Case {
    uint64_t descriptors;
    size_t cap;
  };
  // From 1280 descriptors the reserve of 256 leaves 1024, and from 1024 it leaves 768. From 300 it
  // would leave only 44, so half is used, 150. Half of 1 or 0 rounds to 0, and the result is
  // raised to 1 so that the server can still accept somebody.
  const std::vector<Case> cases = {
      {1 << 20, 1024},  // plenty: the table's cap
      {1280, 1024},     // exactly the cap and the reserve of 256
      {1024, 768},      // the usual default soft limit
      {300, 150},       // too few for the reserve: half of them
      {1, 1},
      {0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_cap(c.descriptors), c.cap) << c.descriptors;
}

// ---- the frame over real loopback connections ----

// A blocking client socket on 127.0.0.1 that keeps what it receives.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves the descriptor at -1, which `connected()` reports. A successful one
    // only means that the kernel finished the handshake: the connection may still be queued, not
    // yet taken by the accept loop.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the server is gone (a refused request may close before all is sent).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed connection into an error return; otherwise SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Closes only the sending half, so the server sees the end of the input while replies can still
  // be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // Receives for up to `limit`; true when the server ended the connection (end of
  // stream or reset) meanwhile.
  bool closed_within(std::chrono::milliseconds limit) {
    // The end is remembered, so later calls return at once and don't touch the socket again.
    if (closed_) return true;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is held at zero or above, because a negative timeout would make `poll`
      // wait forever. With a limit of 0 the loop still collects whatever has already arrived
      // before it returns false.
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A wake-up without data goes back to `poll`, since the receive itself never blocks. What
      // remains is a clean end (0) or an error such as a reset, and both count as closed; bytes
      // received earlier are kept.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      closed_ = true;
      return true;
    }
  }
  // Everything received until the server closed (or `limit` passed).
  const std::string& read_all(std::chrono::milliseconds limit = 5s) {
    // The result is ignored on purpose: after a timeout the caller gets what has arrived so far.
    closed_within(limit);
    return received_;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

struct Reply {
  int status = 0;
  std::string body;
  // True when the reply says that the connection won't be kept alive.
  bool close = false;
};

// The complete responses in `bytes`, in order.
std::vector<Reply> replies_in(std::string_view bytes) {
  std::vector<Reply> out;
  while (!bytes.empty()) {
    // A parser handles one message, so each response needs a new one. The eager setting makes a
    // single `put` go on from the header into the body; without it a reply with a body wouldn't be
    // complete after the call.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    // A damaged or unfinished tail ends the list and is left out, so callers see complete replies
    // only.
    if (ec || !parser.is_done()) break;
    out.push_back({static_cast<int>(parser.get().result_int()), parser.get().body(),
                   !parser.get().keep_alive()});
    bytes.remove_prefix(used);
  }
  return out;
}

// The frame on a loopback port with an echoing handler; a handler that takes the
// stream over lives at "/takeover". Limits changed by a test are restored after it.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = limits(); }
  void TearDown() override {
    if (acceptor_) {
      // The close is posted to the executor that runs the accept loop, and the short sleep gives
      // the loop time to end before the runtime stops.
      asio::post(rt_.executor(), [this] {
        boost::system::error_code e;
        acceptor_->close(e);
      });
      std::this_thread::sleep_for(50ms);
    }
    rt_.stop();
    // Restored only after the runtime has stopped, so that connections don't see the limits change
    // under them.
    mutable_limits() = saved_;
  }

  // The default is evaluated at each call, so a test that changes the limits must do so before it
  // calls this.
  void start(size_t max_connections = limits().http_max_connections) {
    auto hooks = std::make_shared<ServerHooks>();
    hooks->body_limit = 1 << 16;
    hooks->handle = [](Request& req, beast::tcp_stream& stream) -> Task<std::optional<Response>> {
      if (req.target() == "/takeover") {
        // Answers on its own, later than any of the frame's limits would allow.
        asio::steady_timer wait(co_await asio::this_coro::executor, 1500ms);
        co_await wait.async_wait(asio::use_awaitable);
        static constexpr std::string_view kLate = "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nlate";
        boost::system::error_code ec;
        // A client that has gone away sets `ec` here and doesn't throw out of the coroutine.
        co_await asio::async_write(stream, asio::buffer(kLate.data(), kLate.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        // An empty result tells the frame that the handler has dealt with the stream itself and
        // there is no reply to write.
        co_return std::nullopt;
      }
      // The reply is method, target and body with single spaces between, so a request without a
      // body ends in a space: `GET /a `.
      co_return text_response(200, std::string(req.method_string()) + " " +
                                       std::string(req.target()) + " " + req.body());
    };
    acceptor_ = std::make_unique<tcp::acceptor>(rt_.executor());
    // Port 0 lets the system choose a free port, which is read back below; a fixed number could
    // clash with another process.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_->open(ep.protocol());
    acceptor_->bind(ep);
    // The long backlog leaves room for the test that opens thousands of connections in a burst.
    acceptor_->listen(4096);
    port_ = acceptor_->local_endpoint().port();
    // The loop gets the acceptor by reference and runs detached, so the acceptor has to be a
    // member that outlives this call.
    asio::co_spawn(rt_.executor(), accept_loop(*acceptor_, rt_.executor(), hooks, max_connections),
                   asio::detached);
  }

  // Header and body allowances of `read`, a minimal body rate of 100 bytes a second
  // and an idle limit of `idle`.
  static void shorten_limits(std::chrono::milliseconds read, std::chrono::milliseconds idle) {
    Limits& lim = mutable_limits();
    lim.http_header_read = read;
    lim.http_body_read = read;
    lim.http_body_min_rate = 100;
    lim.http_keep_alive_idle = idle;
  }

  Limits saved_;
  Runtime rt_{2, 2};
  // Declared after the runtime and therefore destroyed before it, while the executor it is bound
  // to still exists.
  std::unique_ptr<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

// HTTP/1.1 without a Connection header, so the server is free to keep the connection open after
// the reply.
constexpr std::string_view kGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

TEST_F(FrameTest, SlowClientsAreCutOff) {
  shorten_limits(400ms, 400ms);
  start();
  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    std::string bytes;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<int> answered;  // the status received before the end, if any
    std::chrono::milliseconds earliest;
  };
  std::vector<Step> header_trickle = {{0ms, "GET /a HTTP/1.1\r\nHost: h\r\nX-Slow: "}};
  // Sent in full this would take 3 seconds. Being cut off within 2.5 shows that arriving bytes
  // don't renew the header's allowance.
  for (int i = 0; i < 60; ++i) header_trickle.push_back({50ms, "a"});
  std::vector<Step> body_trickle = {
      {0ms, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n"}};
  // In full 6 seconds, at a tenth of the minimal rate of 100 bytes a second.
  for (int i = 0; i < 60; ++i) body_trickle.push_back({100ms, "b"});  // 10 bytes a second
  const std::vector<Case> cases = {
      {"silent connection", {}, std::nullopt, 300ms},
      {"header trickling in", header_trickle, std::nullopt, 300ms},
      {"body never sent",
       {{0ms, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"}}, std::nullopt, 300ms},
      {"body below the minimal rate", body_trickle, std::nullopt, 300ms},
      {"idle after a reply", {{0ms, std::string(kGet)}}, 200, 300ms},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    const auto begin = Clock::now();
    bool closed = false;
    for (const auto& step : c.steps) {
      // Doubles as the pause between steps: it waits for the given time but notices at once when
      // the server hangs up.
      if (client.closed_within(step.after)) break;
      if (!client.send(step.bytes)) break;
    }
    closed = client.closed_within(3s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    EXPECT_TRUE(closed) << c.name;
    // The lower bound of 300 ms lies under the 400 ms limit to allow for timer slack; it catches a
    // server that closes at once for some other reason.
    EXPECT_GE(took, c.earliest) << c.name;
    EXPECT_LT(took, 2500ms) << c.name;
    auto replies = replies_in(client.received());
    if (c.answered) {
      ASSERT_EQ(replies.size(), 1u) << c.name;
      EXPECT_EQ(replies[0].status, *c.answered) << c.name;
    } else {
      // Clients that ran out of time before completing a request get no reply at all, only the
      // close.
      EXPECT_TRUE(replies.empty()) << c.name << ": " << client.received();
    }
  }
}

TEST_F(FrameTest, ClientsThatKeepUpAreServedPastTheFirstAllowance) {
  shorten_limits(600ms, 800ms);
  start();
  Client client(port_);
  ASSERT_TRUE(client.connected());
  // 300 bytes over about a second: each piece well within the read limit and above
  // the minimal rate, the whole longer than the first allowance.
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 300\r\n\r\n"));
  // Six pauses of 150 ms make 900 ms, past the 600 ms allowance, while 50 bytes per pause is about
  // 333 bytes a second, over three times the minimum.
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(client.closed_within(150ms)) << i;
    ASSERT_TRUE(client.send(std::string(50, 'b')));
  }
  // A second request on the kept-alive connection inside the idle limit, then a
  // stream taken over by its handler, which keeps none of the frame's limits.
  EXPECT_FALSE(client.closed_within(250ms));
  ASSERT_TRUE(client.send(kGet));
  EXPECT_FALSE(client.closed_within(250ms));
  // The handler waits 1500 ms before it answers, longer than the 600 ms read and 800 ms idle
  // limits, so the reply arrives only if those were lifted. The handler then shuts the socket
  // down, which ends the wait below.
  ASSERT_TRUE(client.send("GET /takeover HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(client.closed_within(5s));
  auto replies = replies_in(client.received());
  ASSERT_EQ(replies.size(), 3u) << client.received();
  EXPECT_EQ(replies[0].body, "POST /a " + std::string(300, 'b'));
  EXPECT_EQ(replies[1].body, "GET /a ");
  EXPECT_EQ(replies[2].body, "late");
}

TEST_F(FrameTest, PastTheCapTheLongestWaitingConnectionMakesRoom) {
  start(3);
  // Three connections that never finish a request, accepted in this order.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->send("GET /a HTTP/1.1\r\n"));
    EXPECT_FALSE(idle.back()->closed_within(100ms));
  }
  // Each new client is served, and each time the oldest waiter goes; a waiter that
  // joins later is the last to go.
  for (int round = 0; round < 3; ++round) {
    Client next(port_);
    ASSERT_TRUE(next.send(kGet));
    next.finish_sending();
    auto replies = replies_in(next.read_all(2s));
    ASSERT_EQ(replies.size(), 1u) << round;
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_TRUE(idle.front()->closed_within(1s)) << round;
    EXPECT_TRUE(idle.front()->received().empty());
    idle.erase(idle.begin());
    for (auto& later : idle) EXPECT_FALSE(later->closed_within(0ms)) << round;
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->send("GET /a HTTP/1.1\r\n"));
    EXPECT_FALSE(idle.back()->closed_within(100ms));
  }
}

TEST_F(FrameTest, PastTheCapAConnectionIsRefusedOnlyWhenEveryOtherIsBusy) {
  start(2);
  // Both places are taken by requests being answered (for 1.5 s).
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(busy.back()->send("GET /takeover HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  std::this_thread::sleep_for(200ms);
  Client refused(port_);
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closed_within(1s));
  EXPECT_TRUE(refused.received().empty());
  // The busy ones are never cut short for it.
  for (auto& b : busy) {
    auto replies = replies_in(b->read_all(3s));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "late");
  }
}

TEST_F(FrameTest, AnswersInMillisecondsWhileThousandsOfSlowClientsWait) {
  constexpr size_t kSlow = 2000;
  // Both ends of every connection live in this process.
  auto descriptors = raise_descriptor_limit();
  ASSERT_TRUE(descriptors.ok());
  ASSERT_GE(*descriptors, 2 * kSlow + 256) << "the hard descriptor limit is too low for this test";
  mutable_limits().http_header_read = 60s;  // the slow ones stay for the whole test
  start(4096);
  std::vector<std::unique_ptr<Client>> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->send("GET /a HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(1000, 's')));
  }
  std::this_thread::sleep_for(300ms);
  std::chrono::microseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    const auto begin = Clock::now();
    Client client(port_);
    ASSERT_TRUE(client.send(kGet));
    client.finish_sending();
    auto replies = replies_in(client.read_all(5s));
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin));
    ASSERT_EQ(replies.size(), 1u) << i;
    EXPECT_EQ(replies[0].status, 200);
  }
  std::cout << "slowest of 20 requests beside " << kSlow << " slow clients: " << slowest.count()
            << " us\n";
  EXPECT_LT(slowest, test::time_bound(250ms));
  size_t still_open = 0;
  for (auto& s : slow) still_open += s->closed_within(0ms) ? 0 : 1;
  EXPECT_EQ(still_open, kSlow);
}

TEST_F(FrameTest, AmbiguousOrUnreadableRequestsAreRefusedAndClosed) {
  start();
  // Placed where a wrong idea of the body's end would make it look like a second request. The
  // handler echoes the target, so an answer to it would contain the word `smuggled`.
  const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  auto post = [](std::string headers, std::string rest) {
    return "POST /a HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + rest;
  };
  struct Case {
    std::string name;
    std::string bytes;
    // The order matters: in the last case a good request is answered, the next one refused, and a
    // third, valid one behind it must get no reply.
    std::vector<int> statuses;  // the replies, in order; a refusal is the last
    std::string last_body;      // "" : any
  };
  const std::vector<Case> cases = {
      {"one request", std::string(kGet), {200}, "GET /a "},
      {"two pipelined requests", std::string(kGet) + std::string(kGet), {200, 200}, ""},
      {"chunked body", post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") + std::string(kGet),
       {200, 200}, ""},
      {"same length twice", post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), {200}, "POST /a abc"},
      {"coding not ending in chunked", post("Transfer-Encoding: xchunked\r\n", kSmuggled), {400},
       kAmbiguousFramingText},
      {"chunked before another coding", post("Transfer-Encoding: chunked, gzip\r\n", kSmuggled), {400},
       kAmbiguousFramingText},
      {"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + kSmuggled),
       {400}, kAmbiguousFramingText},
      {"chunked in two fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       {400}, ""},
      {"empty coding", post("Transfer-Encoding: \r\n", kSmuggled), {400}, ""},
      {"a coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + kSmuggled), {501},
       kUnsupportedCodingText},
      {"length then coding", post("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), {400}, ""},
      {"coding then length", post("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", "0\r\n\r\n"), {400}, ""},
      {"unknown coding and length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
       {400}, kAmbiguousFramingText},
      {"coding in HTTP/1.0", "POST /a HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400}, kAmbiguousFramingText},
      {"two different lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), {400},
       kMalformedRequestText},
      {"two lengths in one field", post("Content-Length: 3, 4\r\n", "abcd"), {400}, kMalformedRequestText},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", {400}, kAmbiguousFramingText},
      {"not HTTP at all", "\x01\x02\x03\r\n\r\n", {400}, kMalformedRequestText},
      {"header line without a colon", "GET /a HTTP/1.1\r\nHost h\r\n\r\n", {400}, kMalformedRequestText},
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\n"), {400}, kMalformedRequestText},
      {"header cut short", "GET /a HTTP/1.1\r\nHost: h\r\n", {400}, kMalformedRequestText},
      {"header over the limit", "GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70'000, 'x') + "\r\n\r\n",
       {431}, kHeaderTooLargeText},
      {"refusal after a good request", std::string(kGet) + "GET /a HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n" +
       std::string(kGet), {200, 400}, kAmbiguousFramingText},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    // The result is ignored because the server may refuse and close before it has read everything,
    // as with the oversized header.
    client.send(c.bytes);
    // Needed for the header that is cut short: the server sees the input end inside it and answers
    // 400, where an open connection would leave it waiting for more.
    client.finish_sending();
    const std::string& got = client.read_all(5s);
    auto replies = replies_in(got);
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.statuses) << c.name << ":\n" << got.substr(0, 400);
    // The mismatch has been reported by then; going on would call `back()` on an empty list.
    if (replies.empty()) continue;
    if (!c.last_body.empty()) { EXPECT_EQ(replies.back().body, c.last_body) << c.name; }
    // After a refusal it is unknown where the next request would start, so the reply has to
    // announce the close.
    if (c.statuses.back() >= 400) { EXPECT_TRUE(replies.back().close) << c.name; }
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace cv::http
