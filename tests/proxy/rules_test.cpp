// Proxy rules through the real service: validation against the reserved ports and
// the project ports, slot choice, the 32-rule limit, duplicates, removal, the rule
// views, and project deletion taking the project's rules with it. The process runs in
// a network namespace of its own, since project deletion calls the agent port.
#include "proxy/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "store/database.h"
#include "support/private_network.h"
#include "support/proxy_fixture.h"

namespace cv {
namespace {

// Each test drives rules over HTTP as a paired owner and reads the outcome back through the
// overview route, so what is checked is what the service stored and lists. States that the routes
// refuse, such as a rule on port 1000, are written straight into the service's database while it
// runs. SetUp starts and pairs a service for the test and inserts one user, who then owns the
// projects a test adds. The network environment is registered during static initialisation, before
// the tests run, and GoogleTest takes ownership of it.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

using test::ProxyService;

// Builds the JSON body of an add request. A missing project is sent as an explicit null, and
// `target` is a plain int so that a test can also pass numbers that are no valid port.
std::string rule_body(const std::optional<std::string>& project, int target,
                      const std::string& protocol) {
  Json body = Json::object();
  body["project"] = project ? Json(*project) : Json(nullptr);
  body["target"] = target;
  body["protocol"] = protocol;
  return to_compact(body);
}

// The slots of the listed rules, in the order listed.
std::vector<int> listed_slots(const ProxyService& p) {
  std::vector<int> slots;
  // The parsed overview needs a name of its own: the loop walks a part of it, and a temporary
  // would be destroyed before the first iteration.
  Json overview = ProxyService::json(p.get("/api/proxy"));
  for (const Json& rule : overview["rules"])
    slots.push_back(rule["slot"].get<int>());
  return slots;
}

// Opens a second handle on the database that the running service uses and runs one statement. The
// ASSERT macros return from this helper only, so after a failure the calling test is marked failed
// but goes on.
void run_sql(const std::string& data_dir, const std::string& sql) {
  auto db = open_database(data_dir);
  ASSERT_TRUE(db.ok());
  auto st = db->prepare(sql);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(st->run().ok());
}

// Inside the private namespace a fixed dashboard port is safe, and one outside the
// reserved list shows that the dashboard port itself is refused.
constexpr uint16_t kDashboardPort = 20999;

class ProxyRules : public ::testing::Test {
 protected:
  void SetUp() override {
    p = ProxyService::start({.port = kDashboardPort});
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->pair().empty());
    // Inserted projects need an owner, so the user has to exist before a test calls
    // insert_project_with_port.
    creator = test::insert_user(p->svc->data_dir(), "creator", false);
  }
  std::unique_ptr<ProxyService> p;
  std::string creator;
};

TEST_F(ProxyRules, ValidationOfLocalServicesAndProjectPorts) {
  // The project and its port go directly into the store, so no project has to be created through
  // the service for port 32100 to count as the project's own.
  const std::string project = test::insert_project_with_port(p->svc->data_dir(), creator, 32100);
  const int dashboard = p->svc->port();
  ASSERT_EQ(dashboard, kDashboardPort);
  struct Case {
    std::optional<std::string> project;
    int target;
    std::string protocol;
    const char* message;  // nullptr: accepted
  };
  // The pairs sit on both sides of each boundary: 1023 is refused and 1024 taken, 32999 refused
  // and 33000 taken, and the dashboard's 20999 refused while 21000 is taken. Protocol names are
  // matched exactly, so "TCP" fails. A project rule must name the port the project has, with tcp;
  // the last entry has both an unknown project and a bad protocol, and the protocol's message
  // wins.
  std::vector<Case> cases = {
      {std::nullopt, 1023, "tcp", kProxyServicePortText},
      {std::nullopt, 1024, "tcp", nullptr},
      {std::nullopt, 0, "udp", kProxyServicePortText},
      {std::nullopt, 80, "tcp", kProxyServicePortText},
      {std::nullopt, 2019, "tcp", kProxyServicePortText},
      {std::nullopt, 2375, "tcp", kProxyServicePortText},
      {std::nullopt, 2376, "udp", kProxyServicePortText},
      {std::nullopt, 32000, "tcp", kProxyServicePortText},
      {std::nullopt, 32999, "tcp", kProxyServicePortText},
      {std::nullopt, 33000, "tcp", nullptr},
      {std::nullopt, 65535, "udp", nullptr},
      {std::nullopt, dashboard, "tcp", kProxyServicePortText},
      {std::nullopt, dashboard + 1, "tcp", nullptr},
      {std::nullopt, 8080, "TCP", kProxyProtocolText},
      {std::nullopt, 8080, "", kProxyProtocolText},
      {std::nullopt, 8080, "sctp", kProxyProtocolText},
      {project, 32100, "tcp", nullptr},
      {project, 32100, "udp", kProxyProjectPortText},  // the port exists for TCP only
      {project, 32101, "tcp", kProxyProjectPortText},
      {"no-such-project", 32100, "tcp", kProxyProjectPortText},
      {"no-such-project", 32100, "quic", kProxyProtocolText},  // protocol first
  };
  // Five more consecutive ports, 18741 to 18745, are refused for local services.
  for (int port = 18741; port <= 18745; ++port)
    cases.push_back({std::nullopt, port, "tcp", kProxyServicePortText});
  for (const Case& c : cases) {
    std::string body = rule_body(c.project, c.target, c.protocol);
    auto r = p->post("/api/proxy", body);
    // An accepted rule is removed at once, so that the cases stay independent of each other and
    // the list can be compared with an empty one at the end.
    if (!c.message) {
      ASSERT_EQ(r.status, 200) << body << ": " << r.body;
      int slot = ProxyService::json(r)["slot"].get<int>();
      ASSERT_EQ(p->post("/api/proxy/" + std::to_string(slot) + "/remove").status, 200);
    } else {
      EXPECT_EQ(r.status, 400) << body;
      EXPECT_EQ(ProxyService::error(r), c.message) << body;
    }
  }
  // Empty means two things here: the accepted rules were removed, and no refused request left a
  // row behind.
  EXPECT_EQ(listed_slots(*p), std::vector<int>{});
}

// Two refusals are told apart. A body that is JSON but does not fit gets 422: a missing field,
// 65536 or -1 as a port, a string or fraction as a number, a repeated key, or an array in place of
// the object. Text that is no JSON gets 400. An unknown extra field is accepted.
TEST_F(ProxyRules, BodiesThatDoNotFitAreRefusedByTheFrame) {
  for (const char* body : {R"({"protocol":"tcp"})", R"({"target":8080})",
                           R"({"target":65536,"protocol":"tcp"})", R"({"target":-1,"protocol":"tcp"})",
                           R"({"target":"8080","protocol":"tcp"})", R"({"target":80.5,"protocol":"tcp"})",
                           R"({"target":8080,"protocol":"tcp","target":8081})",
                           R"({"target":8080,"protocol":"tcp","project":5})", "[]"}) {
    EXPECT_EQ(p->post("/api/proxy", body).status, 422) << body;
  }
  EXPECT_EQ(p->post("/api/proxy", "{").status, 400);
  auto extra = p->post("/api/proxy", R"({"target":8080,"protocol":"tcp","note":"x"})");
  EXPECT_EQ(extra.status, 200) << extra.body;
}

TEST_F(ProxyRules, SlotsDuplicatesAndTheLimitOf32) {
  const std::string project = test::insert_project_with_port(p->svc->data_dir(), creator, 32100);
  for (int port : {8080, 8081, 8082, 8083})
    ASSERT_EQ(p->post("/api/proxy", rule_body(std::nullopt, port, "tcp")).status, 200);
  ASSERT_EQ(p->post("/api/proxy/2/remove").status, 200);
  EXPECT_EQ(listed_slots(*p), (std::vector<int>{0, 1, 3}));
  // A new rule takes the lowest free slot, not the one after the highest: with 0, 1 and 3 in use
  // the answer is 2, where appending would give 4.
  EXPECT_EQ(p->post("/api/proxy", rule_body(std::nullopt, 9000, "tcp")).body, R"({"slot":2})");
  ASSERT_EQ(p->post("/api/proxy/0/remove").status, 200);
  EXPECT_EQ(p->post("/api/proxy", rule_body(std::nullopt, 9001, "tcp")).body, R"({"slot":0})");

  // The same local port with the other protocol is a different rule; the same
  // project, port and protocol twice is not.
  EXPECT_EQ(ProxyService::error(p->post("/api/proxy", rule_body(std::nullopt, 8081, "tcp"))),
            kProxyDuplicateText);
  EXPECT_EQ(p->post("/api/proxy", rule_body(std::nullopt, 8081, "udp")).status, 200);
  EXPECT_EQ(p->post("/api/proxy", rule_body(project, 32100, "tcp")).status, 200);
  EXPECT_EQ(ProxyService::error(p->post("/api/proxy", rule_body(project, 32100, "tcp"))),
            kProxyDuplicateText);

  // Six rules are stored here: slots 0 to 3 hold local TCP rules, 4 holds 8081 over udp and 5 the
  // project's rule. With 32 slots the loop therefore adds 26 more, on udp ports 10000 to 10025,
  // none of which repeats an earlier rule.
  int count = static_cast<int>(listed_slots(*p).size());
  for (int port = 10000; count < kProxySlots; ++port, ++count)
    ASSERT_EQ(p->post("/api/proxy", rule_body(std::nullopt, port, "udp")).status, 200) << port;
  std::vector<int> all(kProxySlots);
  for (int i = 0; i < kProxySlots; ++i) all[i] = i;
  EXPECT_EQ(listed_slots(*p), all);
  // The port and protocol are valid and new, so the lack of a slot is the one reason left for a
  // refusal.
  auto full = p->post("/api/proxy", rule_body(std::nullopt, 20000, "tcp"));
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(ProxyService::error(full), kProxySlotsFullText);
  // The check order: a duplicate is named before the full plan.
  EXPECT_EQ(ProxyService::error(p->post("/api/proxy", rule_body(std::nullopt, 8081, "udp"))),
            kProxyDuplicateText);
}

// Eight different rules and four copies of a ninth are added at the same time. Choosing a slot and
// storing the rule must act as one step, or two requests could be given the same slot or the same
// rule be stored twice.
TEST_F(ProxyRules, SimultaneousAdditionsGetSlotsOfTheirOwn) {
  constexpr int kAdders = 8;
  // Sized before the threads start, so that each thread writes an element of its own and nothing
  // is reallocated. The results are read after the joins.
  std::vector<test::HttpResult> replies(kAdders);
  std::vector<std::thread> adders;
  for (int i = 0; i < kAdders; ++i)
    adders.emplace_back([&, i] { replies[i] = p->post("/api/proxy", rule_body(std::nullopt, 8100 + i, "tcp")); });
  // The same rule from several clients at once is stored once.
  std::vector<int> same_status(4);
  std::vector<std::thread> repeaters;
  for (int i = 0; i < 4; ++i)
    repeaters.emplace_back([&, i] { same_status[i] = p->post("/api/proxy", rule_body(std::nullopt, 9500, "udp")).status; });
  for (auto& t : adders) t.join();
  for (auto& t : repeaters) t.join();
  std::set<std::string> distinct;
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body;
    distinct.insert(r.body);
  }
  // Each reply body holds the slot number, so eight different bodies mean eight different slots.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kAdders));
  // One of the four identical requests wins; the other three must get some other status.
  EXPECT_EQ(std::count(same_status.begin(), same_status.end(), 200), 1);
  // Eight distinct rules plus the repeated one make nine, which fill slots 0 to 8 without a gap.
  std::vector<int> all(kAdders + 1);
  for (int i = 0; i <= kAdders; ++i) all[i] = i;
  EXPECT_EQ(listed_slots(*p), all);
}

