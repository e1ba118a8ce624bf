// The route table and the socket-free request path used by the fuzzer: the same
// guard, limits, matching and handlers as a connection.
#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <set>

#include "api_error.h"
#include "auth/routes.h"
#include "store/accounts.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "dashboard_routes.h"
#include "frame/router.h"
#include "store/data_dir.h"
#include "store/database.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using http::bhttp::verb;

// The key is method plus path, so GET and POST on /api/proxy count as two routes. emplace reports
// false in second when the pair is already in the set, and the failure then prints the repeated
// path.
TEST(RouteTable, EveryRouteOnce) {
  std::set<std::pair<int, std::string>> seen;
  for (const auto& r : dashboard_routes()) {
    EXPECT_TRUE(seen.emplace(static_cast<int>(r.method), r.path).second) << r.path;
    // A route left with an empty handler fails here by its path, without any request having to
    // reach it.
    EXPECT_TRUE(r.handler) << r.path;
  }
}

// The dashboard's method routes with the access each one requires, in the order the
// table adds them: routes of every subsystem, built or not.
TEST(RouteTable, MatchesTheDashboardApiWithItsAccess) {
  struct Expected {
    verb method;
    std::string path;
    Access access;
  };
  using enum Access;
  // A row's position is part of what is expected, since the loop compares it with the route's
  // index. A new route goes in here at the same place it takes in dashboard_routes().
  const std::vector<Expected> expected = {
      {verb::get, "/", kPublic},
      {verb::get, "/style.css", kPublic},
      {verb::get, "/app.js", kPublic},
      {verb::get, "/xterm.js", kPublic},
      {verb::get, "/xterm.css", kPublic},
      {verb::get, "/icon.svg", kPublic},
      {verb::get, "/instance/{nonce}", kPublic},
      {verb::get, "/api/proxy", kOwner},
      {verb::post, "/api/proxy", kOwner},
      {verb::post, "/api/proxy/connection", kOwner},
      {verb::post, "/api/proxy/refresh", kOwner},
      {verb::post, "/api/proxy/{slot:u8}/remove", kOwner},
      {verb::get, "/api/overview", kOptionalSession},
      {verb::post, "/api/account", kPublic},
      {verb::post, "/api/login", kPublic},
      {verb::post, "/api/logout", kPublic},
      {verb::post, "/api/invite", kOwner},
      {verb::get, "/api/members", kOwner},
      {verb::post, "/api/install", kOwner},
      {verb::get, "/api/catalog", kMember},
      {verb::get, "/api/projects", kMember},
      {verb::post, "/api/projects", kMember},
      {verb::post, "/api/projects/{id}/{act}", kMember},
      {verb::get, "/api/stream/{id}/{scope}", kStreamMessage},
      {verb::get, "/api/network", kOwner},
      {verb::post, "/api/network", kOwner},
      {verb::post, "/api/network/{id}/remove", kOwner},
  };
  // Pins the length of the list above, so a row added or dropped there has to be matched by a
  // deliberate change of this number.
  ASSERT_EQ(expected.size(), 27u);
  const auto& routes = dashboard_routes();
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    // The search is by method and path rather than by index, so a route that moved is reported as
    // out of order and only an absent one as missing. A route inserted at index 3 shifts each
    // later row by one, and all of those rows fail the position check.
    auto it = std::find_if(routes.begin(), routes.end(), [&](const RouteSpec& r) {
      return r.method == e.method && r.path == e.path;
    });
    // Must be fatal, because the next line dereferences the iterator.
    ASSERT_NE(it, routes.end()) << "missing " << e.path;
    EXPECT_EQ(it->access, e.access) << e.path;
    EXPECT_EQ(static_cast<size_t>(it - routes.begin()), i) << e.path << " out of order";
  }
  // The loop only proves that each expected route is in the table. Comparing the sizes catches a
  // route the table has and this list lacks.
  EXPECT_EQ(routes.size(), expected.size()) << "routes beyond the dashboard's API";
}

