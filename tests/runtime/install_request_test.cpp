// The install request: its checks in their order against the real service, the
// fixed reservation, the install lock, and that a refused request writes nothing.
#include "runtime/install_request.h"

#include <gtest/gtest.h>

#include <thread>

#include "api_error.h"
#include "dashboard_routes.h"
#include "frame/router.h"
#include "runtime/config.h"
#include "platform/linux_platform.h"
#include "runtime/ensure_runtime.h"
#include "store/database.h"
#include "store/settings.h"
#include "support/await_task.h"
#include "support/eventually.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::Headers;

// Takes the values unchecked, so a test can send a well-formed body whose mode, budgets or
// location are unacceptable.
std::string body(const std::string& mode, int64_t memory, int64_t disk, const std::string& location) {
  Json j = Json::object();
  j["mode"] = mode;
  j["memory"] = memory;
  j["disk"] = disk;
  j["location"] = location;
  return to_compact(j);
}

TEST(ConfigRecord, WritesCompactJsonInKeyOrderAndReadsItStrictly) {
  Config c{"server", 4096, 24, "/Volumes/Data"};
  EXPECT_EQ(config_json(c), R"({"mode":"server","memory":4096,"disk":24,"location":"/Volumes/Data"})");
  // Keys in another order and an unknown "extra" are accepted; writing the record again restores
  // the fixed order and drops the unknown key.
  auto back = parse_config(R"({"location":"","disk":10,"extra":[1],"memory":1024,"mode":"desktop"})");
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_EQ(config_json(*back), R"({"mode":"desktop","memory":1024,"disk":10,"location":""})");

  // A missing or repeated key, a negative number, a fraction and a wrong type are all refused.
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, and must not wrap to 0.
  // 1024.0 is refused although its value is whole.
  for (const char* bad : {R"({"mode":"desktop","memory":1024,"disk":10})",
                          R"({"mode":"desktop","memory":1024,"disk":10,"location":"","disk":11})",
                          R"({"mode":"desktop","memory":-1,"disk":10,"location":""})",
                          R"({"mode":"desktop","memory":4294967296,"disk":10,"location":""})",
                          R"({"mode":"desktop","memory":1024.0,"disk":10,"location":""})",
                          R"({"mode":1,"memory":1024,"disk":10,"location":""})", "[]", "{"}) {
    EXPECT_FALSE(parse_config(bad)) << bad;
  }
}

TEST(InstallChecks, HostMemoryLimitTreatsUnknownAndZeroAlike) {
  struct Case {
    JsonMap machine;
    uint64_t limit;
  };
  // A figure that is zero, negative, fractional, null, text or missing gives 1024. That is a
  // fallback and not a minimum: a reported 600 stays 600.
  const std::vector<Case> cases = {
      {JsonMap{{"memory", 8192}}, 8192},   {JsonMap{{"memory", 0}}, 1024},
      {JsonMap{{"memory", -5}}, 1024},     {JsonMap{{"memory", "8192"}}, 1024},
      {JsonMap{{"memory", 8192.5}}, 1024}, {JsonMap::object(), 1024},
      {JsonMap{{"memory", nullptr}}, 1024}, {JsonMap{{"memory", 600}}, 600},
  };
  for (const auto& c : cases) EXPECT_EQ(host_memory_limit(c.machine), c.limit) << c.machine.dump();
}

