// Pairing with the account service through the real service and the account-service
// stand-in: what is sent, how a changed or ended connection removes the rules, every
// refusal of the routes, and bad replies that end only the one request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/crypto.h"
#include "proxy/account_routes.h"
#include "proxy/origin.h"
#include "proxy/plan.h"
#include "proxy/rules.h"
#include "store/data_dir.h"
#include "store/database.h"
#include "support/eventually.h"
#include "support/proxy_fixture.h"

namespace cv {
namespace {

using test::ProxyService;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// Drives a running service over HTTP and, after a step, compares its answer, the stored binding
// and what the proxy overview shows. The `account` member of ProxyService plays the remote side:
// overrides replace its replies, and its request log shows what the service sent. A rule can be
// added only while the binding matches the connection the account's plan names, so tests that need
// rules pair first. Tests about waiting sessions put a delayed reply in place and then restart the
// service, which makes the stored rules' sessions ask for the plan again.
ScriptedResponse reply(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The two rules differ in target and protocol, so one installation can hold both. One spells out a
// null project and the other leaves the member out; both forms are accepted.
const char* kLocalRule = R"({"project":null,"target":8080,"protocol":"tcp"})";
const char* kOtherLocalRule = R"({"target":8081,"protocol":"udp"})";

// Any failure of stat counts as absent, not only a missing file, and a directory counts as
// present.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(ProxyAccount, PairRefreshAndDisconnect) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  // With an origin, the first overview creates proxy.key.
  ASSERT_EQ(p->get("/api/proxy").status, 200);
  EXPECT_TRUE(exists(p->svc->data_dir() + "/proxy.key"));
  std::string connection = p->pair();
  ASSERT_FALSE(connection.empty());
  const std::string key = p->proxy_key();
  // The key is used as text: the same 64 characters go into the bearer header and into the digest
  // of the billing link, without being decoded first.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(test::file_mode(p->svc->data_dir() + "/proxy.key"), 0600);
  EXPECT_EQ(p->binding(), connection);

  // What the account service received: the bearer credential, the change as JSON, a
  // plan request without a body, and no user agent.
  auto changes = p->account.requests_to("/api/local-proxy/connection");
  // The counts cover everything since the start, the first overview included, so a route that sent
  // one request too many would show up here.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].header("authorization"), "Bearer " + key);
  EXPECT_EQ(changes[0].header("content-type"), "application/json");
  EXPECT_EQ(changes[0].body, R"({"action":"pair","connection":null})");
  auto plans = p->account.requests_to("/api/local-proxy/entitlement");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].method, "POST");
  EXPECT_EQ(plans[0].header("authorization"), "Bearer " + key);
  EXPECT_EQ(plans[0].body, "");
  EXPECT_EQ(plans[0].header("user-agent"), "");

  auto overview = p->get("/api/proxy");
  ASSERT_EQ(overview.status, 200) << overview.body;
  Json view = ProxyService::json(overview);
  // The origin already ends in a slash, so the path is appended without one. The link carries the
  // digest of the key, never the key itself.
  EXPECT_EQ(view["billing"], p->account.origin() + "local/proxy?installation=" + sha256_hex(key));
  // Comparing compact text rather than members also fixes their order and proves that nothing else
  // is in the plan.
  EXPECT_EQ(to_compact(view["plan"]), R"({"account":")" +
                                          std::string(test::FakeAccountService::kAccountLabel) +
                                          R"(","connection":")" + connection + R"("})");
  EXPECT_EQ(view["rules"], Json::array());
  EXPECT_EQ(view.begin().key(), "billing");  // record order: billing, rules, plan

  auto added = p->post("/api/proxy", kLocalRule);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"slot":0})");

  auto ended = p->post("/api/proxy/connection",
                       R"({"action":"disconnect","connection":")" + connection + R"("})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.body, R"({"ok":true})");  // the account service's reply, unchanged
  // The log still holds the earlier pair request, so the last entry is the disconnect.
  EXPECT_EQ(p->account.requests_to("/api/local-proxy/connection").back().body,
            R"({"action":"disconnect","connection":")" + connection + R"("})");
  // Nothing waits between the disconnect's answer and this overview: rules, plan and binding must
  // be cleared before the route replies.
  Json after = ProxyService::json(p->get("/api/proxy"));
  EXPECT_EQ(after["rules"], Json::array());
  EXPECT_TRUE(after["plan"].is_null());
  // An empty binding stands for having no connection.
  EXPECT_EQ(p->binding(), "");

  // The next plan has no connection: adding waits for a new pairing.
  auto refused = p->post("/api/proxy", kLocalRule);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ProxyService::error(refused), kProxyRefreshFirstText);
}

