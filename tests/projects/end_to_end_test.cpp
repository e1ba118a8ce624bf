// Projects the whole way down: the real `corvantis serve`, the real workload agent
// executable on the agent port and the engine fixture's dockerd, all inside this
// program's own network namespace. The owner signs in through the setup link,
// invites a member, creates a static site, finds it listed as running with its host
// port, and fetches the page from 127.0.0.1 on that port; the member sees only its
// own projects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "common/spawn.h"
#include "api_error.h"
#include "store/projects.h"
#include "support/agent_process.h"
#include "support/await_task.h"
#include "support/engine_fixture.h"
#include "support/private_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

using test::HttpResult;
using namespace std::chrono_literals;

test::Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

Json json_of(const HttpResult& r) {
  auto j = parse_json_strict(r.body);
  return j ? *j : Json();
}

std::string value_of(const HttpResult& r, const char* key) {
  Json j = json_of(r);
  if (r.status != 200 || !j.is_object() || !j.contains(key) || !j[key].is_string()) {
    ADD_FAILURE() << r.status << " " << r.body << " " << r.error;
    return "";
  }
  return j[key].get<std::string>();
}

using test::AgentProcess;

TEST(ProjectsEndToEnd, OwnerCreatesASiteThatServesAndMembersSeeOnlyTheirOwn) {
  auto fx = test::EngineFixture::get();
  ASSERT_TRUE(fx) << fx.error().joined();
  auto svc = test::Service::start();
  ASSERT_TRUE(svc);
  test::TempDir scratch;
  auto agent = AgentProcess::start(**fx, test::read_file(svc->data_dir() + "/agent.key"), scratch.path());
  ASSERT_TRUE(agent);

  // The owner through the setup link, a member through an invitation.
  const std::string setup_key = test::read_file(svc->data_dir() + "/setup.key");
  ASSERT_EQ(setup_key.size(), 64u);
  JsonMap account = {{"username", "owner"}, {"password", "owner password 1"}, {"token", setup_key}};
  const std::string owner = value_of(svc->request("POST", "/api/account", to_compact(account)), "token");
  ASSERT_FALSE(owner.empty());
  const std::string invite = value_of(svc->request("POST", "/api/invite", "", bearer(owner)), "invite");
  JsonMap joining = {{"username", "member"}, {"password", "member password 1"}, {"token", invite}};
  const std::string member = value_of(svc->request("POST", "/api/account", to_compact(joining)), "token");
  ASSERT_FALSE(member.empty());

  auto create = [&](const std::string& token, const std::string& name, int storage) {
    Json body = {{"name", name}, {"key", "static-site"}, {"values", Json::object()}, {"storage", storage}};
    return svc->request("POST", "/api/projects", to_compact(body), bearer(token));
  };
  // Before the machine is configured nothing can be created.
  HttpResult early = create(owner, "Early", 1);
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, R"({"error":"Finish machine setup first."})");
  test::set_setting(svc->data_dir(), "config", R"({"mode":"desktop","memory":4096,"disk":100,"location":""})");

  // The catalog passes the agent's static-site entry on.
  Json catalog = json_of(svc->request("GET", "/api/catalog", "", bearer(member)));
  ASSERT_TRUE(catalog.is_array()) << catalog;
  ASSERT_EQ(catalog.size(), 1u) << catalog;
  EXPECT_EQ(catalog[0]["key"], "static-site");

  // Refusals store nothing: a bad allowance, a body of the wrong shape.
  HttpResult refused = create(owner, "Site", 0);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Check the project name, template and storage allowance."})");
  EXPECT_EQ(svc->request("POST", "/api/projects", R"({"name":"Site","key":"static-site","values":{},"storage":"1"})",
                         bearer(owner)).status,
            422);
  EXPECT_EQ(svc->request("GET", "/api/projects", "", bearer(owner)).body, "[]");

  HttpResult created = create(owner, "  Welcome site ", 1);
  const std::string id = value_of(created, "id");
  ASSERT_FALSE(id.empty()) << agent->log();

  Json listed = json_of(svc->request("GET", "/api/projects", "", bearer(owner)));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["name"], "Welcome site");
  EXPECT_EQ(listed[0]["status"], "running") << listed[0]["error"];
  EXPECT_EQ(listed[0]["memory"], 256);
  ASSERT_EQ(listed[0]["ports"].size(), 1u);
  const Json& port = listed[0]["ports"][0];
  EXPECT_EQ(port["internal"], 80);
  EXPECT_EQ(port["http"], true);
  EXPECT_EQ(port["proto"], "tcp");
  EXPECT_EQ(port["port"], 32000);

  // The site answers on its host port.
  HttpResult page;
  for (int i = 0; i < 100; ++i) {
    page = test::http_request(port["port"].get<uint16_t>(), "GET", "/");
    if (page.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(page.status, 200) << page.error << agent->log();
  EXPECT_NE(page.body.find("Welcome to the stand-in"), std::string::npos) << page.body;

  // The member sees nothing of the owner's, then only its own.
  EXPECT_EQ(svc->request("GET", "/api/projects", "", bearer(member)).body, "[]");
  const std::string mine = value_of(create(member, "Member site", 2), "id");
  ASSERT_FALSE(mine.empty());
  Json members_view = json_of(svc->request("GET", "/api/projects", "", bearer(member)));
  ASSERT_EQ(members_view.size(), 1u);
  EXPECT_EQ(members_view[0]["id"], mine);
  EXPECT_EQ(members_view[0]["ports"][0]["port"], 32001);
  Json owners_view = json_of(svc->request("GET", "/api/projects", "", bearer(owner)));
  ASSERT_EQ(owners_view.size(), 2u);
  EXPECT_EQ(owners_view[0]["id"], mine) << "newest first";
  EXPECT_EQ(owners_view[1]["id"], id);

  // The access rule the project actions share: 404 for the owner's project.
  Db db = open_database(svc->data_dir()).value();
  Statement users = db.prepare("SELECT id,role FROM users").value();
  SessionUser as_member, as_owner;
  while (users.step().value())
    (users.text(1) == "owner" ? as_owner : as_member) =
        SessionUser{users.text(0), "", users.text(1) == "owner"};
  Runtime rt(2, 2);
  auto hidden = test::await_task(rt, find_project_root(svc->data_dir(), as_member, id));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(api_error_from(hidden.error()).status, 404);
  EXPECT_EQ(hidden.error().message(), "This resource does not exist.");
  EXPECT_EQ(test::await_task(rt, find_project_root(svc->data_dir(), as_owner, mine)).value(),
            "/usr/share/nginx/html");

  // With the agent gone a creation is refused and stores nothing.
  agent.reset();
  HttpResult offline = create(owner, "Offline", 1);
  EXPECT_EQ(offline.status, 400);
  EXPECT_EQ(offline.body, R"({"error":"Workload engine is offline."})");
  EXPECT_EQ(json_of(svc->request("GET", "/api/projects", "", bearer(owner))).size(), 2u);
  Statement port_rows = db.prepare("SELECT COUNT(*) FROM ports").value();
  ASSERT_TRUE(port_rows.step().value());
  EXPECT_EQ(port_rows.integer(0), 2);

  // The stored plan is sealed: the store holds no clear text of it.
  Statement spec = db.prepare("SELECT spec FROM projects WHERE id=?").value();
  spec.bind(1, id);
  ASSERT_TRUE(spec.step().value());
  EXPECT_EQ(spec.blob(0).find("nginx"), std::string::npos);
}

}  // namespace
}  // namespace cv