TEST_F(ProxyRules, RemovalAndTheSlotParameter) {
  ASSERT_EQ(p->post("/api/proxy", rule_body(std::nullopt, 8080, "tcp")).status, 200);
  ASSERT_EQ(p->post("/api/proxy", rule_body(std::nullopt, 8081, "tcp")).status, 200);
  // Removing an empty slot succeeds and changes nothing. That holds for 200 and 255 too, which lie
  // beyond the 32 slots but still fit the parameter's range.
  for (const char* path : {"/api/proxy/200/remove", "/api/proxy/5/remove", "/api/proxy/255/remove"}) {
    auto r = p->post(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"ok":true})") << path;
  }
  EXPECT_EQ(listed_slots(*p), (std::vector<int>{0, 1}));
  // Leading zeros are accepted: "000" is slot 0, so only slot 1 is left afterwards.
  EXPECT_EQ(p->post("/api/proxy/000/remove").status, 200);
  EXPECT_EQ(listed_slots(*p), (std::vector<int>{1}));
  // Anything but a number from 0 to 255 is the frame's refusal, before the owner check.
  for (const char* path : {"/api/proxy/256/remove", "/api/proxy/-1/remove", "/api/proxy/abc/remove",
                           "/api/proxy/1x/remove", "/api/proxy/%2B1/remove", "/api/proxy/99999999999/remove"}) {
    auto owner = p->post(path);
    // The same request without the owner's session gets the same 400, which shows that the path is
    // parsed before the caller is checked. "%2B1" is an encoded "+1", so a sign is refused as well
    // as letters.
    auto anonymous = p->svc->request("POST", path, "{}");
    EXPECT_EQ(owner.status, 400) << path;
    EXPECT_EQ(anonymous.status, 400) << path;
    EXPECT_EQ(owner.body.find("99999"), std::string::npos) << path;  // not echoed
  }
  EXPECT_EQ(listed_slots(*p), (std::vector<int>{1}));
}