// Both connection changes happen on the account's side, where the service learns of them only
// through a plan request. The rules therefore outlive the change until the next refresh.
TEST(ProxyAccount, AChangedOrEndedConnectionRemovesEveryRule) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  std::string first = p->pair();
  ASSERT_EQ(p->post("/api/proxy", kLocalRule).status, 200);
  ASSERT_EQ(p->post("/api/proxy", kOtherLocalRule).status, 200);

  // Re-paired at the account: the rules belong to the old connection.
  std::string second = p->account.pair_directly(p->proxy_key());
  // With equal ids the refresh would see no change and would rightly keep the rules, so the checks
  // below would mean nothing.
  ASSERT_NE(first, second);
  // Until the refresh, an addition is refused: the binding is still the old one.
  EXPECT_EQ(ProxyService::error(p->post("/api/proxy", R"({"target":9090,"protocol":"tcp"})")),
            kProxyRefreshFirstText);
  ASSERT_EQ(p->post("/api/proxy/refresh").status, 200);
  EXPECT_EQ(ProxyService::json(p->get("/api/proxy"))["rules"], Json::array());
  EXPECT_EQ(p->binding(), second);
  // Adding works again because the refresh has moved the binding to the id the account now names.
  ASSERT_EQ(p->post("/api/proxy", kLocalRule).status, 200);

  // Ended elsewhere: the plan has no connection, the binding becomes empty.
  p->account.end_connections();
  ASSERT_EQ(p->post("/api/proxy/refresh").status, 200);
  EXPECT_EQ(ProxyService::json(p->get("/api/proxy"))["rules"], Json::array());
  EXPECT_EQ(p->binding(), "");
  Json plan = ProxyService::json(p->get("/api/proxy"))["plan"];
  // A plan was received here and its members are null. After a disconnect the plan itself is null,
  // because it was cleared and not fetched again.
  EXPECT_EQ(to_compact(plan), R"({"account":null,"connection":null})");
  // With no connection on either side, a null connection against an empty binding, a repeated
  // refresh still succeeds and changes nothing.
  ASSERT_EQ(p->post("/api/proxy/refresh").status, 200);
  EXPECT_EQ(p->binding(), "");
}

// A store that refuses to delete rules: the removal fails with the store's message.
void block_rule_removal(const std::string& data_dir, bool blocked) {
  // This is a second handle on the database the running service uses. The trigger becomes part of
  // the stored schema, so it also acts on the service's own deletes.
  auto db = open_database(data_dir);
  ASSERT_TRUE(db.ok());
  auto st = db->prepare(blocked ? "CREATE TRIGGER keep_rules BEFORE DELETE ON proxy_rules "
                                  "BEGIN SELECT RAISE(ABORT, 'rules are kept'); END"
                                : "DROP TRIGGER keep_rules");
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(st->run().ok());
}

TEST(ProxyAccount, AFailedRemovalKeepsTheOldBinding) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  std::string first = p->pair();
  ASSERT_EQ(p->post("/api/proxy", kLocalRule).status, 200);
  // The trigger fires for each deleted row, so the rule added just above is what makes the removal
  // fail. With an empty table the delete would succeed.
  block_rule_removal(p->svc->data_dir(), true);

  std::string second = p->account.pair_directly(p->proxy_key());
  auto refreshed = p->post("/api/proxy/refresh");
  EXPECT_EQ(refreshed.status, 400);
  EXPECT_NE(ProxyService::error(refreshed).find("rules are kept"), std::string::npos);
  // The binding may move only after the old rules are gone. Had it taken the second id already,
  // the next refresh would find no difference and the first connection's rules would live on under
  // the second.
  EXPECT_EQ(p->binding(), first);
  // The failed refresh also leaves no plan to show, although the account did answer with one.
  EXPECT_TRUE(ProxyService::json(p->get("/api/proxy"))["plan"].is_null());

  // A disconnect the account accepted but whose removal failed: the binding stays
  // until a later refresh succeeds.
  auto ended = p->post("/api/proxy/connection",
                       R"({"action":"disconnect","connection":")" + second + R"("})");
  EXPECT_EQ(ended.status, 400);
  EXPECT_NE(ProxyService::error(ended).find("rules are kept"), std::string::npos);
  EXPECT_EQ(p->binding(), first);

  // The plan now names no connection while the binding still holds the first id. That difference
  // makes the refresh try the removal again, and only then does the binding become empty.
  block_rule_removal(p->svc->data_dir(), false);
  ASSERT_EQ(p->post("/api/proxy/refresh").status, 200);
  EXPECT_EQ(p->binding(), "");
  EXPECT_EQ(ProxyService::json(p->get("/api/proxy"))["rules"], Json::array());
}

