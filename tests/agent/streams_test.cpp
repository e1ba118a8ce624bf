// The project streams through a real WebSocket client against a real engine
// (tests/support/engine_fixture.h): the terminal's input and output byte for byte,
// its resize and TERM, logs from the last 200 lines on, statistics samples, the
// close codes of refused tokens and of failed set-ups; and the statistics
// arithmetic as a table.
#include "agent/src/streams.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "agent/src/engine/body_stream.h"
#include "agent/src/containers.h"
#include "agent/src/engine/engine_client.h"
#include "agent/src/stats_sample.h"
#include "agent_harness.h"
#include "common/crypto.h"
#include "common/stream_token.h"
#include "support/engine_fixture.h"

namespace cv::agent {
namespace {

using namespace std::chrono_literals;
using testing::kTestToken;
using testing::RunningAgent;
namespace websocket = boost::beast::websocket;

// Seconds since the epoch, the unit the token claims are made in. The statistics test multiplies
// it by 1000 to compare it with a sample's "ts", which is in milliseconds.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a token for one project and one scope, dated at the present second. The scope has to
// match the last part of the /ws/ path it is used on, as the "wrong scope" case below shows.
std::string token_for(const std::string& project, const std::string& scope, std::string_view key = kTestToken) {
  return issue_stream_token(key, make_stream_token_claims(project, scope, "user-1", now_seconds()));
}

// ---- pure parts ----

TEST(ComputeStats, Table) {
  struct Case {
    const char* what;
    const char* record;
    // The text also lacks its closing brace, because the loop appends the "ts" member and the
    // brace to it.
    const char* sample;  // without "ts"
  };
  // First row: 500 of 2000 system ticks on 2 CPUs give 500 / 2000 * 2 * 100 = 50; memory is 1000 -
  // 300, so inactive_file wins over cache; reads are 100 + 1 and writes 40 + 2, with the case of
  // "op" ignored and "Total" left out. Third row: a missing earlier reading counts as 0 and the
  // three per-CPU entries stand in for online_cpus, so 1 / 3000 * 3 * 100 = 0.1. Fourth row: 12.34
  // is rounded to 12.3. Fifth row: 100 - 150 stops at 0 instead of going negative.
  std::vector<Case> cases = {
      {"two cores at a quarter",
       R"({"cpu_stats":{"cpu_usage":{"total_usage":1500},"system_cpu_usage":12000,"online_cpus":2},
           "precpu_stats":{"cpu_usage":{"total_usage":1000},"system_cpu_usage":10000},
           "memory_stats":{"usage":1000,"limit":4096,"stats":{"inactive_file":300,"cache":900}},
           "networks":{"eth0":{"rx_bytes":10,"tx_bytes":20},"eth1":{"rx_bytes":5,"tx_bytes":7}},
           "blkio_stats":{"io_service_bytes_recursive":[{"op":"Read","value":100},{"op":"write","value":40},
             {"op":"read","value":1},{"op":"Total","value":999},{"op":"WRITE","value":2}]}})",
       R"({"cpu":50,"memUsed":700,"memLimit":4096,"netRx":15,"netTx":27,"blkRead":101,"blkWrite":42)"},
      {"system delta zero",
       R"({"cpu_stats":{"cpu_usage":{"total_usage":500},"system_cpu_usage":100,"online_cpus":4},
           "precpu_stats":{"cpu_usage":{"total_usage":100},"system_cpu_usage":100}})",
       R"({"cpu":0,"memUsed":0,"memLimit":0,"netRx":0,"netTx":0,"blkRead":0,"blkWrite":0)"},
      {"first record without precpu, per-CPU list, cache",
       R"({"cpu_stats":{"cpu_usage":{"total_usage":1,"percpu_usage":[1,0,0]},"system_cpu_usage":3000},
           "precpu_stats":{},"memory_stats":{"usage":500,"stats":{"cache":200}},"networks":null,
           "blkio_stats":{"io_service_bytes_recursive":null}})",
       R"({"cpu":0.1,"memUsed":300,"memLimit":0,"netRx":0,"netTx":0,"blkRead":0,"blkWrite":0)"},
      {"one decimal, one CPU by default",
       R"({"cpu_stats":{"cpu_usage":{"total_usage":1234},"system_cpu_usage":10000},
           "precpu_stats":{"cpu_usage":{"total_usage":0},"system_cpu_usage":0}})",
       R"({"cpu":12.3,"memUsed":0,"memLimit":0,"netRx":0,"netTx":0,"blkRead":0,"blkWrite":0)"},
      {"page cache above usage",
       R"({"memory_stats":{"usage":100,"limit":200,"stats":{"inactive_file":150}}})",
       R"({"cpu":0,"memUsed":0,"memLimit":200,"netRx":0,"netTx":0,"blkRead":0,"blkWrite":0)"},
      {"empty record", "{}", R"({"cpu":0,"memUsed":0,"memLimit":0,"netRx":0,"netTx":0,"blkRead":0,"blkWrite":0)"},
  };
  for (const auto& c : cases) {
    Json sample = compute_stats(parse_json_strict(c.record).value(), 1700000000123);
    // The comparison is on the compact text, so it also fixes the order of the members and the way
    // numbers print: 50 and not 50.0.
    EXPECT_EQ(to_compact(sample), std::string(c.sample) + R"(,"ts":1700000000123})") << c.what;
  }
}