// Memory must lie within 1024 to 65536 and disk within 10 to 500, both ends included, and the mode
// is compared with case. The host's figure is a second upper bound on memory, also inclusive: with
// 8192, a request for 8192 passes and 8193 does not.
TEST(InstallChecks, ModeBudgetsAndLocation) {
  const std::string kValid = kInvalidConfigMessage;
  const std::string kLocation = kInvalidLocationMessage;
  struct Case {
    Config config;
    uint64_t host;
    std::string refusal;  // "" accepted
  };
  // A host figure of 1u << 20 is 1048576, far above the 65536 ceiling, so it cannot be the cause
  // of a refusal. The location with a NUL is built with an explicit length of 4, because the plain
  // literal would end after "/a" and be a valid path. A component is refused when it is exactly
  // "..", so "..x" passes, as do doubled and trailing slashes.
  const std::vector<Case> cases = {
      {{"desktop", 1024, 10, ""}, 1u << 20, ""},
      {{"server", 65536, 500, ""}, 1u << 20, ""},
      {{"desktop", 1023, 10, ""}, 1u << 20, kValid},
      {{"desktop", 65537, 10, ""}, 1u << 20, kValid},
      {{"desktop", 1024, 9, ""}, 1u << 20, kValid},
      {{"desktop", 1024, 501, ""}, 1u << 20, kValid},
      {{"Desktop", 1024, 10, ""}, 1u << 20, kValid},
      {{"", 1024, 10, ""}, 1u << 20, kValid},
      {{"desktop", 8192, 10, ""}, 8192, ""},
      {{"desktop", 8193, 10, ""}, 8192, kValid},
      // A host without a usable memory figure accepts only the smallest budget.
      {{"desktop", 1024, 10, ""}, host_memory_limit(JsonMap{{"memory", 0}}), ""},
      {{"desktop", 1025, 10, ""}, host_memory_limit(JsonMap{{"memory", 0}}), kValid},
      {{"desktop", 1024, 10, "relative/path"}, 1u << 20, kLocation},
      {{"desktop", 1024, 10, "/Volumes/a/../b"}, 1u << 20, kLocation},
      {{"desktop", 1024, 10, "/Volumes/a/.."}, 1u << 20, kLocation},
      {{"desktop", 1024, 10, "/a\nb"}, 1u << 20, kLocation},
      {{"desktop", 1024, 10, "/a\rb"}, 1u << 20, kLocation},
      {{"desktop", 1024, 10, std::string("/a\0b", 4)}, 1u << 20, kLocation},
      {{"desktop", 1024, 10, "/Volumes/Data/"}, 1u << 20, ""},
      {{"desktop", 1024, 10, "//Volumes/./Data/..x"}, 1u << 20, ""},
      // The budgets are checked before the location.
      {{"desktop", 1023, 10, "relative"}, 1u << 20, kValid},
  };
  for (const auto& c : cases) {
    // No refusal is mapped to the empty string, so accepted and refused cases share one
    // comparison.
    auto r = config_refusal(c.config, c.host);
    EXPECT_EQ(r ? std::string(*r) : std::string(), c.refusal) << config_json(c.config) << " host " << c.host;
  }
}

// The real service, with an owner and a member session.
class InstallRequestTest : public ::testing::Test {
 protected:
  // The service is started first because the users and sessions are then written straight into its
  // data directory. Tests authenticate with the bearer headers built here and do not go through a
  // sign-in.
  void SetUp() override {
    svc_ = test::Service::start();
    ASSERT_TRUE(svc_);
    std::string owner = test::insert_user(svc_->data_dir(), "owner", true);
    std::string member = test::insert_user(svc_->data_dir(), "member", false);
    owner_ = {{"authorization", "Bearer " + test::insert_session(svc_->data_dir(), owner)}};
    member_ = {{"authorization", "Bearer " + test::insert_session(svc_->data_dir(), member)}};
  }

  test::HttpResult install(const std::string& b, const Headers& h) {
    return svc_->request("POST", "/api/install", b, h);
  }

  // The two-column rows `sql` selects, one "first<between>second" line each.
  std::string rows(const char* sql, const char* between) {
    // Reads the database beside the running service, so the tests see what was stored and not what
    // a reply claims.
    auto db = open_database(svc_->data_dir());
    EXPECT_TRUE(db);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st);
    std::string out;
    while (*st->step()) out += st->text(0) + between + st->text(1) + "\n";
    return out;
  }

  // Every setting, as one comparable text.
  std::string settings() { return rows("SELECT key,value FROM settings ORDER BY key", "="); }

  // A failed read and a missing setting both give "(unset)", which lets callers compare plain
  // strings.
  std::string setting(const std::string& key) {
    auto v = get_setting(svc_->data_dir(), key);
    return v && *v ? **v : "(unset)";
  }

  // The preparation of this Linux host ends at once; wait for its outcome.
  void await_outcome() {
    // Call this after an accepted request, when "runtime" is already "installing". Before that the
    // condition holds at once and nothing is waited for.
    ASSERT_TRUE(test::eventually([&] { return setting("runtime") != "installing"; }))
        << "the preparation did not end";
  }

  // One request that must be refused, together with the exact status and reply expected.
  struct Refusal {
    std::string name;
    std::string body;
    Headers headers;
    int status;
    std::string reply;  // the whole body, or a prefix when it ends with "*"
  };

  // Compares the whole settings table before and after each request. No preparation may be running
  // meanwhile, since its own writes would look like changes made by the refused request; wait for
  // its outcome first.
  void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string before = settings();
      auto r = install(c.body, c.headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      // The trailing "*" is removed from the expected text and the reply is compared up to that
      // length, for messages that go on with details of the parse error.
      if (!c.reply.empty() && c.reply.back() == '*')
        EXPECT_EQ(r.body.substr(0, c.reply.size() - 1), c.reply.substr(0, c.reply.size() - 1));
      else
        EXPECT_EQ(r.body, c.reply);
      EXPECT_EQ(settings(), before) << "a refused request changed the settings";
    }
  }

  static std::string error(const std::string& message) {
    return to_compact(JsonMap{{"error", message}});
  }

  std::unique_ptr<test::Service> svc_;
  Headers owner_, member_;
};