TEST(ProxyAccount, WithoutAnOriginTheRoutesSaySo) {
  auto p = ProxyService::start({.with_origin = false});
  ASSERT_TRUE(p);
  auto overview = p->get("/api/proxy");
  ASSERT_EQ(overview.status, 200) << overview.body;
  // The overview still answers 200 without an origin, with all three members present.
  EXPECT_EQ(overview.body, R"({"billing":null,"rules":[],"plan":null})");
  // The key file is made only once there is an origin to use it with; neither the start nor the
  // overview created it here.
  EXPECT_FALSE(exists(p->svc->data_dir() + "/proxy.key"));

  struct Case {
    const char* path;
    const char* body;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"/api/proxy/connection", R"({"action":"pair"})", kAccountUnavailableText},
      // The origin is judged before the action.
      {"/api/proxy/connection", R"({"action":"bogus"})", kAccountUnavailableText},
      {"/api/proxy/refresh", "{}", kProxyNotConfiguredText},
      {"/api/proxy", kLocalRule, kProxyNotConfiguredText},
  };
  for (const Case& c : cases) {
    auto r = p->post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(ProxyService::error(r), c.message) << c.path << " " << c.body;
  }
  EXPECT_TRUE(ProxyService::json(p->get("/api/proxy"))["plan"].is_null());
}

// One connection and one rule serve all cases, so a case that wrongly removed something would make
// the later ones fail too.
TEST(ProxyAccount, ARefusedOrUnknownChangeKeepsEverything) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  std::string connection = p->pair();
  ASSERT_EQ(p->post("/api/proxy", kLocalRule).status, 200);
  const std::string disconnect = R"({"action":"disconnect","connection":")" + connection + R"("})";

  struct Case {
    const char* name;
    std::optional<ScriptedResponse> account_reply;
    std::string body;
    std::string message;  // "" : any message
  };
  // The redirect carries a body that would pass as success, so its refusal must come from the
  // status. The HTML case is the reverse: status 200 with a body that cannot be used.
  const std::vector<Case> cases = {
      {"capital letter", std::nullopt, R"({"action":"Pair"})", kUnknownConnectionActionText},
      {"unknown action", std::nullopt, R"({"action":"unpair"})", kUnknownConnectionActionText},
      {"refused", reply(403, R"({"error":"forbidden"})"), disconnect, kConnectionRefusedText},
      {"server error", reply(500, "oops"), disconnect, kConnectionRefusedText},
      {"redirect", ScriptedResponse{302, {{"Location", "/elsewhere"}}, R"({"ok":true})"},
       disconnect, kConnectionRefusedText},
      {"not json", reply(200, "<html>ok</html>"), disconnect, ""},
  };
  for (const Case& c : cases) {
    p->account.override_connection(c.account_reply);
    auto r = p->post("/api/proxy/connection", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(ProxyService::error(r), c.message) << c.name;
    }
    EXPECT_FALSE(ProxyService::error(r).empty()) << c.name;
    EXPECT_EQ(r.body.find("html"), std::string::npos) << c.name;  // nothing echoed
    EXPECT_EQ(ProxyService::json(p->get("/api/proxy"))["rules"].size(), 1u) << c.name;
    EXPECT_EQ(p->binding(), connection) << c.name;
  }
  // An unknown action never reaches the account service.
  p->account.override_connection(std::nullopt);
  // The requests are counted because the status proves nothing here: a change the account refuses
  // also ends in 400.
  size_t before = p->account.requests_to("/api/local-proxy/connection").size();
  (void)p->post("/api/proxy/connection", R"({"action":"Disconnect"})");
  EXPECT_EQ(p->account.requests_to("/api/local-proxy/connection").size(), before);

  // Bodies that do not fit ConnectionChange are refused by the frame.
  for (const char* body : {"{}", R"({"action":5})", R"({"action":"pair","connection":7})", "[]"}) {
    auto r = p->post("/api/proxy/connection", body);
    EXPECT_EQ(r.status, 422) << body;
  }
  // Text that is not complete JSON gives 400, while the valid JSON of the wrong shape above gives
  // 422.
  EXPECT_EQ(p->post("/api/proxy/connection", "{").status, 400);
}

