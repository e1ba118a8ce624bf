// Accounts end to end over HTTP against the real `corvantis serve`: the setup link,
// the first owner, an invitation, a member, sign-in, members and logout.
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::HttpResult;
using test::Service;

// One body for both uses: sign-in sends two members, while creating an account adds "token", which
// holds either the setup key or an invitation. An empty token is left out altogether.
std::string body_of(const std::string& username, const std::string& password,
                    const std::string& token = "") {
  JsonMap body = {{"username", username}, {"password", password}};
  if (!token.empty()) body["token"] = token;
  return to_compact(body);
}

// The one value of a {"key": value} reply, "" when the reply is anything else.
std::string single_value(const HttpResult& r, const char* key) {
  // The conditions run in order, so the member is looked up just when the body is an object that
  // has it. A size of exactly 1 means that a reply with an additional member fails too.
  auto json = parse_json_strict(r.body);
  if (r.status != 200 || !json || !json->is_object() || json->size() != 1 ||
      !json->contains(key) || !(*json)[key].is_string()) {
    // Records a failure without ending the test, so callers whose next steps need the value assert
    // that it isn't empty.
    ADD_FAILURE() << r.status << " " << r.body << " " << r.error;
    return "";
  }
  return (*json)[key].get<std::string>();
}

test::Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

// The steps build on each other: the setup key makes the owner, the owner's token makes the
// invitation, and the invitation makes the member. Moving one breaks those after it.
TEST(AccountsOverHttp, SetupInviteSignInMembersAndLogout) {
  auto svc = Service::start();
  ASSERT_TRUE(svc);
  const std::string key_path = svc->data_dir() + "/setup.key";
  const std::string setup_key = test::read_file(key_path);
  ASSERT_EQ(setup_key.size(), 64u);
  const std::string password = "owner password 1";

  // Wrong types in the body are the frame's 422, a body that is no JSON its 400.
  EXPECT_EQ(svc->request("POST", "/api/account", R"({"username":1,"password":"x"})").status, 422);
  EXPECT_EQ(svc->request("POST", "/api/login", R"({"username":"a"})").status, 422);
  EXPECT_EQ(svc->request("POST", "/api/login", "{").status, 400);

  // The setup link works only from this machine: through the edge it is refused even
  // with the right key (the edge headers themselves pass the guard).
  std::string edge_key = test::read_file(svc->data_dir() + "/edge.key");
  ASSERT_EQ(edge_key.size(), 64u);
  HttpResult edge = svc->request("POST", "/api/account", body_of("owner", password, setup_key),
                                 {{"x-corvantis-edge", edge_key},
                                  {"x-corvantis-authority", "example.com"}});
  EXPECT_EQ(edge.status, 403) << edge.body;
  EXPECT_EQ(edge.body, R"({"error":"You do not have access to this operation."})");

  // The key refused through the edge a moment ago still works here, so that refusal must not use
  // it up.
  HttpResult created = svc->request("POST", "/api/account", body_of("Owner", password, setup_key));
  std::string owner_token = single_value(created, "token");
  ASSERT_FALSE(owner_token.empty());
  EXPECT_EQ(created.header("content-type"), "application/json");
  EXPECT_EQ(created.header("cache-control"), "no-store");
  // A file that is gone reads as empty text.
  EXPECT_TRUE(test::read_file(key_path).empty()) << "setup.key must be gone";

  // The used setup key is now just a wrong invitation.
  HttpResult again = svc->request("POST", "/api/account", body_of("second", password, setup_key));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"This invitation has expired or has already been used."})");

  std::string invite = single_value(svc->request("POST", "/api/invite", "", bearer(owner_token)),
                                    "invite");
  ASSERT_FALSE(invite.empty());
  // An invitation is redeemed through the same request as the setup key, in the same "token"
  // member.
  std::string member_token = single_value(
      svc->request("POST", "/api/account", body_of("member.one", "member password", invite)),
      "token");
  ASSERT_FALSE(member_token.empty());

  // The account was created as "Owner", so this also checks that sign-in ignores case.
  HttpResult login = svc->request("POST", "/api/login", body_of("OWNER", password));
  std::string second_owner_token = single_value(login, "token");
  // Each sign-in opens a session of its own. The logout check below needs two for the same user.
  EXPECT_NE(second_owner_token, owner_token);
  HttpResult wrong = svc->request("POST", "/api/login", body_of("owner", "not the password"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"Please sign in with your local username and password."})");

  HttpResult members = svc->request("GET", "/api/members", "", bearer(second_owner_token));
  ASSERT_EQ(members.status, 200) << members.body;
  auto list = parse_json_strict(members.body);
  ASSERT_TRUE(list && list->is_array() && list->size() == 2) << members.body;
  // The owner was created first and "O" sorts before "m" by byte value, yet member.one leads:
  // names are ordered without regard to case.
  EXPECT_EQ((*list)[0]["name"], "member.one");
  EXPECT_EQ((*list)[0]["role"], "member");
  EXPECT_EQ((*list)[1]["name"], "Owner");
  EXPECT_EQ((*list)[1]["role"], "owner");
  // 403 is for a valid session without the right to do this; a session that has ended gets 401, as
  // the check after the logout shows.
  EXPECT_EQ(svc->request("GET", "/api/members", "", bearer(member_token)).status, 403);
  EXPECT_EQ(svc->request("POST", "/api/invite", "", bearer(member_token)).status, 403);

  HttpResult logout = svc->request("POST", "/api/logout", "", bearer(owner_token));
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "{}");
  EXPECT_EQ(svc->request("GET", "/api/members", "", bearer(owner_token)).status, 401);
  // Logout ends just the session whose token was sent, so the owner's other one goes on working.
  EXPECT_EQ(svc->request("GET", "/api/members", "", bearer(second_owner_token)).status, 200);
  // Logging out without a session gives the same reply as a real logout, not an error.
  EXPECT_EQ(svc->request("POST", "/api/logout", "").body, "{}");
}