// A data directory with an owner and a member signed in, and the request service
// over it, answered without a socket.
class FrameAccess : public ::testing::Test {
 protected:
  // The steps depend on each other: the directory comes before the database in it, the database
  // before the users, and the setup fields before build_router takes the state. The checks are
  // EXPECT because gtest's fatal assertions cannot be used in a constructor, so a failed step is
  // recorded and the rest still runs.
  FrameAccess() : runtime_(2, 2) {
    ::unsetenv("CORVANTIS_PROXY_ORIGIN");  // the proxy routes answer without an account service
    dir_ = base_.file("data");
    EXPECT_TRUE(prepare_data_dir(dir_).ok());
    EXPECT_TRUE(init_database(dir_).ok());
    state_ = make_app_state(runtime_.executor());
    state_.setup().data_dir = dir_;
    state_.setup().instance_key = random_hex_token();
    state_.setup().edge_key = random_hex_token();
    // With these two accounts in the store the overview answers claimed as true. AnswerRawRequest
    // below adds no user and gets false.
    owner_token_ = add_user("olivia", "owner");
    member_token_ = add_user("max", "member");
    hooks_ = build_router(state_);
  }

  // A signed-in user: the session token.
  std::string add_user(const std::string& name, const std::string& role) {
    // Works on the store directly, so the user is signed in without a request to /api/login. The
    // session belongs to the id generated here.
    Db db = *open_database(dir_);
    std::string id = uuid_v4();
    // The statement names no columns, so its values must follow the users table's own column order
    // and count: the id, the name, a literal, then the role.
    Statement st = *db.prepare("INSERT INTO users VALUES(?,?,'x',?)");
    st.bind(1, id).bind(2, name).bind(3, role);
    EXPECT_TRUE(st.run().ok());
    return *create_session(db, id);
  }

  // Writes the request as HTTP/1.1 text and passes it to answer_raw_request, so parsing, guard and
  // routing all take part. A body is meant for POST only, as a GET gets no Content-Length to
  // announce it.
  http::Response answer(const std::string& method, const std::string& target,
                        const std::string& token, const std::string& body = "") {
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:18741\r\n";
    // An empty token sends no Authorization header at all, which is not the same as a bad one:
    // /api/overview answers 200 to the first and 401 to the second.
    if (!token.empty()) bytes += "Authorization: Bearer " + token + "\r\n";
    if (method == "POST") {
      // The length has to equal the bytes that follow. If it were larger, the request would count
      // as incomplete and get no answer, as in the truncated body case further down.
      bytes += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
    }
    bytes += "\r\n" + body;
    asio::io_context io;
    auto res = answer_raw_request(*hooks_, io, bytes);
    EXPECT_TRUE(res) << target;
    // A missing answer is already recorded as a failure above. The default response lets the
    // caller go on comparing without dereferencing an empty result.
    return res ? *res : http::Response{};
  }

  // Members are destroyed in reverse order, so the runtime declared first outlives the state,
  // which was made with its executor, and the hooks built from that state. The temporary directory
  // also goes after both.
  Runtime runtime_;
  test::TempDir base_;
  std::string dir_;
  AppState state_;
  std::string owner_token_;
  std::string member_token_;
  std::shared_ptr<const http::ServerHooks> hooks_;
};

// Replies are compared as exact text, so the expected one goes through the compact writer too: the
// message "x" becomes {"error":"x"}.
std::string error_of(const std::string& message) {
  return to_compact(JsonMap{{"error", message}});
}