// Each bad reply is met twice, once by a refresh, which clears the plan shown, and once by an
// addition, which leaves it alone.
TEST(ProxyAccount, BadPlansEndOnlyThatRequest) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  std::string connection = p->pair();
  ASSERT_FALSE(connection.empty());
  const std::string entitlement_url = p->account.origin() + "api/local-proxy/entitlement";

  struct Case {
    const char* name;
    ScriptedResponse plan;
    std::string message;  // "" : any message (the parser's)
  };
  // The server error carries a gateway that would be accepted in a good reply, so its expected
  // message shows that the status is judged before the body.
  const std::vector<Case> cases = {
      {"not json", reply(200, "not json"), ""},
      {"array", reply(200, "[1,2]"), ""},
      {"connection number", reply(200, R"({"connection":5})"), ""},
      {"account list", reply(200, R"({"account":["x"]})"), ""},
      {"gateway number", reply(200, R"({"gateway":7})"), ""},
      {"duplicate key", reply(200, R"({"connection":"a","connection":"b"})"), ""},
      {"gateway path", reply(200, R"({"gateway":"http://127.0.0.1:9000/base"})"), kProxyOriginText},
      {"gateway credentials", reply(200, R"({"gateway":"http://u:p@127.0.0.1:9000/"})"),
       kProxyOriginText},
      {"gateway user", reply(200, R"({"gateway":"https://relay@relay.example.test/"})"),
       kProxyOriginText},
      {"gateway query", reply(200, R"({"gateway":"https://relay.example.test/?a=1"})"),
       kProxyOriginText},
      {"gateway private address", reply(200, R"({"gateway":"http://10.1.2.3:9000/"})"),
       kProxyOriginText},
      {"gateway not a url", reply(200, R"({"gateway":"relay"})"), ""},
      {"server error", reply(500, R"({"gateway":"http://127.0.0.1:9000/"})"),
       "HTTP status server error (500) for url (" + entitlement_url + ")"},
      {"refused", reply(401, "{}"), "HTTP status client error (401) for url (" + entitlement_url + ")"},
      // Far above any real plan: no answer at all.
      {"body over the limit", reply(200, std::string((1 << 20) + 1, ' ')), kProxyUnreachableText},
  };
  for (const Case& c : cases) {
    // A plan in place first, so that the failed refresh visibly clears it.
    p->account.override_entitlement(std::nullopt);
    ASSERT_EQ(p->post("/api/proxy/refresh").status, 200) << c.name;
    p->account.override_entitlement(c.plan);
    auto r = p->post("/api/proxy/refresh");
    EXPECT_EQ(r.status, 400) << c.name;
    // Kept for the second half: the addition must report the same text, which also checks the
    // cases whose exact message is left open.
    std::string message = ProxyService::error(r);
    EXPECT_FALSE(message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_TRUE(ProxyService::json(p->get("/api/proxy"))["plan"].is_null()) << c.name;
    // A failed plan request says nothing about the connection, so it must not touch the binding.
    EXPECT_EQ(p->binding(), connection) << c.name;

    // A failed plan request while adding leaves the last plan shown.
    p->account.override_entitlement(std::nullopt);
    ASSERT_EQ(p->post("/api/proxy/refresh").status, 200) << c.name;
    p->account.override_entitlement(c.plan);
    auto added = p->post("/api/proxy", kLocalRule);
    EXPECT_EQ(added.status, 400) << c.name;
    EXPECT_EQ(ProxyService::error(added), message) << c.name;
    EXPECT_FALSE(ProxyService::json(p->get("/api/proxy"))["plan"].is_null()) << c.name;
  }
  p->account.override_entitlement(std::nullopt);
  EXPECT_TRUE(p->svc->running());
  // After all the failures the binding still matches the account's connection, so a rule can be
  // added without pairing again.
  ASSERT_EQ(p->post("/api/proxy", kLocalRule).status, 200);
}

TEST(ProxyAccount, GatewaysAndConnectionsThePlanMayName) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  // A loopback test origin may name a plain-HTTP loopback gateway.
  for (const char* gateway : {"http://127.0.0.1:9000/", "http://localhost:9000", "https://relay.example.test/"}) {
    p->account.set_gateway(std::string(gateway));
    EXPECT_EQ(p->post("/api/proxy/refresh").status, 200) << gateway;
  }
  // A connection id is the account's own text, kept byte for byte.
  const std::string odd = std::string(63, 'a') + "g";
  p->account.override_entitlement(reply(200, R"({"account":"x","connection":")" + odd + R"("})"));
  ASSERT_EQ(p->post("/api/proxy/refresh").status, 200);
  EXPECT_EQ(p->binding(), odd);
  // A redirect is not followed: its body must itself be the plan.
  p->account.override_entitlement(
      ScriptedResponse{302, {{"Location", "/elsewhere"}}, R"({"connection":"moved"})"});
  // A 302 is accepted as a plan if its body parses as one, whereas a connection change answered
  // with 302 is refused.
  ASSERT_EQ(p->post("/api/proxy/refresh").status, 200);
  EXPECT_EQ(p->binding(), "moved");
  EXPECT_EQ(p->account.requests_to("/elsewhere").size(), 0u);
}

TEST(ProxyAccount, AnUnreachableOrSilentAccountService) {
  uint16_t closed = test::free_port();
  auto p = ProxyService::start({.origin = "http://127.0.0.1:" + std::to_string(closed) + "/"});
  ASSERT_TRUE(p);
  auto refreshed = p->post("/api/proxy/refresh");
  EXPECT_EQ(refreshed.status, 400);
  EXPECT_EQ(ProxyService::error(refreshed), kProxyUnreachableText);
  auto added = p->post("/api/proxy", kLocalRule);
  // This installation was never paired, yet the message is about reachability: the plan is
  // requested before the binding is compared.
  EXPECT_EQ(ProxyService::error(added), kProxyUnreachableText);
  // A connection change names the transport failure in the HTTP client's words.
  auto paired = p->post("/api/proxy/connection", R"({"action":"pair"})");
  EXPECT_EQ(paired.status, 400);
  EXPECT_FALSE(ProxyService::error(paired).empty());

  // A reply slower than the 6 s limit counts as unreachable.
  auto slow = ProxyService::start();
  ASSERT_TRUE(slow);
  ScriptedResponse late = reply(200, "{}");
  late.delay_before_headers = 7s;
  slow->account.override_entitlement(late);
  auto started = std::chrono::steady_clock::now();
  auto r = slow->post("/api/proxy/refresh");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ProxyService::error(r), kProxyUnreachableText);
  // The lower bound shows that the whole limit was granted; the upper one shows that the request
  // gave up before the reply due at 7 s.
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 6900ms);
}

// 32 rules whose sessions all wait on an account service that answers after 7 s:
// the refresh still gets its own 6 s, no more (on a pool of a few threads shared
// with the sessions it waited 50 s, holding change_lock).
TEST(ProxyAccount, ThirtyTwoStalledSessionsLeaveTheRefreshItsSixSeconds) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  // Nothing in the test listens on this port, so the sessions have a gateway to try but never
  // reach a relay.
  p->account.set_gateway("http://127.0.0.1:" + std::to_string(test::free_port()) + "/");
  std::string connection = p->pair();
  ASSERT_FALSE(connection.empty());
  for (int i = 0; i < 32; ++i) {
    auto added = p->post("/api/proxy", R"({"target":)" + std::to_string(20000 + i) + R"(,"protocol":"tcp"})");
    ASSERT_EQ(added.status, 200) << added.body;
  }
  // The reply names the current connection and would be a good plan in time, so only its lateness
  // can make the refresh fail.
  ScriptedResponse late = reply(200, R"({"connection":")" + connection + R"("})");
  late.delay_before_headers = 7s;
  p->account.override_entitlement(late);
  // Pairing and the additions have already asked for plans, so the sessions' requests are counted
  // from this baseline.
  const size_t before = p->account.requests_to("/api/local-proxy/entitlement").size();
  // After the restart every session asks for the plan at once.
  ASSERT_TRUE(p->restart());
  ASSERT_TRUE(test::eventually([&] {
    return p->account.requests_to("/api/local-proxy/entitlement").size() >= before + 32;
  }));
  auto started = std::chrono::steady_clock::now();
  auto r = p->post("/api/proxy/refresh");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(ProxyService::error(r), kProxyUnreachableText);
  EXPECT_GE(took, 5900ms);
  // Waiting behind even one session would add most of another 6 s, to about 12 s, far beyond this
  // bound.
  EXPECT_LT(took, 7000ms);
}

// A session's plan request still on its way when the installation is disconnected:
// its reply, coming later, does not bring the plan back.
TEST(ProxyAccount, AReplyAfterADisconnectChangesNothing) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  p->account.set_gateway("http://127.0.0.1:" + std::to_string(test::free_port()) + "/");
  std::string connection = p->pair();
  ASSERT_EQ(p->post("/api/proxy", kLocalRule).status, 200);
  // The reply names the live connection, so if it were taken the plan would return with the
  // account label "late".
  ScriptedResponse late = reply(200, R"({"account":"late","connection":")" + connection + R"("})");
  late.delay_before_headers = 2s;
  p->account.override_entitlement(late);
  const size_t before = p->account.requests_to("/api/local-proxy/entitlement").size();
  ASSERT_TRUE(p->restart());
  ASSERT_TRUE(test::eventually([&] {
    return p->account.requests_to("/api/local-proxy/entitlement").size() > before;
  }));
  auto ended = p->post("/api/proxy/connection",
                       R"({"action":"disconnect","connection":")" + connection + R"("})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_TRUE(ProxyService::json(p->get("/api/proxy"))["plan"].is_null());
  // The request was already logged before the disconnect, so its reply, delayed by 2 s, falls due
  // within these 2.5 s.
  std::this_thread::sleep_for(2500ms);
  Json after = ProxyService::json(p->get("/api/proxy"));
  EXPECT_TRUE(after["plan"].is_null()) << to_compact(after);
  EXPECT_EQ(after["rules"], Json::array());
}

TEST(ProxyAccount, AccountPageLinkOfAKnownKey) {
  // The expected digest below is a literal, not computed with sha256_hex, so a mistake in that
  // function cannot hide by appearing on both sides.
  auto p = ProxyService::start({.origin = "http://127.0.0.1:8787/", .proxy_key = std::string(64, '0')});
  ASSERT_TRUE(p);
  auto overview = p->get("/api/proxy");
  ASSERT_EQ(overview.status, 200) << overview.body;
  EXPECT_EQ(ProxyService::json(overview)["billing"],
            "http://127.0.0.1:8787/local/proxy?installation="
            "60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55");
  // The overview uses an existing key file as it is and does not replace it.
  EXPECT_EQ(p->proxy_key(), std::string(64, '0'));
}

TEST(ProxyAccount, AnUnreadableKeyFileIsRefusedEverywhere) {
  // The length is the right 64 characters and only the final "x" is not a hex digit, so a check of
  // the length alone would let it through.
  auto p = ProxyService::start({.proxy_key = std::string(63, '0') + "x"});
  ASSERT_TRUE(p);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  const std::vector<Case> cases = {{"GET", "/api/proxy", ""},
                                   {"POST", "/api/proxy/refresh", "{}"},
                                   {"POST", "/api/proxy/connection", R"({"action":"pair"})"},
                                   {"POST", "/api/proxy", kLocalRule}};
  for (const Case& c : cases) {
    auto r = std::string(c.method) == "GET" ? p->get(c.path) : p->post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(ProxyService::error(r), kInvalidKeyMessage) << c.path;
  }
  // The key is read before anything is sent, so the account service hears nothing, not even from
  // the start of the service.
  EXPECT_EQ(p->account.requests().size(), 0u);
}

TEST(ProxyAccount, OnlyTheOwnerMayUseTheRoutes) {
  auto p = ProxyService::start();
  ASSERT_TRUE(p);
  std::string member = test::insert_user(p->svc->data_dir(), "member", false);
  std::string member_auth = "Bearer " + test::insert_session(p->svc->data_dir(), member);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // The bodies are ones the owner could send, and slot 0 holds no rule, so 401 and 403 must be
  // decided before the body or the slot is looked at.
  const std::vector<Case> cases = {{"GET", "/api/proxy", ""},
                                   {"POST", "/api/proxy", kLocalRule},
                                   {"POST", "/api/proxy/refresh", "{}"},
                                   {"POST", "/api/proxy/connection", R"({"action":"pair"})"},
                                   {"POST", "/api/proxy/0/remove", "{}"}};
  for (const Case& c : cases) {
    EXPECT_EQ(p->svc->request(c.method, c.path, c.body).status, 401) << c.path;
    EXPECT_EQ(p->svc->request(c.method, c.path, c.body, {{"authorization", member_auth}}).status,
              403)
        << c.path;
  }
  EXPECT_EQ(p->account.requests().size(), 0u);
}

}  // namespace
}  // namespace cv