TEST(StreamText, Utf8PiecesAndCloseReasons) {
  // Holds the bytes of an unfinished character between calls, so one carry belongs to one stream
  // and its pieces must be fed in order.
  std::string carry;
  std::string euro = "\xe2\x82\xac";
  // The three bytes of the euro sign arrive in three calls. The first stays in the carry while
  // "ab" goes out, the second adds nothing to the output, and the third completes the character.
  EXPECT_EQ(take_utf8(carry, "ab" + euro.substr(0, 1)), "ab");
  EXPECT_EQ(take_utf8(carry, euro.substr(1, 1)), "");
  EXPECT_EQ(take_utf8(carry, euro.substr(2) + "c"), euro + "c");
  EXPECT_EQ(carry, "");
  // The byte 0xff can't begin any UTF-8 character, so waiting for more input would be pointless.
  // It is replaced at once by U+FFFD (ef bf bd) and the text after it is kept.
  EXPECT_EQ(take_utf8(carry, "\xff" "x"), "\xef\xbf\xbd" "x");

  EXPECT_EQ(setup_failure_reason("No such container: cv-1"), "No such container: cv-1");
  // Plain ASCII meets the limit of 100 characters first, well before the byte limit tested next.
  EXPECT_EQ(setup_failure_reason(std::string(150, 'a')), std::string(100, 'a'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += euro;
  // 100 euro signs pass the character limit but take 300 bytes. A WebSocket close frame has room
  // for 125 bytes, 2 of them the code, which leaves 123 for the reason: 41 * 3 = 123, so the cut
  // falls between two characters.
  std::string reason = setup_failure_reason(wide);
  EXPECT_EQ(reason, wide.substr(0, 123));  // 41 whole characters fit a close frame
}

TEST(StreamText, JoinerKeepsStreamOrder) {
  engine::StreamJoiner joiner;
  // Builds one frame of the engine's multiplexed output: the stream number (1 output, 2 error),
  // three zero bytes and a four-byte big-endian length. Just the lowest length byte is filled in,
  // so a payload has to stay below 256 bytes.
  auto frame = [](char stream, const std::string& payload) {
    std::string h = {stream, 0, 0, 0, 0, 0, 0, static_cast<char>(payload.size())};
    return h + payload;
  };
  std::string both = frame(1, "out1 ") + frame(2, "err ") + frame(1, "out2");
  // Ten bytes are the 8-byte header and "ou". The joiner gives out nothing for the incomplete
  // frame and keeps the bytes, so the second call can return all three payloads in the order they
  // were sent.
  EXPECT_EQ(joiner.feed(both.substr(0, 10)), "");
  EXPECT_EQ(joiner.feed(both.substr(10)), "out1 err out2");
}

// ---- against the engine ----

// A blocking WebSocket client with a read deadline, so a broken stream fails the
// test instead of hanging it.
struct Client {
  // Must stay declared before ws, which is built on it and has to be destroyed first.
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws{io};

  // Connects and performs the upgrade, and throws if either fails. A refused token therefore
  // doesn't show here: the agent accepts the upgrade and then closes, which the first read()
  // reports.
  Client(uint16_t port, const std::string& target) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{20, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("127.0.0.1", target);
  }
  // Either a message, with text and data set, or the end of the stream, with closed, code and
  // reason set.
  struct Message {
    bool closed = false;
    bool text = false;
    std::string data;
    uint16_t code = 0;
    std::string reason;
  };
  // Blocks for one whole message. Errors are returned as a closed Message and not thrown, so tests
  // can check the close code.
  Message read() {
    Message m;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) {
      m.closed = true;
      m.code = static_cast<uint16_t>(ws.reason().code);
      m.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      // Angle brackets mark a stream that ended without a proper close, such as a dropped
      // connection, so it can't be mistaken for a reason sent by the agent.
      if (ec != websocket::error::closed) m.reason = "<" + ec.message() + ">";
      return m;
    }
    m.text = ws.got_text();
    m.data = boost::beast::buffers_to_string(buffer.data());
    return m;
  }
  // Reads until `needle` has arrived in the gathered data (or the stream ends).
  std::string read_until(const std::string& needle, std::string gathered = {}) {
    // The search covers everything gathered so far, so a needle split over two messages is still
    // found. Callers check for the needle again afterwards, because a closed stream returns
    // whatever had arrived. Text behind the needle in the same message is returned too and won't
    // be seen by a later call.
    while (gathered.find(needle) == std::string::npos) {
      Message m = read();
      if (m.closed) break;
      gathered += m.data;
    }
    return gathered;
  }
  void send_text(const std::string& text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text));
  }
};