TEST_F(InstallRequestTest, RefusalsComeInOrderAndWriteNothing) {
  // Acceptable in itself, so when it is refused the session or the role is the reason.
  const std::string ok = body("desktop", 1024, 10, "");
  // The cases follow the order of the checks: JSON syntax (400), shape (422), session (401), role
  // (403), then the values (400). Cases with two faults pin that order: a member sending a
  // well-shaped body with bad values gets 403, so a member learns nothing about the value checks.
  expect_refusals({
      {"not JSON, without a session", "{", {}, 400, std::string(kBodySyntaxText) + "*"},
      {"wrong shape, without a session", R"({"mode":"desktop","memory":"1024","disk":10,"location":""})", {},
       422, std::string(kBodyShapeText) + "*"},
      {"missing member", R"({"mode":"desktop","memory":1024,"disk":10})", owner_, 422,
       std::string(kBodyShapeText) + "*"},
      {"no session", ok, {}, 401, error(kUnauthorizedMessage)},
      {"member", ok, member_, 403, error(kForbiddenMessage)},
      {"member with a bad body", body("x", 1, 1, "rel"), member_, 403, error(kForbiddenMessage)},
      {"bad mode", body("Desktop", 1024, 10, ""), owner_, 400, error(kInvalidConfigMessage)},
      {"memory too small", body("desktop", 1023, 10, ""), owner_, 400, error(kInvalidConfigMessage)},
      {"memory too large", body("server", 65537, 10, ""), owner_, 400, error(kInvalidConfigMessage)},
      {"disk too small", body("desktop", 1024, 9, ""), owner_, 400, error(kInvalidConfigMessage)},
      {"disk too large", body("desktop", 1024, 501, ""), owner_, 400, error(kInvalidConfigMessage)},
      {"relative location", body("desktop", 1024, 10, "relative/path"), owner_, 400,
       error(kInvalidLocationMessage)},
      {"dot-dot location", body("desktop", 1024, 10, "/Volumes/a/../b"), owner_, 400,
       error(kInvalidLocationMessage)},
      {"line feed location", body("desktop", 1024, 10, "/a\nb"), owner_, 400, error(kInvalidLocationMessage)},
      {"budget before location", body("desktop", 1023, 10, "rel"), owner_, 400, error(kInvalidConfigMessage)},
  });
  EXPECT_EQ(setting("config"), "(unset)");
  EXPECT_EQ(setting("runtime"), "(unset)");
}