TEST_F(ProxyRules, ViewsOfStoredRules) {
  ASSERT_EQ(p->post("/api/proxy", R"({"target":8080,"protocol":"udp"})").status, 200);
  // A stored rule without a session (one that would fail validation at start-up).
  run_sql(p->svc->data_dir(), "INSERT INTO proxy_rules VALUES(7,NULL,1000,'tcp')");
  Json rules = ProxyService::json(p->get("/api/proxy"))["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(to_compact(rules[0]["resource"]), R"({"project":null,"target":8080,"protocol":"udp"})");
  EXPECT_EQ(to_compact(rules[1]),
            R"({"slot":7,"resource":{"project":null,"target":1000,"protocol":"tcp"},"status":null})");

  // A row whose values do not fit fails the listing with the store's message.
  run_sql(p->svc->data_dir(), "INSERT INTO proxy_rules VALUES(300,NULL,1000,'tcp')");
  auto broken = p->get("/api/proxy");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(ProxyService::error(broken).find("out of range"), std::string::npos);
  // The first bad row has to go, or the next listing would fail because of it and say nothing
  // about the target 70000, which is over 65535.
  run_sql(p->svc->data_dir(), "DELETE FROM proxy_rules WHERE slot=300");
  run_sql(p->svc->data_dir(), "INSERT INTO proxy_rules VALUES(9,NULL,70000,'tcp')");
  EXPECT_EQ(p->get("/api/proxy").status, 400);
}

TEST_F(ProxyRules, ProjectDeletionRemovesTheProjectsRules) {
  const std::string project = test::insert_project_with_port(p->svc->data_dir(), creator, 32100);
  const std::string other = test::insert_project_with_port(p->svc->data_dir(), creator, 32200);
  ASSERT_EQ(p->post("/api/proxy", rule_body(project, 32100, "tcp")).status, 200);
  ASSERT_EQ(p->post("/api/proxy", rule_body(other, 32200, "tcp")).status, 200);
  ASSERT_EQ(p->post("/api/proxy", rule_body(std::nullopt, 8080, "tcp")).status, 200);
  // No agent answers here, so the deletion stops at the agent; its rules are gone
  // before that step.
  auto deleted = p->post("/api/projects/" + project + "/delete");
  EXPECT_EQ(deleted.status, 400) << deleted.body;
  Json rules = ProxyService::json(p->get("/api/proxy"))["rules"];
  // The deleted project's rule had slot 0. Slots 1 and 2 stay, so the first entry is the other
  // project's rule and the second the local service's.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["resource"]["project"], other);
  EXPECT_TRUE(rules[1]["resource"]["project"].is_null());
}

}  // namespace
}  // namespace cv