// One agent, one engine client and one running container serve all the tests of this suite. Just
// the logs test creates /tmp/go, which is why it can count on fresh1 and fresh2.
class StreamsTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this function early with the later pointers still null, which SetUp()
  // then checks.
  static void SetUpTestSuite() {
    auto fixture = test::EngineFixture::get();
    ASSERT_TRUE(fixture.ok()) << fixture.error().joined();
    fx_ = *fixture;
    engine_ = new engine::EngineClient(fx_->socket_path());
    agent_ = new RunningAgent(testing::test_config(), stream_routes(*engine_));
    ASSERT_TRUE(agent_->listening());
    // The same id names the container and goes into the tokens as the project, which is how a
    // stream finds its container.
    id_ = uuid_v4();
    // Writes 250 numbered lines, then one line to standard error (the engine keeps
    // the two streams' order only across a pause), then a line each time /tmp/go
    // appears, and keeps running.
    const char* script =
        "i=1; while [ $i -le 250 ]; do echo line$i; i=$((i+1)); done; sleep 0.5; echo on-stderr >&2; n=0; while true; do if [ -e /tmp/go ]; then rm /tmp/go; n=$((n+1)); "
        "echo fresh$n; fi; sleep 0.1; done";
    // The 64m limit is what the statistics test expects back as memLimit.
    auto run = fx_->docker({"run", "-d", "--name", container_name(id_), "--memory", "64m", kBusyboxImage, "sh",
                            "-c", script});
    ASSERT_TRUE(run.ok()) << run.error().joined();
  }
  static void TearDownTestSuite() {
    // The result is dropped on purpose, since the container may never have been started. The
    // fixture isn't deleted here because EngineFixture::get() handed it out.
    if (fx_) (void)fx_->docker_raw({"rm", "-f", container_name(id_)});
    // The agent goes before the engine client its routes were built with, the reverse of the order
    // of creation.
    delete agent_;
    delete engine_;
  }
  void SetUp() override {
    if (!fx_ || !agent_ || !agent_->listening()) GTEST_SKIP() << "set-up failed";
  }
  static std::unique_ptr<Client> open(const std::string& scope, const std::string& token) {
    return std::make_unique<Client>(agent_->port(), "/ws/" + scope + "?token=" + token);
  }

  static inline test::EngineFixture* fx_ = nullptr;
  static inline engine::EngineClient* engine_ = nullptr;
  static inline RunningAgent* agent_ = nullptr;
  static inline std::string id_;
};

TEST_F(StreamsTest, TerminalInputAndOutputByteForByte) {
  auto c = open("terminal", token_for(id_, "terminal"));
  // busybox has no bash, so the script falls back to sh; TERM is set.
  c->send_text(R"({"t":"input","d":"echo term=$TERM; echo sum=$((6*7))\n"})");
  // A terminal echoes what is typed, so the needle must be text that just the executed command can
  // print: the echo holds "sum=$((6*7))", the result "sum=42". The TERM line is printed earlier by
  // the same command and so is already in the gathered text.
  std::string out = c->read_until("sum=42");
  EXPECT_NE(out.find("term=xterm-256color"), std::string::npos) << out;
  // Multi-byte input reaches the shell unchanged (od shows the bytes it read).
  Json input = Json::object({{"t", "input"}, {"d", "printf '%s' 'é€x' | od -An -tx1\n"}});
  // to_compact() escapes the quotes and the newline for JSON. The shell should then receive é as
  // c3 a9, € as e2 82 ac and x as 78.
  c->send_text(to_compact(input));
  out = c->read_until("c3 a9 e2 82 ac 78");
  EXPECT_NE(out.find("c3 a9 e2 82 ac 78"), std::string::npos) << out;
  // Output bytes come back unchanged as binary messages.
  c->send_text(R"({"t":"input","d":"printf 'ok:\\303\\251\\n'\n"})");
  // After JSON decoding the shell gets the octal escapes \303\251, and printf turns them into the
  // bytes c3 a9. The echoed command still shows the digits, so it can't match.
  out = c->read_until("ok:\xc3\xa9");
  EXPECT_NE(out.find("ok:\xc3\xa9"), std::string::npos) << out;
}