TEST(AccountsOverHttp, SessionsSurviveARestartAndTheSetupKeyStaysAway) {
  // Declared ahead of both services so that the directory outlives them.
  test::TempDir scratch;
  std::string dir = scratch.file("data");
  std::string token;
  {
    auto svc = Service::start({dir});
    ASSERT_TRUE(svc);
    std::string key = test::read_file(dir + "/setup.key");
    token = single_value(svc->request("POST", "/api/account",
                                      body_of("owner", "owner password 1", key)),
                         "token");
    ASSERT_FALSE(token.empty());
    // The first run has to end before the second starts on the same data directory.
    svc->stop();
  }
  auto svc = Service::start({dir});
  ASSERT_TRUE(svc);
  EXPECT_TRUE(test::read_file(dir + "/setup.key").empty()) << "no setup key once claimed";
  // The token was issued by the first run, so the session must have been kept in the data
  // directory and not just in memory.
  EXPECT_EQ(svc->request("GET", "/api/members", "", bearer(token)).status, 200);
}

// Sign-in attempts through the HTTPS edge and direct ones on the loopback address
// fill separate windows: a flood from the internet never locks the owner out at the
// machine, nor the other way round.
TEST(AccountsOverHttp, AFullAttemptWindowOnOneSideLeavesTheOtherSigningIn) {
  struct Case {
    const char* name;
    bool flood_through_edge;
  };
  const std::vector<Case> cases = {{"edge flood, direct sign-in", true},
                                   {"direct flood, edge sign-in", false}};
  const std::string password = "owner password 1";
  for (const Case& c : cases) {
    // A new service for each case, so both windows start out empty.
    auto svc = Service::start();
    ASSERT_TRUE(svc) << c.name;
    std::string key = test::read_file(svc->data_dir() + "/setup.key");
    ASSERT_FALSE(
        single_value(svc->request("POST", "/api/account", body_of("owner", password, key)), "token")
            .empty());
    // The edge key read from the data directory is what makes a request from this machine count as
    // coming through the edge.
    const test::Headers edge = {{"x-corvantis-edge", test::read_file(svc->data_dir() + "/edge.key")},
                                {"x-corvantis-authority", "example.com"}};
    const test::Headers direct;
    const test::Headers& flooded = c.flood_through_edge ? edge : direct;
    const test::Headers& other = c.flood_through_edge ? direct : edge;

    int refused = 0;
    // Of 35 attempts the first 30 are answered with 401 and the last 5 with 429. In the direct
    // case the account was also created directly, and the exact count shows that this took no
    // place in the window.
    for (int i = 0; i < 35; ++i) {
      HttpResult r = svc->request("POST", "/api/login", body_of("owner", "wrong password!"), flooded);
      if (r.status == 429) ++refused;
      else EXPECT_EQ(r.status, 401) << c.name << " attempt " << i << ": " << r.body;
    }
    EXPECT_EQ(refused, 5) << c.name << ": the flooded side keeps its window of 30";
    // Even the right password gets 429, so a full window refuses before the password can matter.
    EXPECT_EQ(svc->request("POST", "/api/login", body_of("owner", password), flooded).status, 429)
        << c.name;
    // The same name and password at the same moment succeed from the other side, so the count
    // can't be kept by username alone.
    EXPECT_FALSE(
        single_value(svc->request("POST", "/api/login", body_of("owner", password), other), "token")
            .empty())
        << c.name;
  }
}

}  // namespace
}  // namespace cv