TEST_F(InstallRequestTest, AcceptedRequestStoresTheConfigurationAndStartsThePreparation) {
  // A leftover step makes it visible that the new run writes its own.
  test::set_setting(svc_->data_dir(), "step", "the previous failure");
  // The keys are shuffled and "x" is unknown, yet the stored record has the fixed key order and no
  // "x". The location is stored as given, with its trailing slash, which matters for the
  // comparison further down.
  auto r = install(R"({"location":"/Volumes/Data/","disk":10,"memory":1024,"mode":"desktop","x":1})", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"started":true})");
  EXPECT_EQ(setting("config"), R"({"mode":"desktop","memory":1024,"disk":10,"location":"/Volumes/Data/"})");
  await_outcome();
  // This build has no workload runtime for a Linux host, and says so.
  EXPECT_EQ(setting("runtime"), "error");
  EXPECT_EQ(setting("step"), kLinuxHostMessage);

  // The reservation is fixed from now on; only the mode may change, and a refusal
  // on a bad body comes before the reservation check.
  expect_refusals({
      {"other memory", body("desktop", 2048, 10, "/Volumes/Data/"), owner_, 400, error(kFixedReservationMessage)},
      {"other disk", body("desktop", 1024, 11, "/Volumes/Data/"), owner_, 400, error(kFixedReservationMessage)},
      {"location without the slash", body("desktop", 1024, 10, "/Volumes/Data"), owner_, 400,
       error(kFixedReservationMessage)},
      {"empty location", body("desktop", 1024, 10, ""), owner_, 400, error(kFixedReservationMessage)},
      {"bad mode and other disk", body("auto", 1024, 11, "/Volumes/Data/"), owner_, 400,
       error(kInvalidConfigMessage)},
      {"bad location and other disk", body("desktop", 1024, 11, "x"), owner_, 400, error(kInvalidLocationMessage)},
  });

  // Memory, disk and location match the stored record exactly and only the mode differs, so the
  // request is accepted and a second preparation starts.
  auto again = install(body("server", 1024, 10, "/Volumes/Data/"), owner_);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(setting("config"), R"({"mode":"server","memory":1024,"disk":10,"location":"/Volumes/Data/"})");
  await_outcome();
  EXPECT_EQ(setting("runtime"), "error");
}

// A reader that sees the run's end in "runtime" reads this run's step with it, never
// the previous run's: a trigger notes the step beside every runtime state written.
TEST_F(InstallRequestTest, TheOutcomeLandsWithItsStep) {
  // The stale text is what a reader would wrongly see if the final state were written before its
  // step.
  test::set_setting(svc_->data_dir(), "step", "the previous failure");
  {
    auto db = open_database(svc_->data_dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE runtime_seen(runtime TEXT, step TEXT)"));
    // Both events are covered because a setting's row is inserted the first time it is written and
    // may be updated after that. Each trigger copies the new state together with the step stored
    // at that moment.
    for (const std::string event : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(db->exec("CREATE TRIGGER seen_" + event + " AFTER " + event +
                           " ON settings WHEN NEW.key='runtime' BEGIN INSERT INTO runtime_seen "
                           "SELECT NEW.value, (SELECT value FROM settings WHERE key='step'); END"));
    }
  }
  auto r = install(body("desktop", 1024, 10, ""), owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  // After this the table must hold two rows in rowid order, that is, in the order of writing:
  // "installing" with the stale step, then "error" with the new one. A state written ahead of its
  // step would show "error: the previous failure".
  await_outcome();
  // The request leaves the step alone until the preparation writes one.
  EXPECT_EQ(rows("SELECT runtime, step FROM runtime_seen ORDER BY rowid", ": "), "installing: the previous failure\nerror: " + std::string(kLinuxHostMessage) + "\n");
}

TEST_F(InstallRequestTest, AStoredConfigurationThatDoesNotParseRefusesWithTheReadersMessage) {
  // This record lacks "disk" and "location". It must block the request instead of being treated as
  // absent, because overwriting it would lose the fixed reservation.
  test::set_setting(svc_->data_dir(), "config", R"({"mode":"desktop","memory":1024})");
  std::string before = settings();
  auto r = install(body("desktop", 1024, 10, ""), owner_);
  EXPECT_EQ(r.status, 400);
  auto parsed = parse_json_strict(r.body);
  ASSERT_TRUE(parsed) << r.body;
  std::string message = (*parsed)["error"].get<std::string>();
  // The message has to name the missing member, which shows that the parse error reaches the
  // caller instead of a general text.
  EXPECT_NE(message.find("disk"), std::string::npos) << message;
  EXPECT_EQ(settings(), before);
}

// The reservation is compared again inside the transaction that writes it: a
// request that passed the first comparison before another one stored a different
// reservation is refused there and writes nothing.
TEST(InstallTransaction, ComparesTheReservationAgainBeforeWriting) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  ::mkdir(data.c_str(), 0700);
  ASSERT_TRUE(init_database(data));
  Runtime rt(2, 2);
  // Calls the transaction directly, without the request's earlier checks, and waits for it. That
  // reproduces a request which passed the first comparison against older data.
  auto store = [&](Config config) {
    return test::await_task(rt, store_install_configuration(data, std::move(config)));
  };
  ASSERT_TRUE(store(Config{"desktop", 2048, 20, "/a"}));
  EXPECT_EQ(*get_setting(data, "config"), R"({"mode":"desktop","memory":2048,"disk":20,"location":"/a"})");
  EXPECT_EQ(*get_setting(data, "runtime"), "installing");

  // Moves the state away from "installing", so that a refused call which still wrote its state
  // would be noticed below.
  test::set_setting(data, "runtime", "error");
  // Memory is 1024 where 2048 is stored. The refusal must leave both the record and the state as
  // they were.
  Status raced = store(Config{"desktop", 1024, 20, "/a"});
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message(), kFixedReservationMessage);
  EXPECT_EQ(*get_setting(data, "config"), R"({"mode":"desktop","memory":2048,"disk":20,"location":"/a"})");
  EXPECT_EQ(*get_setting(data, "runtime"), "error");

  // The same reservation with another mode passes the second comparison and replaces the record.
  ASSERT_TRUE(store(Config{"server", 2048, 20, "/a"}));
  EXPECT_EQ(*get_setting(data, "config"), R"({"mode":"server","memory":2048,"disk":20,"location":"/a"})");
}