TEST_F(StreamsTest, TerminalResizeAndIgnoredMessages) {
  auto c = open("terminal", token_for(id_, "terminal"));
  // Wrong member types, text that isn't JSON and an unknown "t" must each leave the session open.
  // The valid resize that follows proves that it still works.
  c->send_text(R"({"t":"resize","cols":"wide","rows":null})");
  c->send_text("not json");
  c->send_text(R"({"t":"other"})");
  c->send_text(R"({"t":"resize","cols":123,"rows":45})");
  // The resize travels on its own connection; give it a moment before asking.
  std::this_thread::sleep_for(300ms);
  c->send_text(R"({"t":"input","d":"echo size=$(stty size)\n"})");
  // stty prints rows before columns, so 123 columns and 45 rows read as "45 123".
  std::string out = c->read_until("size=45 123");
  EXPECT_NE(out.find("size=45 123"), std::string::npos) << out;
  // The shell exiting ends the stream with 1000.
  c->send_text(R"({"t":"input","d":"exit\n"})");
  Client::Message m;
  // Output such as the echoed command can still arrive before the close, so everything up to the
  // close is read and dropped.
  do m = c->read(); while (!m.closed);
  EXPECT_EQ(m.code, 1000) << m.reason;
}

TEST_F(StreamsTest, LogsStartWithTheLast200LinesThenFollow) {
  // Wait for the whole opening output, so that the last 200 lines are known.
  for (int i = 0; i < 100; ++i) {
    // The line on standard error is the last of the opening output, so once it is there all 251
    // lines are. docker logs writes it to its own standard error, hence logs->err.
    auto logs = fx_->docker({"logs", container_name(id_)});
    if (logs.ok() && logs->err.find("on-stderr") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  auto c = open("logs", token_for(id_, "logs"));
  std::string out;
  while (out.find("on-stderr\n") == std::string::npos) {
    auto m = c->read();
    ASSERT_FALSE(m.closed) << m.code << " " << m.reason << " after: " << out;
    EXPECT_TRUE(m.text);
    out += m.data;
  }
  // 251 lines less the last 200 leaves line1 to line51 out. The feed starts at line52 and holds
  // 199 numbered lines plus the one from standard error.
  EXPECT_EQ(out.find("line51\n"), std::string::npos);
  // rfind with position 0 tests whether the text starts with line52.
  EXPECT_EQ(out.rfind("line52\n", 0), 0u) << out.substr(0, 40);
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 200u);
  // Standard output and error are one feed.
  EXPECT_NE(out.find("line249\nline250\non-stderr\n"), std::string::npos);
  // The script in the container sees the file, removes it and prints the next "fresh" line, which
  // shows that the stream goes on after the old lines.
  ASSERT_TRUE(fx_->docker({"exec", container_name(id_), "touch", "/tmp/go"}).ok());
  out = c->read_until("fresh1\n");
  EXPECT_NE(out.find("fresh1\n"), std::string::npos);
  // A text message on a log socket is ignored.
  c->send_text("hello");
  ASSERT_TRUE(fx_->docker({"exec", container_name(id_), "touch", "/tmp/go"}).ok());
  EXPECT_NE(c->read_until("fresh2\n").find("fresh2\n"), std::string::npos);
}

TEST_F(StreamsTest, LogsOfAnEndedContainerCloseNormally) {
  std::string id = uuid_v4();
  // Without -d the command returns after the container has ended, and without --rm its logs remain
  // to be read.
  ASSERT_TRUE(fx_->docker({"run", "--name", container_name(id), kBusyboxImage, "echo", "done"}).ok());
  auto c = open("logs", token_for(id, "logs"));
  std::string out;
  Client::Message m;
  // m is declared outside the loop because the message that ends it carries the close code checked
  // below.
  for (m = c->read(); !m.closed; m = c->read()) out += m.data;
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(m.code, 1000) << m.reason;
  (void)fx_->docker_raw({"rm", "-f", container_name(id)});
}

TEST_F(StreamsTest, StatsSamplesCarryTheComputedMembers) {
  auto c = open("stats", token_for(id_, "stats"));
  // Two samples, so that a stream which stops after its first record fails.
  for (int i = 0; i < 2; ++i) {
    auto m = c->read();
    ASSERT_FALSE(m.closed) << m.code << " " << m.reason;
    ASSERT_TRUE(m.text);
    auto sample = parse_json_strict(m.data);
    ASSERT_TRUE(sample.ok()) << m.data;
    std::vector<std::string> keys;
    for (const auto& [k, v] : sample->items()) {
      keys.push_back(k);
      EXPECT_TRUE(v.is_number()) << k;
    }
    // The order counts here as well, and an extra member fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "memUsed", "memLimit", "netRx", "netTx", "blkRead",
                                              "blkWrite", "ts"}));
    EXPECT_EQ((*sample)["memLimit"].get<int64_t>(), 64 * 1024 * 1024);
    EXPECT_GT((*sample)["memUsed"].get<int64_t>(), 0);
    EXPECT_NEAR((*sample)["ts"].get<double>(), now_seconds() * 1000.0, 10000.0);
  }
}

