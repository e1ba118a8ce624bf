// The route table and the socket-free request path used by the fuzzer: the same
// guard, limits, matching and handlers as a connection.
#include <gtest/gtest.h>

#include <set>

#include "common/crypto.h"
#include "common/runtime.h"
#include "frame/router.h"
#include "store/data_dir.h"
#include "store/database.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

TEST(RouteTable, EveryRouteOnce) {
  std::set<std::pair<int, std::string>> seen;
  for (const auto& r : dashboard_routes()) {
    EXPECT_TRUE(seen.emplace(static_cast<int>(r.method), r.path).second) << r.path;
    EXPECT_TRUE(r.handler) << r.path;
  }
}

TEST(AnswerRawRequest, SameRepliesAsAConnection) {
  Runtime runtime(2, 2);
  test::TempDir base;
  std::string dir = base.file("data");
  ASSERT_TRUE(prepare_data_dir(dir).ok());
  ASSERT_TRUE(init_database(dir).ok());
  AppState state = make_app_state(runtime.executor());
  state.data_dir = dir;
  state.instance_key = random_hex_token();
  state.edge_key = random_hex_token();
  state.port = 18741;
  auto hooks = build_router(state);
  const std::string nonce(64, 'n');
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<int> status;  // nullopt: not one complete request
    std::string body;           // "*": any
  };
  const std::vector<Case> cases = {
      {"overview", "GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1:18741\r\n\r\n", 200, R"({"claimed":false})"},
      {"proof", "GET /instance/" + nonce + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 200,
       hmac_sha256_hex(state.instance_key, nonce)},
      {"bad host", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 403, "*"},
      {"unknown", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:18741\r\n\r\n", 404, ""},
      {"too large", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:18741\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n", 413, "Failed to buffer the request body"},
      {"truncated body", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:18741\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{}", std::nullopt, ""},
      {"not http", "\x01\x02\x03", std::nullopt, ""},
      {"header only half", "GET / HTTP/1.1\r\nHost: 127.0.0.1:18741\r\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto res = answer_raw_request(*hooks, io, c.bytes);
    ASSERT_EQ(res.has_value(), c.status.has_value()) << c.name;
    if (!res) continue;
    EXPECT_EQ(static_cast<int>(res->result_int()), *c.status) << c.name;
    if (c.body != "*") { EXPECT_EQ(res->body(), c.body) << c.name; }
    EXPECT_EQ(res->find("content-security-policy") != res->end(), *c.status != 403) << c.name;
  }
}

}  // namespace
}  // namespace cv