// The frame checks the declared access once, before any handler, and answers a
// refusal itself.
TEST_F(FrameAccess, AccessIsCheckedBeforeTheHandler) {
  // A complete body that passes the body check, so a member sending it gets as far as the 403.
  // With {} the same request stops at 422.
  const std::string rule =
      R"({"kind":"service","target":8080,"listen":20000,"external":20000,"protocol":"tcp",)"
      R"("automatic":false,"firewall":false})";
  // What the owner gets with a 400 from /api/proxy/refresh once the fixture has unset
  // CORVANTIS_PROXY_ORIGIN.
  const std::string relay = error_of("The relay service is not configured for this build.");
  const std::string unauthorized = error_of(kUnauthorizedMessage);
  const std::string forbidden = error_of(kForbiddenMessage);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string who;  // "", "member", "owner", "expired"
    int status;
    std::string reply;  // "*": any
  };
  // The rows also pin the order of the checks: path parameters and body first, then the session,
  // then the role, then the handler. Slot 256 does not fit a u8, whose top is 255, so it gets 400
  // even without a token, while slot 3 reaches the handler. All rows share one database, so a row
  // that changes data affects those after it.
  const std::vector<Case> cases = {
      // Owner routes: 401 without a session, 403 for a member.
      {"GET", "/api/network", "", "", 401, unauthorized},
      {"GET", "/api/network", "", "member", 403, forbidden},
      {"GET", "/api/network", "", "owner", 200, "*"},
      {"POST", "/api/network", "{}", "member", 422, "*"},  // the body is judged first
      {"POST", "/api/network", rule, "member", 403, forbidden},
      {"POST", "/api/network/abc/remove", "{}", "", 401, unauthorized},
      {"POST", "/api/network/abc/remove", "{}", "owner", 404, error_of(kNotFoundMessage)},
      {"GET", "/api/proxy", "", "member", 403, forbidden},
      {"GET", "/api/proxy", "", "owner", 200, R"({"billing":null,"rules":[],"plan":null})"},
      {"POST", "/api/proxy", "{}", "", 422, "*"},  // the body is judged first
      {"POST", "/api/proxy", R"({"target":8080,"protocol":"tcp"})", "", 401, unauthorized},
      {"POST", "/api/proxy/connection", "{}", "member", 422, "*"},  // the body is judged first
      {"POST", "/api/proxy/connection", R"({"action":"pair"})", "member", 403, forbidden},
      {"POST", "/api/proxy/refresh", "{}", "owner", 400, relay},
      {"POST", "/api/proxy/3/remove", "{}", "owner", 200, R"({"ok":true})"},
      {"POST", "/api/proxy/256/remove", "{}", "", 400, "*"},  // the slot is judged first
      {"GET", "/api/members", "", "member", 403, forbidden},
      {"GET", "/api/members", "", "owner", 200, "*"},
      {"POST", "/api/invite", "{}", "", 401, unauthorized},
      {"POST", "/api/invite", "{}", "expired", 401, unauthorized},
      {"POST", "/api/install", "{}", "member", 422, "*"},  // the body is judged first
      {"POST", "/api/install", R"({"mode":"desktop","memory":4096,"disk":20,"location":""})",
       "member", 403, forbidden},
      // Member routes: any session.
      {"GET", "/api/projects", "", "", 401, unauthorized},
      {"GET", "/api/projects", "", "member", 200, "[]"},
      {"POST", "/api/projects", "{", "", 400, "*"},  // malformed body before the session
      {"POST", "/api/projects/p/state", "{}", "", 401, unauthorized},
      {"POST", "/api/projects/p/state", "{}", "member", 404, error_of(kNotFoundMessage)},
      // The overview: anonymous without a header, refused with a bad one.
      {"GET", "/api/overview", "", "", 200, R"({"claimed":true})"},
      {"GET", "/api/overview", "", "expired", 401, unauthorized},
      {"GET", "/api/overview", "", "member", 200, "*"},
      // Public routes never ask for a session.
      {"POST", "/api/logout", "{}", "expired", 200, "{}"},
      {"GET", "/icon.svg", "", "expired", 200, "*"},
  };
  // This token was never stored, so it stands for a session that cannot be found, not for one that
  // ran out of time.
  const std::string expired = random_hex_token();
  for (const Case& c : cases) {
    // Any other value of who, the empty string included, sends no token.
    std::string token = c.who == "owner"    ? owner_token_
                        : c.who == "member" ? member_token_
                        : c.who == "expired" ? expired
                                             : "";
    http::Response res = answer(c.method, c.target, token, c.body);
    const std::string what = c.method + " " + c.target + " as '" + c.who + "'";
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status) << what << ": " << res.body();
    if (c.reply != "*") { EXPECT_EQ(res.body(), c.reply) << what; }
  }
}