// In process, so the test can hold the install lock as a running preparation does.
TEST(InstallLock, ARunningPreparationRefusesTheRequestAndChangesNothing) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  // If the first attempt fails because the directory does not exist, the directory is created and
  // the database initialised again.
  ASSERT_TRUE(init_database(data) || (::mkdir(data.c_str(), 0700) == 0 && init_database(data)));
  std::string owner = test::insert_user(data, "owner", true);
  std::string token = test::insert_session(data, owner);

  // The store jobs run on this runtime's pool; the request runs on `io`.
  Runtime rt(2, 2);
  asio::io_context io;
  AppState state = make_app_state(io.get_executor());
  state.setup().data_dir = data;
  state.setup().port = 18741;
  state.setup().machine = JsonMap{{"memory", 0}};
  auto hooks = build_router(state);
  // Builds the HTTP request by hand and has the router answer it on io. Content-Length is computed
  // from the body, so callers can pass text of any length.
  auto post = [&](const std::string& b) {
    std::string raw = "POST /api/install HTTP/1.1\r\nHost: 127.0.0.1:18741\r\nContent-Type: application/json\r\n"
                      "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(b.size()) +
                      "\r\n\r\n" + b;
    return answer_raw_request(*hooks, io, raw);
  };

  // The stored reservation equals the one requested below and the last run has ended, which leaves
  // the lock as the sole reason for a refusal.
  test::set_setting(data, "config", R"({"mode":"desktop","memory":1024,"disk":10,"location":""})");
  test::set_setting(data, "runtime", "error");
  {
    // try_lock returns without waiting. The guard holds the lock to the end of this block, and its
    // destruction there is what lets the later request through.
    AsyncMutex::Guard running = state.locks.install_lock->try_lock();
    ASSERT_TRUE(running.owns());
    auto r = post(body("server", 1024, 10, ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400);
    EXPECT_EQ(r->body(), R"({"error":"Installation is already running."})");
    // The record still says "desktop", so the request was refused before its "server"
    // configuration was written.
    EXPECT_EQ(*get_setting(data, "config"), R"({"mode":"desktop","memory":1024,"disk":10,"location":""})");
    EXPECT_EQ(*get_setting(data, "runtime"), "error");
  }
  // Free again: a host report of memory 0 still accepts the smallest budget, and the
  // preparation (run to its end here) gives the lock back.
  auto r = post(body("server", 1024, 10, ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200) << r->body();
  EXPECT_EQ(*get_setting(data, "config"), R"({"mode":"server","memory":1024,"disk":10,"location":""})");
  // The temporary guard gives the lock up again at once; owning it briefly is enough to show that
  // the preparation no longer holds it.
  EXPECT_TRUE(state.locks.install_lock->try_lock().owns());
}

}  // namespace
}  // namespace cv