TEST_F(StreamsTest, RefusedTokensCloseWith4401) {
  int64_t now = now_seconds();
  StreamTokenClaims claims = make_stream_token_claims(id_, "logs", "user-1", now);
  // Dated 31 seconds back, so that its lifetime is over by now.
  StreamTokenClaims expired = make_stream_token_claims(id_, "logs", "user-1", now - 31);
  std::string header = kStreamTokenHeader;
  // Signs any header and body with the right key, so that a refusal must come from the content and
  // not from the signature.
  auto sign_with = [&](const std::string& h, const std::string& body) {
    std::string input = base64url_encode(h) + "." + base64url_encode(body);
    return input + "." + base64url_encode(hmac_sha256_raw(kTestToken, input));
  };
  std::string good = issue_stream_token(kTestToken, claims);
  // Keeps header and claims and swaps the signature for 32 other bytes, the length of a real
  // HMAC-SHA256, so the length alone can't give it away.
  std::string badSignature = good.substr(0, good.rfind('.') + 1) + base64url_encode(std::string(32, 'x'));
  struct Case {
    const char* what;
    std::string target;
    std::string reason;
  };
  // Just an absent token gets kMissingToken. All other faults share kInvalidToken, so the reason
  // doesn't tell which check failed.
  std::vector<Case> cases = {
      {"missing", "/ws/logs", kMissingToken},
      {"missing among others", "/ws/logs?x=1", kMissingToken},
      {"wrong scope", "/ws/stats?token=" + good, kInvalidToken},
      {"expired", "/ws/logs?token=" + issue_stream_token(kTestToken, expired), kInvalidToken},
      {"other key", "/ws/logs?token=" + issue_stream_token("another-key", claims), kInvalidToken},
      {"bad signature", "/ws/logs?token=" + badSignature, kInvalidToken},
      {"alg none",
       "/ws/logs?token=" + base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
           base64url_encode(stream_token_claims_json(claims)) + ".",
       kInvalidToken},
      {"exp not a number",
       "/ws/logs?token=" + sign_with(header, R"({"exp":")" + std::to_string(now + 30) +
                                                R"(","project":")" + id_ + R"(","scope":"logs","sub":"u"})"),
       kInvalidToken},
      {"garbage", "/ws/logs?token=abc", kInvalidToken},
  };
  for (const auto& c : cases) {
    Client client(agent_->port(), c.target);
    auto m = client.read();
    ASSERT_TRUE(m.closed) << c.what;
    EXPECT_EQ(m.code, kCloseUnauthorised) << c.what;
    EXPECT_EQ(m.reason, c.reason) << c.what;
  }
  // The good token itself opens the stream.
  Client client(agent_->port(), "/ws/logs?token=" + good);
  // The same token was refused on /ws/stats above, and that must not have used it up. The first
  // read is a log message, since the container has already written lines.
  EXPECT_FALSE(client.read().closed);
}

TEST_F(StreamsTest, MissingContainerClosesWithTheEnginesMessage) {
  std::string other = uuid_v4();
  // The tokens are valid, so each stream gets past the token check and fails while being set up on
  // the engine. That gives 1011 and not 4401.
  for (const char* scope : {"terminal", "logs", "stats"}) {
    Client client(agent_->port(), std::string("/ws/") + scope + "?token=" + token_for(other, scope));
    auto m = client.read();
    ASSERT_TRUE(m.closed) << scope;
    EXPECT_EQ(m.code, 1011) << scope;
    // A search and not an exact match, because the engine's message goes on to name the container.
    EXPECT_NE(m.reason.find("No such container"), std::string::npos) << scope << ": " << m.reason;
  }
}

}  // namespace
}  // namespace cv::agent