// The session the frame found is the one the handler sees.
TEST_F(FrameAccess, TheHandlerGetsTheSessionUser) {
  http::Response member = answer("GET", "/api/overview", member_token_);
  EXPECT_EQ(member.body(), R"({"claimed":true,"runtime":"new","user":{"name":"max","owner":false}})");
  http::Response owner = answer("GET", "/api/overview", owner_token_);
  // Only the user field is compared for the owner, so the rest of that reply can change without
  // failing here. The member's reply above is pinned in full.
  auto parsed = parse_json_strict(owner.body());
  ASSERT_TRUE(parsed) << owner.body();
  EXPECT_EQ((*parsed)["user"], Json({{"name", "olivia"}, {"owner", true}}));
}

TEST(AnswerRawRequest, SameRepliesAsAConnection) {
  Runtime runtime(2, 2);
  test::TempDir base;
  std::string dir = base.file("data");
  ASSERT_TRUE(prepare_data_dir(dir).ok());
  ASSERT_TRUE(init_database(dir).ok());
  AppState state = make_app_state(runtime.executor());
  state.setup().data_dir = dir;
  state.setup().instance_key = random_hex_token();
  state.setup().edge_key = random_hex_token();
  state.setup().port = 18741;
  auto hooks = build_router(state);
  const std::string nonce(64, 'n');
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<int> status;  // nullopt: not one complete request
    std::string body;           // "*": any
  };
  // The proof row computes its expected HMAC from the instance key, so the table must be built
  // after the setup is filled. The too large row sends no body byte and still gets 413, so the
  // declared 2000000 is enough to refuse it. The truncated row declares 20 bytes, sends 2 and gets
  // no answer.
  const std::vector<Case> cases = {
      {"overview", "GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1:18741\r\n\r\n", 200, R"({"claimed":false})"},
      {"proof", "GET /instance/" + nonce + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 200,
       hmac_sha256_hex(state.fixed->instance_key, nonce)},
      {"bad host", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 403, "*"},
      {"unknown", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:18741\r\n\r\n", 404, ""},
      {"too large", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:18741\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n", 413, "Failed to buffer the request body"},
      {"truncated body", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:18741\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{}", std::nullopt, ""},
      {"not http", "\x01\x02\x03", std::nullopt, ""},
      // Refused by the frame before the guard, as a connection refuses it.
      {"ambiguous framing", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:18741\r\nContent-Type: application/json\r\nTransfer-Encoding: xchunked\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, http::kAmbiguousFramingText},
      {"header only half", "GET / HTTP/1.1\r\nHost: 127.0.0.1:18741\r\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto res = answer_raw_request(*hooks, io, c.bytes);
    // Fatal, so that past the next line both the response and the expected status are known to
    // hold a value.
    ASSERT_EQ(res.has_value(), c.status.has_value()) << c.name;
    if (!res) continue;
    EXPECT_EQ(static_cast<int>(res->result_int()), *c.status) << c.name;
    if (c.body != "*") { EXPECT_EQ(res->body(), c.body) << c.name; }
    // A 404 or a 413 still counts as admitted and must carry the policy header, because the
    // request had passed the guard. The 403 and the ambiguous framing reply must lack it.
    bool admitted = *c.status != 403 && res->body() != http::kAmbiguousFramingText;
    EXPECT_EQ(res->find("content-security-policy") != res->end(), admitted) << c.name;
  }
}

}  // namespace
}  // namespace cv
